// RavonetHost on the simulated firmware: its load options, its UDP, and a
// whole run with Ravonet over the product's MNP and ARP and a scripted
// peer, on a firmware without HII configuration routing (as U-Boot).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hostfw/Fixture.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "tools/ravonet-host/HostOptions.h"
#include "tools/ravonet-host/HostUdp.h"
#include "uefi/Ip4.h"
#include "uefi/ManagedNetwork.h"

// Tests RavonetHost from the inside out: first its option parser and UDP helpers as plain
// functions, then the whole application started on simulated firmware. For the whole runs, the
// driver and the application are registered as images, and a simulated controller and a scripted
// peer share one segment. StartImage blocks until the host is done, so the peer acts from a poll
// hook that waits for the ready line on the console. The outcome is then read from the exit
// status, the console text, the frames the peer received and the protocols still installed.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RavonetHostEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Keeps the low byte of each unit, so it suits ASCII only; Text must end in a zero.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) Out.push_back(static_cast<char>(*Text));
  return Out;
}

TEST(HostOptionsTest, RefusesWhatItCannotServe) {
  struct Case {
    const char *Text;
    const char *Error;  // null: accepted
  } Cases[] = {
      {"", "--address is required"},
      {"RavonetHost.efi", "--address is required"},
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
      {"--address 10.0.2.15/24 --udp-echo 7 --udp-echo 7", "--udp-echo 7 is given twice"},
      {"--address 10.0.2.15/24 --udp-echo 1 --udp-echo 2 --udp-echo 3 --udp-echo 4 --udp-echo 5 --udp-echo 6 "
       "--udp-echo 7 --udp-echo 8 --udp-echo 9",
       "at most 8 ports"},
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
      {"--address 10.0.2.15/24 --join 239.1.2.3333333333333333333333333333333333333333333333333333333333333333",
       "argument too long"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::u16string Text = Wide(C.Text);
    HostOptions O;
    CHAR16 Error[kHostErrorLength];
    // The size is in UTF-16 units, not bytes, and the + 1 takes in the terminator that c_str()
    // supplies.
    EFI_STATUS Status = HostParseOptions(Text.c_str(), Text.size() + 1, &O, Error);
    if (C.Error == nullptr) {
      EXPECT_EQ(Status, EFI_SUCCESS) << Narrow(Error);
    } else {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      EXPECT_NE(Narrow(Error).find(C.Error), std::string::npos) << Narrow(Error);
    }
  }

  // What a good line sets; the options' text may end before its size says.
  std::u16string Text = u"RavonetHost.efi --address 192.168.7.9/23 --gateway 192.168.6.1 --udp-echo 7 "
                        u"--udp-echo 5000 --join 239.1.2.3 --seconds 12";
  // A zero, then an option that would be refused: parsing succeeds only if it stops at the zero,
  // although the size passed below covers the text after it.
  Text.push_back(0);
  Text += u"--bogus";
  HostOptions O;
  CHAR16 Error[kHostErrorLength];
  ASSERT_EQ(HostParseOptions(Text.c_str(), Text.size(), &O, Error), EFI_SUCCESS) << Narrow(Error);
  EXPECT_EQ(std::memcmp(O.Address, "\xC0\xA8\x07\x09", 4), 0);
  EXPECT_EQ(O.Prefix, 23u);
  EXPECT_TRUE(O.HaveGateway);
  EXPECT_EQ(O.EchoPortCount, 2u);
  EXPECT_EQ(O.EchoPorts[1], 5000);
  EXPECT_EQ(O.GroupCount, 1u);
  EXPECT_EQ(O.Seconds, 12u);
  // 20 characters and the terminator make 21. O still holds the longer line's values, so this also
  // shows that a parse puts Seconds and the gateway flag back to their defaults.
  ASSERT_EQ(HostParseOptions(u"--address 10.0.0.2/8", 21, &O, Error), EFI_SUCCESS);
  EXPECT_EQ(O.Seconds, kHostDefaultSeconds);
  EXPECT_FALSE(O.HaveGateway);
}

TEST(HostUdpTest, ChecksAndTurnsADatagramAround) {
  const Ipv4 From = {10, 0, 2, 1}, To = {10, 0, 2, 15};
  // An odd payload ends in half a checksum word, which counts as if padded with zero. 1473 bytes
  // with 8 of UDP and 20 of IPv4 header make 1501, one more than a standard Ethernet frame
  // carries.
  for (size_t Size : {0u, 1u, 2u, 1473u}) {
    SCOPED_TRACE(Size);
    std::vector<uint8_t> Payload(Size);
    for (size_t I = 0; I < Size; I++) Payload[I] = static_cast<uint8_t>(I * 13 + 5);
    std::vector<uint8_t> Ip = hostfw::net::BuildIpv4Udp(From, To, 40000, 7, Payload);
    // The helpers start at the UDP header; the addresses are passed separately for the pseudo
    // header.
    std::vector<uint8_t> Udp(Ip.begin() + 20, Ip.end());
    UINTN Length = 0;
    ASSERT_EQ(UdpCheck(From.data(), To.data(), Udp.data(), Udp.size(), &Length), UdpVerdict::Good);
    EXPECT_EQ(Length, Size + 8);
    // Padding after the datagram is not part of it.
    std::vector<uint8_t> Padded = Udp;
    Padded.resize(Udp.size() + 6, 0xEE);
    ASSERT_EQ(UdpCheck(From.data(), To.data(), Padded.data(), Padded.size(), &Length), UdpVerdict::Good);
    EXPECT_EQ(Length, Size + 8);
    // The same bytes from another source fail the pseudo header.
    const Ipv4 Elsewhere = {10, 0, 2, 3};
    EXPECT_EQ(UdpCheck(Elsewhere.data(), To.data(), Udp.data(), Udp.size(), &Length), UdpVerdict::BadChecksum);

    // Works in place: the ports swap and the payload must stay as it was. Length must still be
    // Size + 8 after the refused check above, since it bounds the echo and the comparison below.
    UdpMakeEcho(To.data(), From.data(), Udp.data(), Length);
    EXPECT_EQ(UdpSourcePort(Udp.data()), 7);
    EXPECT_EQ(UdpDestinationPort(Udp.data()), 40000);
    EXPECT_EQ(UdpCheck(To.data(), From.data(), Udp.data(), Length, &Length), UdpVerdict::Good);
    EXPECT_NE(Udp[6] | Udp[7], 0);  // the answer always carries a checksum
    EXPECT_EQ(std::vector<uint8_t>(Udp.begin() + 8, Udp.begin() + Length), Payload);
  }
  // The source port 0x9C40 is 40000, the length field 0x20 is 32 and the checksum is zero. Seven
  // bytes cannot hold the 8-byte header; all ten can, but not the 32 bytes it claims.
  std::vector<uint8_t> Udp = {0x9C, 0x40, 0x00, 0x07, 0x00, 0x20, 0x00, 0x00, 1, 2};
  UINTN Length = 0;
  EXPECT_EQ(UdpCheck(From.data(), To.data(), Udp.data(), 7, &Length), UdpVerdict::Short);
  EXPECT_EQ(UdpCheck(From.data(), To.data(), Udp.data(), Udp.size(), &Length), UdpVerdict::BadLength);
  Udp[5] = 10;  // no checksum: accepted as sent
  EXPECT_EQ(UdpCheck(From.data(), To.data(), Udp.data(), Udp.size(), &Length), UdpVerdict::Good);
  // A length of 7 fits in the buffer but is less than the header itself, so the lower bound
  // refuses it.
  Udp[5] = 7;
  EXPECT_EQ(UdpCheck(From.data(), To.data(), Udp.data(), Udp.size(), &Length), UdpVerdict::BadLength);
}

constexpr Mac kHostMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Ipv4 kHostIp = {10, 0, 2, 15};
constexpr Ipv4 kPeerIp = {10, 0, 2, 1};

// One controller and one peer on a shared segment. Both images are registered but not loaded, so a
// test decides whether Ravonet is running before the host starts.
class RavonetHostRunTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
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
    // The hook refers to locals of the test body, which are gone by now, so it is removed first.
    // The peer and the controller then go before the segment they use.
    if (HookId != 0) Fw->RemovePollHook(HookId);
    Remote.reset();
    Nic.reset();
    Seg.reset();
    FirmwareTest::TearDown();
  }

  // Loads a new image for each run, because the options belong to one image and must be set before
  // it starts.
  EFI_STATUS RunHost(const std::u16string &Options) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw->LoadImageByName("RavonetHost", &Image), EFI_SUCCESS);
    EXPECT_EQ(Fw->SetLoadOptions(Image, Options), EFI_SUCCESS);
    return BS()->StartImage(Image, nullptr, nullptr);
  }

  // On success the handle array comes from pool and is freed here; when nothing matches, the call
  // fails, which counts as none.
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
  int HookId = 0;
};

