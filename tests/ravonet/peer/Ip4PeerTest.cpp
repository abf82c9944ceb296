// The Linux kernel as the peer, through a bridge into a network namespace:
// ping of a fixed-address child (small, full-frame and fragmented both
// ways), a crafted redirect, and IGMP queries, with the capture read back
// by tshark.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "hostfw/net/Bridge.h"
#include "hostfw/net/LinuxPeer.h"
#include "tests/PeerTest.h"
#include "tests/ravonet/Ip4HostFixture.h"

namespace {

using namespace ip4test;
using hostfw::net::Bridge;
using hostfw::net::LinuxPeer;
using hostfw::net::RunCommand;
using std::chrono::milliseconds;

class Ip4PeerTest : public Ip4HostTest {
 protected:
  void TearDown() override {
    if (Tap != 0) Seg->RemoveTap(Tap);
    Link.reset();  // before the segment
    Ip4HostTest::TearDown();
    Linux.reset();
    if (!CaptureFile.empty()) std::remove(CaptureFile.c_str());
  }

  // Namespaces, veth and bridge for the subnet 10.213.Net.0/24: Linux is
  // .1, the child .2. False, with the reason in Why, when they cannot be
  // made.
  bool Attach(int Net) {
    Prefix = "10.213." + std::to_string(Net) + ".";
    Linux = LinuxPeer::Create(Prefix + "1/24", &Why);
    if (!Linux) {
      return false;
    }
    Link = Bridge::Open(*Seg, Linux->WireInterface(), Linux->WireNamespace(), &Why);
    EXPECT_TRUE(Link) << Why;
    CaptureFile = "/tmp/ravonet-peer-" + std::to_string(getpid()) + "-" + std::to_string(Net) + ".pcap";
    EXPECT_TRUE(Seg->Capture(CaptureFile, &Why)) << Why;
    Tap = Seg->AddTap([this](const hostfw::net::Port *, const Frame &F) {
      if (F.Source() == kNicMac) Ours.push_back(F);
    });
    return Link != nullptr;
  }
  UINT32 LinuxIp() const { return Ip(10, 213, Net(), 1); }
  UINT32 ChildIp() const { return Ip(10, 213, Net(), 2); }
  unsigned Net() const { return unsigned(std::stoi(Prefix.substr(7))); }

  // Runs Command in the Linux namespace while the firmware runs in real
  // time; its exit status and output.
  int RunInHostWhileFirmwareRuns(const std::string &Command, std::string *Output, milliseconds Limit) {
    std::atomic<bool> Done{false};
    int Status = -1;
    std::thread Worker([&] {
      Status = Linux->RunInHost(Command, Output);
      Done = true;
    });
    hostfw::net::RunRealTime(*Fw, [&] { return Done.load(); }, Limit);
    Worker.join();
    return Status;
  }
  void Craft(const std::string &Arguments) {
    std::string Out;
    EXPECT_EQ(Linux->RunInHost(std::string("/usr/bin/python3 ") + RAVO_PEER_DIR "/craft.py " + Arguments, &Out), 0)
        << Out;
  }
  // tshark over the capture so far: one line per matching frame.
  std::vector<std::string> Tshark(const std::string &Filter, const std::string &Fields) {
    Seg->StopCapture();
    std::string Out;
    int Status = RunCommand("tshark -n -r " + CaptureFile + " -Y '" + Filter + "' -T fields " + Fields, &Out);
    EXPECT_EQ(Status, 0) << Out;
    std::vector<std::string> Lines;
    std::istringstream In(Out);
    for (std::string L; std::getline(In, L);) {
      if (!L.empty() && L.find("Running as user") == std::string::npos) Lines.push_back(L);
    }
    return Lines;
  }

