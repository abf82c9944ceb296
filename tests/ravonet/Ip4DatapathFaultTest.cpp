// The IPsec step against a simulated EFI_IPSEC2_PROTOCOL, and allocation
// failure sweeps over child creation, configuration, transmit and the
// receive path.

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "uefi/Dpc.h"
#include "tests/Starve.h"
#include "tests/ravonet/Ip4World.h"

namespace {

using namespace ip4world;
using std::chrono::milliseconds;

constexpr UINT32 kA = Ip(10, 0, 0, 1);
constexpr UINT32 kB = Ip(10, 0, 0, 2);

// Output runs at TPL_CALLBACK, as the driver's own senders do.
struct TplGuardHolder {
  explicit TplGuardHolder(EFI_BOOT_SERVICES *Services) : Bs(Services), Old(Services->RaiseTPL(TPL_CALLBACK)) {}
  ~TplGuardHolder() { Bs->RestoreTPL(Old); }
  EFI_BOOT_SERVICES *Bs;
  EFI_TPL Old;
};

// A fresh world whose firmware failures fail the test, with no IPsec
// service remembered from an earlier one; null, after a failure, when it
// did not come up.
std::unique_ptr<World> FreshWorld() {
  IpSecPresent = FALSE;
  Ip4IpSecProtocol = nullptr;
  auto W = std::make_unique<World>();
  if (!W->Ok) {
    ADD_FAILURE() << "the world did not come up";
    return nullptr;
  }
  W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
  return W;
}

// An IPsec service that lets datagrams pass (Bypass), refuses them (Fail)
// or hands back its own copy of the data with a recycle event (Replace).
// The copy is freed when the event is signalled, so late use of it shows
// under the address sanitizer.
class FakeIpSec {
 public:
  enum Mode { Bypass, Replace, Fail };

  EFI_IPSEC2_PROTOCOL Protocol{};  // first: the service is found from it
  Mode Inbound = Bypass;
  Mode Outbound = Bypass;
  int Calls[2] = {0, 0};
  int Issued = 0;
  int Recycled = 0;
  bool HeaderInNetworkOrder = true;

  struct Copy {
    FakeIpSec *Owner;
    std::vector<uint8_t> Data;
    EFI_IPSEC_FRAGMENT_DATA Table;
    EFI_EVENT Event = nullptr;
    int Signals = 0;
  };
  std::vector<std::unique_ptr<Copy>> Copies;
  EFI_HANDLE Handle = nullptr;

  FakeIpSec() { Protocol.ProcessExt = ProcessExt; }

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs) {
    return Bs->InstallProtocolInterface(&Handle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
  }
  void Remove(EFI_BOOT_SERVICES *Bs) {
    (void)Bs->UninstallProtocolInterface(Handle, &gEfiIpSec2ProtocolGuid, &Protocol);
    for (auto &C : Copies) {
      if (C->Event != nullptr) {
        Bs->CloseEvent(C->Event);
      }
    }
    Copies.clear();
  }

  static VOID EFIAPI Recycle(EFI_EVENT, VOID *Context) {
    auto *C = static_cast<Copy *>(Context);
    C->Signals++;
    C->Owner->Recycled++;
    std::vector<uint8_t>().swap(C->Data);  // the memory goes now
  }

  static EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8 IpVersion, VOID *IpHead,
                                      UINT8 *LastHead, VOID **, UINT32 *, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                      UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR Direction,
                                      EFI_EVENT *RecycleSignal) {
    auto *Self = reinterpret_cast<FakeIpSec *>(This);
    Self->Calls[Direction]++;
    const auto *Head = static_cast<const UINT8 *>(IpHead);
    // Version 4 in the high nibble, and the protocol byte is the header's.
    if (IpVersion != 4 || (Head[0] >> 4) != 4 || LastHead != Head + 9) {
      Self->HeaderInNetworkOrder = false;
    }
    UINT32 Destination = LoadBe32(Head + 16);
    if (Destination != kA && Destination != kB && (Destination >> 24) != 172) {
      Self->HeaderInNetworkOrder = false;
    }
    Mode M = Direction == EfiIPsecInBound ? Self->Inbound : Self->Outbound;
    if (M == Fail) {
      return EFI_ACCESS_DENIED;
    }
    if (M == Bypass) {
      return EFI_SUCCESS;
    }
    auto C = std::make_unique<Copy>();
    C->Owner = Self;
    for (UINT32 Index = 0; Index < *FragmentCount; Index++) {
      const auto *From = static_cast<const uint8_t *>((*FragmentTable)[Index].FragmentBuffer);
      C->Data.insert(C->Data.end(), From, From + (*FragmentTable)[Index].FragmentLength);
    }
    C->Table.FragmentLength = (UINT32)C->Data.size();
    C->Table.FragmentBuffer = C->Data.data();
    if (hostfw::Firmware::Active().BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Recycle, C.get(),
                                                               &C->Event) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    *FragmentTable = &C->Table;
    *FragmentCount = 1;
    *RecycleSignal = C->Event;
    Self->Issued++;
    Self->Copies.push_back(std::move(C));
    return EFI_SUCCESS;
  }
};

