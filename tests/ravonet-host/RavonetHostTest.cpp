// RavonetHost on the simulated firmware: its load options, and whole runs
// with Ravonet over the product's MNP and ARP and the UDP4 driver above it
// and a scripted peer, on a firmware without HII configuration routing (as
// U-Boot).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hostfw/Fixture.h"
#include "hostfw/dhcp/DhcpServer.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "hostfw/netstack/NetworkStack.h"
#include "tests/udp4/Udp4World.h"
#include "tools/ravonet-host/HostOptions.h"
#include "uefi/Ip4.h"
#include "uefi/Ip4Config2.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/Udp4.h"

// Declared at global scope on purpose: inside the unnamed namespace below, the name would get
// internal linkage and no longer refer to the application's own definition. SetUp registers it as
// the image's entry, so StartImage runs the real program.
EFI_STATUS EFIAPI RavonetHostEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

// Turns each char into one CHAR16, which is right for the plain ASCII option lines used here but
// does not decode UTF-8.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Reads up to the terminating zero, so Text must be terminated. The upper byte of a character is
// dropped, which loses nothing for ASCII messages.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) Out.push_back(static_cast<char>(*Text));
  return Out;
}

// Runs a table of option lines through the parser, then looks closely at the fields a few good
// lines set. The table's Error texts are fragments searched for in the message, so a short one
// such as "--seconds needs" is enough where the full wording is checked by another row.
TEST(HostOptionsTest, RefusesWhatItCannotServe) {
  struct Case {
    const char *Text;
    const char *Error;  // null: accepted
  } Cases[] = {
      {"", "one of --address, --dhcp and --stored is required"},
      {"RavonetHost.efi", "one of --address, --dhcp and --stored is required"},
      {"--dhcp", nullptr},
      {"--stored --dhcp-timeout 5 --udp-echo 7", nullptr},
      {"--dhcp --address 10.0.2.15/24", "only one of --address, --dhcp and --stored"},
      {"--address 10.0.2.15/24 --stored", "only one of --address, --dhcp and --stored"},
      {"--dhcp --dhcp", "only one of"},
      {"--dhcp --gateway 10.0.2.1", "--gateway goes with --address"},
      {"--address 10.0.2.15/24 --dhcp-timeout 5", "--dhcp-timeout goes with --dhcp or --stored"},
      {"--dhcp --dhcp-timeout 0", "--dhcp-timeout needs a number from 1 to 3600"},
      {"--dhcp --dhcp-timeout 3601", "--dhcp-timeout needs"},
      {"--dhcp --dhcp-timeout 5 --dhcp-timeout 6", "--dhcp-timeout is given twice"},
      {"--address 10.0.2.15/24", nullptr},
      {"RavonetHost.efi --address=10.0.2.15/24 --seconds=5", nullptr},
      {"--address 10.0.2.15", "--address needs A.B.C.D/PREFIX"},
      {"--address 10.0.2.15/31", "prefix of 1 to 30"},
      {"--address 10.0.2.15/0", "prefix of 1 to 30"},
      {"--address 10.0.2.256/24", "--address needs"},
      {"--address 10.0.2.1.5/24", "--address needs"},
      {"--address 10.0.2.0/24", "not a host address of its subnet"},
      {"--address 10.0.2.255/24", "not a host address of its subnet"},
      {"--address 224.0.0.5/24", "not a host address"},
      {"--address 127.0.0.1/8", "not a host address"},
      {"--address 10.0.2.15/24 --address 10.0.2.16/24", "--address is given twice"},
      {"--address 10.0.2.15/24 --gateway 10.0.3.1", "--gateway is not another host on the subnet"},
      {"--address 10.0.2.15/24 --gateway 10.0.2.15", "--gateway is not another host"},
      {"--address 10.0.2.15/24 --gateway 10.0.2.255", "--gateway is not another host"},
      {"--address 10.0.2.15/24 --gateway 10.0.2.1", nullptr},
      {"--address 10.0.2.15/24 --udp-echo 0", "--udp-echo needs a port from 1 to 65535"},
      {"--address 10.0.2.15/24 --udp-echo 65536", "--udp-echo needs"},
      {"--address 10.0.2.15/24 --udp-echo 7 --udp-echo 7", "--udp-echo 7: the port is given twice"},
      {"--address 10.0.2.15/24 --udp-echo 7 --udp-sink 7", "--udp-sink 7: the port is given twice"},
      {"--address 10.0.2.15/24 --udp-sink 0", "--udp-sink needs a port from 1 to 65535"},
      {"--address 10.0.2.15/24 --udp-echo 1 --udp-echo 2 --udp-echo 3 --udp-echo 4 --udp-echo 5 --udp-echo 6 "
       "--udp-echo 7 --udp-echo 8 --udp-echo 9",
       "at most 8 ports"},
      {"--address 10.0.2.15/24 --udp-echo 1 --udp-echo 2 --udp-echo 3 --udp-echo 4 --udp-sink 5 --udp-sink 6 "
       "--udp-sink 7 --udp-sink 8 --udp-sink 9",
       "--udp-sink 9: at most 8 ports"},
      {"--address 10.0.2.15/24 --join 10.1.2.3", "--join needs a multicast group"},
      {"--address 10.0.2.15/24 --join 240.0.0.1", "--join needs a multicast group"},
      {"--address 10.0.2.15/24 --join 239.1.2.3 --join 239.1.2.3", "is given twice"},
      {"--address 10.0.2.15/24 --seconds 0", "--seconds needs a number from 1 to 86400"},
      {"--address 10.0.2.15/24 --seconds 86401", "--seconds needs"},
      {"--address 10.0.2.15/24 --seconds 99999999999", "--seconds needs"},
      {"--address 10.0.2.15/24 --seconds", "--seconds needs a value"},
      {"--address 10.0.2.15/24 --seconds --join 239.1.2.3", "--seconds needs a value"},
      {"--address 10.0.2.15/24 --bogus 1", "unknown option --bogus"},
      {"--address 10.0.2.15/24 stray", "unexpected argument 'stray'"},
      {"--help", nullptr},
      {"--help --bogus", "unknown option --bogus"},
      {"--address 10.0.2.15/24 --join 239.1.2.3333333333333333333333333333333333333333333333333333333333333333",
       "argument too long"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::u16string Text = Wide(C.Text);
    HostOptions O;
    CHAR16 Error[kHostErrorLength];
    // The size is a count of CHAR16 units and includes the terminator, hence the + 1; c_str()
    // guarantees that this last unit exists.
    EFI_STATUS Status = HostParseOptions(Text.c_str(), Text.size() + 1, &O, Error);
    if (C.Error == nullptr) {
      EXPECT_EQ(Status, EFI_SUCCESS) << Narrow(Error);
    } else {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      // The parser must have left a terminated message in Error for a refused line, since it is
      // read here whatever the checks above gave.
      EXPECT_NE(Narrow(Error).find(C.Error), std::string::npos) << Narrow(Error);
    }
  }

  // What a good line sets; the options' text may end before its size says.
  std::u16string Text = u"RavonetHost.efi --address 192.168.7.9/23 --gateway 192.168.6.1 --udp-echo 7 "
                        u"--udp-sink 9 --udp-echo 5000 --join 239.1.2.3 --seconds 12";
  // Puts a terminator in the middle of the string and more text behind it. The size passed below
  // covers "--bogus" too, so a parser that went by the size alone would refuse the line as having
  // an unknown option.
  Text.push_back(0);
  Text += u"--bogus";
  HostOptions O;
  CHAR16 Error[kHostErrorLength];
  ASSERT_EQ(HostParseOptions(Text.c_str(), Text.size(), &O, Error), EFI_SUCCESS) << Narrow(Error);
  EXPECT_EQ(std::memcmp(O.Address, "\xC0\xA8\x07\x09", 4), 0);
  EXPECT_EQ(O.Prefix, 23u);
  EXPECT_TRUE(O.HaveGateway);
  EXPECT_EQ(O.EchoPortCount, 2u);
  // Echo and sink ports go to separate lists in the order given: the sink port 9 stands between 7
  // and 5000 on the line, yet 5000 is the second echo port.
  EXPECT_EQ(O.EchoPorts[1], 5000);
  EXPECT_EQ(O.SinkPortCount, 1u);
  EXPECT_EQ(O.SinkPorts[0], 9);
  EXPECT_EQ(O.GroupCount, 1u);
  EXPECT_EQ(O.Seconds, 12u);
  EXPECT_EQ(O.Addressing, HostAddressingFixed);
  EXPECT_FALSE(O.Help);
  // The literal sizes count the terminator: this text has 20 characters, so 21. Change the number
  // together with the text.
  ASSERT_EQ(HostParseOptions(u"--address 10.0.0.2/8", 21, &O, Error), EFI_SUCCESS);
  // O still holds the values of the line before, 12 seconds and a gateway. These two checks
  // therefore also show that a parse resets the fields its own line does not mention.
  EXPECT_EQ(O.Seconds, kHostDefaultSeconds);
  EXPECT_FALSE(O.HaveGateway);
  // Help is accepted without an addressing option, which a line that is to run the host may not
  // leave out.
  ASSERT_EQ(HostParseOptions(u"RavonetHost.efi --help", 23, &O, Error), EFI_SUCCESS);
  EXPECT_TRUE(O.Help);
  ASSERT_EQ(HostParseOptions(u"--dhcp --dhcp-timeout=12", 25, &O, Error), EFI_SUCCESS);
  EXPECT_EQ(O.Addressing, HostAddressingDhcp);
  EXPECT_EQ(O.AddressWait, 12u);
  ASSERT_EQ(HostParseOptions(u"--stored", 9, &O, Error), EFI_SUCCESS);
  EXPECT_EQ(O.Addressing, HostAddressingStored);
  // The 12 seconds of the previous parse must not survive in the reused O.
  EXPECT_EQ(O.AddressWait, kHostDefaultAddressWait);
}

constexpr Mac kHostMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Ipv4 kHostIp = {10, 0, 2, 15};
constexpr Ipv4 kPeerIp = {10, 0, 2, 1};

// One simulated controller and a scripted peer on a shared segment. SetUp only registers the
// images; a test loads the drivers itself, so that it can also run the host with some of them
// absent. A host run that gets as far as serving unloads Ravonet at its end, so a further run
// needs LoadDrivers again.
class RavonetHostRunTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    // The base creates the firmware that everything below is built on. The segment comes next
    // because the controller and the peer are constructed on it.
    FirmwareTest::SetUp();
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "ravonet-host");
    Nic = hostfw::net::MakeController(*Fw, *Seg, kHostMac);
    ASSERT_NE(Nic, nullptr);
    Remote = std::make_unique<hostfw::net::Peer>(*Seg, kPeerMac, kPeerIp);
    hostfw::ImageDesc Driver;
    Driver.Name = "Ravonet";
    Driver.Entry = DriverEntry;
    Driver.Driver = true;
    Fw->RegisterImage(Driver);
    hostfw::ImageDesc App;
    App.Name = "RavonetHost";
    App.Entry = RavonetHostEntry;
    Fw->RegisterImage(App);
  }

  void TearDown() override {
    // The hook goes first: it uses Remote, and in some tests it holds references to locals of a
    // test body that has already ended. After that, the peer and the controller are released
    // before the segment they are attached to, and the firmware goes last.
    if (HookId != 0) Fw->RemovePollHook(HookId);
    Remote.reset();
    Nic.reset();
    Seg.reset();
    FirmwareTest::TearDown();
  }

  // Loads a new image for each run, since the load options belong to the image. StartImage returns
  // the application's status only once it has ended, so whatever the peer is to do during the run
  // has to come from a poll hook installed beforehand.
  EFI_STATUS RunHost(const std::u16string &Options) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw->LoadImageByName("RavonetHost", &Image), EFI_SUCCESS);
    EXPECT_EQ(Fw->SetLoadOptions(Image, Options), EFI_SUCCESS);
    return BS()->StartImage(Image, nullptr, nullptr);
  }

  // With no matching handle LocateHandleBuffer fails and allocates nothing, so the early return
  // has nothing to free. On success the buffer belongs to the caller.
  bool AnyHandleWith(const EFI_GUID &Guid) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (BS()->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles) != EFI_SUCCESS) return false;
    BS()->FreePool(Handles);
    return Count != 0;
  }

  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  std::unique_ptr<hostfw::net::Peer> Remote;
  // Zero means that no hook is installed; TearDown and EchoWhenReady both test for it.
  int HookId = 0;

  // Ravonet, then NetworkStack, as U-Boot loads them.
  void LoadDrivers(bool WithStack = true) {
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Ravonet), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Ravonet, nullptr, nullptr), EFI_SUCCESS);
    // Without the stack, Stack keeps its value. A second run relies on this when the stack from
    // the first run is still loaded.
    if (WithStack) {
      ASSERT_EQ(hostfw::StartNetworkStack(*Fw, &Stack), EFI_SUCCESS);
    }
  }

  // The UDP datagrams the peer received.
  std::vector<udp4world::UdpView> PeerDatagrams() { return udp4world::UdpDatagrams(Remote->Received()); }

  // After a full host run this handle is stale, because the run unloads Ravonet. Stack survives
  // the run, and the test that loaded it unloads it.
  EFI_HANDLE Ravonet = nullptr;
  EFI_HANDLE Stack = nullptr;
};

