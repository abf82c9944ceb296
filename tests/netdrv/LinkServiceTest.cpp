// The link service over an SNP with the traits of real firmware: the state
// it is left in, the mode consumers see, transmit slots with an SNP that
// remembers one sent buffer, receive filters from the children's wishes,
// the bounded pool and queues, copies for a second taker, oversized frames,
// the ARP bounds and the platform's poll hook. The service-level behaviour
// the simulator's controllers show is in tests/hostfw/net.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "FakeSnp.h"
#include "hostfw/Fixture.h"
#include "netdrv/ArpCache.h"
#include "netdrv/LinkService.h"
#include "netdrv/Mnp.h"
#include "netdrv/NetDriver.h"
#include "runtime/Debug.h"

namespace netdrvtest {
namespace {

using std::chrono::milliseconds;

constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UINT8 kOtherStation[6] = {0x02, 0, 0, 0, 0, 0x99};
constexpr UINT16 kExperimental = 0x88B5;

struct Token {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN T{};
  int Signals = 0;
};

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; I++) B[I] = static_cast<uint8_t>(Seed + I * 7);
  return B;
}

EFI_MANAGED_NETWORK_CONFIG_DATA Config(bool Promiscuous = false, UINT16 Type = 0) {
  EFI_MANAGED_NETWORK_CONFIG_DATA C{};
  C.ProtocolTypeFilter = Type;
  C.EnableUnicastReceive = TRUE;
  C.EnableMulticastReceive = TRUE;
  C.EnableBroadcastReceive = TRUE;
  C.EnablePromiscuousReceive = Promiscuous;
  C.FlushQueuesOnReset = TRUE;
  return C;
}

class LinkServiceTest : public hostfw::FirmwareTest {
 protected:
  void TearDown() override {
    if (Service != nullptr) {
      EXPECT_EQ(LinkServiceDestroy(Service), EFI_SUCCESS);
    }
    for (auto &T : Tokens) {
      if (T->T.Event != nullptr) BS()->CloseEvent(T->T.Event);
    }
    Tokens.clear();
    Snp.reset();
    FirmwareTest::TearDown();
  }

  void Make(const FakeSnpTraits &Traits, UINT32 MaxPayload = 0, LINK_POLL_HOOK Hook = nullptr,
            VOID *HookContext = nullptr) {
    Snp = std::make_unique<FakeSnp>(Traits);
    Handle = Fw->AddController(hostfw::DevicePathBuilder().Pci(3, 0).Mac({0x52, 0x54, 0, 0x12, 0x34, 0x56}));
    LinkOptions O{};
    O.Snp = &Snp->Protocol;
    O.ServiceHandle = Handle;
    O.MaxPayload = MaxPayload;
    O.InstallMnp = TRUE;
    O.InstallArp = TRUE;
    O.PollHook = Hook;
    O.PollHookContext = HookContext;
    ASSERT_EQ(LinkServiceCreate(&O, &Service), EFI_SUCCESS);
  }

  EFI_MANAGED_NETWORK_PROTOCOL *Child(const EFI_MANAGED_NETWORK_CONFIG_DATA &C, EFI_HANDLE *Out = nullptr) {
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(Service->MnpBinding.CreateChild(&Service->MnpBinding, &H), EFI_SUCCESS);
    VOID *If = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(H, &gEfiManagedNetworkProtocolGuid, &If), EFI_SUCCESS);
    auto *Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(If);
    EXPECT_EQ(Mnp->Configure(Mnp, &C), EFI_SUCCESS);
    if (Out != nullptr) *Out = H;
    return Mnp;
  }

  Token *NewToken() {
    Tokens.push_back(std::make_unique<Token>());
    Token *T = Tokens.back().get();
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, T, &T->T.Event), EFI_SUCCESS);
    return T;
  }

  LinkCounters Counters() {
    LinkCounters C{};
    LinkGetCounters(Service, &C);
    return C;
  }

  void Run(milliseconds D = milliseconds(1)) { Fw->Advance(D); }

  // Count receives posted on Mnp and as many frames for them, delivered.
  std::vector<Token *> Deliver(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, size_t Count) {
    std::vector<Token *> Rx;
    for (size_t N = 0; N < Count; N++) {
      Rx.push_back(NewToken());
      EXPECT_EQ(Mnp->Receive(Mnp, &Rx.back()->T), EFI_SUCCESS);
      Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(60, N & 0xFF));
    }
    Run();
    return Rx;
  }

  // Two children with a receive each, and a broadcast frame both get.
  void BroadcastToTwoChildren(const Bytes &Payload, Token **A, Token **B) {
    auto *First = Child(Config());
    auto *Second = Child(Config());
    *A = NewToken();
    *B = NewToken();
    ASSERT_EQ(First->Receive(First, &(*A)->T), EFI_SUCCESS);
    ASSERT_EQ(Second->Receive(Second, &(*B)->T), EFI_SUCCESS);
    Snp->Queue(kBroadcast, kExperimental, Payload);
    Run();
    ASSERT_EQ((*A)->Signals, 1);
    ASSERT_EQ((*B)->Signals, 1);
  }

  std::unique_ptr<FakeSnp> Snp;
  EFI_HANDLE Handle = nullptr;
  LinkService *Service = nullptr;
  std::list<std::unique_ptr<Token>> Tokens;
};

