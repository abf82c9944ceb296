// The datapath against the Linux kernel, through a bridge into a network
// namespace: a Linux UDP socket receives what our child sends (Linux
// reassembles our fragments), our child receives what the socket sends
// (fragmented by Linux), and tshark reads the capture back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "hostfw/net/Bridge.h"
#include "hostfw/net/LinuxPeer.h"
#include "tests/PeerTest.h"
#include "tests/ravonet/Ip4World.h"

namespace {

using namespace ip4world;
using hostfw::net::Bridge;
using hostfw::net::LinuxPeer;
using hostfw::net::RunCommand;
using std::chrono::milliseconds;

constexpr uint16_t kLinuxPort = 5000;
constexpr uint16_t kOurPort = 6000;

// A UDP datagram (header and data) with its checksum over the pseudo header.
std::vector<uint8_t> UdpDatagram(UINT32 Source, UINT32 Destination, uint16_t SourcePort, uint16_t DestinationPort,
                                 const std::vector<uint8_t> &Data) {
  // The checksum bytes start as zero and are filled in last, since the sum runs over the whole
  // datagram.
  std::vector<uint8_t> Bytes(8);
  size_t Length = 8 + Data.size();
  Bytes[0] = (uint8_t)(SourcePort >> 8);
  Bytes[1] = (uint8_t)SourcePort;
  Bytes[2] = (uint8_t)(DestinationPort >> 8);
  Bytes[3] = (uint8_t)DestinationPort;
  Bytes[4] = (uint8_t)(Length >> 8);
  Bytes[5] = (uint8_t)Length;
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  // The pseudo header as 16-bit words: both halves of each address, protocol 17 and the UDP
  // length. The carries collect in the upper half of the 32-bit sum that seeds InternetChecksum.
  uint32_t Pseudo = (Source >> 16) + (Source & 0xFFFF) + (Destination >> 16) + (Destination & 0xFFFF) + 17 +
                    (uint32_t)Length;
  uint16_t Sum = hostfw::net::InternetChecksum(Bytes.data(), Bytes.size(), Pseudo);
  // In UDP a zero field means that no checksum was computed, so a sum of zero is sent as 0xFFFF,
  // its equal in ones' complement.
  if (Sum == 0) {
    Sum = 0xFFFF;
  }
  Bytes[6] = (uint8_t)(Sum >> 8);
  Bytes[7] = (uint8_t)Sum;
  return Bytes;
}

// tshark's output without its notice about running as root.
std::string WithoutRootNotice(const std::string &Text) {
  std::istringstream In(Text);
  std::string Line, Out;
  while (std::getline(In, Line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (Line.rfind("Running as user", 0) != 0) {
      Out += Line + "\n";
    }
  }
  return Out;
}

class Ip4DatapathPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before anything is created. TearDown runs after a skip or a failed assertion as well,
    // so it tests what exists before releasing it.
    SKIP_PEER_TEST_WITHOUT_ROOT();
    // Both are globals, set here so that the test does not depend on what ran before it in the
    // process.
    IpSecPresent = FALSE;
    Ip4IpSecProtocol = nullptr;
    unsigned Subnet = 20 + (unsigned)(getpid() % 200);
    std::string Why;
    Linux = LinuxPeer::Create("10.215." + std::to_string(Subnet) + ".1/24", &Why);
    ASSERT_NE(Linux, nullptr) << Why;
    LinuxIp = Ip(10, 215, Subnet, 1);
    OurIp = Ip(10, 215, Subnet, 2);
    W = std::make_unique<World>(1500, 1);
    ASSERT_TRUE(W->Ok);
    std::string Error;
    Link = Bridge::Open(*W->Seg, Linux->WireInterface(), Linux->WireNamespace(), &Error);
    ASSERT_NE(Link, nullptr) << Error;
    CapturePath = "/tmp/ravonet-datapath-peer-" + std::to_string(getpid()) + ".pcap";
    // Started before the child is configured, so its first frames are captured too.
    ASSERT_TRUE(W->Seg->Capture(CapturePath, &Error)) << Error;

    // A socket belongs to the namespace it is created in and stays there, so it can be used from
    // outside InHost afterwards.
    ASSERT_TRUE(Linux->InHost([&] {
      Socket = socket(AF_INET, SOCK_DGRAM, 0);
      int Size = 4 << 20;
      setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
      sockaddr_in Address{};
      Address.sin_family = AF_INET;
      Address.sin_port = htons(kLinuxPort);
      Address.sin_addr.s_addr = htonl(LinuxIp);
      if (bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0) {
        close(Socket);
        // Reports the failure to the assertion after the lambda, since a fatal assertion inside
        // would leave only the lambda.
        Socket = -1;
      }
      // The test polls this socket while it also drives the firmware; a blocking read would stop
      // both.
      fcntl(Socket, F_SETFL, O_NONBLOCK);
    }));
    ASSERT_GE(Socket, 0);
    C = W->Configured(0, OurIp);
    ASSERT_NE(C.Ip4, nullptr);
  }