class Ip4IpSecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W = FreshWorld();
    ASSERT_NE(W, nullptr);
    ASSERT_EQ(IpSec.Install(W->BS()), EFI_SUCCESS);
    EXPECT_TRUE(IpSecPresent);
    A = W->Configured(0, kA);
    B = W->Configured(1, kB);
  }
  void TearDown() override {
    W->Shutdown();
    IpSec.Remove(W->BS());
    EXPECT_EQ(W->Unloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
    IpSecPresent = FALSE;
    Ip4IpSecProtocol = nullptr;
  }

  // Sends Data from A to B; the transmit and receive tokens.
  std::pair<Token *, Token *> AToB(TxBuffer &Tx, const std::vector<uint8_t> &Data, EFI_STATUS *Status) {
    Token *Rx = PostReceive(*W, B);
    Tx.Set(kB, Data, 2);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    *Status = A.Ip4->Transmit(A.Ip4, &T->T);
    return {T, Rx};
  }

  FakeIpSec IpSec;
  std::unique_ptr<World> W;
  Child A, B;
};

TEST_F(Ip4IpSecTest, BypassPassesEveryDatagramAndReservesRoomForTheHeaders) {
  TxBuffer Tx;
  std::vector<uint8_t> Data = Pattern(3000, 1);
  EFI_STATUS Status;
  std::pair<Token *, Token *> PairT = AToB(Tx, Data, &Status);
  Token *T = PairT.first, *Rx = PairT.second;
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Data);
  Recycle(*W, Rx);
  EXPECT_EQ(IpSec.Calls[EfiIPsecOutBound], 1);  // once per datagram, before fragmentation
  EXPECT_EQ(IpSec.Calls[EfiIPsecInBound], 1);   // once per datagram, after reassembly
  EXPECT_TRUE(IpSec.HeaderInNetworkOrder);
  EXPECT_EQ(W->Hosts[0].Service->MaxPacketSize, 1480u - 54u);

  // A disabled service is skipped and the full size comes back.
  IpSec.Protocol.DisabledFlag = TRUE;
  std::pair<Token *, Token *> PairT2 = AToB(Tx, Data, &Status);
  Token *T2 = PairT2.first, *Rx2 = PairT2.second;
  ASSERT_TRUE(W->RunUntil([&] { return T2->Signals > 0 && Rx2->Signals > 0; }));
  Recycle(*W, Rx2);
  EXPECT_EQ(IpSec.Calls[EfiIPsecOutBound], 1);
  EXPECT_EQ(W->Hosts[0].Service->MaxPacketSize, 1480u);
}

TEST_F(Ip4IpSecTest, ServiceInstalledAfterALookupFoundNoneIsUsed) {
  IpSec.Remove(W->BS());
  Ip4IpSecProtocol = nullptr;
  TxBuffer Tx;
  std::vector<uint8_t> Data = Pattern(500, 5);
  EFI_STATUS Status;
  std::pair<Token *, Token *> First = AToB(Tx, Data, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return First.first->Signals > 0 && First.second->Signals > 0; }));
  Recycle(*W, First.second);
  EXPECT_FALSE(IpSecPresent);  // none found: later datagrams do not look again

  IpSec.Handle = nullptr;  // its handle went with the removal
  ASSERT_EQ(IpSec.Install(W->BS()), EFI_SUCCESS);
  EXPECT_TRUE(IpSecPresent);  // the notification reports the new service
  std::pair<Token *, Token *> Second = AToB(Tx, Data, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return Second.first->Signals > 0 && Second.second->Signals > 0; }));
  EXPECT_EQ(DataOf(Second.second->T.Packet.RxData), Data);
  Recycle(*W, Second.second);
  EXPECT_EQ(IpSec.Calls[EfiIPsecOutBound], 1);
  EXPECT_EQ(IpSec.Calls[EfiIPsecInBound], 1);
}