// The SNP is brought to Initialized as far as needed and left as it was
// found; the mode consumers see has the payload limit and a medium.
TEST_F(LinkServiceTest, StartsTheSnpAndLeavesItAsFound) {
  struct Case {
    UINT32 Found;
    unsigned Starts, Initializes;
  } Cases[] = {
      {EfiSimpleNetworkStopped, 1, 1},
      {EfiSimpleNetworkStarted, 0, 1},
      {EfiSimpleNetworkInitialized, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Found);
    FakeSnpTraits T;
    T.State = C.Found;
    T.MaxPacketSize = 1522;
    Make(T, 1500);
    EXPECT_EQ(Snp->Mode.State, EfiSimpleNetworkInitialized);
    EXPECT_EQ(Snp->Starts, C.Starts);
    EXPECT_EQ(Snp->Initializes, C.Initializes);
    EFI_SIMPLE_NETWORK_MODE Mode{};
    LinkModeOf(Service, &Mode);
    EXPECT_EQ(Mode.MaxPacketSize, 1500u);
    EXPECT_TRUE(Mode.MediaPresent);  // no media detection: the medium is taken to be there
    ASSERT_EQ(LinkServiceDestroy(Service), EFI_SUCCESS);
    Service = nullptr;
    EXPECT_EQ(Snp->Mode.State, C.Found);
    EXPECT_EQ(Snp->Shutdowns, C.Initializes);
    EXPECT_EQ(Snp->Stops, C.Starts);
  }
}

// An Ethernet SNP that leaves its broadcast address unset (U-Boot's) still
// gives the MNP's users all ones, so that an IPv4 broadcast reaches the
// link's hosts.
TEST_F(LinkServiceTest, ModeNamesEthernetsBroadcastWhereTheSnpLeavesItUnset) {
  for (BOOLEAN Unset : {FALSE, TRUE}) {
    SCOPED_TRACE(Unset ? "unset" : "set");
    TearDown();
    SetUp();
    FakeSnpTraits T;
    T.State = EfiSimpleNetworkInitialized;
    T.BroadcastUnset = Unset;
    Make(T);
    EFI_SIMPLE_NETWORK_MODE Mode{};
    LinkModeOf(Service, &Mode);
    EXPECT_EQ(Bytes(6, 0xFF), Bytes(Mode.BroadcastAddress.Addr, Mode.BroadcastAddress.Addr + 6));
    EXPECT_EQ(Bytes(FakeSnp::kMac, FakeSnp::kMac + 6), Bytes(Mode.CurrentAddress.Addr, Mode.CurrentAddress.Addr + 6));
  }
}

TEST_F(LinkServiceTest, PayloadLimitOfTheFirmware) {
  struct Case {
    const char16_t *Vendor;
    UINT32 Reported, Limit;
  } Cases[] = {
      {u"Das U-Boot", 1522, 1500},
      {u"Das U-Boot", 1500, 0},
      {u"Das U-Boot", 9000, 0},
      {u"Some full firmware", 1522, 0},
  };
  const CHAR16 *Saved = ST()->FirmwareVendor;
  for (const Case &C : Cases) {
    FakeSnpTraits T;
    T.State = EfiSimpleNetworkInitialized;
    T.MaxPacketSize = C.Reported;
    FakeSnp S(T);
    ST()->FirmwareVendor = const_cast<CHAR16 *>(C.Vendor);
    EXPECT_EQ(NetDriverPayloadLimit(&S.Protocol), C.Limit) << C.Reported;
  }
  ST()->FirmwareVendor = const_cast<CHAR16 *>(Saved);
}

