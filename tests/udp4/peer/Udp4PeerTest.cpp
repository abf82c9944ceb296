// UDP4 children against the Linux kernel, through a bridge into a network
// namespace: Linux UDP sockets exchange datagrams of every size with our
// children, a closed port on either side is refused with ICMP port
// unreachable (Linux reports ours on a connected socket, we report Linux's
// on the child's receive), a DHCP client's all-zero station talks to a
// socket on port 67, and a joined group hears Linux's multicast. tshark
// checks every UDP checksum on the capture.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "hostfw/net/Bridge.h"
#include "hostfw/net/LinuxPeer.h"
#include "tests/PeerTest.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using hostfw::net::Bridge;
using hostfw::net::LinuxPeer;
using hostfw::net::RunCommand;
using std::chrono::milliseconds;

constexpr uint16_t kLinuxPort = 5000;
constexpr uint16_t kOurPort = 6000;

// SetUp builds from the Linux side inwards: the peer, then the world, then the bridge that joins
// the two. TearDown takes them apart again in an order that matters.
class Udp4PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_PEER_TEST_WITHOUT_ROOT();
    Subnet = static_cast<uint8_t>(20 + getpid() % 200);
    std::string Why;
    Linux = LinuxPeer::Create("10.216." + std::to_string(Subnet) + ".1/24", &Why);
    ASSERT_NE(Linux, nullptr) << Why;
    LinuxIp = {10, 216, Subnet, 1};
    OurIp = {10, 216, Subnet, 2};
    W = std::make_unique<World>();
    // A failure the firmware reports is recorded against the running test, even when every
    // expectation in its body holds.
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    std::string Error;
    Link = Bridge::Open(*W->Seg, Linux->WireInterface(), Linux->WireNamespace(), &Error);
    ASSERT_NE(Link, nullptr) << Error;
    CapturePath = "/tmp/udp4-peer-" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(W->Seg->Capture(CapturePath, &Error)) << Error;
  }

  // GoogleTest calls this after a skipped or failed SetUp too, so W, Link and CapturePath may
  // still be empty here.
  void TearDown() override {
    for (int S : Sockets) {
      close(S);
    }
    if (W != nullptr) {
      W->Seg->StopCapture();
      Link.reset();  // before the segment
      W->Shutdown();
      // Leaks can be judged only between Shutdown, which must have run first, and the reset that
      // destroys the firmware.
      EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
      W.reset();
    }
    Linux.reset();
    // The capture is kept when the test failed, so that the frames can be looked at afterwards.
    if (!CapturePath.empty() && !HasFailure()) {
      std::remove(CapturePath.c_str());
    }
  }

  // A non-blocking UDP socket of Linux bound to Address:Port (Broadcast:
  // it may send to and hear broadcasts).
  int LinuxSocket(const Ipv4 &Address, uint16_t Port, bool Broadcast = false) {
    int Socket = -1;
    EXPECT_TRUE(Linux->InHost([&] {
      Socket = socket(AF_INET, SOCK_DGRAM, 0);
      // 4 << 20 asks for 4 MiB. Linux caps the request at its own configured limit, so the buffer
      // may end up smaller.
      int Size = 4 << 20;
      setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
      int On = 1;
      if (Broadcast) {
        setsockopt(Socket, SOL_SOCKET, SO_BROADCAST, &On, sizeof(On));
        setsockopt(Socket, SOL_SOCKET, SO_BINDTODEVICE, Linux->HostInterface().c_str(),
                   static_cast<socklen_t>(Linux->HostInterface().size()));
      }
      sockaddr_in A = Sockaddr(Address, Port);
      if (bind(Socket, reinterpret_cast<sockaddr *>(&A), sizeof(A)) != 0) {
        close(Socket);
        Socket = -1;
        return;
      }
      // The sockets are polled from inside RunReal's condition. A blocking receive there would
      // hold up the very loop that is waiting for the datagram.
      fcntl(Socket, F_SETFL, O_NONBLOCK);
    }));
    if (Socket >= 0) {
      Sockets.push_back(Socket);
    }
    return Socket;
  }

  // Port is in host order and is swapped here; the address bytes are already in network order and
  // are copied as they stand.
  static sockaddr_in Sockaddr(const Ipv4 &Address, uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    std::memcpy(&A.sin_addr, Address.data(), 4);
    return A;
  }

  // One datagram the socket has received: data and sender.
  static bool Take(int Socket, std::vector<uint8_t> *Data, sockaddr_in *From = nullptr) {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is never cut
    // short.
    std::vector<uint8_t> Buffer(70000);
    sockaddr_in Sender{};
    socklen_t Length = sizeof(Sender);
    ssize_t Got = recvfrom(Socket, Buffer.data(), Buffer.size(), 0, reinterpret_cast<sockaddr *>(&Sender), &Length);
    // Only a negative result means nothing was there: 0 is an empty datagram, which the size tests
    // do send.
    if (Got < 0) {
      return false;
    }
    Buffer.resize(static_cast<size_t>(Got));
    *Data = std::move(Buffer);
    if (From != nullptr) {
      *From = Sender;
    }
    return true;
  }

  // The token points into Tx, so the caller has to keep Tx alive until the token is done.
  Token *Send(const Child &C, TxBuffer &Tx, const Ipv4 &To, uint16_t Port, std::vector<uint8_t> Data,
              unsigned Pieces = 1) {
    Tx.Set(std::move(Data), Pieces);
    Tx.SetSession(To, Port);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    EXPECT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
    return T;
  }

  // Polls Done while the firmware runs in real time, since the kernel at the other end keeps its
  // own clock. Done is called repeatedly and may have side effects, such as taking a datagram.
  bool RunReal(const std::function<bool()> &Done, int Milliseconds = 5000) {
    return hostfw::net::RunRealTime(*W->Fw, Done, milliseconds(Milliseconds));
  }

  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<World> W;
  std::unique_ptr<Bridge> Link;
  std::string CapturePath;
  std::vector<int> Sockets;
  uint8_t Subnet = 0;
  Ipv4 LinuxIp{}, OurIp{};
};