TEST_F(Ip4IpSecTest, ReplacedTransmitDataIsSentAndRecycledOnceAfterTheLastPiece) {
  IpSec.Outbound = FakeIpSec::Replace;
  TxBuffer Tx;
  std::vector<uint8_t> Data = Pattern(4000, 2);
  EFI_STATUS Status;
  std::pair<Token *, Token *> PairT = AToB(Tx, Data, &Status);
  Token *T = PairT.first, *Rx = PairT.second;
  ASSERT_EQ(Status, EFI_SUCCESS);
  // The user's buffer is not used any more: what leaves is the service's copy.
  std::fill(Tx.Bytes.begin(), Tx.Bytes.end(), 0);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(T->Signals, 1);
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  EXPECT_EQ(IpSec.Issued, 1);
  EXPECT_EQ(IpSec.Recycled, 1);
  EXPECT_EQ(IpSec.Copies[0]->Signals, 1);
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Data);
  Recycle(*W, Rx);
}

TEST_F(Ip4IpSecTest, ReplacedReceiveDataIsDeliveredAndRecycledByTheConsumer) {
  IpSec.Inbound = FakeIpSec::Replace;
  TxBuffer Tx;
  std::vector<uint8_t> Data = Pattern(5000, 3);
  EFI_STATUS Status;
  std::pair<Token *, Token *> PairT = AToB(Tx, Data, &Status);
  Token *T = PairT.first, *Rx = PairT.second;
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
  const EFI_IP4_RECEIVE_DATA *RxData = Rx->T.Packet.RxData;
  EXPECT_EQ(DataOf(RxData), Data);
  ASSERT_EQ(RxData->FragmentCount, 1u);
  EXPECT_EQ(RxData->FragmentTable[0].FragmentBuffer, IpSec.Copies[0]->Data.data());
  EXPECT_EQ(RxData->HeaderLength, 20u);
  EXPECT_EQ(NTOHS(RxData->Header->TotalLength), 5020);
  EXPECT_EQ(IpSec.Recycled, 0);
  // The replaced datagram (its four frames) lives as long as the replacement.
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 4u);
  Recycle(*W, Rx);
  W->Run(milliseconds(1));
  EXPECT_EQ(IpSec.Recycled, 1);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
}

TEST_F(Ip4IpSecTest, RefusedDatagramsFailTheTransmitOrAreDropped) {
  IpSec.Outbound = FakeIpSec::Fail;
  TxBuffer Tx;
  EFI_STATUS Status;
  std::pair<Token *, Token *> PairT = AToB(Tx, Pattern(100, 4), &Status);
  Token *T = PairT.first, *Rx = PairT.second;
  EXPECT_EQ(Status, EFI_ACCESS_DENIED);
  W->Run(milliseconds(20));
  EXPECT_EQ(T->Signals, 0);
  EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u);

  IpSec.Outbound = FakeIpSec::Bypass;
  IpSec.Inbound = FakeIpSec::Fail;
  TxBuffer Tx2;
  Tx2.Set(kB, Pattern(100, 5));
  Token *T2 = W->NewToken();
  T2->T.Packet.TxData = &Tx2.Tx;
  ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &T2->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T2->Signals > 0; }));
  W->Run(milliseconds(20));
  EXPECT_EQ(Rx->Signals, 0);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
}