// U-Boot's GetStatus names only the buffer sent last: asked after every
// transmit, every slot comes back, and the tokens complete from the poll.
TEST_F(LinkServiceTest, SnpThatRemembersOneSentBufferReturnsEverySlot) {
  Make({});
  auto *Mnp = Child(Config());
  Bytes Payload = Pattern(100, 1);
  EFI_MAC_ADDRESS To{};
  std::memcpy(To.Addr, kOtherStation, 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kExperimental;
  Tx.DataLength = 100;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {100, Payload.data()};
  std::vector<Token *> Sent;
  for (size_t N = 0; N < 3 * kLinkTxSlots; N++) {
    Token *T = NewToken();
    T->T.Packet.TxData = &Tx;
    ASSERT_EQ(Mnp->Transmit(Mnp, &T->T), EFI_SUCCESS) << N;
    EXPECT_EQ(T->Signals, 0);  // never inside Transmit
    Sent.push_back(T);
    if (N % kLinkTxSlots == kLinkTxSlots - 1) {
      Run();
    }
  }
  Run();
  for (Token *T : Sent) {
    EXPECT_EQ(T->Signals, 1);
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  }
  EXPECT_EQ(Snp->Sent.size(), 3 * kLinkTxSlots);
  EXPECT_EQ(Counters().PendingTransmits, 0u);
  EXPECT_EQ(Snp->Sent[0].size(), 114u);
  EXPECT_EQ(std::memcmp(Snp->Sent[0].data() + 6, FakeSnp::kMac, 6), 0);
}

// The filter follows what the children ask for, within what the SNP can
// do; an SNP without filters is never asked and frames are sorted here.
TEST_F(LinkServiceTest, ReceiveFiltersFollowTheChildren) {
  constexpr UINT32 U = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, M = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST,
                   B = EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, P = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS,
                   PM = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  FakeSnpTraits T;
  T.State = EfiSimpleNetworkInitialized;
  T.FilterMask = U | M | B | P | PM;
  T.MaxMulticast = 2;
  Make(T);
  EXPECT_EQ(Snp->FilterCalls, 0u);
  EFI_HANDLE H = nullptr;
  auto *Mnp = Child(Config(), &H);
  EXPECT_EQ(Snp->LastEnable, U | B);
  EXPECT_EQ(Snp->LastDisable, M | P | PM);
  EFI_MAC_ADDRESS Groups[3] = {};
  for (int N = 0; N < 3; N++) {
    const UINT8 G[6] = {0x01, 0x00, 0x5E, 0, 0, static_cast<UINT8>(N + 1)};
    std::memcpy(Groups[N].Addr, G, 6);
  }
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Groups[0]), EFI_SUCCESS);
  EXPECT_EQ(Snp->LastEnable, U | B | M);
  ASSERT_EQ(Snp->LastList.size(), 1u);
  EXPECT_EQ(std::memcmp(Snp->LastList[0].data(), Groups[0].Addr, 6), 0);
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Groups[1]), EFI_SUCCESS);
  EXPECT_EQ(Snp->LastList.size(), 2u);
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Groups[2]), EFI_SUCCESS);  // more than the SNP's list holds
  EXPECT_EQ(Snp->LastEnable, U | B | PM);
  EXPECT_TRUE(Snp->LastList.empty());
  unsigned Calls = Snp->FilterCalls;
  EFI_MANAGED_NETWORK_CONFIG_DATA Same = Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Same), EFI_SUCCESS);
  EXPECT_EQ(Snp->FilterCalls, Calls);  // nothing changed: the SNP is not asked again
  EFI_MANAGED_NETWORK_CONFIG_DATA NoMulticast = Config();
  NoMulticast.EnableMulticastReceive = FALSE;  // drops the groups
  ASSERT_EQ(Mnp->Configure(Mnp, &NoMulticast), EFI_SUCCESS);
  EXPECT_EQ(Snp->FilterCalls, Calls + 1);
  EXPECT_EQ(Snp->LastEnable, U | B);
  auto *Wide = Child(Config(true));
  EXPECT_EQ(Snp->LastEnable, U | B | P);
  (void)Wide;
  ASSERT_EQ(Service->MnpBinding.DestroyChild(&Service->MnpBinding, H), EFI_SUCCESS);
  Calls = Snp->FilterCalls;
  // The last child goes: nothing is asked for any more.
  EFI_HANDLE Last = nullptr;
  LIST_FOR_EACH(Entry, &Service->MnpChildren) { Last = BASE_CR(Entry, MnpChild, Link)->Handle; }
  ASSERT_EQ(Service->MnpBinding.DestroyChild(&Service->MnpBinding, Last), EFI_SUCCESS);
  EXPECT_GT(Snp->FilterCalls, Calls);
  EXPECT_EQ(Snp->LastEnable, 0u);
}

// An SNP found initialized gets back the filters it had, whatever the
// children asked for meanwhile.
TEST_F(LinkServiceTest, FiltersFoundAreRestored) {
  constexpr UINT32 U = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, M = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST,
                   B = EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, P = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  const Bytes FoundGroup = {0x01, 0x00, 0x5E, 0, 0, 0x42};
  struct Case {
    UINT32 Setting;
    std::vector<Bytes> Groups;
  } Cases[] = {
      {U | B, {}},           // what the child asks for too: nothing to give back
      {U | B | M, {FoundGroup}},
      {P, {}},
      {0, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Setting);
    FakeSnpTraits T;
    T.State = EfiSimpleNetworkInitialized;
    T.FilterMask = U | M | B | P;
    T.MaxMulticast = 4;
    T.FilterSetting = C.Setting;
    T.Groups = C.Groups;
    Make(T);
    auto *Mnp = Child(Config());
    EFI_MAC_ADDRESS Group{};
    const UINT8 Joined[6] = {0x01, 0x00, 0x5E, 0, 0, 7};
    std::memcpy(Group.Addr, Joined, 6);
    ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
    ASSERT_EQ(Snp->Mode.ReceiveFilterSetting, U | B | M);
    ASSERT_EQ(LinkServiceDestroy(Service), EFI_SUCCESS);
    Service = nullptr;
    EXPECT_EQ(Snp->Mode.ReceiveFilterSetting, C.Setting);
    ASSERT_EQ(Snp->Mode.MCastFilterCount, C.Groups.size());
    for (size_t N = 0; N < C.Groups.size(); N++) {
      EXPECT_EQ(std::memcmp(Snp->Mode.MCastFilter[N].Addr, C.Groups[N].data(), 6), 0);
    }
  }
}

