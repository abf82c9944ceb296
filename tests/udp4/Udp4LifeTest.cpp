// The UDP4 driver's tokens and records over time: the receive queue and its
// bound, ReceiveTimeout and TransmitTimeout, Cancel and Poll, groups and
// routes, teardown in every order with nothing left allocated, and the
// records a child's datagrams use, made when it is configured so that its
// datapath needs no memory.
#include <gtest/gtest.h>

#include "tests/Starve.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using namespace std::chrono_literals;
using hostfw::net::Peer;

// The peer and host share the first three octets, so a datagram between them needs no gateway.
// kSilentIp lies in the same range and therefore leads to an ARP request that gets no reply, which
// is how these tests hold a transmit pending.
constexpr Ipv4 kPeerIp = {10, 0, 0, 9};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};
constexpr Ipv4 kSilentIp = {10, 0, 0, 77};  // nobody answers ARP for it

// Each test gets a fresh World, and TearDown doubles as a check on unload status and leaks, so a
// test that keeps a delivery unrecycled can fail after its own expectations held. A test that
// unloads an image itself sets that image's handle in W to null and empties W->Children, because
// the child handles went with the driver.
class Udp4LifeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, so W must exist
  // before the first ASSERT. P is set last and stays null when the world did not come up.
  void SetUp() override {
    W = std::make_unique<World>();
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    P = W->AddPeer(kPeerIp);
  }

  // Shutdown comes first because the unload statuses and the leak count mean something only after
  // it. W->Fw belongs to W, so LeakFree and LeakReport are read before the reset.
  void TearDown() override {
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, ExpectedStackUnload);
    EXPECT_EQ(W->RavonetUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  // The datagram is built by hand and addressed straight to the NIC's MAC, so the peer needs no
  // ARP exchange of its own. The tests call W->Run afterwards to let it reach the driver.
  void PeerSends(uint16_t ToPort, const std::vector<uint8_t> &Data, uint16_t FromPort = 6000) {
    P->SendEthernet(W->Hosts[0].Nic->Address(), hostfw::net::kEtherTypeIpv4,
                    BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, FromPort, ToPort, Data)));
  }

  // A transmit to Destination:6000 that stays pending while nobody answers ARP.
  Token *Send(const Child &C, TxBuffer &Tx, const Ipv4 &Destination, size_t Size = 100,
              EFI_STATUS *Status = nullptr) {
    // Tx stays the caller's. The token stores only a pointer to it, so it has to outlive the
    // transmit, whether that completes, times out or is aborted.
    Tx.Set(Pattern(Size, 3), 2);
    Tx.SetSession(Destination, 6000);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    EFI_STATUS Result = C.Udp4->Transmit(C.Udp4, &T->T);
    // A caller that passes no Status gets no word here of a refused transmit. It would notice only
    // when the token does not complete as expected.
    if (Status != nullptr) {
      *Status = Result;
    }
    return T;
  }

  Udp4Service *Service() { return W->Hosts[0].Service(); }

  std::unique_ptr<World> W;
  Peer *P = nullptr;
  EFI_STATUS ExpectedStackUnload = EFI_SUCCESS;
};