// A packet of the driver itself replaced by the IPsec step: when output
// fails afterwards, the sender still releases only its own packet, the
// replacement goes with the failure and the service gets its data back.
TEST_F(Ip4IpSecTest, SystemPacketReplacedThenFailingLeavesNothingBehind) {
  IpSec.Outbound = FakeIpSec::Replace;
  Ip4Service *Service = W->Hosts[0].Service;
  auto MakePacket = [] {
    NetBuffer *Packet = NetBufferAllocate(60 + 64);
    NetBufferReserve(Packet, 60);
    std::memset(NetBufferAllocateSpace(Packet, 64, FALSE), 0x42, 64);
    return Packet;
  };
  Ip4Head Head{};
  Head.Protocol = 17;
  Head.TimeToLive = 64;
  Head.DestinationAddress = Ip(172, 16, 0, 1);  // no route to it
  NetBuffer *Packet = MakePacket();
  {
    TplGuardHolder Guard(W->BS());
    EXPECT_EQ(Ip4OutputPacket(Service, nullptr, Packet, &Head, nullptr, 0, 0, Ip4SystemPacketSent, nullptr),
              EFI_NOT_FOUND);
  }
  EXPECT_EQ(IpSec.Issued, 1);
  EXPECT_EQ(IpSec.Recycled, 1);
  EXPECT_EQ(Packet->RefCnt, 1);
  EXPECT_EQ(Packet->TotalSize, 64u);
  NetBufferRelease(Packet);

  // With a route it leaves, and the copy comes back once the frame is sent.
  ASSERT_EQ(Ip4RouteAdd(Service->DefaultRoutes, Ip(10, 0, 0, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  Token *Rx = PostReceive(*W, B);
  Head.DestinationAddress = kB;
  Head.SourceAddress = 0;
  {
    TplGuardHolder Guard(W->BS());
    EXPECT_EQ(Ip4OutputPacket(Service, nullptr, MakePacket(), &Head, nullptr, 0, 0, Ip4SystemPacketSent, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(Head.SourceAddress, kA);
  ASSERT_TRUE(W->RunUntil([&] { return Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), std::vector<uint8_t>(64, 0x42));
  Recycle(*W, Rx);
  EXPECT_EQ(IpSec.Issued, 2);
  EXPECT_EQ(IpSec.Recycled, 2);
}

// ---- Allocation failure sweeps ------------------------------------------------

// Arms "the N-th allocation from now fails". The allocations of the DPC
// service's queue count like any other: a link notification whose deferred
// procedure cannot be queued must not lose its completion, which then runs
// with the next one the link signals (or when the interface goes).
// It counts the deferred calls the DPC service refused, so that a sweep
// that should have met them can say it did.
class FaultArm {
 public:
  explicit FaultArm(World &W) : Fw(*W.Fw) {
    if (W.BS()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)) == EFI_SUCCESS) {
      Original = Dpc->QueueDpc;
      Dpc->QueueDpc = Queue;
    }
  }
  ~FaultArm() {
    if (Dpc != nullptr) {
      Dpc->QueueDpc = Original;
    }
  }
  void Arm(uint64_t N) { Fw.FailAllocation(N); }
  void Disarm() { Fw.ClearAllocationFaults(); }

  static inline uint64_t Refused = 0;  // deferred calls refused, over all runs

 private:
  static EFI_STATUS EFIAPI Queue(EFI_DPC_PROTOCOL *This, EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
    EFI_STATUS Status = Original(This, Tpl, Procedure, Context);
    Refused += EFI_ERROR(Status) ? 1 : 0;
    return Status;
  }

  hostfw::Firmware &Fw;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  static inline decltype(EFI_DPC_PROTOCOL::QueueDpc) Original = nullptr;
};

// Runs Setup on a fresh world, then Op, which arms the fault for
// N = 1, 2, ... at its point of interest, until a run no longer hits the
// fault. Every world must end without leaks. A sweep over link traffic
// (Deferred) must have had a deferred call refused on the way.
void Sweep(const char *Name, const std::function<void(World &)> &Setup,
           const std::function<void(World &, FaultArm &, uint64_t N)> &Op, bool Deferred = false) {
  uint64_t RefusedBefore = FaultArm::Refused;
  for (uint64_t N = 1;; N++) {
    auto W = FreshWorld();
    ASSERT_NE(W, nullptr);
    Setup(*W);
    uint64_t Before = W->Fw->InjectedFailures();
    bool Hit;
    {
      FaultArm Fault(*W);
      Op(*W, Fault, N);
      Hit = W->Fw->InjectedFailures() > Before;
      Fault.Disarm();
    }
    W->Shutdown();
    EXPECT_EQ(W->Unloaded, EFI_SUCCESS) << Name << " fault " << N;
    EXPECT_TRUE(W->Fw->LeakFree()) << Name << " fault " << N << "\n" << W->Fw->LeakReport();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << Name << ": first failure with allocation " << N << " failing";
      return;
    }
    if (!Hit) {
      EXPECT_GT(N, 2u) << Name << ": the operation allocates";
      if (Deferred) {
        EXPECT_GT(FaultArm::Refused, RefusedBefore) << Name << ": no deferred call was refused";
      }
      return;
    }
  }
}

// A child on each host, A (10.0.0.1) and B (10.0.0.2).
void Pair(World &W) {
  W.Configured(0, kA);
  W.Configured(1, kB);
}

// The pair with one datagram exchanged: ARP is resolved, so that a sweep
// covers the datapath.
void ResolvedPair(World &W) {
  Pair(W);
  TxBuffer Tx;
  Tx.Set(kB, Pattern(10, 1));
  Token *Rx = PostReceive(W, W.Children[1]);
  Token *T = W.NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  ASSERT_EQ(W.Children[0].Ip4->Transmit(W.Children[0].Ip4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W.RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  Recycle(W, Rx);
}

TEST(Ip4FaultSweep, CreateChild) {
  Sweep("CreateChild", [](World &) {},
        [](World &W, FaultArm &Fault, uint64_t N) {
          EFI_STATUS Status;
          Fault.Arm(N);
          Child C = W.NewChild(0, &Status);
          Fault.Disarm();
          Ip4Service *Service = W.Hosts[0].Service;
          if (Status == EFI_SUCCESS) {
            EXPECT_EQ(Service->ChildCount, 1u);
            EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
            EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
          } else {
            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
            EXPECT_EQ(Service->ChildCount, 0u);
            EXPECT_TRUE(IsListEmpty(&Service->Children));
          }
        });
}

TEST(Ip4FaultSweep, Configure) {
  Sweep("Configure", [](World &W) { W.NewChild(0); },
        [](World &W, FaultArm &Fault, uint64_t N) {
          Child C = W.Children[0];
          EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
          Fault.Arm(N);
          EFI_STATUS Status = C.Ip4->Configure(C.Ip4, &Config);
          Fault.Disarm();
          Ip4Service *Service = W.Hosts[0].Service;
          if (Status != EFI_SUCCESS) {
            EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR) << N << " " << Status;
            EXPECT_EQ(C.Instance()->State, InstanceUnconfigured);
            EXPECT_EQ(C.Instance()->Interface, nullptr);
            EXPECT_EQ(C.Instance()->InstanceRoutes, nullptr);
            EXPECT_EQ(ListLength(&Service->Interfaces), 1u);
            EXPECT_EQ(W.Hosts[0].Nic->ArpChildCount(), 0u);
            ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
          }
          // Configured either way: it works.
          Child Other = W.Configured(1, kB);
          TxBuffer Tx;
          Tx.Set(kB, Pattern(100, 1));
          Token *Rx = PostReceive(W, Other);
          Token *T = W.NewToken();
          T->T.Packet.TxData = &Tx.Tx;
          ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &T->T), EFI_SUCCESS);
          EXPECT_TRUE(W.RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; })) << N;
          Recycle(W, Rx);
        });
}

// Transmit of a fragmented datagram with everything from the call to the
// last frame's completion under the fault.
TEST(Ip4FaultSweep, Transmit) {
  Sweep("Transmit",
        ResolvedPair,
        [](World &W, FaultArm &Fault, uint64_t N) {
          Child A = W.Children[0], B = W.Children[1];
          TxBuffer Tx;
          Tx.Set(kB, Pattern(4000, 2), 3);
          Token *T = W.NewToken();
          T->T.Packet.TxData = &Tx.Tx;
          Fault.Arm(N);
          EFI_STATUS Status = A.Ip4->Transmit(A.Ip4, &T->T);
          W.Run(milliseconds(50));
          Fault.Disarm();
          W.Run(milliseconds(50));
          if (Status != EFI_SUCCESS) {
            EXPECT_EQ(T->Signals, 0) << N;
            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
            EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u) << N;
          }
          // The instance still sends; a completion whose deferred call was
          // refused runs with this datagram's at the latest.
          Token *Rx = PostReceive(W, B);
          Token *Again = W.NewToken();
          Again->T.Packet.TxData = &Tx.Tx;
          // A datagram of the faulty run may still be waiting for this token.
          W.Run(milliseconds(5));
          if (Rx->Signals > 0) {
            Recycle(W, Rx);
            Rx = PostReceive(W, B);
          }
          ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &Again->T), EFI_SUCCESS);
          ASSERT_TRUE(W.RunUntil([&] { return Again->Signals > 0 && Rx->Signals > 0; })) << N;
          EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Tx.Bytes) << N;
          Recycle(W, Rx);
          EXPECT_EQ(T->Signals, Status == EFI_SUCCESS ? 1 : 0) << N;
          EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u) << N;
        },
        true);
}