TEST_F(LinkServiceTest, WithoutSnpFiltersFramesAreSortedHere) {
  Make({});
  auto *Mnp = Child(Config());
  const UINT8 Joined[6] = {0x01, 0x00, 0x5E, 0, 0, 9};
  const UINT8 NotJoined[6] = {0x01, 0x00, 0x5E, 0, 0, 10};
  EFI_MAC_ADDRESS Group{};
  std::memcpy(Group.Addr, Joined, 6);
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Snp->LastEnable, 0u);  // the SNP has no filters: every frame arrives
  std::vector<Token *> Rx;
  for (int N = 0; N < 8; N++) {
    Rx.push_back(NewToken());
    ASSERT_EQ(Mnp->Receive(Mnp, &Rx.back()->T), EFI_SUCCESS);
  }
  Snp->Queue(kOtherStation, kExperimental, Pattern(46, 1));  // another station's
  Snp->Queue(NotJoined, kExperimental, Pattern(46, 2));
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(46, 3));
  Snp->Queue(Joined, kExperimental, Pattern(46, 4));
  Snp->Queue(kBroadcast, kExperimental, Pattern(46, 5));
  Run();
  std::vector<uint8_t> Seeds;
  for (Token *T : Rx) {
    if (T->Signals == 0) continue;
    EFI_MANAGED_NETWORK_RECEIVE_DATA *D = T->T.Packet.RxData;
    Seeds.push_back(static_cast<UINT8 *>(D->PacketData)[0]);
    EXPECT_EQ(BS()->SignalEvent(D->RecycleEvent), EFI_SUCCESS);
  }
  EXPECT_EQ(Seeds, (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(Counters().RxDropped, 2u);
  EXPECT_EQ(Counters().DeliveredFrames, 0u);
}

// A consumer that keeps every delivery holds the whole pool: the frames
// after it are taken from the SNP, dropped and counted, and everything
// comes back with the recycles.
TEST_F(LinkServiceTest, PoolBoundDropsAndCountsBeyondIt) {
  Make({});
  auto *Mnp = Child(Config());
  constexpr size_t kSent = kLinkRxPoolFrames + 100;
  for (size_t N = 0; N < kSent; N++) Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(60, N & 0xFF));
  std::vector<EFI_EVENT> Held;
  // Each round posts tokens and keeps what they get, until nothing more
  // comes: the frames delivered and those queued behind them.
  for (size_t Got = 1; Got != 0;) {
    for (int N = 0; N < 64; N++) {
      Token *T = NewToken();
      ASSERT_EQ(Mnp->Receive(Mnp, &T->T), EFI_SUCCESS);
    }
    Run();
    Got = 0;
    for (auto &T : Tokens) {
      if (T->Signals == 1 && T->T.Packet.RxData != nullptr) {
        Held.push_back(T->T.Packet.RxData->RecycleEvent);
        T->T.Packet.RxData = nullptr;
        Got++;
      }
    }
  }
  EXPECT_TRUE(Snp->Inbox.empty());  // the SNP is drained, never left to fill up
  LinkCounters C = Counters();
  EXPECT_EQ(C.RxFrames, kSent);
  EXPECT_EQ(C.DeliveredFrames, kLinkRxPoolFrames);
  EXPECT_EQ(C.RxPoolExhausted, kSent - kLinkRxPoolFrames);
  EXPECT_EQ(Held.size(), kLinkRxPoolFrames);
  // With every buffer held, ARP still answers for its station.
  EFI_HANDLE ArpHandle = nullptr;
  ASSERT_EQ(Service->ArpBinding.CreateChild(&Service->ArpBinding, &ArpHandle), EFI_SUCCESS);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(ArpHandle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp)), EFI_SUCCESS);
  UINT8 Station[4] = {10, 0, 2, 15};
  EFI_ARP_CONFIG_DATA ArpConfig{0x0800, 4, Station, 0, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &ArpConfig), EFI_SUCCESS);
  Snp->Queue(kBroadcast, 0x0806,
             {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 0x77, 10, 0, 2, 1, 0, 0, 0, 0, 0, 0, 10, 0, 2, 15});
  Snp->Sent.clear();
  Run();
  ASSERT_EQ(Snp->Sent.size(), 1u);
  EXPECT_EQ(Snp->Sent[0][12] << 8 | Snp->Sent[0][13], 0x0806);
  EXPECT_EQ(Snp->Sent[0][21], 2);  // a reply
  EXPECT_EQ(Counters().RxPoolExhausted, kSent - kLinkRxPoolFrames + 1);
  ASSERT_EQ(Service->ArpBinding.DestroyChild(&Service->ArpBinding, ArpHandle), EFI_SUCCESS);
  for (EFI_EVENT E : Held) EXPECT_EQ(BS()->SignalEvent(E), EFI_SUCCESS);
  EXPECT_EQ(Counters().DeliveredFrames, 0u);
  // A frame after the recycles arrives again.
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(60, 1));
  Run();
  EXPECT_EQ(Counters().DeliveredFrames, 1u);
  EXPECT_EQ(Counters().RxPoolExhausted, kSent - kLinkRxPoolFrames + 1);
  for (auto &T : Tokens) {
    if (T->T.Packet.RxData != nullptr) BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent);
  }
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  // Without children the pool shrinks to what it started with.
  EFI_HANDLE Last = BASE_CR(Service->MnpChildren.ForwardLink, MnpChild, Link)->Handle;
  ASSERT_EQ(Service->MnpBinding.DestroyChild(&Service->MnpBinding, Last), EFI_SUCCESS);
  EXPECT_EQ(Service->RxChunkCount, 1u);
  EXPECT_TRUE(IsListEmpty(&Service->FreeWraps));
}

