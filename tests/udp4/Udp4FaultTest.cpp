// The UDP4 driver when memory runs out at any point: for each allocation of
// a scenario in turn, that allocation fails; whatever the calls answer,
// every token that was accepted completes, and after the teardown nothing
// is left allocated. A sweep that injected nothing fails. Then the records
// a child's datagrams use: made when it is configured, so that its
// datapath needs no memory.
#include <gtest/gtest.h>

#include "tests/Starve.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using namespace std::chrono_literals;

constexpr Ipv4 kPeerIp = {10, 0, 0, 9};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};

// Configure two children on one port, receive a datagram on both (one
// queued, one posted), send one, get a closed port answered, reset one and
// destroy the other. Returns the number of accepted tokens not completed.
int Scenario(World &W, hostfw::net::Peer &Peer) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Config.AllowDuplicatePort = TRUE;
  Config.ReceiveTimeout = 2000000;
  Child A = W.NewChild();
  Child B = W.NewChild();
  if (A.Udp4 == nullptr || B.Udp4 == nullptr) {
    return 0;
  }
  bool ConfiguredA = A.Udp4->Configure(A.Udp4, &Config) == EFI_SUCCESS;
  bool ConfiguredB = B.Udp4->Configure(B.Udp4, &Config) == EFI_SUCCESS;
  std::vector<Token *> Accepted;
  EFI_STATUS Status;
  Token *Ra = W.PostReceive(A, &Status);
  if (Status == EFI_SUCCESS) {
    Accepted.push_back(Ra);
  }
  Mac Nic = W.Hosts[0].Nic->Address();
  Peer.SendEthernet(Nic, hostfw::net::kEtherTypeIpv4,
                    BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(2000, 1))));
  Peer.SendEthernet(Nic, hostfw::net::kEtherTypeIpv4,
                    BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 4444, Pattern(10, 2))));
  W.Run(5ms);
  TxBuffer Tx;
  Tx.Set(Pattern(3000, 3), 3);
  Tx.SetSession(kPeerIp, 6000);
  Token *T = W.NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  if (ConfiguredB && B.Udp4->Transmit(B.Udp4, &T->T) == EFI_SUCCESS) {
    Accepted.push_back(T);
  }
  Token *Rb = W.PostReceive(B, &Status);
  if (Status == EFI_SUCCESS) {
    Accepted.push_back(Rb);
  }
  W.Run(20ms);
  for (Token *R : {Ra, Rb}) {
    W.Recycle(R);
  }
  (void)ConfiguredA;
  (void)A.Udp4->Configure(A.Udp4, nullptr);
  (void)W.DestroyChild(B);
  W.Run(5ms);
  int Open = 0;
  for (Token *Tk : Accepted) {
    Open += Tk->Done() ? 0 : 1;
  }
  return Open;
}

TEST(Udp4FaultTest, EveryAllocationFailureIsSurvivedWithoutALeak) {
  size_t Injected = 0;
  for (int Failing = 1;; Failing++) {
    SCOPED_TRACE(Failing);
    World W;
    std::vector<std::string> Misuse;
    W.Fw->SetFailureHandler([&](const std::string &Message) { Misuse.push_back(Message); });
    ASSERT_TRUE(W.Ok);
    hostfw::net::Peer *Peer = W.AddPeer(kPeerIp);
    W.Fw->FailAllocation(Failing);
    EXPECT_EQ(Scenario(W, *Peer), 0);
    bool Hit = W.Fw->InjectedFailures() != 0;
    W.Fw->ClearAllocationFaults();
    W.Shutdown();
    EXPECT_EQ(W.StackUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W.Fw->LeakFree()) << W.Fw->LeakReport();
    EXPECT_TRUE(Misuse.empty()) << Misuse.front();
    if (!Hit) {
      break;
    }
    Injected++;
  }
  EXPECT_GT(Injected, 20u);
}

// ---- Records made at configuration -------------------------------------------------

