#include "ravonet/Ip4If.h"

#include "netlib/DpcLib.h"
#include "netlib/NetAddress.h"
#include "netlib/NetBufferBuild.h"
#include "netlib/NetBufferOps.h"
#include "netlib/ServiceChild.h"
#include "ravonet/Ip4Head.h"
#include "runtime/ByteOrder.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

constinit static const EFI_MAC_ADDRESS ZeroMac = {};

// ---- Interface life ---------------------------------------------------------
//
// Deferred procedures of an interface (frame sent, next hop resolved, frame
// received) call back into the datapath, and a callback may drop the last
// reference of the very interface it was called for. Every path that calls
// back therefore holds the interface (Busy) across the call; the record is
// released by whichever holder finds it Dying and idle last.

static BOOLEAN InterfaceIdle(const Ip4Interface *Interface) {
  return IsListEmpty(&Interface->ArpQues) && IsListEmpty(&Interface->SentFrames) &&
         Interface->ReceiveRequest == nullptr && Interface->CancelledReceives == 0 && Interface->Busy == 0 &&
         IsListEmpty(&Interface->LinkDone) && !Interface->DrainQueued;
}

static VOID LinkTxTokenDestroy(Ip4LinkTxToken *Token);
static VOID LinkRxTokenDestroy(Ip4PoolEntry *Entry);
static VOID LinkDrainNow(Ip4Interface *Interface);

// Closes and destroys the ARP child, whichever parts of it exist.
static VOID InterfaceDropArp(Ip4Interface *Interface) {
  if (Interface->Arp != nullptr) {
    (void)gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Interface->DriverHandle,
                             Interface->Controller);
    Interface->Arp = nullptr;
  }
  if (Interface->ArpChild != nullptr) {
    (void)DropServiceChild(Interface->Controller, Interface->DriverHandle, &gEfiArpServiceBindingProtocolGuid,
                           Interface->ArpChild);
    Interface->ArpChild = nullptr;
  }
}

static VOID InterfaceRelease(Ip4Interface *Interface) {
  ASSERT(IsListEmpty(&Interface->IpInstances));
  InterfaceDropArp(Interface);
  RemoveEntryList(&Interface->Link);
  while (!IsListEmpty(&Interface->FreeTxTokens)) {
    Ip4LinkTxToken *Token = NET_LIST_HEAD(&Interface->FreeTxTokens, Ip4LinkTxToken, Link);
    RemoveEntryList(&Token->Link);
    LinkTxTokenDestroy(Token);
  }
  Ip4PoolClose(Interface->RxPool);
  FreePool(Interface);
}

static VOID InterfaceHold(Ip4Interface *Interface) {
  Interface->Busy++;
}

// The last holder of a dying interface releases it.
static __attribute__((noinline)) VOID InterfaceReleaseIfIdle(Ip4Interface *Interface) {
  if (InterfaceIdle(Interface)) {
    InterfaceRelease(Interface);
  }
}

// Drops a hold; the interface may be gone afterwards.
static inline VOID InterfaceUnhold(Ip4Interface *Interface) {
  ASSERT(Interface->Busy > 0);
  Interface->Busy--;
  if (Interface->Dying) {
    InterfaceReleaseIfIdle(Interface);
  }
}

Ip4Interface *InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller,
                              EFI_HANDLE DriverHandle) {
  if (Mnp == nullptr) {
    return nullptr;
  }
  auto *Interface = static_cast<Ip4Interface *>(AllocateZeroPool(sizeof(Ip4Interface)));
  if (Interface == nullptr) {
    return nullptr;
  }
  Interface->Signature = kIp4InterfaceSignature;
  InitializeListHead(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->Controller = Controller;
  Interface->DriverHandle = DriverHandle;
  Interface->Mnp = Mnp;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);
  InitializeListHead(&Interface->FreeTxTokens);
  InitializeListHead(&Interface->LinkDone);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &SnpMode);
  if (EFI_ERROR(Status)) {
    FreePool(Interface);
    return nullptr;
  }
  // Tokens come back when a frame's last reference goes: in the datapath
  // or in a delivery's recycle, both at TPL_CALLBACK.
  Interface->RxPool = Ip4PoolCreate(kIp4MaxFreeRxTokens, 0, LinkRxTokenDestroy);
  if (Interface->RxPool == nullptr) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->MacAddress, &SnpMode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  CopyMem(&Interface->BroadcastMac, &SnpMode.BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  Interface->HwAddressSize = SnpMode.HwAddressSize;
  return Interface;
}