TEST_F(Udp4PeerTest, LinuxSocketsAndOurChildExchangeDatagramsOfEverySize) {
  W->Hosts[0].Ip = OurIp;
  Child C = W->Configured(0, kOurPort);
  ASSERT_NE(C.Udp4, nullptr);
  int Socket = LinuxSocket(LinuxIp, kLinuxPort);
  ASSERT_GE(Socket, 0);
  // With an Ethernet MTU of 1500, 1472 is the largest payload that fits one packet (1472 + 8 UDP +
  // 20 IP), and 1473 is the first to need two fragments. 65507 + 28 = 65535 is the IPv4 maximum.
  const size_t Sizes[] = {0, 1, 1472, 1473, 8000, 30000, 65507};
  uint32_t Seed = 1;
  // Ours to Linux: Linux reassembles and checks our checksum.
  for (size_t Size : Sizes) {
    SCOPED_TRACE(Size);
    std::vector<uint8_t> Data = Pattern(Size, Seed++);
    TxBuffer Tx;
    Token *T = Send(C, Tx, LinuxIp, kLinuxPort, Data, Size > 2000 ? 4 : 1);
    std::vector<uint8_t> Got;
    sockaddr_in From{};
    // The order of the two conditions matters. Taking first could remove the datagram while the
    // token is still pending, and the next poll would then find the socket empty.
    ASSERT_TRUE(RunReal([&] { return T->Done() && Take(Socket, &Got, &From); }));
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    EXPECT_EQ(Got, Data);
    EXPECT_EQ(ntohs(From.sin_port), kOurPort);
  }
  // Linux to ours: Linux fragments, we reassemble and check its checksum.
  for (size_t Size : Sizes) {
    SCOPED_TRACE(Size);
    std::vector<uint8_t> Data = Pattern(Size, Seed++);
    // The receive is posted before Linux sends, so a token is already waiting when the datagram
    // arrives.
    Token *Rx = W->PostReceive(C);
    sockaddr_in To = Sockaddr(OurIp, kOurPort);
    ASSERT_EQ(sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)),
              static_cast<ssize_t>(Data.size()));
    ASSERT_TRUE(RunReal([&] { return Rx->Done(); }));
    ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
    const EFI_UDP4_RECEIVE_DATA *RxData = Rx->T.Packet.RxData;
    EXPECT_EQ(Wire(RxData->UdpSession.SourceAddress), LinuxIp);
    EXPECT_EQ(RxData->UdpSession.SourcePort, kLinuxPort);
    EXPECT_EQ(DataOf(RxData), Data);
    // The received data is compared before this call, because recycling gives the buffer back to
    // the driver.
    W->Recycle(Rx);
  }
  EXPECT_EQ(W->Hosts[0].Service()->Counters.BadChecksum, 0u);

  // tshark verifies every UDP checksum of the capture: all good, none bad.
  W->Seg->StopCapture();
  const std::string Tshark = "tshark -n -o udp.check_checksum:TRUE -r " + CapturePath;
  std::string Good, Bad;
  ASSERT_EQ(RunCommand(Tshark + " -Y 'udp.checksum.status == 1' -T fields -e frame.number 2>/dev/null | wc -l", &Good),
            0);
  // Seven sizes in two directions make 14 datagrams. A fragmented one counts once, where tshark
  // has reassembled it.
  EXPECT_GE(std::stoi(Good), 14) << Good;
  // The pipeline's exit status is that of wc, so grep finding no line at all, the good case, does
  // not fail the assertion.
  ASSERT_EQ(RunCommand(Tshark + " -Y 'udp.checksum.status == 0 || _ws.malformed' -T fields -e frame.number "
                                "2>/dev/null | grep -v '^Running' | wc -l",
                       &Bad),
            0);
  EXPECT_EQ(std::stoi(Bad), 0) << Bad;
}