class Udp4RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W = std::make_unique<World>();
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    P = W->AddPeer(kPeerIp);
    // Tokens are made before the memory goes: their events are the test's.
    for (int Index = 0; Index < 16; Index++) {
      Spare.push_back(W->NewToken());
    }
  }
  void TearDown() override {
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
  }
  Token *Take() {
    Token *T = Spare.back();
    Spare.pop_back();
    return T;
  }

  // The peer sends Size bytes to port 5000 while C sends Size bytes in
  // Pieces fragments back; both arrive whole. Records is gUdp4LiveRecords
  // while the received datagram is still held.
  void Round(const Child &C, uint32_t Seed, size_t Size, unsigned Pieces, size_t *Records) {
    Token *Rx = Take();
    ASSERT_EQ(C.Udp4->Receive(C.Udp4, &Rx->T), EFI_SUCCESS);
    std::vector<uint8_t> In = Pattern(Size, Seed);
    P->SendEthernet(W->Hosts[0].Nic->Address(), hostfw::net::kEtherTypeIpv4,
                    BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 5000, In)));
    TxBuffer Tx;
    Tx.Set(Pattern(Size, Seed + 100), Pieces);
    Tx.SetSession(kPeerIp, 6000);
    Token *T = Take();
    T->T.Packet.TxData = &Tx.Tx;
    ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
    ASSERT_TRUE(W->RunUntil([&] { return Rx->Done() && T->Done(); }));
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
    EXPECT_EQ(DataOf(Rx->T.Packet.RxData), In);
    *Records = gUdp4LiveRecords;
    W->Recycle(Rx);
    std::vector<UdpView> Sent = UdpDatagrams(P->Received());
    ASSERT_FALSE(Sent.empty());
    EXPECT_EQ(Sent.back().Data, Tx.Bytes);
    EXPECT_TRUE(Sent.back().ChecksumGood);
    // Both tokens are spent and go back for another round.
    Rx->Signals = 0;
    T->Signals = 0;
    Spare.insert(Spare.begin(), {Rx, T});
  }

  std::unique_ptr<World> W;
  hostfw::net::Peer *P = nullptr;
  std::vector<Token *> Spare;
};

// Once the layers below have carried a datagram each way (their pools fill
// on first use), a child's datagrams one at a time need nothing the driver
// did not make at Configure. A transmit in more pieces than a record holds
// gets a record that fits, made once and kept for the next.
TEST_F(Udp4RecordsTest, AConfiguredChildsDatagramsNeedNoMemory) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  size_t Configured = gUdp4LiveRecords;
  size_t Held = 0;
  for (uint32_t Seed = 1; Seed <= 2; Seed++) {
    Round(C, Seed, 1400, 2, &Held);
    EXPECT_EQ(Held, Configured) << "the records in use are the ones Configure made";
  }
  {
    Starve NoMemory(W->BS());
    for (uint32_t Seed = 3; Seed <= 5; Seed++) {
      Round(C, Seed, 1400 - Seed, 2, &Held);
    }
    EXPECT_EQ(Starve::Refused, 0);
  }
  for (uint32_t Seed = 6; Seed <= 8; Seed++) {
    Round(C, Seed, 1200, 7, &Held);
    EXPECT_EQ(Held, Configured + 1) << "one transmit record for eight fragments";
  }
  Round(C, 9, 900, 1, &Held);
  EXPECT_EQ(Held, Configured + 1);
}

// A child is configured only with its records: without memory for them
// Configure fails and leaves the child unconfigured and the other child on
// the same IPv4 child as it was.
TEST_F(Udp4RecordsTest, ConfigureFailsWhenItsRecordsCannotBeMade) {
  Child A = W->Configured(0, 5000);
  Child B = W->NewChild();
  ASSERT_NE(A.Udp4, nullptr);
  ASSERT_NE(B.Udp4, nullptr);
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5001);
  size_t Before = gUdp4LiveRecords;
  {
    Starve NoMemory(W->BS());
    EXPECT_EQ(B.Udp4->Configure(B.Udp4, &Config), EFI_OUT_OF_RESOURCES);
    EXPECT_GT(Starve::Refused, 0);
  }
  EXPECT_EQ(gUdp4LiveRecords, Before);
  EFI_UDP4_CONFIG_DATA Mode{};
  EXPECT_EQ(B.Udp4->GetModeData(B.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  size_t Held = 0;
  Round(A, 1, 500, 1, &Held);
  EXPECT_EQ(B.Udp4->Configure(B.Udp4, &Config), EFI_SUCCESS);
  EXPECT_EQ(A.Record()->IpChild, B.Record()->IpChild);
}

}  // namespace