EFI_STATUS InterfaceSetAddress(Ip4Interface *Interface, UINT32 Address, UINT32 SubnetMask) {
  // The broadcast computation indexes the prefix table with these two; an
  // address or mask outside them would read past it.
  UINT32 Class = AddressClass(Address);
  UINT32 Length = MaskToPrefixLength(SubnetMask);
  if (Class > NetClassC || Length > 32) {
    return EFI_INVALID_PARAMETER;
  }

  Interface->Address = Address;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = Address | ~SubnetMask;
  UINT32 NetLength = (8 * Class < Length) ? 8 * Class : Length;
  Interface->NetBroadcast = Address | ~gNetPrefixMask[NetLength];

  InterfaceDropArp(Interface);
  if (Address == 0) {
    // The all-zero station has nothing to answer ARP for.
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = MakeServiceChild(Interface->Controller, Interface->DriverHandle,
                                       &gEfiArpServiceBindingProtocolGuid, &Interface->ArpChild);
  if (EFI_ERROR(Status)) {
    Interface->ArpChild = nullptr;
    return Status;
  }
  Status =
      gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Interface->Arp),
                        Interface->DriverHandle, Interface->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Interface->Arp = nullptr;
    InterfaceDropArp(Interface);
    return Status;
  }

  UINT32 Station = HTONL(Address);
  EFI_ARP_CONFIG_DATA ArpConfig = {};
  ArpConfig.SwAddressType = kIp4EtherType;
  ArpConfig.SwAddressLength = 4;
  ArpConfig.StationAddress = &Station;
  // Zero time-outs and retries select the ARP service's defaults.
  Status = Interface->Arp->Configure(Interface->Arp, &ArpConfig);
  if (EFI_ERROR(Status)) {
    InterfaceDropArp(Interface);
    return Status;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

// ---- Transmission -----------------------------------------------------------

static VOID ArpResolved(Ip4ArpQueue *Queue);
static VOID EFIAPI LinkDrain(VOID *Context);

// Notification of a signalled link record (TPL_NOTIFY): it joins the
// interface's LinkDone list, and the list's procedure is queued unless it
// is queued or running already. A procedure that cannot be queued is
// queued again with the next signal, or run by the service's tick or the
// interface's teardown (InterfaceRunRefusedCompletions).
static VOID LinkSignalled(Ip4Interface *Interface, Ip4LinkDone *Done) {
  InsertTailList(&Interface->LinkDone, &Done->Link);
  if (!Interface->DrainQueued && !EFI_ERROR(QueueDeferred(TPL_CALLBACK, LinkDrain, Interface))) {
    Interface->DrainQueued = TRUE;
  }
}

static VOID EFIAPI LinkTxSignal(EFI_EVENT Event, VOID *Context) {
  auto *Token = static_cast<Ip4LinkTxToken *>(Context);
  LinkSignalled(Token->Interface, &Token->Done);
}

static VOID EFIAPI ArpResolvedSignal(EFI_EVENT Event, VOID *Context) {
  auto *Queue = static_cast<Ip4ArpQueue *>(Context);
  LinkSignalled(Queue->Interface, &Queue->Done);
}

// A token with room for Count fragment entries: a reused one when the free
// list has one that large, else a new one with its event.
static Ip4LinkTxToken *LinkTxTokenTake(Ip4Interface *Interface, UINT32 Count) {
  if (!IsListEmpty(&Interface->FreeTxTokens)) {
    Ip4LinkTxToken *Token = NET_LIST_HEAD(&Interface->FreeTxTokens, Ip4LinkTxToken, Link);
    if (Token->Capacity >= Count) {
      RemoveEntryList(&Token->Link);
      Interface->FreeTxCount--;
      if (Interface->FreeTxCount < Interface->FreeTxLow) {
        Interface->FreeTxLow = Interface->FreeTxCount;
      }
      return Token;
    }
  }
  UINT32 Capacity = Count > kIp4LinkTxFragments ? Count : kIp4LinkTxFragments;
  UINTN Size = sizeof(Ip4LinkTxToken) + (Capacity - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  auto *Token = static_cast<Ip4LinkTxToken *>(AllocatePool(Size));
  if (Token == nullptr) {
    return nullptr;
  }
  Token->Interface = Interface;
  Token->Capacity = Capacity;
  Token->Done.Kind = LinkDoneTransmit;
  // What every frame of the interface's tokens shares, set once.
  Token->SourceMac = Interface->MacAddress;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  TxData->DestinationAddress = &Token->DestinationMac;
  TxData->SourceAddress = &Token->SourceMac;
  TxData->ProtocolType = kIp4EtherType;
  TxData->HeaderLength = 0;
  Token->MnpToken.Packet.TxData = TxData;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LinkTxSignal, Token, &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Token);
    return nullptr;
  }
  return Token;
}