// The first datagram to a next hop not yet resolved: the ARP request, the
// queue that waits for it and the resolution's completion under the fault.
TEST(Ip4FaultSweep, TransmitWhileResolving) {
  Sweep("TransmitWhileResolving",
        Pair,
        [](World &W, FaultArm &Fault, uint64_t N) {
          Child A = W.Children[0], B = W.Children[1];
          Token *Rx = PostReceive(W, B);
          TxBuffer Tx;
          Tx.Set(kB, Pattern(100, 6));
          Token *T = W.NewToken();
          T->T.Packet.TxData = &Tx.Tx;
          Fault.Arm(N);
          EFI_STATUS Status = A.Ip4->Transmit(A.Ip4, &T->T);
          W.Run(milliseconds(50));
          Fault.Disarm();
          if (Status != EFI_SUCCESS) {
            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
          }
          // A second datagram goes through, and the first has completed
          // by the time it has: sent or failed, never left waiting.
          TxBuffer Tx2;
          Tx2.Set(kB, Pattern(100, 7));
          Token *Again = W.NewToken();
          Again->T.Packet.TxData = &Tx2.Tx;
          Token *Rx2 = PostReceive(W, B);
          EFI_STATUS Second = A.Ip4->Transmit(A.Ip4, &Again->T);
          EXPECT_TRUE(Second == EFI_SUCCESS) << N << " " << Second;
          EXPECT_TRUE(W.RunUntil([&] { return Again->Signals > 0; })) << N;
          W.Run(milliseconds(10));
          EXPECT_EQ(T->Signals, Status == EFI_SUCCESS ? 1 : 0) << N;
          EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u) << N;
          EXPECT_TRUE(IsListEmpty(&A.Instance()->Interface->ArpQues)) << N;  // no queue left waiting
          for (Token *R : {Rx, Rx2}) {
            if (R->Signals > 0) {
              Recycle(W, R);
            }
          }
        },
        true);
}

