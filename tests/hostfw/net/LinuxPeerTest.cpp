// The Linux kernel as the peer: a namespace host answers our ARP request
// over the bridge, and our ARP child answers the kernel's request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetTestSupport.h"
#include "hostfw/net/Bridge.h"
#include "hostfw/net/LinuxPeer.h"
#include "tests/PeerTest.h"

namespace hostfw::net {
namespace {

using std::chrono::milliseconds;

class LinuxPeerTest : public NetTest {
 protected:
  void TearDown() override {
    Link.reset();  // before the segment
    NetTest::TearDown();
    Linux.reset();
  }
  // The peer with HostCidr, and the bridge on IfName (the wire end when
  // empty) in its wire namespace.
  void Attach(const std::string &HostCidr, const std::string &IfName = "") {
    std::string Why;
    Linux = LinuxPeer::Create(HostCidr, &Why);
    ASSERT_TRUE(Linux) << Why;
    Link = Bridge::Open(*Seg, IfName.empty() ? Linux->WireInterface() : IfName, Linux->WireNamespace(), &Why);
    ASSERT_TRUE(Link) << Why;
  }
  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<Bridge> Link;
};

TEST_F(LinuxPeerTest, ArpBothWaysWithTheKernel) {
  const Ipv4 LinuxIp = {10, 213, 7, 1};
  const Ipv4 OurIp = {10, 213, 7, 2};
  SKIP_PEER_TEST_WITHOUT_ROOT();
  ASSERT_NO_FATAL_FAILURE(Attach("10.213.7.1/24"));
  Controller &Nic = AddNic({0x02, 0x00, 0x00, 0x00, 0x00, 0x42});
  auto *Arp = NewArpChild(Nic, OurIp);

  // Our request, the kernel's answer.
  SignalCounter Done;
  Mac Hw{};
  ASSERT_EQ(Arp->Request(Arp, LinuxIp.data(), CountingEvent(&Done), Hw.data()), EFI_NOT_READY);
  ASSERT_TRUE(RunRealTime(*Fw, [&] { return Done.Signals > 0; }, milliseconds(5000)));
  EXPECT_EQ(Hw, Linux->HostMac());
  EXPECT_GE(Link->FramesFromLinux(), 1u);

  // The kernel's request, our answer: forget what the request taught it,
  // then make it resolve us by sending a datagram our way.
  ASSERT_EQ(Linux->RunInHost("ip neigh flush dev " + Linux->HostInterface()), 0);
  ASSERT_FALSE(Linux->Neighbour("10.213.7.2").has_value());
  bool Sent = false;
  ASSERT_TRUE(Linux->InHost([&] {
    int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(9);
    std::memcpy(&To.sin_addr, OurIp.data(), 4);
    Sent = Fd >= 0 && sendto(Fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)) == 4;
    if (Fd >= 0) close(Fd);
  }));
  ASSERT_TRUE(Sent);
  std::optional<Mac> Seen;
  std::string State;
  ASSERT_TRUE(RunRealTime(
      *Fw,
      [&] {
        Seen = Linux->Neighbour("10.213.7.2", &State);
        return Seen.has_value() && State != "INCOMPLETE";
      },
      milliseconds(5000)))
      << "neighbour state " << State;
  EXPECT_EQ(*Seen, Nic.Address());
  EXPECT_TRUE(State == "REACHABLE" || State == "STALE" || State == "DELAY") << State;
  EXPECT_EQ(Nic.ArpCacheLookup(LinuxIp), Linux->HostMac());
}

// The bridge tells what the kernel has for its interface, and that it is
// gone once it is removed.
TEST_F(LinuxPeerTest, BridgeReportsTheLinkState) {
  SKIP_PEER_TEST_WITHOUT_ROOT();
  ASSERT_NO_FATAL_FAILURE(Attach("10.213.8.1/24"));
  const std::string Wire = "ip -n " + Linux->WireNamespace() + " ";
  const std::string Dev = " dev " + Linux->WireInterface();
  Bridge::LinkState State = Link->State();
  EXPECT_TRUE(State.Present);
  EXPECT_TRUE(State.Up);
  EXPECT_FALSE(State.Loopback);
  EXPECT_EQ(State.Mtu, 1500u);
  EXPECT_FALSE(State.Address);

  std::string Out;
  ASSERT_EQ(RunCommand(Wire + "addr add 10.213.8.9/24" + Dev, &Out), 0) << Out;
  ASSERT_EQ(RunCommand(Wire + "link set" + Dev + " mtu 1400 down", &Out), 0) << Out;
  State = Link->State();
  EXPECT_TRUE(State.Present);
  EXPECT_FALSE(State.Up);
  EXPECT_EQ(State.Mtu, 1400u);
  ASSERT_TRUE(State.Address);
  EXPECT_EQ(*State.Address, (Ipv4{10, 213, 8, 9}));

  ASSERT_EQ(RunCommand(Wire + "link del" + Dev, &Out), 0) << Out;
  EXPECT_FALSE(Link->State().Present);
}

// The loopback interface says so.
TEST_F(LinuxPeerTest, BridgeOnLoopbackSaysSo) {
  SKIP_PEER_TEST_WITHOUT_ROOT();
  ASSERT_NO_FATAL_FAILURE(Attach("10.213.9.1/24", "lo"));
  Bridge::LinkState State = Link->State();
  EXPECT_TRUE(State.Present);
  EXPECT_TRUE(State.Loopback);
}

}  // namespace
}  // namespace hostfw::net