static VOID LinkTxTokenDestroy(Ip4LinkTxToken *Token) {
  (void)gBS->CloseEvent(Token->MnpToken.Event);
  Token->Signature = 0;
  FreePool(Token);
}

// LinkTxTokenWrap: a token for Packet with one fragment entry per block.
static Ip4LinkTxToken *LinkTxTokenWrap(Ip4Interface *Interface, Ip4Instance *IpInstance, NetBuffer *Packet,
                                       FrameCallback SentCallback, VOID *CallbackArg) {
  UINT32 Count = Packet->BlockOpNum;
  if (Count == 0 || Count > MAX_UINT16) {
    return nullptr;
  }
  Ip4LinkTxToken *Token = LinkTxTokenTake(Interface, Count);
  if (Token == nullptr) {
    return nullptr;
  }
  ASSERT(Token->Interface == Interface);
  Token->Signature = kIp4LinkTxSignature;
  InitializeListHead(&Token->Link);
  Token->IpInstance = IpInstance;
  Token->SentCallback = SentCallback;
  Token->Packet = Packet;
  Token->CallbackArg = CallbackArg;
  Token->DestinationMac = {};

  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  TxData->DataLength = Packet->TotalSize;
  // The MNP fragment table has the layout of NetFragment; it points into
  // the packet's own blocks, nothing is copied. The token has an entry for
  // every block op.
  static_assert(sizeof(NetFragment) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) &&
                offsetof(NetFragment, Bulk) == offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer));
  TxData->FragmentCount =
      (UINT16)NetBufferWriteFragments(Packet, reinterpret_cast<NetFragment *>(TxData->FragmentTable));
  Token->MnpToken.Status = EFI_NOT_READY;
  return Token;
}

// A finished token (on no list) goes back to its interface's free list,
// or away when the list is full or the token is outsized.
static VOID LinkTxTokenFree(Ip4LinkTxToken *Token) {
  Ip4Interface *Interface = Token->Interface;
  if (Token->Capacity == kIp4LinkTxFragments && Interface->FreeTxCount < kIp4MaxFreeTxTokens &&
      !Interface->Dying) {
    InsertHeadList(&Interface->FreeTxTokens, &Token->Link);
    Interface->FreeTxCount++;
    return;
  }
  LinkTxTokenDestroy(Token);
}

VOID InterfaceTrimSpares(Ip4Interface *Interface) {
  for (UINT32 Unused = Interface->FreeTxLow; Unused != 0 && !IsListEmpty(&Interface->FreeTxTokens); Unused--) {
    Ip4LinkTxToken *Token = BASE_CR(Interface->FreeTxTokens.BackLink, Ip4LinkTxToken, Link);
    RemoveEntryList(&Token->Link);
    Interface->FreeTxCount--;
    LinkTxTokenDestroy(Token);
  }
  Interface->FreeTxLow = Interface->FreeTxCount;
  Ip4PoolTrim(Interface->RxPool);
}

