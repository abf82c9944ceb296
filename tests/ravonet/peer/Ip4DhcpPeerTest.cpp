// DHCP against a real server: dnsmasq in the kernel peer's namespace
// leases our controller an address, mask, router and DNS servers over the
// bridge; a child on the default address then exchanges datagrams with a
// Linux UDP socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "hostfw/net/Bridge.h"
#include "hostfw/net/Dnsmasq.h"
#include "hostfw/net/LinuxPeer.h"
#include "tests/PeerTest.h"
#include "tests/ravonet/Config2Fixture.h"

namespace {

using namespace config2test;
using hostfw::net::Bridge;
using hostfw::net::LinuxPeer;
using std::chrono::milliseconds;

constexpr uint16_t kLinuxPort = 5000;
constexpr uint16_t kOurPort = 6000;

class Ip4DhcpPeerTest : public Config2Test {
 protected:
  void SetUp() override {
    Config2Test::SetUp();
    SKIP_PEER_TEST_WITHOUT_ROOT();
    Subnet = 20 + (unsigned)(getpid() % 200);
    Prefix = "10.217." + std::to_string(Subnet) + ".";
    std::string Why;
    Linux = LinuxPeer::Create(Prefix + "1/24", &Why);
    ASSERT_NE(Linux, nullptr) << Why;
    std::string Error;
    Link = Bridge::Open(*Seg, Linux->WireInterface(), Linux->WireNamespace(), &Error);
    ASSERT_NE(Link, nullptr) << Error;

    Server = hostfw::net::Dnsmasq::Start(*Linux,
                                         "--dhcp-range=" + Prefix + "50," + Prefix + "59,255.255.255.0,1h"
                                         " --dhcp-option=3," + Prefix + "1"
                                         " --dhcp-option=6," + Prefix + "8," + Prefix + "9",
                                         &Why);
    ASSERT_NE(Server, nullptr) << Why;
  }

  void TearDown() override {
    if (Socket >= 0) close(Socket);
    if (HasFailure() && Server != nullptr) std::fprintf(stderr, "dnsmasq log:\n%s\n", Server->Read("log").c_str());
    Server.reset();
    // The driver first, while the bridge still runs; the bridge before its
    // segment.
    if (Image != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
      Image = nullptr;
    }
    Link.reset();
    Config2Test::TearDown();
    Linux.reset();
  }

  // Runs the firmware in real time, since dnsmasq and the kernel cannot follow a virtual clock.
  bool RunUntil(const std::function<bool()> &Done, milliseconds Limit) {
    return hostfw::net::RunRealTime(*Fw, Done, Limit);
  }

  unsigned Subnet = 0;
  std::string Prefix;
  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<Bridge> Link;
  std::unique_ptr<hostfw::net::Dnsmasq> Server;
  int Socket = -1;
};

TEST_F(Ip4DhcpPeerTest, DnsmasqLeasesAnAddressAndAChildTalksToLinux) {
  Controller *C = StartOne();
  Ip4Service *Service = ServiceOf(C);
  DefaultChild Child;
  EFI_STATUS Configured = EFI_SUCCESS;
  ASSERT_EQ(Child.Create(BS(), Service, 17, &Configured), EFI_SUCCESS);
  EXPECT_EQ(Configured, EFI_NO_MAPPING);
  ASSERT_TRUE(RunUntil([&] { return Service->State == ServiceConfigured; }, milliseconds(20000)))
      << "no lease from dnsmasq";

  // What dnsmasq handed out.
  UINT32 Base = Ip(10, 217, Subnet, 0);
  UINT32 Ours = Service->DefaultInterface->Address;
  EXPECT_GE(Ours, Base + 50);
  EXPECT_LE(Ours, Base + 59);
  EXPECT_EQ(Service->DefaultInterface->SubnetMask, Ip(255, 255, 255, 0));
  Info I = InterfaceInfo(C);
  ASSERT_EQ(I.Routes.size(), 2u);
  EXPECT_EQ(HostOrder(I.Routes[1].SubnetMask), 0u);
  EXPECT_EQ(HostOrder(I.Routes[1].GatewayAddress), Base + 1);
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypeDnsServer, &Status),
            Bytes({10, 217, (uint8_t)Subnet, 8, 10, 217, (uint8_t)Subnet, 9}));
  std::string Leases = Server->Read("leases");
  EXPECT_NE(Leases.find("02:00:00:ab:12:cd"), std::string::npos) << Leases;

  // A Linux socket on the peer.
  ASSERT_TRUE(Linux->InHost([&] {
    Socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(kLinuxPort);
    Address.sin_addr.s_addr = htonl(Base + 1);
    if (bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0) {
      close(Socket);
      Socket = -1;
    }
    fcntl(Socket, F_SETFL, O_NONBLOCK);
  }));
  ASSERT_GE(Socket, 0);

  // Ours to Linux: a UDP datagram (no checksum) from the leased address.
  Bytes Data = {'l', 'e', 'a', 's', 'e', 'd'};
  Bytes Udp = {(uint8_t)(kOurPort >> 8), (uint8_t)kOurPort, (uint8_t)(kLinuxPort >> 8), (uint8_t)kLinuxPort, 0,
               (uint8_t)(8 + Data.size()), 0, 0};
  Udp.insert(Udp.end(), Data.begin(), Data.end());
  ASSERT_EQ(Child.Send(Base + 1, Udp), EFI_SUCCESS);
  Bytes Got(2048);
  sockaddr_in From{};
  ssize_t Size = -1;
  ASSERT_TRUE(RunUntil(
      [&] {
        socklen_t Length = sizeof(From);
        Size = recvfrom(Socket, Got.data(), Got.size(), 0, reinterpret_cast<sockaddr *>(&From), &Length);
        return Size >= 0;
      },
      milliseconds(5000)));
  Got.resize((size_t)Size);
  EXPECT_EQ(Got, Data);
  EXPECT_EQ(ntohl(From.sin_addr.s_addr), Ours);
  EXPECT_EQ(ntohs(From.sin_port), kOurPort);

  // Linux to ours.
  ASSERT_EQ(Child.PostReceive(), EFI_SUCCESS);
  Bytes Reply = {'a', 'c', 'k'};
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(kOurPort);
  To.sin_addr.s_addr = htonl(Ours);
  ASSERT_EQ(sendto(Socket, Reply.data(), Reply.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)),
            (ssize_t)Reply.size());
  ASSERT_TRUE(RunUntil([&] { return Child.RxSignals > 0; }, milliseconds(5000)));
  EXPECT_EQ(Child.RxToken.Status, EFI_SUCCESS);
  Bytes In = Child.TakeReceived();
  ASSERT_EQ(In.size(), 8 + Reply.size());
  EXPECT_EQ(Bytes(In.begin() + 8, In.end()), Reply);
  Child.Destroy();
}

}  // namespace