  std::unique_ptr<LinuxPeer> Linux;
  std::unique_ptr<Bridge> Link;
  std::string Prefix, Why, CaptureFile;
  int Tap = 0;
  std::vector<Frame> Ours;
};

#define ATTACH(Net)                    \
  do {                                 \
    SKIP_PEER_TEST_WITHOUT_ROOT();     \
    ASSERT_TRUE(Attach(Net)) << Why;   \
  } while (0)

TEST_F(Ip4PeerTest, PingOfAFixedAddressChild) {
  ATTACH(31);
  FixedChild(ChildIp());
  struct Case {
    int Size;
    const char *Mtu;
  } Cases[] = {{56, "do"}, {1472, "do"}, {8000, "dont"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    std::string Out;
    int Status = RunInHostWhileFirmwareRuns("ping -n -c 2 -i 0.3 -W 3 -M " + std::string(C.Mtu) + " -s " +
                                                std::to_string(C.Size) + " " + Prefix + "2",
                                            &Out, milliseconds(15000));
    EXPECT_EQ(Status, 0) << Out;
    EXPECT_NE(Out.find("2 received"), std::string::npos) << Out;
    // ping compares the data it gets back and flags duplicates.
    EXPECT_EQ(Out.find("wrong data"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("DUP!"), std::string::npos) << Out;
    EXPECT_NE(Out.find(std::to_string(C.Size + 8) + " bytes from " + Prefix + "2"), std::string::npos) << Out;
  }
  // The 8000-byte request came in pieces and our reply left in pieces.
  std::vector<std::string> FromLinux =
      Tshark("ip.src==" + Prefix + "1 && ip.flags.mf==1", "-e ip.id");
  std::vector<std::string> FromUs = Tshark("ip.src==" + Prefix + "2 && ip.flags.mf==1", "-e ip.id");
  EXPECT_GE(FromLinux.size(), 2u * 5);  // 8008 bytes: five pieces with more-fragments per datagram
  EXPECT_GE(FromUs.size(), 2u * 5);
}

TEST_F(Ip4PeerTest, RedirectFromTheNextHopOnly) {
  ATTACH(32);
  EFI_IP4_PROTOCOL *Ip4 = FixedChild(ChildIp());
  EFI_IPv4_ADDRESS Subnet = Efi(Ip(10, 99, 0, 0)), Mask = Efi(Ip(255, 255, 0, 0)), Gateway = Efi(LinuxIp());
  ASSERT_EQ(Ip4->Routes(Ip4, FALSE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
  const UINT32 Far = Ip(10, 99, 0, 5);
  const UINT32 Better = Ip(10, 213, Net(), 3);
  const Mac LinuxMac = Linux->HostMac();

  std::vector<uint8_t> Data(16, 0x11);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Event),
            EFI_SUCCESS);
  // Sends one datagram to Far; the MAC its frame went to, and whether an
  // ARP request for Better left.
  auto SendFar = [&](Mac *NextHopMac, bool *AskedForBetter) {
    EFI_IP4_TRANSMIT_DATA TxData = {};
    TxData.DestinationAddress = Efi(Far);
    TxData.TotalDataLength = UINT32(Data.size());
    TxData.FragmentCount = 1;
    TxData.FragmentTable[0] = {UINT32(Data.size()), Data.data()};
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Event;
    Token.Packet.TxData = &TxData;
    Ours.clear();
    ASSERT_EQ(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
    hostfw::net::RunRealTime(*Fw, [&] { return false; }, milliseconds(400));
    *NextHopMac = {};
    *AskedForBetter = false;
    for (const Frame &F : Ours) {
      if (auto D = ParseDatagram(F); D && D->Destination == Far) *NextHopMac = F.Destination();
      if (auto A = hostfw::net::ParseArp(F); A && A->TargetIp == Wire(Better)) *AskedForBetter = true;
    }
    // A frame for a next hop nobody answers stays queued; cancel it.
    (void)Ip4->Cancel(Ip4, nullptr);
  };

  Mac NextHop;
  bool Asked;
  SendFar(&NextHop, &Asked);
  EXPECT_EQ(NextHop, LinuxMac);

  std::string Base = Linux->HostInterface() + " " + hostfw::net::MacText(kNicMac) + " ";
  std::string Quote = Prefix + "3 " + Prefix + "2 10.99.0.5";
  // From a host that is not our next hop: ignored.
  Craft("redirect " + Base + Prefix + "7 " + Quote);
  hostfw::net::RunRealTime(*Fw, [&] { return false; }, milliseconds(200));
  SendFar(&NextHop, &Asked);
  EXPECT_EQ(NextHop, LinuxMac);
  EXPECT_FALSE(Asked);

  // From the next hop: the destination moves to the new gateway.
  Craft("redirect " + Base + Prefix + "1 " + Quote);
  hostfw::net::RunRealTime(*Fw, [&] { return false; }, milliseconds(200));
  SendFar(&NextHop, &Asked);
  EXPECT_TRUE(Asked);
  EXPECT_NE(NextHop, LinuxMac);
  BS()->CloseEvent(Event);
}

TEST_F(Ip4PeerTest, IgmpReportsQueriesAndLeaves) {
  ATTACH(33);
  EFI_IP4_PROTOCOL *Ip4 = FixedChild(ChildIp());
  EFI_IPv4_ADDRESS First = Efi(Ip(239, 1, 2, 3)), Second = Efi(Ip(239, 1, 2, 4));
  auto Reports = [&](UINT8 Type, const EFI_IPv4_ADDRESS &Group) {
    size_t N = 0;
    for (const Frame &F : Ours) {
      auto D = ParseDatagram(F);
      N += D && D->Protocol == kIp4ProtocolIgmp && D->Payload.size() == 8 && D->Payload[0] == Type &&
           std::memcmp(&D->Payload[4], Group.Addr, 4) == 0;
    }
    return N;
  };
  auto RunFor = [&](int Ms) { hostfw::net::RunRealTime(*Fw, [] { return false; }, milliseconds(Ms)); };

  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &First), EFI_SUCCESS);
  RunFor(300);
  EXPECT_EQ(Reports(kIgmpV2MembershipReport, First), 1u);

  // A general query with 1 s to answer: reported again within it (and the
  // repeat after the join is folded into the answer). The all-systems
  // group is never reported.
  Craft("query " + Linux->HostInterface() + " " + Prefix + "1 10 0.0.0.0");
  RunFor(1500);
  EXPECT_EQ(Reports(kIgmpV2MembershipReport, First), 2u);
  EXPECT_EQ(Reports(kIgmpV2MembershipReport, Efi(kIp4AllSystemsGroup)), 0u);

  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &First), EFI_SUCCESS);
  RunFor(300);
  EXPECT_EQ(Reports(kIgmpLeaveGroup, First), 1u);