// A child that posts no receive keeps only so many frames; the others still
// get theirs.
TEST_F(LinkServiceTest, IdleChildHoldsAtMostItsQueue) {
  constexpr UINT16 kIdleType = 0x88B6;
  Make({});
  auto *Idle = Child(Config(false, kIdleType));
  auto *Busy = Child(Config(false, kExperimental));
  for (size_t N = 0; N < kMnpQueuedFramesPerChild + 40; N++) {
    Snp->Queue(FakeSnp::kMac, kIdleType, Pattern(50, N & 0xFF));
  }
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(50, 1));
  Token *T = NewToken();
  ASSERT_EQ(Busy->Receive(Busy, &T->T), EFI_SUCCESS);
  Run(milliseconds(5));
  ASSERT_EQ(T->Signals, 1);
  BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent);
  MnpChild *IdleChild = MNP_CHILD_FROM_PROTOCOL(Idle);
  EXPECT_EQ(IdleChild->QueueLength, kMnpQueuedFramesPerChild);
  EXPECT_EQ(Counters().RxDropped, 40u);  // the oldest went
  EXPECT_EQ(Counters().RxPoolExhausted, 0u);
  // The queue keeps the newest frames.
  Token *Late = NewToken();
  ASSERT_EQ(Idle->Receive(Idle, &Late->T), EFI_SUCCESS);
  ASSERT_EQ(Late->Signals, 1);
  EXPECT_EQ(static_cast<UINT8 *>(Late->T.Packet.RxData->PacketData)[0], Pattern(50, 40)[0]);
  BS()->SignalEvent(Late->T.Packet.RxData->RecycleEvent);
}

// Consumers may write into their data: a frame two children take reaches
// the second as a copy.
TEST_F(LinkServiceTest, FrameForTwoChildrenIsCopiedForTheSecond) {
  Make({});
  Bytes Payload = Pattern(200, 3);
  Token *A = nullptr, *B = nullptr;
  ASSERT_NO_FATAL_FAILURE(BroadcastToTwoChildren(Payload, &A, &B));
  auto *DataA = static_cast<UINT8 *>(A->T.Packet.RxData->PacketData);
  auto *DataB = static_cast<UINT8 *>(B->T.Packet.RxData->PacketData);
  EXPECT_NE(DataA, DataB);
  std::memset(DataA, 0, Payload.size());
  EXPECT_EQ(std::memcmp(DataB, Payload.data(), Payload.size()), 0);
  BS()->SignalEvent(A->T.Packet.RxData->RecycleEvent);
  BS()->SignalEvent(B->T.Packet.RxData->RecycleEvent);
  EXPECT_EQ(Counters().DeliveredFrames, 0u);
}

// Frames delivered before the service goes stay valid until their
// consumers recycle them; the service's memory goes with the last.
TEST_F(LinkServiceTest, DeliveredFramesOutliveTheService) {
  Make({});
  Bytes Payload = Pattern(300, 9);
  Token *A = nullptr, *B = nullptr;
  ASSERT_NO_FATAL_FAILURE(BroadcastToTwoChildren(Payload, &A, &B));  // the second gets a copy
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(60, 1));  // queued, never received
  Run();
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Held[] = {A->T.Packet.RxData, B->T.Packet.RxData};
  ASSERT_EQ(LinkServiceDestroy(Service), EFI_SUCCESS);
  Service = nullptr;
  EXPECT_EQ(LinkLingeringServices(), 1u);
  EXPECT_EQ(Snp->Mode.State, EfiSimpleNetworkStopped);  // the SNP is let go at once
  for (EFI_MANAGED_NETWORK_RECEIVE_DATA *D : Held) {
    ASSERT_EQ(D->DataLength, Payload.size());
    EXPECT_EQ(std::memcmp(D->PacketData, Payload.data(), Payload.size()), 0);
    EXPECT_EQ(std::memcmp(D->DestinationAddress, kBroadcast, 6), 0);
    EXPECT_EQ(BS()->SignalEvent(D->RecycleEvent), EFI_SUCCESS);
    EXPECT_EQ(LinkLingeringServices(), D == Held[0] ? 1u : 0u);
  }
  EXPECT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
}