  void TearDown() override {
    if (Socket >= 0) {
      close(Socket);
    }
    if (W != nullptr) {
      W->Seg->StopCapture();
      // The leak check below must come after Shutdown but before W is released, as it needs the
      // firmware.
      Link.reset();  // before the segment
      W->Shutdown();
      EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
      W.reset();
    }
    Linux.reset();
    // A failed run keeps its capture for inspection.
    if (!CapturePath.empty() && !HasFailure()) {
      std::remove(CapturePath.c_str());
    }
  }

  // One datagram the socket has received (its data), or none yet.
  bool Take(std::vector<uint8_t> *Data) {
    // Larger than the biggest UDP payload, 65507 bytes, so nothing is cut off.
    std::vector<uint8_t> Buffer(70000);
    ssize_t Got = recv(Socket, Buffer.data(), Buffer.size(), 0);
    // An empty queue and a real error both count as nothing yet; the caller's time limit ends the
    // wait.
    if (Got < 0) {
      return false;
    }
    Buffer.resize((size_t)Got);
    *Data = std::move(Buffer);
    return true;
  }

  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<World> W;
  std::unique_ptr<Bridge> Link;
  std::string CapturePath;
  int Socket = -1;
  UINT32 LinuxIp = 0, OurIp = 0;
  Child C;
};