static Ip4ArpQueue *ArpQueueCreate(Ip4Interface *Interface, UINT32 NetworkAddress) {
  auto *Queue = static_cast<Ip4ArpQueue *>(AllocatePool(sizeof(Ip4ArpQueue)));
  if (Queue == nullptr) {
    return nullptr;
  }
  Queue->Signature = kIp4ArpQueueSignature;
  InitializeListHead(&Queue->Link);
  InitializeListHead(&Queue->Frames);
  Queue->Interface = Interface;
  Queue->Address = NetworkAddress;
  Queue->Done.Kind = LinkDoneResolution;
  CopyMem(&Queue->MacAddress, &ZeroMac, sizeof(EFI_MAC_ADDRESS));
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpResolvedSignal, Queue, &Queue->ResolvedEvent);
  if (EFI_ERROR(Status)) {
    FreePool(Queue);
    return nullptr;
  }
  return Queue;
}

// Completes every token on List (unlinked from wherever it was) with
// IoStatus. The tokens are taken off their queue before any callback runs,
// so a callback that cancels or releases more frames never meets a token
// that is being completed here.
static VOID CompleteFrames(LIST_ENTRY *List, EFI_STATUS IoStatus) {
  while (!IsListEmpty(List)) {
    Ip4LinkTxToken *Token = NET_LIST_HEAD(List, Ip4LinkTxToken, Link);
    RemoveEntryList(&Token->Link);
    Token->SentCallback(Token->IpInstance, Token->Packet, IoStatus, 0, Token->CallbackArg);
    LinkTxTokenFree(Token);
  }
}

// Moves the frames of Queue that the predicate selects onto Taken.
static VOID ArpQueueTakeFrames(Ip4ArpQueue *Queue, FramePredicate Predicate, VOID *PredicateArg,
                               LIST_ENTRY *Taken) {
  LIST_FOR_EACH_SAFE(Entry, Next, &Queue->Frames) {
    Ip4LinkTxToken *Token = BASE_CR(Entry, Ip4LinkTxToken, Link);
    if (Predicate == nullptr || Predicate(Token, PredicateArg)) {
      RemoveEntryList(Entry);
      InsertTailList(Taken, Entry);
    }
  }
}

// ArpQueueFree: completes the waiting frames with IoStatus and releases
// the queue (already off ArpQues).
static VOID ArpQueueFree(Ip4ArpQueue *Queue, EFI_STATUS IoStatus) {
  LIST_ENTRY Taken;
  InitializeListHead(&Taken);
  ArpQueueTakeFrames(Queue, nullptr, nullptr, &Taken);
  (void)gBS->CloseEvent(Queue->ResolvedEvent);
  FreePool(Queue);
  CompleteFrames(&Taken, IoStatus);
}

// Hands a token to MNP on SentFrames; on failure it is off the list again.
static EFI_STATUS LinkTransmit(Ip4Interface *Interface, Ip4LinkTxToken *Token) {
  InsertTailList(&Interface->SentFrames, &Token->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Token->Link);
  }
  return Status;
}