TEST_F(Udp4PeerTest, AClosedPortIsRefusedEitherWay) {
  W->Hosts[0].Ip = OurIp;
  Child C = W->Configured(0, kOurPort);
  ASSERT_NE(C.Udp4, nullptr);
  // Linux to a port nobody has here: its connected socket gets ECONNREFUSED.
  int Socket = LinuxSocket(LinuxIp, kLinuxPort);
  ASSERT_GE(Socket, 0);
  sockaddr_in Closed = Sockaddr(OurIp, 7777);
  ASSERT_EQ(connect(Socket, reinterpret_cast<sockaddr *>(&Closed), sizeof(Closed)), 0);
  ASSERT_EQ(send(Socket, "hello", 5, 0), 5);
  int Error = 0;
  ASSERT_TRUE(RunReal([&] {
    char Byte;
    // EAGAIN only means that nothing has come yet. Reading a pending socket error also clears it,
    // so it is saved at the first poll that sees it.
    if (recv(Socket, &Byte, 1, 0) < 0 && errno != EAGAIN) {
      Error = errno;
    }
    return Error != 0;
  }));
  EXPECT_EQ(Error, ECONNREFUSED);
  EXPECT_EQ(W->Hosts[0].Service()->Counters.PortUnreachableSent, 1u);

  // Ours to a port Linux has no socket on: Linux's port unreachable comes
  // back on our child's receive.
  Token *Rx = W->PostReceive(C);
  TxBuffer Tx;
  Token *T = Send(C, Tx, LinuxIp, 7778, Pattern(40, 1));
  ASSERT_TRUE(RunReal([&] { return T->Done() && Rx->Done(); }));
  // The transmit succeeds because the datagram did leave; the refusal arrives later and ends only
  // the receive. No data comes with it, so there is nothing to recycle.
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  EXPECT_EQ(Rx->T.Status, EFI_PORT_UNREACHABLE);
  EXPECT_EQ(Rx->T.Packet.RxData, nullptr);
}

