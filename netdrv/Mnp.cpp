#include "netdrv/Mnp.h"

#include "netdrv/LinkChild.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

// The consumer is done with a delivery: its wrap and buffer go back.
VOID EFIAPI RecycleNotify(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<MnpRxWrap *>(Context);
  LinkService *Service = Wrap->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (Wrap->Buffer == nullptr || Wrap->Token == nullptr) {
    return;  // not a delivery: a stray signal
  }
  LinkRxBuffer *Buffer = Wrap->Buffer;
  Wrap->Buffer = nullptr;
  Wrap->Token = nullptr;
  RemoveEntryList(&Wrap->Link);
  InsertHeadList(&Service->FreeWraps, &Wrap->Link);
  Service->SpareWraps++;
  Service->Counters.DeliveredFrames--;
  LinkReleaseRx(Service, Buffer);
  LinkRecycledLocked(Service);  // may free the wrap with a destroyed service
}

// A wrap from the spares, or a new one with its recycle event; null when
// out of resources.
MnpRxWrap *TakeWrap(LinkService *Service) {
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!IsListEmpty(&Service->FreeWraps)) {
      LIST_ENTRY *Entry = Service->FreeWraps.ForwardLink;
      RemoveEntryList(Entry);
      InitializeListHead(Entry);
      Service->SpareWraps--;
      if (Service->SpareWraps < Service->SpareLow) {
        Service->SpareLow = Service->SpareWraps;
      }
      return BASE_CR(Entry, MnpRxWrap, Link);
    }
  }
  auto *Wrap = static_cast<MnpRxWrap *>(AllocateZeroPool(sizeof(MnpRxWrap)));
  if (Wrap == nullptr) {
    return nullptr;
  }
  Wrap->Service = Service;
  InitializeListHead(&Wrap->Link);
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecycleNotify, Wrap, &Wrap->RxData.RecycleEvent))) {
    FreePool(Wrap);
    return nullptr;
  }
  return Wrap;
}

// Back to the spares; the wrap is on no list, holds no buffer.
VOID PutWrap(LinkService *Service, MnpRxWrap *Wrap) {
  Wrap->Child = nullptr;
  Wrap->Token = nullptr;
  Wrap->Buffer = nullptr;
  TplGuard Guard(TPL_CALLBACK);
  InsertHeadList(&Service->FreeWraps, &Wrap->Link);
  Service->SpareWraps++;
}

// Child and Buffer are read before PutWrap clears them. Counting is left to the caller: a time-out
// or a full queue adds to RxDropped, a flush or reset does not.
VOID DropQueued(LinkService *Service, MnpRxWrap *Wrap) {
  RemoveEntryList(&Wrap->Link);
  Wrap->Child->QueueLength--;
  LinkRxBuffer *Buffer = Wrap->Buffer;
  PutWrap(Service, Wrap);
  LinkReleaseRx(Service, Buffer);
}