// Datagrams arrive first with no receive posted, then receives are posted to drain them, and last
// the receive side is filled with no datagram left, so each bound is reached on its own.
TEST_F(Udp4LifeTest, QueuedDatagramsWaitForAReceiveUpToTheBound) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  // Three more than the bound are sent. Seeds 0 to kUdp4ChildQueueLimit - 1 are kept and the last
  // three count in QueueFull, so a full queue turns away the newest datagram rather than pushing
  // out the oldest.
  for (uint32_t Index = 0; Index < kUdp4ChildQueueLimit + 3; Index++) {
    PeerSends(5000, Pattern(20, Index));
    W->Run(1ms);
  }
  EXPECT_EQ(C.Record()->QueuedCount, kUdp4ChildQueueLimit);
  EXPECT_EQ(Service()->Counters.QueueFull, 3u);
  // Oldest first, and each with its own data.
  for (uint32_t Index = 0; Index < kUdp4ChildQueueLimit; Index++) {
    EFI_STATUS Status;
    // This receive is posted after the datagram arrived, so it can be satisfied only from the
    // queue.
    Token *T = W->PostReceive(C, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    W->Run(1ms);
    ASSERT_TRUE(T->Done());
    EXPECT_EQ(DataOf(T->T.Packet.RxData), Pattern(20, Index));
    W->Recycle(T);
  }
  EXPECT_EQ(C.Record()->QueuedCount, 0u);
  // More receives than the driver keeps.
  for (uint32_t Index = 0; Index < kUdp4ReceiveTokenLimit; Index++) {
    // The queue was just seen empty, so none of these receives completes and gives its place back.
    // Exactly kUdp4ReceiveTokenLimit stay pending and the next is refused with EFI_NOT_READY.
    EFI_STATUS Status;
    W->PostReceive(C, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
  }
  EFI_STATUS Status;
  W->PostReceive(C, &Status);
  EXPECT_EQ(Status, EFI_NOT_READY);
  // A token, or its event, posted twice.
  EFI_UDP4_COMPLETION_TOKEN Twin = W->Tokens.back()->T;
  // Cancelling everything makes room for Once. Otherwise the full list could refuse it before the
  // check for duplicates mattered.
  ASSERT_EQ(C.Udp4->Cancel(C.Udp4, nullptr), EFI_SUCCESS);
  Token *Once = W->PostReceive(C, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(C.Udp4->Receive(C.Udp4, &Once->T), EFI_ACCESS_DENIED);
  // Twin is a different token structure that now carries the same event. Its refusal shows that a
  // duplicate is recognised by the event as well as by the token's address.
  Twin.Event = Once->T.Event;
  EXPECT_EQ(C.Udp4->Receive(C.Udp4, &Twin), EFI_ACCESS_DENIED);
}

// One transmit more than the limit is tried while ARP for kSilentIp goes unanswered, so no earlier
// one can complete and make room.
TEST_F(Udp4LifeTest, TransmitsInFlightAreBounded) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  // Each buffer is allocated on its own because pending tokens point into it. Buffers held by
  // value would move when the vector grows.
  std::vector<std::unique_ptr<TxBuffer>> Buffers;
  for (UINT32 Index = 0; Index <= kUdp4TransmitLimit; Index++) {
    Buffers.push_back(std::make_unique<TxBuffer>());
    EFI_STATUS Status;
    Send(C, *Buffers.back(), kSilentIp, 20, &Status);
    EXPECT_EQ(Status, Index < kUdp4TransmitLimit ? EFI_SUCCESS : EFI_NOT_READY) << Index;
  }
  // The cancel also ends the use of the buffers before they are destroyed at the end of the test.
  // The short run after it lets the aborted transmits be released, so that TransmitCount reaches
  // 0.
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, nullptr), EFI_SUCCESS);
  W->Run(1ms);
  EXPECT_EQ(C.Record()->TransmitCount, 0u);
}

// A datagram is left in the queue for a set time before a receive is posted. The receive completes
// only if the datagram has not outlived ReceiveTimeout.
TEST_F(Udp4LifeTest, ReceiveTimeoutDropsWhatWaitsTooLong) {
  struct Case {
    // ReceiveTimeout is in microseconds and the wait in milliseconds: 50000 is 50 ms, so the
    // datagram survives 30 ms and is gone after 80 ms. Zero means no limit, and the datagram is
    // still there after 5 s.
    UINT32 Microseconds;
    std::chrono::milliseconds Wait;
    bool Kept;
  } Cases[] = {{0, 5000ms, true}, {50000, 30ms, true}, {50000, 80ms, false}, {1, 30ms, false}};
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Microseconds);
    EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
    Config.ReceiveTimeout = Cs.Microseconds;
    Child C = W->Configured(0, 0, &Config);
    ASSERT_NE(C.Udp4, nullptr);
    PeerSends(5000, Pattern(20, 1));
    W->Run(Cs.Wait);
    EXPECT_EQ(C.Record()->QueuedCount, Cs.Kept ? 1u : 0u);
    Token *T = W->PostReceive(C);
    W->Run(1ms);
    EXPECT_EQ(T->Done(), Cs.Kept);
    W->Recycle(T);
    // The child goes before the next case so that port 5000 is free again, and any receive still
    // pending ends with it.
    EXPECT_EQ(W->DestroyChild(C), EFI_SUCCESS);
  }
  // The counter belongs to the service and adds up across the children of this loop. The two cases
  // with Kept false give 2.
  EXPECT_EQ(Service()->Counters.Expired, 2u);
}