EFI_STATUS InterfaceSendFrame(Ip4Interface *Interface, Ip4Instance *IpInstance, NetBuffer *Packet,
                              UINT32 NextHop, FrameCallback SentCallback, VOID *CallbackArg) {
  ASSERT(Interface->Configured);
  if (Interface->Dying) {
    return EFI_ABORTED;  // the last reference is gone; no new link work
  }
  Ip4LinkTxToken *Token = LinkTxTokenWrap(Interface, IpInstance, Packet, SentCallback, CallbackArg);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status;
  if (NextHop == kIp4AllOnes) {
    CopyMem(&Token->DestinationMac, &Interface->BroadcastMac, sizeof(EFI_MAC_ADDRESS));
  } else if (AddressClass(NextHop) == NetClassD) {
    Status = MulticastMacOf(Interface->Mnp, NextHop, &Token->DestinationMac);
    if (EFI_ERROR(Status)) {
      LinkTxTokenFree(Token);
      return Status;
    }
  } else {
    if (Interface->Arp == nullptr) {
      LinkTxTokenFree(Token);
      return EFI_NO_MAPPING;
    }
    UINT32 NetworkHop = HTONL(NextHop);
    Status = Interface->Arp->Request(Interface->Arp, &NetworkHop, nullptr, &Token->DestinationMac);
    if (Status == EFI_NOT_READY) {
      // Later frames to a next hop still being resolved join its queue,
      // within the bounds on frames and next hops.
      UINT32 Queues = 0;
      LIST_FOR_EACH(Entry, &Interface->ArpQues) {
        Ip4ArpQueue *Queue = BASE_CR(Entry, Ip4ArpQueue, Link);
        if (Queue->Address == NetworkHop) {
          if (ListLength(&Queue->Frames) >= kIp4MaxArpQueueFrames) {
            LinkTxTokenFree(Token);
            return EFI_OUT_OF_RESOURCES;
          }
          InsertTailList(&Queue->Frames, &Token->Link);
          return EFI_SUCCESS;
        }
        Queues++;
      }
      if (Queues >= kIp4MaxArpQueues) {
        LinkTxTokenFree(Token);
        return EFI_OUT_OF_RESOURCES;
      }
      Ip4ArpQueue *Queue = ArpQueueCreate(Interface, NetworkHop);
      if (Queue == nullptr) {
        LinkTxTokenFree(Token);
        return EFI_OUT_OF_RESOURCES;
      }
      Status =
          Interface->Arp->Request(Interface->Arp, &Queue->Address, Queue->ResolvedEvent, &Queue->MacAddress);
      if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
        ArpQueueFree(Queue, EFI_NO_MAPPING);
        LinkTxTokenFree(Token);
        return Status;
      }
      // The frame leaves the queue only through ArpResolved or a cancel.
      InsertHeadList(&Queue->Frames, &Token->Link);
      InsertHeadList(&Interface->ArpQues, &Queue->Link);
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      LinkTxTokenFree(Token);
      return Status;
    }
  }

  Status = LinkTransmit(Interface, Token);
  if (EFI_ERROR(Status)) {
    LinkTxTokenFree(Token);
    return Status;
  }
  return EFI_SUCCESS;
}

// A completed MNP transmit (TPL_CALLBACK, in the drain, which holds the
// interface). What the completion queues is run by the dispatch that runs
// the drain, or right after it (InterfaceRunRefusedCompletions).
static VOID LinkTxDone(Ip4LinkTxToken *Token) {
  ASSERT(Token->Signature == kIp4LinkTxSignature);
  DeferredProcedureScope InDispatch;
  RemoveEntryList(&Token->Link);
  Token->SentCallback(Token->IpInstance, Token->Packet, Token->MnpToken.Status, 0, Token->CallbackArg);
  LinkTxTokenFree(Token);
}

// A finished ARP request (TPL_CALLBACK, in the drain, which holds the
// interface): the MAC is filled in, or still zero after a failure or
// cancellation.
static VOID ArpResolved(Ip4ArpQueue *Queue) {
  ASSERT(Queue->Signature == kIp4ArpQueueSignature);
  Ip4Interface *Interface = Queue->Interface;
  RemoveEntryList(&Queue->Link);

  if (CompareMem(&Queue->MacAddress, &ZeroMac, Interface->HwAddressSize) == 0) {
    ArpQueueFree(Queue, EFI_NO_MAPPING);
    return;
  }

  LIST_ENTRY Taken;
  InitializeListHead(&Taken);
  ArpQueueTakeFrames(Queue, nullptr, nullptr, &Taken);
  while (!IsListEmpty(&Taken)) {
    Ip4LinkTxToken *Token = NET_LIST_HEAD(&Taken, Ip4LinkTxToken, Link);
    RemoveEntryList(&Token->Link);
    // A callback below may have dropped the interface's last reference.
    EFI_STATUS Status = EFI_ABORTED;
    if (!Interface->Dying) {
      CopyMem(&Token->DestinationMac, &Queue->MacAddress, sizeof(EFI_MAC_ADDRESS));
      Status = LinkTransmit(Interface, Token);
    }
    if (EFI_ERROR(Status)) {
      Token->SentCallback(Token->IpInstance, Token->Packet, Status, 0, Token->CallbackArg);
      LinkTxTokenFree(Token);
    }
  }
  ArpQueueFree(Queue, EFI_SUCCESS);
}

