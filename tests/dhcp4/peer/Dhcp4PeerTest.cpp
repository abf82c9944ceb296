// The DHCP4 driver against dnsmasq: the simulator's stack (Ravonet, UDP4,
// DHCP4) bridged to a veth whose other end is in a namespace where
// dnsmasq serves. A lease with its options and its release, renewal at a
// short T1, the NAK for an address of another subnet, and no server at
// all. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "dhcp4/Dhcp4Driver.h"
#include "hostfw/net/Bridge.h"
#include "hostfw/net/Dnsmasq.h"
#include "hostfw/net/LinuxPeer.h"
#include "netlib/NetAddress.h"
#include "tests/PeerTest.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using hostfw::net::Bridge;
using hostfw::net::LinuxPeer;
using std::chrono::milliseconds;

// Keeps the client's callback events in order, repeats included, so a test can require an exact
// number of them and not only that one occurred.
struct Events {
  std::vector<EFI_DHCP4_EVENT> Seen;
  static EFI_STATUS EFIAPI Record(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                                  EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
    // Context is the fixture's Seen, which Configure() hands over as CallbackContext; it has to
    // outlive the child, and TearDown() destroys the child while the fixture still exists.
    static_cast<Events *>(Context)->Seen.push_back(Event);
    return EFI_SUCCESS;
  }
  size_t Count(EFI_DHCP4_EVENT Event) const { return std::count(Seen.begin(), Seen.end(), Event); }
};

class Dhcp4PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_PEER_TEST_WITHOUT_ROOT();
    W = std::make_unique<World>(1);
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    // The process ID picks the third octet, so that runs side by side mostly get different
    // subnets. The result is 20 to 219 and so fits an octet: process 4321 gives 4321 % 200 = 121,
    // Subnet 141 and the prefix "10.218.141.".
    Subnet = 20 + (unsigned)(getpid() % 200);
    Prefix = "10.218." + std::to_string(Subnet) + ".";
    std::string Why;
    // The Linux end takes address .1, which the lease test later expects as both router and
    // server.
    Linux = LinuxPeer::Create(Prefix + "1/24", &Why);
    ASSERT_NE(Linux, nullptr) << Why;
    std::string Error;
    Link = Bridge::Open(*W->Seg, Linux->WireInterface(), Linux->WireNamespace(), &Error);
    ASSERT_NE(Link, nullptr) << Error;
    VOID *Interface = nullptr;
    ASSERT_EQ(W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface),
              EFI_SUCCESS);
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(W->BS()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp)), EFI_SUCCESS);
    ASSERT_EQ(W->BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountDone, this, &Done), EFI_SUCCESS);
  }

  // Also runs when SetUp() skipped or stopped halfway, hence the null checks: a skipped test has
  // no World, and a failed one may lack the child, the event or the server.
  void TearDown() override {
    if (W == nullptr) return;
    // The child goes before Done is closed, since Start() gave it that event to signal.
    if (Child != nullptr) EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    if (Done != nullptr) W->BS()->CloseEvent(Done);
    // The log is read through Server, so it has to be printed before the reset below.
    if (HasFailure() && Server != nullptr) std::fprintf(stderr, "dnsmasq log:\n%s\n", Read("log").c_str());
    Server.reset();
    // The drivers first, while the bridge still runs; the bridge before its
    // segment.
    for (EFI_HANDLE *Image : {&W->StackImage, &W->RavonetImage}) {
      if (*Image != nullptr) EXPECT_EQ(W->BS()->UnloadImage(*Image), EFI_SUCCESS);
      *Image = nullptr;
    }
    W->Children.clear();
    Link.reset();
    W->Shutdown();
    // Checked once everything made on the board is gone, but before W, which owns the firmware, is
    // released.
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
    Linux.reset();
  }

  static VOID EFIAPI CountDone(EFI_EVENT, VOID *Context) { static_cast<Dhcp4PeerTest *>(Context)->Completions++; }

  // dnsmasq on the host end with the router and DNS servers, and More.
  void StartDnsmasq(const std::string &More) {
    std::string Why;
    // Option 3 is the router and option 6 the DNS servers. The string ends in a space so that More
    // can add further arguments.
    Server = hostfw::net::Dnsmasq::Start(*Linux, "--dhcp-option=3," + Prefix + "1 --dhcp-option=6," + Prefix + "8," +
                                                     Prefix + "9 " + More,
                                         &Why);
    ASSERT_NE(Server, nullptr) << Why;
  }
  // A pool of ten addresses, .50 to .59, the bounds the tests check; Lease is a dnsmasq duration
  // such as "1h".
  std::string Range(const std::string &Lease) {
    return "--dhcp-range=" + Prefix + "50," + Prefix + "59,255.255.255.0," + Lease;
  }

  std::string Read(const std::string &File) { return Server->Read(File); }
  size_t Occurrences(const std::string &Text, const std::string &What) {
    size_t Count = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) Count++;
    return Count;
  }

  // Tries holds one timeout in seconds per attempt, used for both DISCOVER and REQUEST: {1, 1, 1}
  // means three attempts of a second each. Empty gives a count of 0 and a null list, which leaves
  // the timing to the driver. A nonzero Client makes the client start in Dhcp4InitReboot and ask
  // for that address first.
  EFI_STATUS Configure(std::vector<UINT32> Tries = {}, EFI_IPv4_ADDRESS Client = {}) {
    // Kept in a member because Config points into the list, which as a parameter would be gone
    // after the return.
    Timeouts = std::move(Tries);
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.DiscoverTryCount = Config.RequestTryCount = (UINT32)Timeouts.size();
    Config.DiscoverTimeout = Config.RequestTimeout = Timeouts.empty() ? nullptr : Timeouts.data();
    Config.ClientAddress = Client;
    Config.Dhcp4Callback = Events::Record;
    Config.CallbackContext = &Seen;
    Config.OptionCount = 1;
    Config.OptionList = RequestList;
    return Dhcp->Configure(Dhcp, &Config);
  }

  EFI_DHCP4_MODE_DATA Mode() {
    EFI_DHCP4_MODE_DATA M{};
    EXPECT_EQ(Dhcp->GetModeData(Dhcp, &M), EFI_SUCCESS);
    return M;
  }

  // Done is signalled on failure too, as the test without a server shows, so a completion alone
  // proves nothing and the state is checked after it. The wait runs in real time because dnsmasq
  // is a real process.
  bool StartAndBind() {
    if (Dhcp->Start(Dhcp, Done) != EFI_SUCCESS) return false;
    return hostfw::net::RunRealTime(*W->Fw, [&] { return Completions > 0; }, milliseconds(15000)) &&
           Mode().State == Dhcp4Bound;
  }

  // The subnet's address in host order with a zero last octet, so that Base() + 50 is host .50;
  // Subnet 141 gives 0x0ADA8D00.
  uint32_t Base() const { return (10u << 24) | (218u << 16) | (Subnet << 8); }

  std::unique_ptr<World> W;
  unsigned Subnet = 0;
  std::string Prefix;
  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<Bridge> Link;
  std::unique_ptr<hostfw::net::Dnsmasq> Server;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  EFI_EVENT Done = nullptr;
  int Completions = 0;
  Events Seen;
  std::vector<UINT32> Timeouts;
  // A parameter request list in wire form: tag, length 3, then the wanted options 1 (subnet mask),
  // 3 (router) and 6 (DNS servers). The length byte must follow any change to the list.
  std::vector<uint8_t> RequestBytes = {DHCP4_TAG_PARA_LIST, 3, 1, 3, 6};
  // Points into RequestBytes, which must therefore be declared first and never be resized.
  EFI_DHCP4_PACKET_OPTION *RequestList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes.data())};
};