TEST_F(Udp4PeerTest, TheAllZeroStationOfADhcpClientTalksToPort67) {
  int Server = LinuxSocket({0, 0, 0, 0}, 67, true);
  ASSERT_GE(Server, 0);
  EFI_UDP4_CONFIG_DATA Config = FixedConfig({}, 68, {});
  // Without this the child would not be given the broadcast answer below.
  Config.AcceptBroadcast = TRUE;
  Child C = W->Configured(0, 0, &Config);
  ASSERT_NE(C.Udp4, nullptr);
  TxBuffer Tx;
  std::vector<uint8_t> Discover = Pattern(300, 3);
  Token *T = Send(C, Tx, {255, 255, 255, 255}, 67, Discover);
  std::vector<uint8_t> Got;
  sockaddr_in From{};
  ASSERT_TRUE(RunReal([&] { return T->Done() && Take(Server, &Got, &From); }));
  EXPECT_EQ(Got, Discover);
  EXPECT_EQ(From.sin_addr.s_addr, 0u);  // from 0.0.0.0
  EXPECT_EQ(ntohs(From.sin_port), 68);

  // The answer, broadcast to port 68.
  Token *Rx = W->PostReceive(C);
  std::vector<uint8_t> Offer = Pattern(320, 4);
  sockaddr_in All = Sockaddr({255, 255, 255, 255}, 68);
  ASSERT_EQ(sendto(Server, Offer.data(), Offer.size(), 0, reinterpret_cast<sockaddr *>(&All), sizeof(All)),
            static_cast<ssize_t>(Offer.size()));
  ASSERT_TRUE(RunReal([&] { return Rx->Done(); }));
  ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Offer);
  EXPECT_EQ(Wire(Rx->T.Packet.RxData->UdpSession.SourceAddress), LinuxIp);
  W->Recycle(Rx);
}

TEST_F(Udp4PeerTest, AJoinedGroupHearsLinuxUntilTheChildLeaves) {
  W->Hosts[0].Ip = OurIp;
  Child C = W->Configured(0, kOurPort);
  ASSERT_NE(C.Udp4, nullptr);
  const Ipv4 Group = {239, 7, 7, Subnet};
  EFI_IPv4_ADDRESS G = Addr(Group);
  ASSERT_EQ(C.Udp4->Groups(C.Udp4, TRUE, &G), EFI_SUCCESS);
  int Socket = LinuxSocket(LinuxIp, kLinuxPort);
  ASSERT_GE(Socket, 0);
  in_addr Interface{};
  std::memcpy(&Interface, LinuxIp.data(), 4);
  // Linux would otherwise choose the outgoing interface from its routes, which need not lead to
  // our segment.
  ASSERT_EQ(setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_IF, &Interface, sizeof(Interface)), 0);
  sockaddr_in To = Sockaddr(Group, kOurPort);
  for (int Round = 0; Round < 2; Round++) {
    SCOPED_TRACE(Round);
    Token *Rx = W->PostReceive(C);
    // 2000 bytes exceed one packet, so the group's traffic is fragmented as well.
    std::vector<uint8_t> Data = Pattern(2000, 10 + Round);
    ASSERT_EQ(sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)),
              static_cast<ssize_t>(Data.size()));
    // Round 0 may take up to 5 seconds to be heard. Round 1 comes after the leave and expects
    // silence, so a passing run waits out its full 500 ms.
    bool Heard = RunReal([&] { return Rx->Done(); }, Round == 0 ? 5000 : 500);
    EXPECT_EQ(Heard, Round == 0);
    if (Heard) {
      EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Data);
      W->Recycle(Rx);
      ASSERT_EQ(C.Udp4->Groups(C.Udp4, FALSE, &G), EFI_SUCCESS);
    } else {
      // The receive of round 1 is still queued; a null token cancels everything the child has
      // pending.
      EXPECT_EQ(C.Udp4->Cancel(C.Udp4, nullptr), EFI_SUCCESS);
    }
  }
}

}  // namespace