VOID InterfaceCancelFrames(Ip4Interface *Interface, EFI_STATUS IoStatus, FramePredicate Predicate,
                           VOID *PredicateArg) {
  InterfaceHold(Interface);
  LIST_ENTRY Taken;
  InitializeListHead(&Taken);
  LIST_FOR_EACH(Entry, &Interface->ArpQues) {
    Ip4ArpQueue *Queue = BASE_CR(Entry, Ip4ArpQueue, Link);
    ArpQueueTakeFrames(Queue, Predicate, PredicateArg, &Taken);
    if (IsListEmpty(&Queue->Frames) && Interface->Arp != nullptr) {
      // The queue stays until ARP signals its event and ArpResolved runs.
      (void)Interface->Arp->Cancel(Interface->Arp, &Queue->Address, Queue->ResolvedEvent);
    }
  }
  // Frames with MNP complete through LinkTxDone with MNP's status.
  LIST_FOR_EACH_SAFE(Entry, Next, &Interface->SentFrames) {
    Ip4LinkTxToken *Token = BASE_CR(Entry, Ip4LinkTxToken, Link);
    if (Predicate == nullptr || Predicate(Token, PredicateArg)) {
      (void)Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
    }
  }
  CompleteFrames(&Taken, IoStatus);
  InterfaceUnhold(Interface);
}

BOOLEAN FrameOfInstance(Ip4LinkTxToken *Token, VOID *PredicateArg) {
  return Token->IpInstance == static_cast<Ip4Instance *>(PredicateArg);
}

EFI_STATUS InterfaceFree(Ip4Interface *Interface, Ip4Instance *IpInstance) {
  InterfaceHold(Interface);
  InterfaceCancelFrames(Interface, EFI_ABORTED, FrameOfInstance, IpInstance);
  ASSERT(Interface->RefCnt > 0);
  if (--Interface->RefCnt > 0) {
    InterfaceUnhold(Interface);
    return EFI_SUCCESS;
  }

  // Out of every lookup and refusing new link work from here on.
  Interface->Dying = TRUE;
  RemoveEntryList(&Interface->Link);
  InterfaceCancelFrames(Interface, EFI_ABORTED, FrameOfInstance, nullptr);
  InterfaceCancelReceive(Interface);
  // Let the completions of what was just cancelled run now. The ARP child
  // goes at once either way (its driver may be stopping it); whatever its
  // destruction completes runs with the second dispatch. The record goes
  // with the last completion, normally in the InterfaceUnhold below.
  RunDeferred();
  InterfaceDropArp(Interface);
  RunDeferred();
  InterfaceRunRefusedCompletions(Interface);
  InterfaceUnhold(Interface);
  return EFI_SUCCESS;
}

VOID InterfaceRunRefusedCompletions(Ip4Interface *Interface) {
  {
    TplGuard Guard(TPL_NOTIFY);
    if (Interface->DrainQueued || IsListEmpty(&Interface->LinkDone)) {
      return;
    }
    Interface->DrainQueued = TRUE;
  }
  LinkDrainNow(Interface);
  // Run outside a dispatch: what the completions queued runs now.
  RunDeferred();
}

EFI_STATUS MulticastMacOf(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 GroupAddress, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Group = {};
  Group.Addr[0] = HTONL(GroupAddress);
  return Mnp->McastIpToMac(Mnp, FALSE, &Group, Mac);
}

// ---- Reception --------------------------------------------------------------

static VOID EFIAPI FrameReceivedSignal(EFI_EVENT Event, VOID *Context) {
  auto *Token = static_cast<Ip4LinkRxToken *>(Context);
  LinkSignalled(Token->Interface, &Token->Done);
}