TEST_F(Ip4DatapathPeerTest, LinuxAndOurChildExchangeUdpOfEverySize) {
  // The edges for an MTU of 1500: 1472 + 8 + 20 fills one frame, and 1473 is the first size to
  // need two. 2961 + 8 = 2969 bytes exceed two fragments of 1480 and need a third. 65507 + 28 =
  // 65535 is the largest IPv4 datagram.
  const size_t Sizes[] = {1, 100, 1472, 1473, 2961, 8000, 30000, 65507};

  // Ours to Linux: Linux reassembles our fragments.
  uint32_t Seed = 1;
  for (size_t Size : Sizes) {
    std::vector<uint8_t> Data = Pattern(Size, Seed++);
    TxBuffer Tx;
    // Three buffers for the larger sizes, whose edges do not line up with the IP fragments.
    Tx.Set(LinuxIp, UdpDatagram(OurIp, LinuxIp, kOurPort, kLinuxPort, Data), Size > 2000 ? 3 : 1);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &T->T), EFI_SUCCESS) << Size;
    std::vector<uint8_t> Got;
    // Waits for the completion as well as the data, because Tx must outlive the transmit. Take
    // runs only once the token has been signalled, so no datagram is read and then dropped.
    bool Arrived = hostfw::net::RunRealTime(
        *W->Fw, [&] { return T->Signals > 0 && Take(&Got); }, milliseconds(5000));
    ASSERT_TRUE(Arrived) << "Linux did not get " << Size << " bytes";
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    EXPECT_EQ(Got, Data) << Size;
  }

  // Linux to ours: Linux fragments, we reassemble.
  for (size_t Size : Sizes) {
    std::vector<uint8_t> Data = Pattern(Size, Seed++);
    // Posted before Linux sends, so a token is already waiting when the datagram is complete.
    Token *Rx = PostReceive(*W, C);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(kOurPort);
    To.sin_addr.s_addr = htonl(OurIp);
    ASSERT_EQ(sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)),
              (ssize_t)Data.size())
        << Size;
    bool Arrived = hostfw::net::RunRealTime(*W->Fw, [&] { return Rx->Signals > 0; }, milliseconds(5000));
    ASSERT_TRUE(Arrived) << "we did not get " << Size << " bytes";
    ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
    const EFI_IP4_RECEIVE_DATA *RxData = Rx->T.Packet.RxData;
    EXPECT_EQ(RxData->Header->Protocol, 17);
    UINT32 Source;
    std::memcpy(&Source, &RxData->Header->SourceAddress, 4);
    EXPECT_EQ(NTOHL(Source), LinuxIp);
    std::vector<uint8_t> Udp = DataOf(RxData);
    // The child delivers the IP payload, so the UDP header comes before the data.
    ASSERT_EQ(Udp.size(), 8 + Size);
    EXPECT_EQ(Udp[2] << 8 | Udp[3], kOurPort);
    EXPECT_EQ(std::vector<uint8_t>(Udp.begin() + 8, Udp.end()), Data) << Size;
    // Linux's checksum checks out over our reassembled datagram.
    uint32_t Pseudo = (LinuxIp >> 16) + (LinuxIp & 0xFFFF) + (OurIp >> 16) + (OurIp & 0xFFFF) + 17 +
                      (uint32_t)Udp.size();
    // Summed with the checksum field included, an intact datagram gives zero.
    EXPECT_EQ(hostfw::net::InternetChecksum(Udp.data(), Udp.size(), Pseudo), 0) << Size;
    Recycle(*W, Rx);
  }

  // tshark: IPv4 frames both ways, none malformed, every header checksum good.
  W->Seg->StopCapture();
  std::string Output;
  // One line per source address; both ends must appear.
  ASSERT_EQ(RunCommand("tshark -n -r " + CapturePath + " -Y ip -T fields -e ip.src 2>/dev/null | sort | uniq -c",
                       &Output),
            0)
      << Output;
  EXPECT_NE(Output.find(hostfw::net::Ipv4Text(Wire(LinuxIp))), std::string::npos) << Output;
  EXPECT_NE(Output.find(hostfw::net::Ipv4Text(Wire(OurIp))), std::string::npos) << Output;
  // Checksum verification is on: the good ones are counted as such.
  const std::string Tshark = "tshark -n -o ip.check_checksum:TRUE -r " + CapturePath;
  Output.clear();
  ASSERT_EQ(RunCommand(Tshark + " -Y 'ip.checksum.status == 1' -T fields -e frame.number 2>/dev/null | wc -l",
                       &Output),
            0);
  // The big sizes alone pass this: 65515 bytes need at least 45 fragments and 30008 at least 21,
  // so both directions give 132 frames.
  EXPECT_GT(std::stoi(WithoutRootNotice(Output)), 100) << Output;
  Output.clear();
  ASSERT_EQ(RunCommand(Tshark +
                           " -Y '_ws.malformed || ip.checksum.status == 0 || _ws.expert.severity >= 8388608' "
                           "-T fields -e frame.number -e _ws.expert.message 2>/dev/null",
                       &Output),
            0)
      << Output;
  // Any line left over is a flagged frame.
  EXPECT_EQ(WithoutRootNotice(Output), "") << "tshark flags frames:\n" << Output;
}

}  // namespace