// A VLAN link whose payload cannot hold the tag and a byte after it is
// refused; the smallest one that can carries exactly what is left.
TEST_F(LinkServiceTest, TinyVlanLinkIsRefusedAndRoomNeverWraps) {
  struct Case {
    UINT32 MaxPacketSize, MaxPayload;
    UINT16 Vlan;
    EFI_STATUS Expected;
  } Cases[] = {
      {3, 0, 5, EFI_UNSUPPORTED},
      {4, 0, 5, EFI_UNSUPPORTED},
      {1500, 4, 5, EFI_UNSUPPORTED},
      {1500, 2, 5, EFI_UNSUPPORTED},
      {3, 0, 0, EFI_SUCCESS},  // untagged: any payload
      {5, 0, 5, EFI_SUCCESS},
      {1500, 5, 5, EFI_SUCCESS},
  };
  EFI_HANDLE H = Fw->AddController(hostfw::DevicePathBuilder().Pci(4, 0));
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.MaxPacketSize << "/" << C.MaxPayload << " vlan " << C.Vlan);
    FakeSnpTraits T;
    T.MaxPacketSize = C.MaxPacketSize;
    FakeSnp S(T);
    LinkOptions O{};
    O.Snp = &S.Protocol;
    O.ServiceHandle = H;
    O.VlanId = C.Vlan;
    O.MaxPayload = C.MaxPayload;
    O.InstallMnp = TRUE;
    LinkService *Link = nullptr;
    ASSERT_EQ(LinkServiceCreate(&O, &Link), C.Expected);
    if (Link == nullptr) {
      EXPECT_EQ(S.Mode.State, EfiSimpleNetworkStopped);
      continue;
    }
    EFI_HANDLE ChildHandle = nullptr;
    ASSERT_EQ(Link->MnpBinding.CreateChild(&Link->MnpBinding, &ChildHandle), EFI_SUCCESS);
    VOID *If = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(ChildHandle, &gEfiManagedNetworkProtocolGuid, &If), EFI_SUCCESS);
    auto *Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(If);
    EFI_MANAGED_NETWORK_CONFIG_DATA Cfg = Config();
    ASSERT_EQ(Mnp->Configure(Mnp, &Cfg), EFI_SUCCESS);
    UINT32 Room = (C.MaxPayload != 0 ? C.MaxPayload : C.MaxPacketSize) - (C.Vlan != 0 ? 4 : 0);
    Bytes Data = Pattern(Room + 1, 3);
    EFI_MAC_ADDRESS To{};
    std::memcpy(To.Addr, kOtherStation, 6);
    for (UINT32 Length : {Room + 1, Room}) {
      EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
      Tx.DestinationAddress = &To;
      Tx.ProtocolType = kExperimental;
      Tx.DataLength = Length;
      Tx.FragmentCount = 1;
      Tx.FragmentTable[0] = {Length, Data.data()};
      Token *Tk = NewToken();
      Tk->T.Packet.TxData = &Tx;
      EXPECT_EQ(Mnp->Transmit(Mnp, &Tk->T), Length > Room ? EFI_INVALID_PARAMETER : EFI_SUCCESS) << Length;
    }
    ASSERT_EQ(S.Sent.size(), 1u);
    EXPECT_EQ(S.Sent[0].size(), 14 + (C.Vlan != 0 ? 4 : 0) + Room);
    Run();
    ASSERT_EQ(LinkServiceDestroy(Link), EFI_SUCCESS);
  }
}

// Runts, an empty frame among them, are taken off the SNP, dropped and
// counted; the frame behind them arrives.
TEST_F(LinkServiceTest, RuntFramesAreDroppedAndCounted) {
  Make({});
  auto *Mnp = Child(Config());
  Snp->Inbox.push_back({});
  Snp->Inbox.push_back(Bytes(13, 0xFF));
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(50, 4));
  Token *T = NewToken();
  ASSERT_EQ(Mnp->Receive(Mnp, &T->T), EFI_SUCCESS);
  Run();
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(static_cast<UINT8 *>(T->T.Packet.RxData->PacketData)[0], 4);
  BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent);
  EXPECT_EQ(Counters().RxFrames, 3u);
  EXPECT_EQ(Counters().RxDropped, 2u);
  EXPECT_TRUE(Snp->Inbox.empty());
}