static VOID LinkRxTokenDestroy(Ip4PoolEntry *Entry) {
  Ip4LinkRxToken *Token = BASE_CR(Entry, Ip4LinkRxToken, PoolEntry);
  (void)gBS->CloseEvent(Token->MnpToken.Event);
  Token->Signature = 0;
  FreePool(Token);
}

// A new receive token of the interface's pool with its event; null when
// memory is short.
static __attribute__((noinline)) Ip4LinkRxToken *LinkRxTokenMake(Ip4Interface *Interface) {
  auto *Token = static_cast<Ip4LinkRxToken *>(AllocatePool(sizeof(Ip4LinkRxToken)));
  if (Token == nullptr) {
    return nullptr;
  }
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameReceivedSignal, Token, &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Token);
    return nullptr;
  }
  Token->Done.Kind = LinkDoneReceive;
  Ip4PoolAdd(Interface->RxPool, &Token->PoolEntry, 0);
  return Token;
}

static Ip4LinkRxToken *LinkRxTokenCreate(Ip4Interface *Interface, Ip4Instance *IpInstance,
                                         FrameCallback ReceivedCallback, VOID *CallbackArg) {
  Ip4PoolEntry *Entry = Ip4PoolTake(Interface->RxPool, 0);
  Ip4LinkRxToken *Token =
      Entry != nullptr ? BASE_CR(Entry, Ip4LinkRxToken, PoolEntry) : LinkRxTokenMake(Interface);
  if (Token == nullptr) {
    return nullptr;
  }
  Token->Signature = kIp4LinkRxSignature;
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->ReceivedCallback = ReceivedCallback;
  Token->CallbackArg = CallbackArg;
  Token->Cancelled = FALSE;
  Token->MnpToken.Status = EFI_NOT_READY;
  Token->MnpToken.Packet.RxData = nullptr;
  return Token;
}

// Returns a finished token to its pool, which may outlive the interface.
// Runs at TPL_CALLBACK, in the datapath or in a delivery's recycle.
static VOID LinkRxTokenFree(Ip4LinkRxToken *Token) {
  Token->Interface = nullptr;
  (void)Ip4PoolGive(&Token->PoolEntry);
}