TEST_F(Udp4LifeTest, TransmitTimeoutEndsATransmitThatCannotLeave) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Config.TransmitTimeout = 200000;  // 200 ms, well inside ARP's retries
  Child C = W->Configured(0, 0, &Config);
  ASSERT_NE(C.Udp4, nullptr);
  TxBuffer Tx;
  EFI_STATUS Status;
  Token *T = Send(C, Tx, kSilentIp, 100, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // The first check falls at 150 ms, before the 200 ms limit, and the second at 250 ms, after it.
  // Both margins are 50 ms, so the driver's own timer may be somewhat coarse.
  W->Run(150ms);
  EXPECT_FALSE(T->Done());
  W->Run(100ms);
  ASSERT_TRUE(T->Done());
  EXPECT_EQ(T->T.Status, EFI_TIMEOUT);
  EXPECT_EQ(C.Record()->TransmitCount, 0u);
}

// Two receives and two transmits are pending together, so that cancelling one of each can be told
// apart from cancelling everything. The unconfigured child supplies the EFI_NOT_STARTED answers.
TEST_F(Udp4LifeTest, CancelAbortsWhatIsPendingAndNamesWhatIsNot) {
  Child C = W->Configured(0, 5000);
  Child Unconfigured = W->NewChild();
  ASSERT_NE(C.Udp4, nullptr);
  Token *R1 = W->PostReceive(C);
  Token *R2 = W->PostReceive(C);
  TxBuffer Tx1, Tx2;
  Token *T1 = Send(C, Tx1, kSilentIp);
  Token *T2 = Send(C, Tx2, kSilentIp);
  EXPECT_EQ(C.Udp4->Cancel(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Unconfigured.Udp4->Cancel(Unconfigured.Udp4, nullptr), EFI_NOT_STARTED);

  // One of each by token: the other stays pending.
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &R2->T), EFI_SUCCESS);
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &T1->T), EFI_SUCCESS);
  W->Run(1ms);
  EXPECT_EQ(R2->T.Status, EFI_ABORTED);
  EXPECT_EQ(R2->T.Packet.RxData, nullptr);
  EXPECT_EQ(T1->T.Status, EFI_ABORTED);
  EXPECT_FALSE(R1->Done());
  EXPECT_FALSE(T2->Done());
  // A cancelled token is no longer pending, so naming it again finds nothing. A second abort would
  // signal its event twice.
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &R2->T), EFI_NOT_FOUND);
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &T1->T), EFI_NOT_FOUND);
  // The rest in one call; still in order for the receive left.
  PeerSends(5000, Pattern(10, 1));
  W->Run(5ms);
  ASSERT_TRUE(R1->Done());
  W->Recycle(R1);
  // Only T2 is left by now, because R1 has completed with the peer's datagram. A null token covers
  // transmits as well as receives.
  EXPECT_EQ(C.Udp4->Cancel(C.Udp4, nullptr), EFI_SUCCESS);
  W->Run(1ms);
  EXPECT_EQ(T2->T.Status, EFI_ABORTED);
  EXPECT_EQ(C.Udp4->Poll(C.Udp4), EFI_SUCCESS);
  EXPECT_EQ(Unconfigured.Udp4->Poll(Unconfigured.Udp4), EFI_NOT_STARTED);
  EXPECT_EQ(C.Udp4->Poll(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Udp4LifeTest, ModeDataReportsEachLayer) {
  Child C = W->NewChild();
  EFI_UDP4_CONFIG_DATA Udp{};
  EFI_IP4_MODE_DATA Ip{};
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp{};
  EFI_SIMPLE_NETWORK_MODE Snp{};
  EXPECT_EQ(C.Udp4->GetModeData(nullptr, &Udp, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Asking for the UDP configuration of an unconfigured child gives EFI_NOT_STARTED, yet the other
  // outputs are filled. The same child answers EFI_SUCCESS below once the UDP part is not asked
  // for.
  EXPECT_EQ(C.Udp4->GetModeData(C.Udp4, &Udp, &Ip, &Mnp, &Snp), EFI_NOT_STARTED);
  EXPECT_EQ(Snp.MaxPacketSize, 1500u);  // the layers below report even so
  EXPECT_EQ(C.Udp4->GetModeData(C.Udp4, nullptr, &Ip, nullptr, &Snp), EFI_SUCCESS);
  EXPECT_FALSE(Ip.IsStarted);

  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 0);
  Config.AcceptBroadcast = TRUE;
  ASSERT_EQ(C.Udp4->Configure(C.Udp4, &Config), EFI_SUCCESS);
  ASSERT_EQ(C.Udp4->GetModeData(C.Udp4, &Udp, &Ip, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Udp.AcceptBroadcast);
  // The child was configured with port 0. GetModeData reports the port that was really assigned
  // and not the zero that was passed in.
  EXPECT_GE(Udp.StationPort, kUdp4EphemeralFirst);
  EXPECT_EQ(Wire(Udp.StationAddress), kHostIp);
  EXPECT_TRUE(Ip.IsStarted);
  EXPECT_TRUE(Ip.IsConfigured);
  // 1480 is the Ethernet payload of 1500 less the 20-byte IPv4 header. Protocol 17 on the next
  // line is UDP.
  EXPECT_EQ(Ip.MaxPacketSize, 1480u);
  EXPECT_EQ(Ip.ConfigData.DefaultProtocol, 17);
}

// Two children with the same address and port sit on one IPv4 child, so membership below them is
// shared while each keeps its own list of groups. One leaving must not silence the other.
TEST_F(Udp4LifeTest, GroupsAreCountedAcrossChildrenSharingAnIpv4Child) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Config.AllowDuplicatePort = TRUE;
  Child A = W->Configured(0, 0, &Config);
  Child B = W->Configured(0, 0, &Config);
  Child Unconfigured = W->NewChild();
  ASSERT_NE(A.Udp4, nullptr);
  ASSERT_NE(B.Udp4, nullptr);
  ASSERT_EQ(A.Record()->IpChild, B.Record()->IpChild);  // shared
  EFI_IPv4_ADDRESS Group = Addr({239, 9, 9, 9});
  EFI_IPv4_ADDRESS Unicast = Addr({10, 0, 0, 5});
  // The order of the rows matters, as each builds on the groups left by those before it: A must
  // fail to leave before it joins, and B joins while A is still a member. After the last row B
  // alone is in the group.
  struct Case {
    const char *Name;
    Child *C;
    BOOLEAN Join;
    EFI_IPv4_ADDRESS *Address;
    EFI_STATUS Expected;
  } Cases[] = {
      {"join without address", &A, TRUE, nullptr, EFI_INVALID_PARAMETER},
      {"join a unicast address", &A, TRUE, &Unicast, EFI_INVALID_PARAMETER},
      {"leave a unicast address", &A, FALSE, &Unicast, EFI_INVALID_PARAMETER},
      {"not configured", &Unconfigured, TRUE, &Group, EFI_NOT_STARTED},
      {"leave before joining", &A, FALSE, &Group, EFI_NOT_FOUND},
      {"A joins", &A, TRUE, &Group, EFI_SUCCESS},
      {"A joins again", &A, TRUE, &Group, EFI_ALREADY_STARTED},
      {"B joins the same group", &B, TRUE, &Group, EFI_SUCCESS},
      {"A leaves", &A, FALSE, &Group, EFI_SUCCESS},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    EXPECT_EQ(Cs.C->Udp4->Groups(Cs.C->Udp4, Cs.Join, Cs.Address), Cs.Expected);
  }
  // B still hears the group after A left it; A no longer does.
  Token *Ra = W->PostReceive(A);
  Token *Rb = W->PostReceive(B);
  const Ipv4 G = {239, 9, 9, 9};
  P->SendEthernet(hostfw::net::MulticastMacOf(G), hostfw::net::kEtherTypeIpv4,
                  BuildIp4(kPeerIp, G, 17, BuildUdp(kPeerIp, G, 6000, 5000, Pattern(10, 1))));
  W->Run(5ms);
  EXPECT_FALSE(Ra->Done());
  ASSERT_TRUE(Rb->Done());
  W->Recycle(Rb);
  // Leaving with a null address drops every group the child has joined, so GroupCount goes to 0.
  EXPECT_EQ(B.Udp4->Groups(B.Udp4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(B.Record()->GroupCount, 0u);
  // Every group alike is bounded.
  for (UINT32 Index = 0; Index < kUdp4GroupLimit; Index++) {
    EFI_IPv4_ADDRESS Next = Addr({239, 0, 1, static_cast<uint8_t>(Index)});
    ASSERT_EQ(A.Udp4->Groups(A.Udp4, TRUE, &Next), EFI_SUCCESS);
  }
  EFI_IPv4_ADDRESS OneMore = Addr({239, 0, 2, 0});
  EXPECT_EQ(A.Udp4->Groups(A.Udp4, TRUE, &OneMore), EFI_OUT_OF_RESOURCES);
}

// Routes set through UDP4 are used by the IPv4 child below, which the transmit at the end proves
// by reaching another network.
TEST_F(Udp4LifeTest, RoutesGoToTheIpv4Child) {
  Child C = W->Configured(0, 5000);
  Child Unconfigured = W->NewChild();
  ASSERT_NE(C.Udp4, nullptr);
  EFI_IPv4_ADDRESS Zero = Addr({}), Gateway = Addr(kPeerIp), Outside = Addr({10, 9, 0, 1});
  EFI_IPv4_ADDRESS Net = Addr({172, 16, 0, 0}), Mask16 = Addr({255, 255, 0, 0});
  // The rows run in order: deleting comes before adding to get EFI_NOT_FOUND, and adding again
  // relies on the row before it.
  struct Case {
    const char *Name;
    Child *C;
    BOOLEAN Delete;
    EFI_IPv4_ADDRESS *Subnet, *Mask, *Gateway;
    EFI_STATUS Expected;
  } Cases[] = {
      {"null gateway", &C, FALSE, &Net, &Mask16, nullptr, EFI_INVALID_PARAMETER},
      {"not configured", &Unconfigured, FALSE, &Net, &Mask16, &Gateway, EFI_NOT_STARTED},
      {"gateway off the subnet", &C, FALSE, &Net, &Mask16, &Outside, EFI_INVALID_PARAMETER},
      {"delete a route not there", &C, TRUE, &Net, &Mask16, &Gateway, EFI_NOT_FOUND},
      {"add", &C, FALSE, &Net, &Mask16, &Gateway, EFI_SUCCESS},
      {"add again", &C, FALSE, &Net, &Mask16, &Gateway, EFI_ACCESS_DENIED},
      {"default route", &C, FALSE, &Zero, &Zero, &Gateway, EFI_SUCCESS},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    EXPECT_EQ(Cs.C->Udp4->Routes(Cs.C->Udp4, Cs.Delete, Cs.Subnet, Cs.Mask, Cs.Gateway), Cs.Expected);
  }
  // A datagram for another network goes to the gateway's MAC.
  TxBuffer Tx;
  Token *T = Send(C, Tx, {172, 16, 4, 4});
  ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  std::vector<UdpView> Got = UdpDatagrams(P->Received());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Destination, (Ipv4{172, 16, 4, 4}));
}

// ---- Teardown -----------------------------------------------------------------------

TEST_F(Udp4LifeTest, DestroyingAChildEndsItsTokensAndKeepsWhatWasDelivered) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  // Before the child is destroyed there is a delivery not yet recycled, a transmit waiting for ARP
  // and a datagram in the queue. Each has to end differently: kept, aborted and freed.
  Token *Got = W->PostReceive(C);
  PeerSends(5000, Pattern(700, 1));
  W->Run(5ms);
  ASSERT_TRUE(Got->Done());
  TxBuffer Tx;
  EFI_STATUS Status;
  Token *Sending = Send(C, Tx, kSilentIp, 100, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  PeerSends(5000, Pattern(30, 2));  // queued
  W->Run(2ms);
  ASSERT_EQ(C.Record()->QueuedCount, 1u);
  ASSERT_EQ(W->DestroyChild(C), EFI_SUCCESS);
  W->Run(1ms);
  EXPECT_EQ(Sending->T.Status, EFI_ABORTED);
  // The delivery stays valid until recycled.
  EXPECT_EQ(DataOf(Got->T.Packet.RxData), Pattern(700, 1));
  W->Recycle(Got);
  EXPECT_TRUE(IsListEmpty(&Service()->IpChildren));
  EXPECT_EQ(gUdp4LiveRecords, 1u);  // the service alone
}

TEST_F(Udp4LifeTest, RavonetGoingAwayTakesTheChildrenAboveIt) {
  Child C = W->Configured(0, 5000);
  // This second child has the all-zero station and port 68, so the unload has to take down both a
  // child with an address and one without.
  EFI_UDP4_CONFIG_DATA Zero = FixedConfig({}, 68, {});
  Child Dhcp = W->Configured(0, 0, &Zero);
  ASSERT_NE(C.Udp4, nullptr);
  ASSERT_NE(Dhcp.Udp4, nullptr);
  Token *Got = W->PostReceive(C);
  PeerSends(5000, Pattern(50, 1));
  W->Run(5ms);
  ASSERT_TRUE(Got->Done());
  Token *Waiting = W->PostReceive(C);
  TxBuffer Tx;
  Token *Sending = Send(C, Tx, kSilentIp);

  // Ravonet is the driver below UDP4, so the UDP4 service has to end its children and pending
  // tokens while its own image stays loaded.
  ASSERT_EQ(W->BS()->UnloadImage(W->RavonetImage), EFI_SUCCESS);
  W->RavonetImage = nullptr;
  W->Children.clear();  // destroyed with the service
  W->Run(1ms);
  EXPECT_EQ(Waiting->T.Status, EFI_ABORTED);
  EXPECT_EQ(Sending->T.Status, EFI_ABORTED);
  VOID *Binding = nullptr;
  EXPECT_EQ(W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Binding),
            EFI_UNSUPPORTED);
  EXPECT_EQ(DataOf(Got->T.Packet.RxData), Pattern(50, 1));
  W->Recycle(Got);
  // The service has gone too, so recycling the last delivery leaves no record at all, whereas
  // destroying just a child leaves the service's one.
  EXPECT_EQ(gUdp4LiveRecords, 0u);
}

TEST_F(Udp4LifeTest, TheDriverStaysLoadedWhileAConsumerHoldsItsData) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  Token *Got = W->PostReceive(C);
  PeerSends(5000, Pattern(50, 1));
  W->Run(5ms);
  ASSERT_TRUE(Got->Done());
  // The refused unload is not without effect: the child is destroyed all the same. The image stays
  // because the delivered data and its recycle event still need the driver, and the second attempt
  // succeeds once Got is recycled.
  EXPECT_EQ(W->BS()->UnloadImage(W->StackImage), EFI_ACCESS_DENIED);
  W->Children.clear();  // the unload destroyed it
  EXPECT_EQ(DataOf(Got->T.Packet.RxData), Pattern(50, 1));
  W->Recycle(Got);
  EXPECT_EQ(W->BS()->UnloadImage(W->StackImage), EFI_SUCCESS);
  W->StackImage = nullptr;
}

TEST_F(Udp4LifeTest, ResetAndReconfigureReuseNothingStale) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  PeerSends(5000, Pattern(40, 1));  // queued, then flushed by the reset
  W->Run(5ms);
  ASSERT_EQ(C.Record()->QueuedCount, 1u);
  ASSERT_EQ(C.Udp4->Configure(C.Udp4, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Service()->IpChildren));
  EFI_UDP4_CONFIG_DATA Other = FixedConfig({10, 0, 0, 3}, 5000);
  ASSERT_EQ(C.Udp4->Configure(C.Udp4, &Other), EFI_SUCCESS);
  Token *T = W->PostReceive(C);
  W->Run(5ms);
  EXPECT_FALSE(T->Done());
}