TEST_F(RavonetHostRunTest, EchoesStaysSilentOnOtherPortsAndStopsCleanly) {
  EFI_HANDLE Ravonet = nullptr;
  ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Ravonet), EFI_SUCCESS);
  ASSERT_EQ(BS()->StartImage(Ravonet, nullptr, nullptr), EFI_SUCCESS);
  std::vector<uint8_t> Payload(1400);  // one frame: the scripted peer does not fragment
  for (size_t I = 0; I < Payload.size(); I++) Payload[I] = static_cast<uint8_t>(I * 31 + 1);
  // Once the host is ready, the peer sends an echo request and a datagram
  // to a closed port.
  bool Sent = false;
  HookId = Fw->AddPollHook([&] {
    if (Sent || Fw->ConsoleUtf8().find("ready 10.0.2.15/24") == std::string::npos) return;
    // Set before sending, so that a later poll, even one made during the sends, does not repeat
    // them.
    Sent = true;
    Remote->SendUdp(kHostMac, kHostIp, 40000, 7, Payload);
    Remote->SendUdp(kHostMac, kHostIp, 40001, 9, {1, 2, 3});
  });
  EFI_STATUS Status = RunHost(u"--address 10.0.2.15/24 --udp-echo 7 --join 239.1.2.3 --seconds 3");
  std::string Console = Fw->ConsoleUtf8();
  EXPECT_EQ(Status, EFI_SUCCESS) << Console;
  EXPECT_TRUE(Sent);
  EXPECT_NE(Console.find("RavonetHost: Ravonet bound to the controller"), std::string::npos) << Console;
  // Two datagrams arrive: one is echoed, the other meets closed port 9. The 1400 bytes are payload
  // without the UDP header.
  EXPECT_NE(Console.find("RavonetHost: counters: datagrams 2, echoed 1 (1400 bytes), closed port 1, bad checksum 0"),
            std::string::npos)
      << Console;
  EXPECT_NE(Console.find("RavonetHost: Ravonet disconnected and unloaded; no IPv4, MNP or ARP child left"),
            std::string::npos);
  EXPECT_NE(Console.find("RavonetHost: done"), std::string::npos);

  // The echo, and nothing for port 9: one UDP frame came back.
  auto IsUdp = [](const hostfw::net::Frame &F) {
    // Byte 9 of the IPv4 header is the protocol, 17 for UDP; ARP and the group membership traffic
    // of --join do not match.
    return F.EtherType() == 0x0800 && F.Payload().size() > 20 && F.Payload()[9] == 17;
  };
  ASSERT_EQ(Remote->Count(IsUdp), 1u);
  std::vector<uint8_t> Ip = Remote->Take(IsUdp)->Payload();
  // The payload starts at 28, after 20 bytes of IPv4 and 8 of UDP header; the addresses lie at 12
  // and 16, the ports at 20 and 22.
  ASSERT_GE(Ip.size(), 28 + Payload.size());
  EXPECT_EQ(std::memcmp(Ip.data() + 12, kHostIp.data(), 4), 0);
  EXPECT_EQ(std::memcmp(Ip.data() + 16, kPeerIp.data(), 4), 0);
  EXPECT_EQ(Ip[20] << 8 | Ip[21], 7);
  EXPECT_EQ(Ip[22] << 8 | Ip[23], 40000);
  EXPECT_EQ(std::vector<uint8_t>(Ip.begin() + 28, Ip.begin() + 28 + Payload.size()), Payload);
  UINTN Length = 0;
  EXPECT_EQ(UdpCheck(kHostIp.data(), kPeerIp.data(), Ip.data() + 20, Ip.size() - 20, &Length), UdpVerdict::Good);

  // Ravonet is gone; the services below stay for the next driver.
  EXPECT_FALSE(Fw->IsHandle(Ravonet));
  // The first two belong to Ravonet's stay, its service on the controller and its MNP child; the
  // MNP service binding is the layer beneath and has to survive.
  EXPECT_FALSE(AnyHandleWith(gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(AnyHandleWith(gEfiManagedNetworkProtocolGuid));
  EXPECT_TRUE(AnyHandleWith(gEfiManagedNetworkServiceBindingProtocolGuid));
}

TEST_F(RavonetHostRunTest, SaysWhatIsMissingAndWhatIsWrong) {
  // Ravonet is registered but not started here, so the controller is found and yet offers no IPv4.
  EXPECT_EQ(RunHost(u"--address 10.0.2.15/24 --seconds 1"), EFI_NOT_FOUND);
  EXPECT_NE(Fw->ConsoleUtf8().find("no IPv4 service binding on any of 1 controller(s): is Ravonet loaded"),
            std::string::npos)
      << Fw->ConsoleUtf8();
  // Drops the first run's text, so the searches below can match only the second run.
  Fw->ClearConsole();
  EXPECT_EQ(RunHost(u"--address 10.0.2.15/33"), EFI_INVALID_PARAMETER);
  EXPECT_NE(Fw->ConsoleUtf8().find("RavonetHost: --address needs A.B.C.D/PREFIX"), std::string::npos);
  EXPECT_NE(Fw->ConsoleUtf8().find("usage: RavonetHost.efi --address"), std::string::npos);
}

}  // namespace
