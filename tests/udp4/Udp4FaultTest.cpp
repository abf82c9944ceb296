// The UDP4 driver when memory runs out at any point: for each allocation of
// a scenario in turn, that allocation fails; whatever the calls answer,
// every token that was accepted completes, and after the teardown nothing
// is left allocated. A sweep that injected nothing fails.
#include <gtest/gtest.h>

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

}  // namespace