// A whole run with a fixed address, checked from three sides: the host's console, the frames the
// peer received, and the protocols left on the handles afterwards.
TEST_F(RavonetHostRunTest, EchoesOnItsPortsSinksOthersRefusesTheRestAndStopsCleanly) {
  LoadDrivers();
  // 1400 bytes of data, 8 of UDP header and 20 of IPv4 header make 1428, which fits the 1500 bytes
  // of an Ethernet frame.
  std::vector<uint8_t> Payload = udp4world::Pattern(1400, 1);  // one frame: the scripted peer does not fragment
  std::vector<uint8_t> Broadcast = udp4world::Pattern(300, 2);
  // Once the host is ready, the peer sends an echo request, a datagram to
  // a closed port, one to the sink port, and an echo request to the
  // broadcast address.
  bool Sent = false;
  // Called again and again while RunHost is busy. The console text stays once printed, so without
  // Sent the datagrams would go out on each later call too. Sending before the "ready" line would
  // reach a host whose ports are not open yet.
  HookId = Fw->AddPollHook([&] {
    if (Sent || Fw->ConsoleUtf8().find("ready 10.0.2.15/24") == std::string::npos) return;
    Sent = true;
    Remote->SendUdp(kHostMac, kHostIp, 40000, 7, Payload);
    Remote->SendUdp(kHostMac, kHostIp, 40001, 9, {1, 2, 3});
    Remote->SendUdp(kHostMac, kHostIp, 40003, 4000, {4, 5, 6});
    Remote->SendUdp(hostfw::net::kBroadcastMac, {255, 255, 255, 255}, 40002, 5000, Broadcast);
  });
  // Armed with 300 seconds so that the zero timeout expected after the run shows that the host
  // switched the watchdog off.
  BS()->SetWatchdogTimer(300, 0x10000, 0, nullptr);  // as a boot manager arms it
  EFI_STATUS Status =
      RunHost(u"--address 10.0.2.15/24 --udp-echo 7 --udp-echo 5000 --udp-sink 4000 --join 239.1.2.3 --seconds 3");
  std::string Console = Fw->ConsoleUtf8();
  EXPECT_EQ(Status, EFI_SUCCESS) << Console;
  EXPECT_TRUE(Sent);
  EXPECT_EQ(Fw->WatchdogTimeout(), 0u);
  // The counters follow from the four datagrams sent: ports 7, 5000 and 4000 make 3 received, of
  // which 2 are echoed with 1400 + 300 = 1700 bytes and 1 is sunk. The one to the closed port 9
  // reaches no socket of the host and is not counted.
  for (const char *Line : {"RavonetHost: Ravonet bound to the controller", "RavonetHost: UDP4 bound to the controller",
                           "RavonetHost: UDP echo on port 5000", "RavonetHost: UDP sink on port 4000",
                           "RavonetHost: counters: datagrams 3, echoed 2 (1700 bytes), sunk 1, ICMP errors 0, not sent 0",
                           "RavonetHost: Ravonet disconnected and unloaded; no IPv4, UDP4, MNP or ARP child left",
                           "RavonetHost: done"}) {
    EXPECT_NE(Console.find(Line), std::string::npos) << Line << "\n" << Console;
  }

  // Both echoes, from the station address with a checksum for it (also
  // the one sent to the broadcast address), port unreachable for 9 and
  // nothing for the sink.
  std::vector<udp4world::UdpView> Got = PeerDatagrams();
  ASSERT_EQ(Got.size(), 2u);
  for (const udp4world::UdpView &U : Got) {
    EXPECT_EQ(U.Source, kHostIp);
    EXPECT_EQ(U.Destination, kPeerIp);
    EXPECT_TRUE(U.ChecksumGood);
  }
  // An echo swaps the ports of its request, and the echoes arrive in the order the requests were
  // sent.
  EXPECT_EQ(Got[0].SourcePort, 7);
  EXPECT_EQ(Got[0].DestinationPort, 40000);
  EXPECT_EQ(Got[0].Data, Payload);
  EXPECT_EQ(Got[1].SourcePort, 5000);
  EXPECT_EQ(Got[1].DestinationPort, 40002);
  EXPECT_EQ(Got[1].Data, Broadcast);
  // Offsets assume IPv4 headers of 20 bytes, without options. Byte 9 is the protocol (1 is ICMP),
  // and bytes 20 and 21 are type 3 and code 3, port unreachable. The ICMP header ends at 28, the
  // quoted IPv4 header at 48, and the quoted UDP header holds its destination port at 50 and 51.
  // The smallest such packet has 20 + 8 + 20 + 8 = 56 bytes.
  auto IsPortUnreachable = [](const hostfw::net::Frame &F) {
    std::vector<uint8_t> P = F.Payload();
    return F.EtherType() == 0x0800 && P.size() >= 56 && P[9] == 1 && P[20] == 3 && P[21] == 3 &&
           (P[50] << 8 | P[51]) == 9;
  };
  EXPECT_EQ(Remote->Count(IsPortUnreachable), 1u);

  // Ravonet is gone and the UDP4 service with it; the services below stay
  // for the next driver, NetworkStack stays loaded.
  EXPECT_FALSE(Fw->IsHandle(Ravonet));
  EXPECT_FALSE(AnyHandleWith(gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(AnyHandleWith(gEfiUdp4ServiceBindingProtocolGuid));
  // This protocol sits on MNP children, while the service binding checked next is what creates
  // them: the children must be gone and the service still there.
  EXPECT_FALSE(AnyHandleWith(gEfiManagedNetworkProtocolGuid));
  EXPECT_TRUE(AnyHandleWith(gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_EQ(BS()->UnloadImage(Stack), EFI_SUCCESS);
}

// Goes through the failures in the order a user would meet them: no driver at all, a bad option, a
// request for help, and Ravonet without the stack above it. The console is cleared between runs so
// that a search cannot find the text of an earlier one.
TEST_F(RavonetHostRunTest, SaysWhatIsMissingAndWhatIsWrong) {
  EXPECT_EQ(RunHost(u"--address 10.0.2.15/24 --seconds 1"), EFI_NOT_FOUND);
  EXPECT_NE(Fw->ConsoleUtf8().find("no IPv4 service binding on any of 1 controller(s): is Ravonet loaded"),
            std::string::npos)
      << Fw->ConsoleUtf8();
  Fw->ClearConsole();
  EXPECT_EQ(RunHost(u"--address 10.0.2.15/33"), EFI_INVALID_PARAMETER);
  EXPECT_NE(Fw->ConsoleUtf8().find("RavonetHost: --address needs A.B.C.D/PREFIX"), std::string::npos);
  EXPECT_NE(Fw->ConsoleUtf8().find("usage: RavonetHost.efi ADDRESSING"), std::string::npos);
  Fw->ClearConsole();
  EXPECT_EQ(RunHost(u"RavonetHost.efi --help"), EFI_SUCCESS);
  EXPECT_NE(Fw->ConsoleUtf8().find("--udp-echo  answer UDP datagrams"), std::string::npos) << Fw->ConsoleUtf8();
  // Messages of a run start with "RavonetHost: ", with a colon and a space. The usage text names
  // "RavonetHost.efi", which this search does not match.
  EXPECT_EQ(Fw->ConsoleUtf8().find("RavonetHost: "), std::string::npos);  // nothing was run
  Fw->ClearConsole();
  // Now the IPv4 service exists and only UDP4 is absent, so the same command line has to give a
  // different message from the first run.
  LoadDrivers(false);
  EXPECT_EQ(RunHost(u"--address 10.0.2.15/24 --seconds 1"), EFI_NOT_FOUND);
  EXPECT_NE(Fw->ConsoleUtf8().find("no UDP4 service binding on the controller: is NetworkStack.efi loaded after "
                                   "Ravonet.efi?"),
            std::string::npos)
      << Fw->ConsoleUtf8();
}

// ---- --dhcp and --stored --------------------------------------------------------

constexpr Mac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x67};
constexpr Ipv4 kServerIp = {10, 0, 2, 2};
constexpr Ipv4 kLeased = {10, 0, 2, 50};

// Adds a DHCP server as a third station on the segment. The peer stays the one that sends the echo
// requests.
class RavonetHostDhcpTest : public RavonetHostRunTest {
 protected:
  void SetUp() override {
    RavonetHostRunTest::SetUp();
    hostfw::dhcp::ServerScript Script;
    Script.Offered = kLeased;
    Script.SubnetMask = {255, 255, 255, 0};
    Script.Router = kPeerIp;
    Script.DnsOptions = {{10, 0, 2, 8, 10, 0, 2, 9}};
    Server = std::make_unique<hostfw::dhcp::DhcpServer>(*Seg, kServerMac, kServerIp, Script);
  }
  void TearDown() override {
    // The server is attached to the segment, which the base class destroys, so it has to go first.
    Server.reset();
    RavonetHostRunTest::TearDown();
  }

  // Once the host is ready on Address, the peer asks port 7 for an echo.
  void EchoWhenReady(const std::string &Address, const std::vector<uint8_t> &Payload) {
    // Replaces the hook of an earlier run and rearms Asked. Address and Payload are captured by
    // value because the hook outlives this call. A caller starting a second run must clear the
    // console first, or the old "ready" line would trigger the request too early.
    if (HookId != 0) Fw->RemovePollHook(HookId);
    Asked = false;
    HookId = Fw->AddPollHook([this, Address, Payload] {
      if (Asked || Fw->ConsoleUtf8().find("ready " + Address) == std::string::npos) return;
      Asked = true;
      Remote->SendUdp(kHostMac, kLeased, 40000, 7, Payload);
    });
  }

  // The echoes the peer got (the segment also carries the DHCP traffic).
  std::vector<udp4world::UdpView> Echoes() {
    std::vector<udp4world::UdpView> Out;
    for (udp4world::UdpView &U : PeerDatagrams()) {
      // 40000 is the source port of the requests EchoWhenReady sends, and so the destination port
      // of their echoes.
      if (U.DestinationPort == 40000) Out.push_back(U);
    }
    return Out;
  }

  std::unique_ptr<hostfw::dhcp::DhcpServer> Server;
  bool Asked = false;
};

TEST_F(RavonetHostDhcpTest, TakesALeaseSaysWhatItGotAndTheNextRunKeepsThePolicy) {
  LoadDrivers();
  // A static policy from an earlier setup, which --dhcp replaces.
  ASSERT_EQ(BS()->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Connecting the controller beforehand puts the Config2 protocol on its handle, so the policy
  // can be changed before the host runs.
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2)),
            EFI_SUCCESS);
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  // With the policy static, the host has to change it and reports "(set)"; the second run, which
  // finds DHCP already stored, reports "(as configured)".
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Static), &Static), EFI_SUCCESS);

  std::vector<uint8_t> Payload = udp4world::Pattern(1000, 3);
  EchoWhenReady("10.0.2.50/24", Payload);
  EFI_STATUS Status = RunHost(u"--dhcp --udp-echo 7 --seconds 2");
  std::string Console = Fw->ConsoleUtf8();
  EXPECT_EQ(Status, EFI_SUCCESS) << Console;
  // The address line is matched only up to "after ", since the time that follows depends on the
  // run.
  for (const char *Line :
       {"RavonetHost: config2: policy dhcp (set)", "RavonetHost: DHCP4 bound to the controller",
        "RavonetHost: address 10.0.2.50/24 (mask 255.255.255.0), gateway 10.0.2.1, dns 10.0.2.8 10.0.2.9, after ",
        "ready 10.0.2.50/24", "RavonetHost: counters: datagrams 1, echoed 1 (1000 bytes)", "RavonetHost: done"}) {
    EXPECT_NE(Console.find(Line), std::string::npos) << Line << "\n" << Console;
  }
  std::vector<udp4world::UdpView> Got = Echoes();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Source, kLeased);
  EXPECT_TRUE(Got[0].ChecksumGood);
  EXPECT_EQ(Got[0].Data, Payload);
  EXPECT_EQ(Server->Requests(), 1u);

  // Ravonet went with the run; loaded again, it finds the stored policy.
  Fw->ClearConsole();
  // Drops the frames of the first run, so that the single echo expected below can only be from the
  // second.
  Remote->Clear();
  // The stack is still loaded from the first run and serves the new Ravonet, so only Ravonet is
  // loaded again.
  LoadDrivers(false);
  EchoWhenReady("10.0.2.50/24", Payload);
  Status = RunHost(u"--stored --udp-echo 7 --seconds 2");
  Console = Fw->ConsoleUtf8();
  EXPECT_EQ(Status, EFI_SUCCESS) << Console;
  EXPECT_NE(Console.find("RavonetHost: config2: policy dhcp (as configured)"), std::string::npos) << Console;
  EXPECT_NE(Console.find("ready 10.0.2.50/24"), std::string::npos) << Console;
  EXPECT_EQ(Echoes().size(), 1u);
  // The server's count runs on over both runs: one request from the first and one from the second,
  // which obtains its lease anew.
  EXPECT_EQ(Server->Requests(), 2u);
  EXPECT_EQ(BS()->UnloadImage(Stack), EFI_SUCCESS);
}