// ---- Records made at configuration --------------------------------------------------

class Udp4RecordsTest : public Udp4LifeTest {
 protected:
  void SetUp() override {
    Udp4LifeTest::SetUp();
    // Tokens are made before the memory goes: their events are the test's.
    for (int Index = 0; Index < 16; Index++) {
      Spare.push_back(W->NewToken());
    }
  }
  // Tokens leave from the back and Round returns them to the front, so they are used in turn: with
  // 16 tokens and two for each round, a pair comes back in the ninth round. Spare must not be
  // empty.
  Token *Take() {
    Token *T = Spare.back();
    Spare.pop_back();
    return T;
  }

  // The peer sends Size bytes to port 5000 while C sends Size bytes in
  // Pieces fragments back; both arrive whole. Records is gUdp4LiveRecords
  // while the received datagram is still held.
  void Round(const Child &C, uint32_t Seed, size_t Size, unsigned Pieces, size_t *Records) {
    // Records is an output pointer because gtest's fatal assertions need a function that returns
    // void. The receive is posted before the peer sends, so the datagram meets a waiting token and
    // not the queue.
    Token *Rx = Take();
    ASSERT_EQ(C.Udp4->Receive(C.Udp4, &Rx->T), EFI_SUCCESS);
    std::vector<uint8_t> In = Pattern(Size, Seed);
    P->SendEthernet(W->Hosts[0].Nic->Address(), hostfw::net::kEtherTypeIpv4,
                    BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 5000, In)));
    TxBuffer Tx;
    // The offset of 100 on the seed makes the outgoing bytes differ from the incoming ones, so
    // data mixed up between the two directions would be noticed.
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
    // The peer's frames from earlier rounds are not cleared, so the last datagram is the one this
    // round sent.
    std::vector<UdpView> Sent = UdpDatagrams(P->Received());
    ASSERT_FALSE(Sent.empty());
    EXPECT_EQ(Sent.back().Data, Tx.Bytes);
    EXPECT_TRUE(Sent.back().ChecksumGood);
    // Both tokens are spent and go back for another round.
    Rx->Signals = 0;
    T->Signals = 0;
    Spare.insert(Spare.begin(), {Rx, T});
  }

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
  // These two rounds fill the pools of the layers below. Held is counted while a delivery is
  // outstanding, so equality means that even a datagram in use took no new record.
  for (uint32_t Seed = 1; Seed <= 2; Seed++) {
    Round(C, Seed, 1400, 2, &Held);
    EXPECT_EQ(Held, Configured) << "the records in use are the ones Configure made";
  }
  {
    // Allocations are refused only within these braces. The sizes 1397, 1396 and 1395 stay below
    // the 1400 bytes already carried, so no layer has a reason to grow.
    Starve NoMemory(W->BS());
    for (uint32_t Seed = 3; Seed <= 5; Seed++) {
      Round(C, Seed, 1400 - Seed, 2, &Held);
    }
    // Zero refusals mean that nobody even asked for memory. Successful rounds alone could also
    // come from code that copes with a failed allocation.
    EXPECT_EQ(Starve::Refused, 0);
  }
  for (uint32_t Seed = 6; Seed <= 8; Seed++) {
    // Seven pieces and the UDP header make eight fragments. The count is one above the baseline in
    // each of the three rounds, so the larger record is made once and used again.
    Round(C, Seed, 1200, 7, &Held);
    EXPECT_EQ(Held, Configured + 1) << "one transmit record for eight fragments";
  }
  // A transmit in one piece does not release the larger record, so the count stays one above the
  // baseline.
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
  // The count is taken after B exists but before it is configured, so a return to it shows that
  // records made before the failure were given back.
  size_t Before = gUdp4LiveRecords;
  {
    Starve NoMemory(W->BS());
    EXPECT_EQ(B.Udp4->Configure(B.Udp4, &Config), EFI_OUT_OF_RESOURCES);
    // At least one refusal proves that Configure failed for want of memory and not for some other
    // reason.
    EXPECT_GT(Starve::Refused, 0);
  }
  EXPECT_EQ(gUdp4LiveRecords, Before);
  EFI_UDP4_CONFIG_DATA Mode{};
  EXPECT_EQ(B.Udp4->GetModeData(B.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  size_t Held = 0;
  // A sends and receives after B's failure, which shows that undoing B's configuration left the
  // IPv4 child intact. B then succeeds with the very same configuration.
  Round(A, 1, 500, 1, &Held);
  EXPECT_EQ(B.Udp4->Configure(B.Udp4, &Config), EFI_SUCCESS);
  EXPECT_EQ(A.Record()->IpChild, B.Record()->IpChild);
}

}  // namespace