// A token may be pending only once on the whole link, so the posted receives of every child are
// searched, not just the caller's. Delivered wraps are left out: their token is finished and may
// be posted again.
BOOLEAN TokenBusy(LinkService *Service, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_FOR_EACH(Entry, &Service->BusyTx) {
    if (BASE_CR(Entry, LinkTxSlot, Link)->Token == Token) {
      return TRUE;
    }
  }
  LIST_FOR_EACH(ChildEntry, &Service->MnpChildren) {
    MnpChild *Child = BASE_CR(ChildEntry, MnpChild, Link);
    LIST_FOR_EACH(Entry, &Child->Posted) {
      if (BASE_CR(Entry, MnpRxWrap, Link)->Token == Token) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Ends a posted receive with Status and no data.
VOID EndPosted(LinkService *Service, MnpRxWrap *Wrap, EFI_STATUS Status) {
  RemoveEntryList(&Wrap->Link);
  // The token is saved and the wrap returned before the signal, so a notification that posts the
  // same token again finds it free.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Wrap->Token;
  PutWrap(Service, Wrap);
  Token->Packet.RxData = nullptr;
  Token->Status = Status;
  (void)gBS->SignalEvent(Token->Event);
}

// The child's first transmit slot that carries Token (any token when
// Token is null), or null.
LinkTxSlot *FindTransmit(LinkService *Service, MnpChild *Child, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_FOR_EACH(Entry, &Service->BusyTx) {
    LinkTxSlot *Slot = BASE_CR(Entry, LinkTxSlot, Link);
    // A slot without a token is one whose token has ended while the SNP may still hold the buffer.
    // Skipping it lets the loops in ResetChildLocked and MnpCancel come to an end.
    if (Slot->Owner == Child && Slot->Token != nullptr && (Token == nullptr || Slot->Token == Token)) {
      return Slot;
    }
  }
  return nullptr;
}

MnpRxWrap *FindPosted(MnpChild *Child, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_FOR_EACH(Entry, &Child->Posted) {
    MnpRxWrap *Wrap = BASE_CR(Entry, MnpRxWrap, Link);
    if (Token == nullptr || Wrap->Token == Token) {
      return Wrap;
    }
  }
  return nullptr;
}

// Back to unconfigured: pending tokens complete with Status, queued frames
// and groups go. Each search starts again after a signal, since the
// consumer's notification runs inside it.
VOID ResetChildLocked(MnpChild *Child, EFI_STATUS Status) {
  LINK_ASSERT_LOCKED();
  LinkService *Service = Child->Service;
  while (LinkTxSlot *Slot = FindTransmit(Service, Child, nullptr)) {
    LinkCompleteTxSlotLocked(Service, Slot, Status);
  }
  while (MnpRxWrap *Wrap = FindPosted(Child, nullptr)) {
    EndPosted(Service, Wrap, Status);
  }
  while (!IsListEmpty(&Child->Queue)) {
    DropQueued(Service, BASE_CR(Child->Queue.ForwardLink, MnpRxWrap, Link));
  }
  Child->GroupCount = 0;
  Child->Configured = FALSE;
  ZeroMem(&Child->Config, sizeof(Child->Config));
}

// Pairs queued frames with posted tokens, oldest with oldest.
VOID ServeChildLocked(MnpChild *Child) {
  LINK_ASSERT_LOCKED();
  LinkService *Service = Child->Service;
  while (!IsListEmpty(&Child->Posted) && !IsListEmpty(&Child->Queue)) {
    MnpRxWrap *Frame = BASE_CR(Child->Queue.ForwardLink, MnpRxWrap, Link);
    UINT64 Timeout = static_cast<UINT64>(Child->Config.ReceivedQueueTimeoutValue) * 10;  // microseconds
    if (Timeout != 0 && Service->Clock - Frame->Arrived > Timeout) {
      DropQueued(Service, Frame);
      Service->Counters.RxDropped++;
      continue;
    }
    RemoveEntryList(&Frame->Link);
    Child->QueueLength--;
    MnpRxWrap *Posted = BASE_CR(Child->Posted.ForwardLink, MnpRxWrap, Link);
    RemoveEntryList(&Posted->Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Posted->Token;
    PutWrap(Service, Posted);

    LinkRxBuffer *Buffer = Frame->Buffer;
    auto *Head = reinterpret_cast<EtherHeader *>(Buffer->Frame);
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Data = &Frame->RxData;
    if (Child->Config.EnableReceiveTimestamps) {
      (void)gRT->GetTime(&Data->Timestamp, nullptr);
    } else {
      ZeroMem(&Data->Timestamp, sizeof(Data->Timestamp));
    }
    Data->PacketLength = Buffer->Length;
    Data->HeaderLength = kEtherHeaderSize;
    Data->AddressLength = kEtherAddressSize;
    Data->DataLength = Buffer->Length - kEtherHeaderSize;
    Data->ProtocolType = NTOHS(Head->EtherType);
    Data->DestinationAddress = Head->Destination;
    Data->SourceAddress = Head->Source;
    Data->MediaHeader = Head;
    Data->PacketData = Head + 1;
    Frame->Child = nullptr;  // the delivery outlives the child
    {
      TplGuard Guard(TPL_CALLBACK);
      Frame->Token = Token;
      InsertTailList(&Service->Delivered, &Frame->Link);
      Service->Counters.DeliveredFrames++;
    }
    Token->Packet.RxData = Data;
    Token->Status = EFI_SUCCESS;
    (void)gBS->SignalEvent(Token->Event);
  }
}

// The protocol filter binds even a promiscuous child: with a filter of 0x0800, an ARP frame of
// type 0x0806 is refused. A multicast frame needs both the receive flag and a joined group, unless
// the child is promiscuous.
BOOLEAN Accepts(const MnpChild *Child, const MnpCast *Cast, UINT16 EtherType, const UINT8 *Destination) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Child->Config;
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != EtherType) {
    return FALSE;
  }
  if (Config.EnablePromiscuousReceive || (Cast->Unicast && Config.EnableUnicastReceive) ||
      (Cast->Broadcast && Config.EnableBroadcastReceive)) {
    return TRUE;
  }
  if (!Cast->Multicast || !Config.EnableMulticastReceive) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Child->GroupCount; Index++) {
    if (CompareMem(Child->Groups[Index].Addr, Destination, kEtherAddressSize) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN FindGroup(const MnpChild *Child, const EFI_MAC_ADDRESS *Address, UINTN *Index) {
  for (UINTN At = 0; At < Child->GroupCount; At++) {
    if (CompareMem(Child->Groups[At].Addr, Address->Addr, kEtherAddressSize) == 0) {
      *Index = At;
      return TRUE;
    }
  }
  return FALSE;
}

// ---- Protocol functions ----

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                 EFI_SIMPLE_NETWORK_MODE *Mode) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Config != nullptr && Child->Configured) {
    *Config = Child->Config;
  }
  if (Mode != nullptr) {
    LinkModeOf(Child->Service, Mode);
  }
  return Child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, const EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Config == nullptr) {
    ResetChildLocked(Child, EFI_ABORTED);
  } else {
    if (Child->Configured && Config->FlushQueuesOnReset) {
      while (!IsListEmpty(&Child->Queue)) {
        DropQueued(Child->Service, BASE_CR(Child->Queue.ForwardLink, MnpRxWrap, Link));
      }
    }
    Child->Config = *Config;
    Child->Configured = TRUE;
    if (!Config->EnableMulticastReceive) {
      Child->GroupCount = 0;
    }
  }
  LinkUpdateLocked(Child->Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, const EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr || Ip == nullptr || Mac == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (Ipv6Flag) {
    if (Ip->v6.Addr[0] != 0xFF) {
      return EFI_INVALID_PARAMETER;
    }
    ZeroMem(Mac, sizeof(*Mac));
    Mac->Addr[0] = 0x33;
    Mac->Addr[1] = 0x33;
    CopyMem(&Mac->Addr[2], &Ip->v6.Addr[12], 4);
    return EFI_SUCCESS;
  }
  if ((Ip->v4.Addr[0] & 0xF0) != 0xE0) {
    return EFI_INVALID_PARAMETER;
  }
  // RFC 1112: 01-00-5E and the low 23 bits of the group.
  ZeroMem(Mac, sizeof(*Mac));
  Mac->Addr[0] = 0x01;
  Mac->Addr[1] = 0x00;
  Mac->Addr[2] = 0x5E;
  Mac->Addr[3] = Ip->v4.Addr[1] & 0x7F;
  Mac->Addr[4] = Ip->v4.Addr[2];
  Mac->Addr[5] = Ip->v4.Addr[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_MAC_ADDRESS *Address) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr || (JoinFlag && Address == nullptr) || (Address != nullptr && (Address->Addr[0] & 1) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (Address == nullptr) {
    Child->GroupCount = 0;  // leaves every group
    LinkUpdateLocked(Child->Service);
    return EFI_SUCCESS;
  }
  UINTN Index = 0;
  BOOLEAN Found = FindGroup(Child, Address, &Index);
  if (JoinFlag) {
    if (Found) {
      return EFI_ALREADY_STARTED;
    }
    if (Child->GroupCount >= kMnpGroupsPerChild) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Child->GroupCount == Child->GroupCapacity) {
      UINTN Capacity = Child->GroupCapacity == 0 ? 4 : 2 * Child->GroupCapacity;
      VOID *Grown = ReallocatePool(Child->GroupCapacity * sizeof(EFI_MAC_ADDRESS), Capacity * sizeof(EFI_MAC_ADDRESS),
                                   Child->Groups);
      if (Grown == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Child->Groups = static_cast<EFI_MAC_ADDRESS *>(Grown);
      Child->GroupCapacity = Capacity;
    }
    ZeroMem(&Child->Groups[Child->GroupCount], sizeof(EFI_MAC_ADDRESS));
    CopyMem(Child->Groups[Child->GroupCount].Addr, Address->Addr, kEtherAddressSize);
    Child->GroupCount++;
  } else {
    if (!Found) {
      return EFI_NOT_FOUND;
    }
    Child->Groups[Index] = Child->Groups[Child->GroupCount - 1];
    Child->GroupCount--;
  }
  LinkUpdateLocked(Child->Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->HeaderLength == 0 ? Tx->DestinationAddress == nullptr : Tx->HeaderLength != kEtherHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < Tx->FragmentCount; Index++) {
    if (Tx->FragmentTable[Index].FragmentLength == 0 || Tx->FragmentTable[Index].FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Tx->FragmentTable[Index].FragmentLength;
  }
  if (Total != static_cast<UINT64>(Tx->HeaderLength) + Tx->DataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->DataLength > LinkDataRoom(Service)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (TokenBusy(Service, Token)) {
    return EFI_ACCESS_DENIED;
  }
  LinkTxSlot *Slot = LinkTakeTxSlotLocked(Service);
  if (Slot == nullptr) {
    return EFI_NOT_READY;  // the transmit queue is full
  }
  Slot->Token = Token;
  Slot->Owner = Child;
  if (!LinkMediaPresent(Service)) {
    Slot->Status = EFI_NO_MEDIA;  // completes from the next poll, nothing sent
    LinkUpdateLocked(Service);
    return EFI_SUCCESS;
  }
  UINT8 *Data = Slot->Data;
  UINTN Length = 0;
  if (Tx->HeaderLength == 0) {
    const UINT8 *Source = Tx->SourceAddress != nullptr ? Tx->SourceAddress->Addr : LinkStationAddress(Service);
    Length = LinkWriteHeader(Service, Data, Tx->DestinationAddress->Addr, Source, Tx->ProtocolType);
  } else if (Service->VlanId != 0) {
    Length = kVlanTagSize;  // the consumer's header moves in front of the tag below
  }
  for (UINT16 Index = 0; Index < Tx->FragmentCount; Index++) {
    CopyMem(Data + Length, Tx->FragmentTable[Index].FragmentBuffer, Tx->FragmentTable[Index].FragmentLength);
    Length += Tx->FragmentTable[Index].FragmentLength;
  }
  if (Tx->HeaderLength != 0 && Service->VlanId != 0) {
    CopyMem(Data, Data + kVlanTagSize, 2 * kEtherAddressSize);
    auto *Tagged = reinterpret_cast<EtherTaggedHeader *>(Data);  // the consumer's type is in place
    Tagged->TagProtocol = HTONS(kEtherTypeVlan);
    Tagged->TagControl = HTONS(Service->VlanId);
  }
  EFI_STATUS Status = LinkTransmitSlotLocked(Service, Slot, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LinkUpdateLocked(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (TokenBusy(Service, Token)) {
    return EFI_ACCESS_DENIED;
  }
  // The wrap is made now, so that handing a frame over cannot fail.
  MnpRxWrap *Wrap = TakeWrap(Service);
  if (Wrap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Child = Child;
  Wrap->Token = Token;
  InsertTailList(&Child->Posted, &Wrap->Link);
  ServeChildLocked(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  BOOLEAN Found = FALSE;
  // A frame already in the SNP still leaves; its token ends here and the
  // slot when the SNP gives the buffer back.
  while (LinkTxSlot *Slot = FindTransmit(Service, Child, Token)) {
    LinkCompleteTxSlotLocked(Service, Slot, EFI_ABORTED);
    Found = TRUE;
  }
  while (MnpRxWrap *Wrap = FindPosted(Child, Token)) {
    EndPosted(Service, Wrap, EFI_ABORTED);
    Found = TRUE;
  }
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MnpChild *Child = LinkChildOf<MnpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  return LinkPollLocked(Child->Service, FALSE) ? EFI_SUCCESS : EFI_NOT_READY;
}

constexpr EFI_MANAGED_NETWORK_PROTOCOL kMnpProtocol = {.GetModeData = MnpGetModeData,
                                                       .Configure = MnpConfigure,
                                                       .McastIpToMac = MnpMcastIpToMac,
                                                       .Groups = MnpGroups,
                                                       .Transmit = MnpTransmit,
                                                       .Receive = MnpReceive,
                                                       .Cancel = MnpCancel,
                                                       .Poll = MnpPoll};

}  // namespace

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return LinkCreateChild<MnpChild>(This, ChildHandle, [](MnpChild *Child) {
    Child->Protocol = kMnpProtocol;
    InitializeListHead(&Child->Posted);
    InitializeListHead(&Child->Queue);
  });
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return LinkDestroyChildOn<MnpChild>(This, ChildHandle, MnpDestroyChildRecord);
}

EFI_STATUS MnpDestroyChildRecord(MnpChild *Child) {
  LinkService *Service = Child->Service;
  EFI_STATUS Status = LinkDestroyChild(Child, [](MnpChild *Record) {
    ResetChildLocked(Record, EFI_ABORTED);
    FreePool(Record->Groups);
  });
  if (!EFI_ERROR(Status)) {
    TplGuard Guard(TPL_CALLBACK);
    LinkTrimLocked(Service);
  }
  return Status;
}

BOOLEAN MnpDeliverLocked(LinkService *Service, LinkRxBuffer *Buffer, const MnpCast *Cast, UINT16 EtherType) {
  LINK_ASSERT_LOCKED();
  BOOLEAN Taken = FALSE;
  LIST_FOR_EACH(Entry, &Service->MnpChildren) {
    MnpChild *Child = BASE_CR(Entry, MnpChild, Link);
    if (!Child->Configured || Child->Destroying || !Accepts(Child, Cast, EtherType, Buffer->Frame)) {
      continue;
    }
    // Consumers may change the data they are given (an IPv4 driver turns
    // header fields around in place): a second taker gets its own copy.
    LinkRxBuffer *Own = Buffer;
    if (Taken) {
      Own = LinkTakeRx(Service);
      if (Own == nullptr) {
        Service->Counters.RxPoolExhausted++;
        continue;
      }
      CopyMem(Own->Data, Buffer->Frame, Buffer->Length);
      Own->Frame = Own->Data;
      Own->Length = Buffer->Length;
    } else {
      LinkHoldRx(Buffer);  // the queued frame's, released with it or by the recycle
    }
    MnpRxWrap *Wrap = TakeWrap(Service);
    if (Wrap == nullptr) {
      LinkReleaseRx(Service, Own);
      Service->Counters.RxDropped++;
      continue;
    }
    if (Child->QueueLength >= kMnpQueuedFramesPerChild) {
      DropQueued(Service, BASE_CR(Child->Queue.ForwardLink, MnpRxWrap, Link));
      Service->Counters.RxDropped++;
    }
    Wrap->Child = Child;
    Wrap->Buffer = Own;
    Wrap->Arrived = Service->Clock;
    Wrap->RxData.BroadcastFlag = Cast->Broadcast;
    Wrap->RxData.MulticastFlag = Cast->Multicast;
    Wrap->RxData.PromiscuousFlag = Cast->Promiscuous;
    InsertTailList(&Child->Queue, &Wrap->Link);
    Child->QueueLength++;
    Taken = TRUE;
  }
  if (Taken) {
    LIST_FOR_EACH(Entry, &Service->MnpChildren) {
      ServeChildLocked(BASE_CR(Entry, MnpChild, Link));
    }
  }
  return Taken;
}

BOOLEAN MnpExpireQueuesLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  BOOLEAN Work = FALSE;
  LIST_FOR_EACH(ChildEntry, &Service->MnpChildren) {
    MnpChild *Child = BASE_CR(ChildEntry, MnpChild, Link);
    UINT64 Timeout = static_cast<UINT64>(Child->Config.ReceivedQueueTimeoutValue) * 10;
    if (Timeout == 0) {
      continue;
    }
    while (!IsListEmpty(&Child->Queue)) {
      MnpRxWrap *Oldest = BASE_CR(Child->Queue.ForwardLink, MnpRxWrap, Link);
      if (Service->Clock - Oldest->Arrived <= Timeout) {
        break;
      }
      DropQueued(Service, Oldest);
      Service->Counters.RxDropped++;
      Work = TRUE;
    }
  }
  return Work;
}

// Only adds to Wish, so the caller must hand it in zeroed. The flags are the union over configured
// children; Accepts still holds each child to its own settings.
VOID MnpCollectFilterWish(const LinkService *Service, MnpFilterWish *Wish) {
  LIST_FOR_EACH(ChildEntry, &Service->MnpChildren) {
    const MnpChild *Child = BASE_CR(ChildEntry, MnpChild, Link);
    if (!Child->Configured) {
      continue;
    }
    const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Child->Config;
    Wish->Receivers++;
    Wish->Unicast = Wish->Unicast || Config.EnableUnicastReceive;
    Wish->Broadcast = Wish->Broadcast || Config.EnableBroadcastReceive;
    Wish->Promiscuous = Wish->Promiscuous || Config.EnablePromiscuousReceive;
    Wish->BackgroundPolling = Wish->BackgroundPolling || !Config.DisableBackgroundPolling;
    if (!Config.EnableMulticastReceive) {
      continue;
    }
    for (UINTN Index = 0; Index < Child->GroupCount; Index++) {
      BOOLEAN Known = FALSE;
      for (UINT32 Seen = 0; Seen < Wish->GroupCount && !Known; Seen++) {
        Known = CompareMem(Wish->Groups[Seen].Addr, Child->Groups[Index].Addr, kEtherAddressSize) == 0;
      }
      if (Known) {
        continue;
      }
      // Reached only for a group not yet listed, so a list filled exactly by distinct groups does
      // not ask for all multicast.
      if (Wish->GroupCount == MAX_MCAST_FILTER_CNT) {
        Wish->AllMulticast = TRUE;
        continue;
      }
      Wish->Groups[Wish->GroupCount++] = Child->Groups[Index];
    }
  }
}

namespace {

// Frees the Count least recently used spare wraps.
VOID FreeSpares(LinkService *Service, UINTN Count) {
  for (; Count != 0 && !IsListEmpty(&Service->FreeWraps); Count--) {
    LIST_ENTRY *Entry = Service->FreeWraps.BackLink;
    RemoveEntryList(Entry);
    Service->SpareWraps--;
    MnpRxWrap *Wrap = BASE_CR(Entry, MnpRxWrap, Link);
    (void)gBS->CloseEvent(Wrap->RxData.RecycleEvent);
    FreePool(Wrap);
  }
}

}  // namespace

VOID MnpFreeWrapsLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  FreeSpares(Service, Service->SpareWraps);
  Service->SpareLow = 0;
}

VOID MnpTrimWrapsLocked(LinkService *Service) {
  if (Service->Clock < Service->SpareTrimAt) {
    return;
  }
  FreeSpares(Service, Service->SpareLow);
  Service->SpareLow = Service->SpareWraps;
  Service->SpareTrimAt = Service->Clock + kLinkSpareTrimPeriod;
}