// Frames that come back after the last child went still let the pool
// shrink to what the service started with.
TEST_F(LinkServiceTest, LastRecycleAfterTheLastChildTrimsThePool) {
  Make({});
  EFI_HANDLE H = nullptr;
  auto *Mnp = Child(Config(), &H);
  constexpr size_t kHeld = kLinkRxPoolChunk + 6;  // beyond the first chunk
  std::vector<Token *> Rx = Deliver(Mnp, kHeld);
  ASSERT_EQ(Counters().DeliveredFrames, kHeld);
  ASSERT_EQ(Service->RxChunkCount, 2u);
  ASSERT_EQ(Service->MnpBinding.DestroyChild(&Service->MnpBinding, H), EFI_SUCCESS);
  for (Token *T : Rx) {
    ASSERT_EQ(T->Signals, 1);
    EXPECT_EQ(BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  }
  EXPECT_EQ(Counters().DeliveredFrames, 0u);
  EXPECT_EQ(Service->RxChunkCount, 1u);
  EXPECT_TRUE(IsListEmpty(&Service->FreeWraps));
}

// The wraps a burst needed, each with its recycle event, go again once a
// steady stream no longer needs them; the stream keeps what it uses.
TEST_F(LinkServiceTest, SparesABurstLeftBehindGoAgain) {
  Make({});
  auto *Mnp = Child(Config());
  Run();
  size_t Before = Fw->LiveEvents();
  constexpr size_t kBurst = 100;
  std::vector<Token *> Rx = Deliver(Mnp, kBurst);
  for (Token *T : Rx) {
    ASSERT_EQ(T->Signals, 1);
    EXPECT_EQ(BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  }
  size_t Burst = Fw->LiveEvents() - Before;
  ASSERT_GE(Burst, 2 * kBurst);  // the tokens' events and the wraps'
  // A frame a millisecond, each taken and given back at once, for three
  // trim periods.
  for (int Ms = 0; Ms < 3 * static_cast<int>(kLinkSpareTrimPeriod / 10000); Ms++) {
    Token *T = NewToken();
    ASSERT_EQ(Mnp->Receive(Mnp, &T->T), EFI_SUCCESS);
    Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(60, Ms & 0xFF));
    Run();
    ASSERT_EQ(T->Signals, 1);
    EXPECT_EQ(BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent), EFI_SUCCESS);
    BS()->CloseEvent(T->T.Event);
    T->T.Event = nullptr;
  }
  // What is left above the start: the burst's token events, and the two
  // wraps the stream uses.
  EXPECT_LE(Fw->LiveEvents() - Before, kBurst + 2);
  EXPECT_LE(Service->SpareWraps, 2u);
}

// A frame larger than the buffers is taken off the SNP and dropped; the
// frames after it still arrive.
TEST_F(LinkServiceTest, OversizedFrameDoesNotStopReception) {
  Make({});
  auto *Mnp = Child(Config());
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(3000, 1));
  Snp->Queue(FakeSnp::kMac, kExperimental, Pattern(100, 2));
  Token *T = NewToken();
  ASSERT_EQ(Mnp->Receive(Mnp, &T->T), EFI_SUCCESS);
  Run();
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(T->T.Packet.RxData->DataLength, 100u);
  BS()->SignalEvent(T->T.Packet.RxData->RecycleEvent);
  EXPECT_EQ(Counters().RxDropped, 1u);
  EXPECT_TRUE(Snp->Inbox.empty());
}

struct HookCount {
  int Calls = 0;
};

VOID CountHook(VOID *Context) { static_cast<HookCount *>(Context)->Calls++; }

// The platform's hook runs after every poll of the timer, not after MNP
// Poll, and only while the timer runs.
TEST_F(LinkServiceTest, PollHookRunsAfterEveryTimerPoll) {
  HookCount Count;
  Make({}, 0, CountHook, &Count);
  Run(milliseconds(10));
  EXPECT_EQ(Count.Calls, 0);  // nothing configured: no timer
  auto *Mnp = Child(Config());
  Run(milliseconds(10));
  EXPECT_EQ(Count.Calls, 10);
  (void)Mnp->Poll(Mnp);
  EXPECT_EQ(Count.Calls, 10);
}

// A resolution whose station goes is asked on from another station, and
// ends when none is left: it never outlives the children that could use it.
TEST_F(LinkServiceTest, ResolutionEndsWithTheLastStationThatCouldAsk) {
  Make({});
  auto NewArp = [&](const UINT8 (&Station)[4], EFI_HANDLE *H) {
    EXPECT_EQ(Service->ArpBinding.CreateChild(&Service->ArpBinding, H), EFI_SUCCESS);
    EFI_ARP_PROTOCOL *Arp = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(*H, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp)), EFI_SUCCESS);
    EFI_ARP_CONFIG_DATA C{0x0800, 4, const_cast<UINT8 *>(Station), 0, 0, 0};
    EXPECT_EQ(Arp->Configure(Arp, &C), EFI_SUCCESS);
    return Arp;
  };
  static constexpr UINT8 StationA[4] = {10, 0, 2, 15}, StationB[4] = {10, 0, 2, 16}, Target[4] = {10, 0, 2, 99};
  EFI_HANDLE A = nullptr, B = nullptr;
  EFI_ARP_PROTOCOL *ArpA = NewArp(StationA, &A);
  EFI_ARP_PROTOCOL *ArpB = NewArp(StationB, &B);
  UINT8 Hw[6];
  ASSERT_EQ(ArpA->Request(ArpA, Target, nullptr, Hw), EFI_NOT_READY);  // nobody waits: it fills the cache
  ASSERT_EQ(Service->ArpBinding.DestroyChild(&Service->ArpBinding, A), EFI_SUCCESS);
  EXPECT_EQ(Counters().ArpResolutions, 1u);
  Snp->Sent.clear();
  Run(milliseconds(1100));
  ASSERT_EQ(Snp->Sent.size(), 1u);  // the retry, from the station left
  EXPECT_EQ(std::memcmp(Snp->Sent[0].data() + 14 + 14, StationB, 4), 0);
  ASSERT_EQ(ArpB->Configure(ArpB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Counters().ArpResolutions, 0u);
  Run(milliseconds(5000));
  EXPECT_EQ(Snp->Sent.size(), 1u);
  EXPECT_EQ(Counters().ArpEntries, 0u);
  ASSERT_EQ(Service->ArpBinding.DestroyChild(&Service->ArpBinding, B), EFI_SUCCESS);
}