// Reception of a fragmented datagram sent without faults: the link's
// wrapping, validation, reassembly and delivery under the fault.
TEST(Ip4FaultSweep, ReceivePath) {
  Sweep("Receive",
        ResolvedPair,
        [](World &W, FaultArm &Fault, uint64_t N) {
          Child A = W.Children[0], B = W.Children[1];
          Token *Rx = PostReceive(W, B);
          Token *Second = PostReceive(W, B);
          TxBuffer Tx;
          Tx.Set(kB, Pattern(3000, 3), 2);
          Token *T = W.NewToken();
          T->T.Packet.TxData = &Tx.Tx;
          ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &T->T), EFI_SUCCESS);
          // The frames are on their way: from here on allocation N fails.
          Fault.Arm(N);
          W.Run(milliseconds(50));
          Fault.Disarm();
          // The first datagram is delivered, dropped, or still queued for
          // the next delivery; never delivered damaged or twice. Its
          // transmit completes with the second at the latest.
          Token *Spare = PostReceive(W, B);
          TxBuffer Tx2;
          Tx2.Set(kB, Pattern(2000, 4), 1);
          Token *Again = W.NewToken();
          Again->T.Packet.TxData = &Tx2.Tx;
          ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &Again->T), EFI_SUCCESS);
          // A receive whose deferred call was refused holds the link's only
          // receive: the next tick runs it.
          W.Run(milliseconds(1100));
          EXPECT_EQ(Again->Signals, 1) << N;
          EXPECT_EQ(T->Signals, 1) << N;
          int Firsts = 0, Seconds = 0;
          for (Token *R : {Rx, Second, Spare}) {
            EXPECT_LE(R->Signals, 1) << N;
            if (R->Signals == 0) {
              continue;
            }
            ASSERT_EQ(R->T.Status, EFI_SUCCESS) << N;
            std::vector<uint8_t> Got = DataOf(R->T.Packet.RxData);
            if (Got == Tx.Bytes) {
              Firsts++;
            } else {
              EXPECT_EQ(Got, Tx2.Bytes) << N;
              Seconds++;
            }
            Recycle(W, R);
          }
          EXPECT_LE(Firsts, 1) << N;
          EXPECT_EQ(Seconds, 1) << N;  // reception goes on
        },
        true);
}

// Three datagrams arriving while their deliveries are held: the link's
// receive tokens and the delivery records must grow under the fault. A
// datagram is delivered whole, once, or dropped (by the link or for want
// of a record, then delivered later); reception goes on.
TEST(Ip4FaultSweep, ReceiveGrowingThePools) {
  Sweep("Receive growing the pools",
        ResolvedPair,
        [](World &W, FaultArm &Fault, uint64_t N) {
          Child A = W.Children[0], B = W.Children[1];
          std::vector<Token *> Rx;
          TxBuffer Tx[3];
          Token *T[3];
          for (int Index = 0; Index < 3; Index++) {
            Rx.push_back(PostReceive(W, B));
            Tx[Index].Set(kB, Pattern(300 + Index, 10 + Index));
            T[Index] = W.NewToken();
            T[Index]->T.Packet.TxData = &Tx[Index].Tx;
            ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &T[Index]->T), EFI_SUCCESS);
          }
          Fault.Arm(N);
          W.Run(milliseconds(50));
          Fault.Disarm();
          // A receive posted anew restarts a cycle that a failure ended, and
          // hands over what waited for a record; a receive whose deferred
          // call was refused holds the link's only receive until the next
          // tick runs it.
          Rx.push_back(PostReceive(W, B));
          Rx.push_back(PostReceive(W, B));
          W.Run(milliseconds(1100));
          std::vector<int> Seen(3, 0);
          for (Token *R : Rx) {
            EXPECT_LE(R->Signals, 1) << N;
            if (R->Signals == 0) {
              continue;
            }
            ASSERT_EQ(R->T.Status, EFI_SUCCESS) << N;
            std::vector<uint8_t> Got = DataOf(R->T.Packet.RxData);
            bool Known = false;
            for (int Index = 0; Index < 3; Index++) {
              if (Got == Tx[Index].Bytes) {
                Seen[Index]++;
                Known = true;
              }
            }
            EXPECT_TRUE(Known) << N << ": a damaged datagram";
          }
          for (int Index = 0; Index < 3; Index++) {
            EXPECT_EQ(T[Index]->Signals, 1) << N;
            EXPECT_LE(Seen[Index], 1) << N << ": datagram " << Index << " twice";
          }
          // The receives left unanswered are cancelled, the rest recycled.
          for (Token *R : Rx) {
            if (R->Signals == 0) {
              EXPECT_EQ(B.Ip4->Cancel(B.Ip4, &R->T), EFI_SUCCESS) << N;
              EXPECT_EQ(R->T.Status, EFI_ABORTED) << N;
            }
            Recycle(W, R);
          }
          // Reception goes on.
          Token *Last = PostReceive(W, B);
          TxBuffer Again;
          Again.Set(kB, Pattern(500, 40));
          Token *TA = W.NewToken();
          TA->T.Packet.TxData = &Again.Tx;
          ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &TA->T), EFI_SUCCESS);
          EXPECT_TRUE(W.RunUntil([&] { return TA->Signals > 0 && Last->Signals > 0; })) << N;
          EXPECT_EQ(DataOf(Last->T.Packet.RxData), Again.Bytes) << N;
          Recycle(W, Last);
        });
}