EFI_STATUS InterfaceReceiveFrame(Ip4Interface *Interface, Ip4Instance *IpInstance,
                                 FrameCallback ReceivedCallback, VOID *CallbackArg) {
  if (Interface->Dying) {
    return EFI_ABORTED;
  }
  if (Interface->ReceiveRequest != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  Ip4LinkRxToken *Token = LinkRxTokenCreate(Interface, IpInstance, ReceivedCallback, CallbackArg);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Interface->ReceiveRequest = Token;
  EFI_STATUS Status = Interface->Mnp->Receive(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    Interface->ReceiveRequest = nullptr;
    LinkRxTokenFree(Token);
    return Status;
  }
  return EFI_SUCCESS;
}

// Release function of a received frame's storage: runs with the last
// reference to the packet's data and gives the frame back to MNP.
static VOID EFIAPI FrameRecycle(VOID *Context) {
  auto *Token = static_cast<Ip4LinkRxToken *>(Context);
  ASSERT(Token->Signature == kIp4LinkRxSignature);
  (void)gBS->SignalEvent(Token->MnpToken.Packet.RxData->RecycleEvent);
  LinkRxTokenFree(Token);
}

// A completed MNP receive (TPL_CALLBACK, in the drain, which holds the
// interface).
static VOID FrameReceived(Ip4LinkRxToken *Token) {
  ASSERT(Token->Signature == kIp4LinkRxSignature);
  Ip4Interface *Interface = Token->Interface;
  // Cleared first so that the callback may post the next request; a
  // cancelled token no longer is the request, and a newer one stays.
  if (Interface->ReceiveRequest == Token) {
    Interface->ReceiveRequest = nullptr;
  }
  if (Token->Cancelled) {
    ASSERT(Interface->CancelledReceives > 0);
    Interface->CancelledReceives--;
  }

  FrameCallback Callback = Token->ReceivedCallback;
  Ip4Instance *IpInstance = Token->IpInstance;
  VOID *CallbackArg = Token->CallbackArg;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->MnpToken.Packet.RxData;
  EFI_STATUS Status = Token->MnpToken.Status;

  if (EFI_ERROR(Status) || RxData == nullptr) {
    LinkRxTokenFree(Token);
    Callback(IpInstance, nullptr, EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR, 0, CallbackArg);
    return;
  }

  // One block over the frame, its records in the token: the header is
  // contiguous and nothing is allocated.
  NetBuffer *Packet = NetBufferOverBlockIn(Token->PacketRecords, static_cast<UINT8 *>(RxData->PacketData),
                                           RxData->DataLength, FrameRecycle, Token);
  UINT32 Flag = (RxData->BroadcastFlag ? LinkBroadcast : 0) | (RxData->MulticastFlag ? LinkMulticast : 0) |
                (RxData->PromiscuousFlag ? LinkPromiscuous : 0);
  // The token now lives as long as the packet's data (FrameRecycle).
  Callback(IpInstance, Packet, EFI_SUCCESS, Flag, CallbackArg);
}

VOID InterfaceCancelReceive(Ip4Interface *Interface) {
  TplGuard Guard(TPL_CALLBACK);
  Ip4LinkRxToken *Token = Interface->ReceiveRequest;
  if (Token == nullptr) {
    return;
  }
  Interface->ReceiveRequest = nullptr;
  Token->Cancelled = TRUE;
  Interface->CancelledReceives++;  // until FrameReceived has run for it
  (void)Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
}

// ---- Completions --------------------------------------------------------------

// Completes the signalled link records of an interface, oldest first, at
// TPL_CALLBACK. Each round takes every waiting record off LinkDone at
// TPL_NOTIFY at once and completes them; records signalled meanwhile are
// completed by the next round. The run ends without raising: DrainQueued
// is cleared first and LinkDone read after, so a record signalled before
// the read is seen here and one signalled after it finds DrainQueued clear
// and queues the procedure anew (a notification runs to its end before the
// interrupted code goes on, so neither read sees a list half changed).
static VOID LinkDrainNow(Ip4Interface *Interface) {
  InterfaceHold(Interface);
  LIST_ENTRY Taken;
  for (;;) {
    InitializeListHead(&Taken);
    {
      TplGuard Guard(TPL_NOTIFY);
      if (!IsListEmpty(&Interface->LinkDone)) {
        Taken.ForwardLink = Interface->LinkDone.ForwardLink;
        Taken.BackLink = Interface->LinkDone.BackLink;
        Taken.ForwardLink->BackLink = &Taken;
        Taken.BackLink->ForwardLink = &Taken;
        InitializeListHead(&Interface->LinkDone);
      }
    }
    while (!IsListEmpty(&Taken)) {
      Ip4LinkDone *Done = BASE_CR(Taken.ForwardLink, Ip4LinkDone, Link);
      RemoveEntryList(&Done->Link);
      switch (Done->Kind) {
        case LinkDoneReceive:
          FrameReceived(BASE_CR(Done, Ip4LinkRxToken, Done));
          break;
        case LinkDoneTransmit:
          LinkTxDone(BASE_CR(Done, Ip4LinkTxToken, Done));
          break;
        default:
          ArpResolved(BASE_CR(Done, Ip4ArpQueue, Done));
          break;
      }
    }
    *static_cast<volatile BOOLEAN *>(&Interface->DrainQueued) = FALSE;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (*static_cast<LIST_ENTRY *volatile *>(&Interface->LinkDone.ForwardLink) == &Interface->LinkDone) {
      break;
    }
    // Signalled while the round ran: this run takes it (a procedure queued
    // by a signal between the two lines above finds the list empty).
    Interface->DrainQueued = TRUE;
  }
  InterfaceUnhold(Interface);
}

// Deferred procedure of an interface's signalled link tokens (TPL_CALLBACK).
static VOID EFIAPI LinkDrain(VOID *Context) {
  LinkDrainNow(static_cast<Ip4Interface *>(Context));
}