TEST_F(Dhcp4PeerTest, ALeaseWithItsOptionsAndItsRelease) {
  StartDnsmasq(Range("1h"));
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_TRUE(StartAndBind()) << "no lease from dnsmasq";
  EFI_DHCP4_MODE_DATA M = Mode();
  uint32_t Address = Ip4AddressToHost(M.ClientAddress);
  EXPECT_GE(Address, Base() + 50);
  EXPECT_LE(Address, Base() + 59);
  EXPECT_EQ(Ip4AddressToHost(M.SubnetMask), 0xFFFFFF00u);
  EXPECT_EQ(Ip4AddressToHost(M.RouterAddress), Base() + 1);
  EXPECT_EQ(Ip4AddressToHost(M.ServerAddress), Base() + 1);
  EXPECT_EQ(M.LeaseTime, 3600u);
  // The DNS servers as the reply carries them, for a caller that parses it.
  UINT32 Count = 32;
  EFI_DHCP4_PACKET_OPTION *List[32];
  // Count goes in as the capacity of List and comes back as the number of options found.
  ASSERT_EQ(Dhcp->Parse(Dhcp, M.ReplyPacket, &Count, List), EFI_SUCCESS);
  std::vector<uint8_t> Dns;
  for (UINT32 I = 0; I < Count; I++) {
    if (List[I]->OpCode == DHCP4_TAG_DNS_SERVER) Dns.assign(List[I]->Data, List[I]->Data + List[I]->Length);
  }
  EXPECT_EQ(Dns, std::vector<uint8_t>({10, 218, (uint8_t)Subnet, 8, 10, 218, (uint8_t)Subnet, 9}));
  std::string Mac = "02:00:00:00:30:01";
  EXPECT_NE(Read("leases").find(Mac), std::string::npos) << Read("leases");

  ASSERT_EQ(Dhcp->Release(Dhcp), EFI_SUCCESS);
  // A release gets no answer, so its arrival shows only in dnsmasq's log, and its effect in the
  // lease file, each polled for up to 5 s.
  EXPECT_TRUE(hostfw::net::RunRealTime(*W->Fw, [&] { return Read("log").find("DHCPRELEASE") != std::string::npos; },
                                       milliseconds(5000)));
  EXPECT_TRUE(hostfw::net::RunRealTime(*W->Fw, [&] { return Read("leases").find(Mac) == std::string::npos; },
                                       milliseconds(5000)))
      << "dnsmasq kept the released lease:\n" << Read("leases");
  EXPECT_EQ(Mode().State, Dhcp4Init);
}

