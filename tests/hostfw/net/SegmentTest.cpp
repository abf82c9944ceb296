// The virtual segment: delivery in virtual time with loss, delay,
// reordering and duplication, and pcap capture that tshark reads.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "NetTestSupport.h"
#include "hostfw/net/LinuxPeer.h"

namespace hostfw::net {
namespace {

using std::chrono::milliseconds;

class SegmentTest : public NetTest {};

// The index a numbered test frame carries in its first payload byte.
std::vector<int> Order(const Peer &P) {
  std::vector<int> Out;
  // Each frame needs at least one payload byte, since the first is read unchecked.
  for (const Frame &F : P.Received()) Out.push_back(F.Payload()[0]);
  return Out;
}

TEST_F(SegmentTest, Impairments) {
  struct Case {
    const char *Name;
    Impairment Imp;
    // The "some lost" row is judged by a range instead, so its 0 is not compared.
    size_t Expected;  // frames of 20 delivered
    bool InOrder;
  } Cases[] = {
      {"clean", {}, 20, true},
      {"all lost", {1.0}, 0, true},
      {"all duplicated", {0, 1.0}, 40, true},
      {"some lost", {0.5, 0, 0, 0, 0, 7}, 0, true},
      {"reordered", {0, 0, 0.5, 0, 10 * 10000, 3}, 20, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A segment of its own for each case keeps the loss count and the frames in flight from
    // carrying over. The peers are declared after it and so are destroyed before it.
    Segment S(*Fw, "impairments");
    S.SetImpairment(C.Imp);
    Peer From(S, kMacA), To(S, kMacB);
    for (int N = 0; N < 20; N++) {
      From.SendEthernet(kMacB, kEtherTypeExperimental, {static_cast<uint8_t>(N)});
    }
    // This is well beyond the 10 ms given in the reordered case, so frames held back have arrived
    // by the time they are counted.
    Fw->Advance(milliseconds(50));
    std::vector<int> Got = Order(To);
    // Which frames are lost is up to chance, so only 3 to 17 arrivals are asked for. The books
    // must still balance: with 9 delivered, FramesLost has to be 11.
    if (std::string(C.Name) == "some lost") {
      EXPECT_GT(Got.size(), 2u);
      EXPECT_LT(Got.size(), 18u);
      EXPECT_EQ(S.FramesLost(), 20u - Got.size());
    } else {
      EXPECT_EQ(Got.size(), C.Expected);
    }
    // This has to come before the sort below, which destroys the order of arrival. Equal
    // neighbours count as sorted, so 0, 0, 1, 1 is in order.
    EXPECT_EQ(std::is_sorted(Got.begin(), Got.end()), C.InOrder);
    std::sort(Got.begin(), Got.end());
    // Sorting puts copies side by side, so a pair of equal neighbours exists exactly when some
    // frame arrived twice.
    EXPECT_EQ(std::adjacent_find(Got.begin(), Got.end()) != Got.end(), C.Imp.Duplicate > 0);
    EXPECT_TRUE(From.Received().empty());  // a sender never hears itself
  }
}

TEST_F(SegmentTest, DelayHoldsFramesInVirtualTime) {
  Impairment Imp;
  // Delay counts units of 100 ns: 50000 of them make 5 ms.
  Imp.Delay = 5 * 10000;  // 5 ms
  Seg->SetImpairment(Imp);
  Peer &From = AddPeer(kMacA);
  Peer &To = AddPeer(kMacB);
  From.SendEthernet(kMacB, kEtherTypeExperimental, {1});
  Fw->Advance(milliseconds(4));
  EXPECT_TRUE(To.Received().empty());
  // The frame is held, not lost. The next step brings the clock to 6 ms, past the delay.
  EXPECT_EQ(Seg->InFlight(), 1u);
  Fw->Advance(milliseconds(2));
  EXPECT_EQ(To.Received().size(), 1u);
}

// Output lines of a tshark run, without its warning about running as root.
std::vector<std::string> TsharkLines(const std::string &Out) {
  std::vector<std::string> Lines;
  // End is set in the condition, and At then moves past the newline. "a\nb\n" gives a and b; text
  // after the last newline is left out.
  for (size_t At = 0, End; (End = Out.find('\n', At)) != std::string::npos; At = End + 1) {
    std::string Line = Out.substr(At, End - At);
    if (Line.rfind("Running as user", 0) != 0) Lines.push_back(Line);
  }
  return Lines;
}

std::string TempPath(const std::string &Name) {
  // The process id keeps test runs side by side from writing the same file.
  return ::testing::TempDir() + "/" + Name + "-" + std::to_string(getpid()) + ".pcap";
}

// A capture of real traffic of the simulated services opens in tshark with
// every frame dissected and none malformed.
TEST_F(SegmentTest, CaptureOpensInTshark) {
  std::string Out;
  ASSERT_EQ(RunCommand("tshark -v", &Out), 0) << "tshark is missing (scripts/setup installs it): " << Out;
  std::string Path = TempPath("capture");
  std::string Error;
  ASSERT_TRUE(Seg->Capture(Path, &Error)) << Error;
  Controller &A = AddNic(kMacA);
  Controller &B = AddNic(kMacB);
  auto *Arp = NewArpChild(A, kIpA);
  NewArpChild(B, kIpB);
  Mac Hw{};
  SignalCounter Done;
  // The cache is still empty, so the request only starts here. Hw is filled when the reply comes
  // and must stay alive until then.
  ASSERT_EQ(Arp->Request(Arp, kIpB.data(), CountingEvent(&Done), Hw.data()), EFI_NOT_READY);
  Run(milliseconds(5));
  ASSERT_EQ(Hw, kMacB);
  // An IPv4 datagram through MNP, and a tagged frame from a peer.
  auto *Mnp = NewMnpChild(A);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  std::vector<uint8_t> Datagram = BuildIpv4Udp(kIpA, kIpB, 4000, 4001, std::vector<uint8_t>(30, 'x'));
  EFI_MAC_ADDRESS To = EfiMac(kMacB);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  // Tx holds pointers to the address and the datagram, and the token points to Tx, so all three
  // must live until the token completes.
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kEtherTypeIpv4;
  Tx.DataLength = static_cast<UINT32>(Datagram.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {Tx.DataLength, Datagram.data()};
  TestToken &T = NewToken();
  T.Token.Packet.TxData = &Tx;
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  Run();
  ASSERT_EQ(T.Token.Status, EFI_SUCCESS);
  Peer &Tagged = AddPeer(kPeerMac, kPeerIp);
  // The tag is set before sending, so it is on the one frame this peer sends.
  Tagged.SetVlan(9);
  Tagged.SendUdp(kMacA, kIpA, 40000, 40001, {1, 2, 3, 4});
  Run();
  // The capture is ended before tshark opens the file.
  Seg->StopCapture();

  ASSERT_EQ(RunCommand("tshark -n -r " + Path + " -T fields -e frame.protocols", &Out), 0) << Out;
  std::vector<std::string> Lines = TsharkLines(Out);
  // Four frames: the ARP request, its reply, the MNP datagram and the tagged datagram, in the
  // order they were sent.
  ASSERT_EQ(Lines.size(), 4u) << Out;
  EXPECT_EQ(Lines[0], "eth:ethertype:arp");
  EXPECT_EQ(Lines[1], "eth:ethertype:arp");
  EXPECT_EQ(Lines[2], "eth:ethertype:ip:udp:data");
  EXPECT_EQ(Lines[3], "eth:ethertype:vlan:ethertype:ip:udp:data");
  // The filter prints only frames with a problem, so empty output is the pass.
  ASSERT_EQ(RunCommand("tshark -n -r " + Path + " -Y '_ws.malformed || _ws.expert.severity >= error'", &Out), 0);
  EXPECT_EQ(TsharkLines(Out), std::vector<std::string>{}) << Out;
  // A failed ASSERT returns before this line and leaves the capture behind for a look.
  std::remove(Path.c_str());
}

}  // namespace
}  // namespace hostfw::net