  // After a version 1 query: version 1 reports, and no leave.
  Craft("query " + Linux->HostInterface() + " " + Prefix + "1 0 0.0.0.0");
  RunFor(200);
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &Second), EFI_SUCCESS);
  RunFor(300);
  EXPECT_EQ(Reports(kIgmpV1MembershipReport, Second), 1u);
  EXPECT_EQ(Reports(kIgmpV2MembershipReport, Second), 0u);
  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &Second), EFI_SUCCESS);
  RunFor(300);
  EXPECT_EQ(Reports(kIgmpLeaveGroup, Second), 0u);

  // What the capture shows: every IGMP message of ours with TTL 1 and the
  // router alert; the reports to their group, the leave to 224.0.0.2.
  std::vector<std::string> Lines =
      Tshark("igmp && ip.src==" + Prefix + "2", "-e ip.dst -e ip.ttl -e ip.opt.type -e igmp.type -e igmp.maddr");
  ASSERT_FALSE(Lines.empty());
  size_t V2Reports = 0, Leaves = 0, V1Reports = 0;
  for (const std::string &L : Lines) {
    SCOPED_TRACE(L);
    std::istringstream Words(L);
    std::string Dst, Ttl, OptType, Type, Group;
    Words >> Dst >> Ttl >> OptType >> Type >> Group;
    EXPECT_EQ(Ttl, "1");
    EXPECT_NE(OptType.find("148"), std::string::npos);  // router alert (0x94)
    if (Type == "0x16") {
      V2Reports++;
      EXPECT_EQ(Dst, Group);
      EXPECT_NE(Group, "224.0.0.1");
    } else if (Type == "0x17") {
      Leaves++;
      EXPECT_EQ(Dst, "224.0.0.2");
      EXPECT_EQ(Group, "239.1.2.3");
    } else if (Type == "0x12") {
      V1Reports++;
      EXPECT_EQ(Dst, Group);
    }
  }
  EXPECT_GE(V2Reports, 2u);
  EXPECT_EQ(Leaves, 1u);
  EXPECT_GE(V1Reports, 1u);
}

}  // namespace