TEST_F(Dhcp4PeerTest, RenewsAtAShortT1) {
  // dnsmasq's shortest lease is two minutes; T1 and T2 given as options
  // make the client renew after 3 s.
  StartDnsmasq(Range("2m") + " --dhcp-option=option:T1,3 --dhcp-option=option:T2,100");
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_TRUE(StartAndBind()) << "no lease from dnsmasq";
  uint32_t Address = Ip4AddressToHost(Mode().ClientAddress);
  // The first ACK binds, the second answers the renewal at 3 s. The wait ends on that second ACK,
  // so the exact counts below are taken before another T1 can add a third.
  ASSERT_TRUE(hostfw::net::RunRealTime(*W->Fw, [&] { return Seen.Count(Dhcp4RcvdAck) >= 2; }, milliseconds(8000)))
      << "no renewal acknowledged";
  EXPECT_EQ(Seen.Count(Dhcp4EnterRenewing), 1u);
  EXPECT_EQ(Seen.Count(Dhcp4EnterRebinding), 0u);
  EXPECT_EQ(Mode().State, Dhcp4Bound);
  EXPECT_EQ(Ip4AddressToHost(Mode().ClientAddress), Address);
  // dnsmasq acknowledged the first request and the renewal, after one
  // discovery.
  std::string Log = Read("log");
  EXPECT_EQ(Occurrences(Log, "DHCPACK"), 2u) << Log;
  EXPECT_EQ(Occurrences(Log, "DHCPDISCOVER"), 1u) << Log;
}

TEST_F(Dhcp4PeerTest, AnAddressOfAnotherSubnetIsRefusedAndDiscoveryFollows) {
  StartDnsmasq(Range("1h"));
  ASSERT_EQ(Configure({}, EFI_IPv4_ADDRESS{{10, 99, 0, 7}}), EFI_SUCCESS);
  EXPECT_EQ(Mode().State, Dhcp4InitReboot);
  ASSERT_TRUE(StartAndBind()) << "no lease after the NAK";
  EXPECT_EQ(Seen.Count(Dhcp4RcvdNak), 1u);
  // The exchange opens with a REQUEST for the old address, so the single DISCOVER can only follow
  // the NAK.
  EXPECT_EQ(Seen.Count(Dhcp4SendDiscover), 1u);
  uint32_t Address = Ip4AddressToHost(Mode().ClientAddress);
  EXPECT_GE(Address, Base() + 50);
  EXPECT_LE(Address, Base() + 59);
  std::string Log = Read("log");
  EXPECT_NE(Log.find("DHCPNAK"), std::string::npos) << Log;
}

TEST_F(Dhcp4PeerTest, NoServerEndsTheExchangeAfterItsTries) {
  // No dnsmasq: a Linux socket on port 67 counts what the client sends.
  int Socket = -1;
  // A socket stays in the network namespace it was created in, so it can still be read after
  // InHost() returns.
  ASSERT_TRUE(Linux->InHost([&] {
    Socket = socket(AF_INET, SOCK_DGRAM, 0);
    int On = 1;
    setsockopt(Socket, SOL_SOCKET, SO_BROADCAST, &On, sizeof(On));
    setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
    sockaddr_in Any{};
    Any.sin_family = AF_INET;
    Any.sin_port = htons(67);
    if (bind(Socket, reinterpret_cast<sockaddr *>(&Any), sizeof(Any)) != 0) {
      close(Socket);
      Socket = -1;
    }
    // Lets the recv loop below end once the queue is empty instead of blocking.
    fcntl(Socket, F_SETFL, O_NONBLOCK);
  }));
  ASSERT_GE(Socket, 0);
  ASSERT_EQ(Configure({1, 1, 1}), EFI_SUCCESS);
  auto Started = std::chrono::steady_clock::now();
  ASSERT_EQ(Dhcp->Start(Dhcp, Done), EFI_SUCCESS);
  ASSERT_TRUE(hostfw::net::RunRealTime(*W->Fw, [&] { return Completions > 0; }, milliseconds(10000)));
  double Spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  // Three tries of 1 s make about 3 s; the bounds leave room for varied timeouts and a slow host.
  EXPECT_GE(Spent, 1.5);
  EXPECT_LE(Spent, 6.5);
  EXPECT_EQ(Mode().State, Dhcp4Init);
  int Discovers = 0;
  uint8_t Buffer[2048];
  for (ssize_t Size; (Size = recv(Socket, Buffer, sizeof(Buffer), 0)) > 0;) {
    // Adds 1 for a datagram of at least 244 bytes whose first byte is 1, the BOOTP request code,
    // and 0 for others.
    Discovers += Size >= 244 && Buffer[0] == 1;
  }
  close(Socket);
  EXPECT_EQ(Discovers, 3);
  EXPECT_EQ(Seen.Count(Dhcp4Fail), 1u);
}

}  // namespace