// The cache and the resolutions are bounded; dynamic entries give way to
// new ones, static ones do not.
TEST_F(LinkServiceTest, ArpBounds) {
  FakeSnpTraits T;
  Make(T);
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Service->ArpBinding.CreateChild(&Service->ArpBinding, &H), EFI_SUCCESS);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(H, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp)), EFI_SUCCESS);
  UINT8 Station[4] = {10, 0, 2, 15};
  EFI_ARP_CONFIG_DATA C{0x0800, 4, Station, 0, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &C), EFI_SUCCESS);
  UINT8 Mac[6] = {0x02, 0, 0, 0, 0, 1};
  for (UINT32 N = 0; N < kArpCacheEntries + 10; N++) {
    UINT8 Ip[4] = {10, 1, static_cast<UINT8>(N >> 8), static_cast<UINT8>(N)};
    ASSERT_EQ(Arp->Add(Arp, FALSE, Ip, Mac, 100000000, FALSE), EFI_SUCCESS) << N;  // dynamic: evicts
  }
  EXPECT_EQ(Counters().ArpEntries, kArpCacheEntries);
  ASSERT_EQ(Arp->Flush(Arp), EFI_SUCCESS);
  for (UINT32 N = 0; N < kArpCacheEntries; N++) {
    UINT8 Ip[4] = {10, 2, static_cast<UINT8>(N >> 8), static_cast<UINT8>(N)};
    ASSERT_EQ(Arp->Add(Arp, FALSE, Ip, Mac, 0, FALSE), EFI_SUCCESS) << N;  // static
  }
  UINT8 More[4] = {10, 3, 0, 1};
  EXPECT_EQ(Arp->Add(Arp, FALSE, More, Mac, 0, FALSE), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
  UINT8 Hw[6];
  for (UINT32 N = 0; N < kArpResolutions; N++) {
    UINT8 Ip[4] = {10, 4, 0, static_cast<UINT8>(N + 1)};
    ASSERT_EQ(Arp->Request(Arp, Ip, nullptr, Hw), EFI_NOT_READY) << N;
  }
  UINT8 Beyond[4] = {10, 5, 0, 1};
  EXPECT_EQ(Arp->Request(Arp, Beyond, nullptr, Hw), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Counters().ArpRequestsSent, kArpResolutions);
  ASSERT_EQ(Service->ArpBinding.DestroyChild(&Service->ArpBinding, H), EFI_SUCCESS);
}

#ifndef NDEBUG
std::vector<std::string> gLevelReports;

void CaptureLevelReport(const CHAR8 *File, UINTN, const CHAR8 *) { gLevelReports.push_back(File); }

// The debug build reports a ...Locked function entered below the level it
// needs, from the file it is in, and lets one entered at it pass.
TEST_F(LinkServiceTest, LockedFunctionsCheckTheCallersLevel) {
  Make({});
  const UINT8 Unknown[4] = {10, 9, 9, 9};
  struct Case {
    EFI_TPL Level;
    bool Arp;  // ArpLookupLocked (needs TPL_CALLBACK), else LinkRecycledLocked (TPL_CALLBACK too)
    const char *ReportedFrom;  // null: no report
  };
  const Case Cases[] = {
      {TPL_APPLICATION, true, "netdrv/ArpCache.cpp"},
      {TPL_CALLBACK, true, nullptr},
      {TPL_APPLICATION, false, "netdrv/LinkService.cpp"},
      {TPL_CALLBACK, false, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Level);
    gLevelReports.clear();
    gDebugAssertHook = CaptureLevelReport;
    EFI_TPL Old = BS()->RaiseTPL(C.Level);
    if (C.Arp) {
      EXPECT_EQ(ArpLookupLocked(Service, Unknown), nullptr);
    } else {
      LinkRecycledLocked(Service);
    }
    BS()->RestoreTPL(Old);
    gDebugAssertHook = nullptr;
    if (C.ReportedFrom == nullptr) {
      EXPECT_TRUE(gLevelReports.empty());
    } else {
      // The first report is the function's own; what it calls may report too.
      ASSERT_FALSE(gLevelReports.empty());
      EXPECT_NE(gLevelReports[0].find(C.ReportedFrom), std::string::npos) << gLevelReports[0];
    }
  }
}
#endif

}  // namespace
}  // namespace netdrvtest