// Covers a server that never answers: the host must give up by itself, report the timeout as its
// status, and still disconnect and unload Ravonet.
TEST_F(RavonetHostDhcpTest, NoAnswerEndsTheRunWhenItsWaitIsOver) {
  // Set before any driver is loaded, so that no client can get an answer first.
  Server->Script().Silent = true;
  LoadDrivers();
  // Time is taken from the simulated firmware clock, not from the machine running the test.
  hostfw::Ticks Before = Fw->Now();
  EXPECT_EQ(RunHost(u"--dhcp --dhcp-timeout 5 --udp-echo 7"), EFI_TIMEOUT);
  double Spent = double(Fw->Now() - Before) / hostfw::kTicksPerSecond;
  std::string Console = Fw->ConsoleUtf8();
  EXPECT_GE(Spent, 5.0);
  // The upper bound leaves 2 seconds beyond the requested 5 for starting up and cleaning up.
  EXPECT_LE(Spent, 7.0);
  for (const char *Line : {"RavonetHost: no address within 5 s (no DHCP server gave a lease on the controller)",
                           "RavonetHost: Ravonet disconnected and unloaded; no IPv4, UDP4, MNP or ARP child left",
                           "RavonetHost: stopped with Time out"}) {
    EXPECT_NE(Console.find(Line), std::string::npos) << Line << "\n" << Console;
  }
  // Without an address the host must not announce itself as ready, the line the peers' hooks wait
  // for.
  EXPECT_EQ(Console.find("ready "), std::string::npos);
  EXPECT_GE(Server->Discovers(), 2u);  // the client asked again within the wait
  EXPECT_EQ(BS()->UnloadImage(Stack), EFI_SUCCESS);
}

}  // namespace