// ---- Pools that cannot grow ------------------------------------------------------

class Ip4PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W = FreshWorld();
    ASSERT_NE(W, nullptr);
    A = W->Configured(0, kA);
    B = W->Configured(1, kB);
  }
  void TearDown() override {
    W->Shutdown();
    EXPECT_EQ(W->Unloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
  }
  // Tokens are made before the memory goes: their events are the test's.
  void MakeTokens(size_t Count) {
    while (Spare.size() < Count) {
      Spare.push_back(W->NewToken());
    }
  }
  Token *Take() {
    Token *T = Spare.back();
    Spare.pop_back();
    return T;
  }
  Token *Send(TxBuffer &Tx, EFI_STATUS *Status) {
    Token *T = Take();
    T->T.Packet.TxData = &Tx.Tx;
    *Status = A.Ip4->Transmit(A.Ip4, &T->T);
    return T;
  }
  Token *Receive() {
    Token *T = Take();
    EXPECT_EQ(B.Ip4->Receive(B.Ip4, &T->T), EFI_SUCCESS);
    return T;
  }
  // One datagram from A to B, received and given back.
  void OneDatagram(TxBuffer &Tx) {
    Token *Rx = Receive();
    EFI_STATUS Status;
    Token *T = Send(Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
    Recycle(*W, Rx);
  }
  std::unique_ptr<World> W;
  Child A, B;
  std::vector<Token *> Spare;
};

TEST_F(Ip4PoolTest, AnEmptyPoolThatCannotGrowRefusesTheTransmit) {
  TxBuffer Tx;
  Tx.Set(kB, Pattern(300, 1), 2);
  EFI_STATUS Status;
  Token *T;
  MakeTokens(1);
  {
    Starve NoMemory(W->BS());
    T = Send(Tx, &Status);
    EXPECT_GT(Starve::Refused, 0);
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  W->Run(milliseconds(20));
  EXPECT_EQ(T->Signals, 0);
  EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u);
  // With memory again the same token goes.
  Token *Rx = PostReceive(*W, B);
  ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Tx.Bytes);
  Recycle(*W, Rx);
}

// The pieces of a fragmented datagram come from the service's records:
// once one has gone, the next leaves without memory (the peer, which
// reassembles, may drop it for want of its own).
TEST_F(Ip4PoolTest, PiecesOfAFragmentedDatagramNeedNoMemoryOnceWarm) {
  MakeTokens(6);
  TxBuffer Tx;
  Tx.Set(kB, Pattern(6000, 3), 2);
  Token *Rx = Receive();
  EFI_STATUS Status;
  Token *T = Send(Tx, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Tx.Bytes);
  Recycle(*W, Rx);
  uint64_t Sent = W->Hosts[0].Nic->FramesSent();
  {
    Starve NoMemory(W->BS());
    Token *Again = Send(Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_TRUE(W->RunUntil([&] { return Again->Signals > 0; }));
    EXPECT_EQ(Again->T.Status, EFI_SUCCESS);
  }
  EXPECT_EQ(W->Hosts[0].Nic->FramesSent() - Sent, 5u);  // 6008 bytes in 1480-byte pieces
  W->Run(milliseconds(10));
}

// Once a datagram has gone each way, one-frame datagrams need nothing
// the pools do not keep; more at once than they keep are refused (a
// transmit) or wait (a delivery) until a record comes back.
TEST_F(Ip4PoolTest, WarmPoolsServeWithoutMemoryAndRefuseOnlyWhatNeedsMore) {
  TxBuffer Tx;
  MakeTokens(20);
  for (int Round = 0; Round < 2; Round++) {
    Tx.Set(kB, Pattern(1000, Round), 2);
    OneDatagram(Tx);
  }

  auto NoMemory = std::make_unique<Starve>(W->BS());
  for (int Round = 0; Round < 3; Round++) {
    Tx.Set(kB, Pattern(1400, 10 + Round), 2);
    Token *Rx = Receive();
    EFI_STATUS Status;
    Token *T = Send(Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS) << Round;
    ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; })) << Round;
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Tx.Bytes) << Round;
    Recycle(*W, Rx);
  }
  EXPECT_EQ(Starve::Refused, 0);

  // A delivery held and a second datagram queued for want of a receive
  // (both arrived with memory: the link's own pools are not under test).
  // The second finds no spare delivery record and waits, queued, until the
  // held one is recycled and another receive is posted.
  TxBuffer First, Second;
  First.Set(kB, Pattern(200, 20));
  Second.Set(kB, Pattern(300, 21));
  Token *Held = nullptr;
  EFI_STATUS Status;
  NoMemory.reset();
  Held = Receive();
  Token *T1 = Send(First, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return T1->Signals > 0 && Held->Signals > 0; }));
  Token *T2 = Send(Second, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return T2->Signals > 0; }));
  W->Run(milliseconds(10));
  EXPECT_EQ(ListLength(&B.Instance()->ReceivedPackets), 1u);
  NoMemory = std::make_unique<Starve>(W->BS());
  Token *Waiting = Receive();  // queued: a delivery that cannot be made now is no failure of the call
  EXPECT_GT(Starve::Refused, 0);
  EXPECT_EQ(Waiting->Signals, 0);
  EXPECT_EQ(ListLength(&B.Instance()->ReceivedPackets), 1u);
  Recycle(*W, Held);
  Token *Later = Receive();
  ASSERT_EQ(Waiting->Signals, 1);
  EXPECT_EQ(DataOf(Waiting->T.Packet.RxData), Second.Bytes);
  EXPECT_EQ(Later->Signals, 0);
  Recycle(*W, Waiting);

  // Two transmits at once: the second finds no spare wrap.
  int Before = Starve::Refused;
  Token *Pending = Send(First, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  Token *Refused = Send(Second, &Status);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_GT(Starve::Refused, Before);
  ASSERT_TRUE(W->RunUntil([&] { return Pending->Signals > 0 && Later->Signals > 0; }));
  EXPECT_EQ(Refused->Signals, 0);
  EXPECT_EQ(DataOf(Later->T.Packet.RxData), First.Bytes);
  Recycle(*W, Later);
  // Its wrap back, a transmit goes again.
  Token *Rx = Receive();
  Token *Again = Send(Second, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return Again->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Second.Bytes);
  Recycle(*W, Rx);
}

// What a burst made, each record with its event, goes with the tick after
// a second that did not need it; the records a steady stream uses stay.
TEST_F(Ip4PoolTest, SparesABurstLeftBehindGoOnTheTick) {
  constexpr size_t kBurst = 24;
  MakeTokens(2 * kBurst + 64);
  TxBuffer Tx;
  Tx.Set(kB, Pattern(500, 4), 2);
  OneDatagram(Tx);
  W->Run(milliseconds(2500));  // past two ticks: what the start made is settled
  size_t Before = W->Fw->LiveEvents();
  std::vector<Token *> Rx, Sent;
  for (size_t N = 0; N < kBurst; N++) {
    Rx.push_back(Receive());
  }
  for (size_t N = 0; N < kBurst; N++) {
    EFI_STATUS Status;
    Sent.push_back(Send(Tx, &Status));
    ASSERT_EQ(Status, EFI_SUCCESS);
  }
  ASSERT_TRUE(W->RunUntil([&] {
    return std::all_of(Rx.begin(), Rx.end(), [](Token *T) { return T->Signals > 0; }) &&
           std::all_of(Sent.begin(), Sent.end(), [](Token *T) { return T->Signals > 0; });
  }));
  for (Token *T : Rx) {
    Recycle(*W, T);
  }
  size_t Burst = W->Fw->LiveEvents() - Before;
  ASSERT_GE(Burst, kBurst);
  // A datagram every 100 ms for two ticks and a half.
  for (int Step = 0; Step < 25; Step++) {
    OneDatagram(Tx);
    W->Run(milliseconds(100));
  }
  EXPECT_LE(W->Fw->LiveEvents() - Before, Burst / 4);
  // The stream needs no memory: what it uses was kept.
  {
    Starve NoMemory(W->BS());
    OneDatagram(Tx);
    EXPECT_EQ(Starve::Refused, 0);
  }
}

}  // namespace
