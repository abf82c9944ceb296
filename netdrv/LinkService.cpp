/*
 * Runs one Ethernet link on top of a Simple Network Protocol (SNP) and shares it between MNP and
 * ARP children. LinkPollLocked is the engine: it reaps sent frames, receives through DispatchFrame
 * to ARP and MNP, does the timed work and runs deferred procedures. LinkUpdateLocked then fits the
 * receive filter and the one-shot timer to what the children need. Receive buffers are reference
 * counted and transmit slots move between FreeTx and BusyTx, so memory may go only once neither
 * the SNP nor a consumer holds it. LinkServiceCreate builds all this and FreeService undoes it,
 * even half built.
 */
#include "netdrv/LinkService.h"

#include "netdrv/Arp.h"
#include "netdrv/ArpCache.h"
#include "netdrv/Mnp.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"
#include "uefi/Arp.h"

namespace {

// Room for a frame check sequence some controllers hand over with the frame.
constexpr UINTN kFcsSize = 4;

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 1518 becomes 1520, and
// 1520 stays.
UINTN RoundUp8(UINTN Value) { return (Value + 7) & ~static_cast<UINTN>(7); }

BOOLEAN IsBroadcast(const UINT8 *Mac) {
  for (UINTN Index = 0; Index < kEtherAddressSize; Index++) {
    if (Mac[Index] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

// The timer is one-shot, armed again after each round: a round that takes
// longer than the period then cannot fire again and again from within
// itself (U-Boot checks its timers inside SNP calls), which kept the
// consumer from running at all under a flood.
VOID EFIAPI PollTimerNotify(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<LinkService *>(Context);
  // The service clock counts rounds, not real time: each firing adds one period however late it
  // comes, so time-outs stretch when rounds are slow.
  Service->Clock += kLinkPollPeriod;
  (void)LinkPollLocked(Service, TRUE);
  if (Service->PollHook != nullptr) {
    Service->PollHook(Service->PollHookContext);
  }
  // LinkUpdateLocked at the end of the poll may have cleared TimerRunning, and then the timer must
  // stay off. While the flag is set, that function does not arm the timer itself, so this line has
  // to.
  if (Service->TimerRunning && EFI_ERROR(gBS->SetTimer(Event, TimerRelative, kLinkPollPeriod))) {
    Service->TimerRunning = FALSE;  // armed again by the next update
  }
}

// Another chunk of receive buffers onto the free list.
BOOLEAN GrowRxPool(LinkService *Service) {
  // The caller must have checked that a chunk is still allowed, since RxChunks is indexed without
  // a test here.
  auto *Chunk = static_cast<UINT8 *>(AllocatePool(kLinkRxPoolChunk * Service->RxBufferSize));
  if (Chunk == nullptr) {
    return FALSE;
  }
  // Chunk n owns the records from n * kLinkRxPoolChunk on, so the third chunk starts at 2 *
  // kLinkRxPoolChunk. LinkTrimLocked relies on this when it keeps chunk 0.
  UINTN First = Service->RxChunkCount * kLinkRxPoolChunk;
  TplGuard Guard(TPL_CALLBACK);
  Service->RxChunks[Service->RxChunkCount++] = Chunk;
  for (UINTN Index = 0; Index < kLinkRxPoolChunk; Index++) {
    LinkRxBuffer *Buffer = &Service->RxBuffers[First + Index];
    Buffer->Data = Chunk + Index * Service->RxBufferSize;
    InsertTailList(&Service->FreeRx, &Buffer->Link);
  }
  return TRUE;
}

// The dispatcher is optional: without the DPC protocol the consumers' procedures are simply not
// run from here.
VOID RunDeferred(LinkService *Service) {
  if (Service->Dpc != nullptr) {
    (void)Service->Dpc->DispatchDpc(Service->Dpc);
  }
}

}  // namespace

// The buffer comes with one reference, which the caller gives up through LinkReleaseRx. Null means
// that the pool has reached its limit or memory is short; ReceiveFrames then falls back to
// RxDrain.
LinkRxBuffer *LinkTakeRx(LinkService *Service) {
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!IsListEmpty(&Service->FreeRx)) {
      LIST_ENTRY *Entry = Service->FreeRx.ForwardLink;
      RemoveEntryList(Entry);
      LinkRxBuffer *Buffer = BASE_CR(Entry, LinkRxBuffer, Link);
      Buffer->References = 1;
      return Buffer;
    }
  }
  // Growth happens after the guard's block has ended, so the large allocation runs at the caller's
  // level. The retry below ends because each growth adds a chunk and the number of chunks is
  // limited.
  if (Service->RxChunkCount == kLinkRxPoolFrames / kLinkRxPoolChunk || !GrowRxPool(Service)) {
    return nullptr;
  }
  return LinkTakeRx(Service);
}

namespace {

// Maps a buffer address from the SNP to its slot, or to null unless it is exactly the start of
// one. With buffers of 1520 bytes, offset 3040 is slot 2 and offset 3054 is none.
LinkTxSlot *SlotOfBuffer(LinkService *Service, const VOID *Buffer) {
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  if (Bytes < Service->TxMemory || Bytes >= Service->TxMemory + kLinkTxSlots * Service->TxBufferSize) {
    return nullptr;
  }
  UINTN Offset = static_cast<UINTN>(Bytes - Service->TxMemory);
  if (Offset % Service->TxBufferSize != 0) {
    return nullptr;
  }
  return &Service->TxSlots[Offset / Service->TxBufferSize];
}

// Takes back the buffers the SNP has sent; their slots complete at the
// next poll.
VOID CollectSent(LinkService *Service) {
  // GetStatus hands back one buffer per call. The bound ends the loop even if an SNP keeps
  // returning the same address.
  for (UINTN Round = 0; Round < kLinkTxSlots; Round++) {
    VOID *Sent = nullptr;
    UINT32 Interrupts = 0;
    if (EFI_ERROR(Service->Snp->GetStatus(Service->Snp, &Interrupts, &Sent)) || Sent == nullptr) {
      break;
    }
    LinkTxSlot *Slot = SlotOfBuffer(Service, Sent);
    if (Slot != nullptr && Slot->InSnp) {  // else not one of ours, or given back twice
      // Only the flag changes here: the slot stays on BusyTx and no event is signalled, which lets
      // LinkTransmitSlotLocked call this in the middle of a send.
      Slot->InSnp = FALSE;
      Slot->Status = EFI_SUCCESS;
    }
  }
}

// Completes every transmit the SNP has given back, and those that never
// reached it (no medium).
BOOLEAN ReapTransmits(LinkService *Service) {
  CollectSent(Service);
  BOOLEAN Work = FALSE;
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->BusyTx) {
    LinkTxSlot *Slot = BASE_CR(Entry, LinkTxSlot, Link);
    if (!Slot->InSnp) {
      LinkCompleteTxSlotLocked(Service, Slot, Slot->Status);
      Work = TRUE;
    }
  }
  return Work;
}

// Takes a frame the buffer cannot hold off the SNP and drops it.
BOOLEAN DrainOversize(LinkService *Service, UINTN Size) {
  // Size is the length the SNP reported with EFI_BUFFER_TOO_SMALL. If the allocation fails the
  // frame stays in the SNP and ends this receive round.
  VOID *Temporary = AllocatePool(Size);
  if (Temporary == nullptr) {
    return FALSE;
  }
  UINTN Length = Size;
  EFI_STATUS Status = Service->Snp->Receive(Service->Snp, nullptr, &Length, Temporary, nullptr, nullptr, nullptr);
  FreePool(Temporary);
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  Service->Counters.RxFrames++;
  Service->Counters.RxDropped++;
  return TRUE;
}

// One frame from the SNP at Frame: removes the VLAN tag, gives it to ARP
// and, when it is in a pool buffer (Buffer not null), to the MNP children.
// True when an MNP child took it.
BOOLEAN DispatchFrame(LinkService *Service, UINT8 *Frame, UINTN Size, LinkRxBuffer *Buffer) {
  if (Size < sizeof(EtherHeader)) {
    Service->Counters.RxDropped++;
    return FALSE;
  }
  UINT16 EtherType = NTOHS(reinterpret_cast<const EtherHeader *>(Frame)->EtherType);
  // Only the low 12 bits of the tag are compared. A control field of 0xA005 belongs to VLAN 5, and
  // 0xA000, a tag with priority only, is accepted by a service without a VLAN. The size is tested
  // first because the tag lies beyond the 14 bytes checked so far.
  if (EtherType == kEtherTypeVlan) {
    const auto *Tagged = reinterpret_cast<const EtherTaggedHeader *>(Frame);
    if (Size < sizeof(EtherTaggedHeader) || (NTOHS(Tagged->TagControl) & kVlanIdMask) != Service->VlanId) {
      Service->Counters.RxDropped++;
      return FALSE;
    }
    EtherType = NTOHS(Tagged->EtherType);
    // The addresses move over the tag, which leaves an untagged header.
    CopyMem(Frame + kVlanTagSize, Frame, 2 * kEtherAddressSize);
    // A tagged frame of 64 bytes becomes one of 60 that starts 4 bytes into the buffer, with its
    // type at offset 12 as in any untagged frame. The two address ranges overlap by 8 bytes, so
    // the copy must behave like memmove.
    Frame += kVlanTagSize;
    Size -= kVlanTagSize;
  } else if (Service->VlanId != 0) {
    Service->Counters.RxDropped++;
    return FALSE;
  }
  // ARP handling does not use the frame up: it still goes to the MNP children afterwards.
  BOOLEAN ForArp = EtherType == kEtherTypeArp && Service->ArpInstalled;
  if (ForArp) {
    ArpInputLocked(Service, Frame + kEtherHeaderSize, Size - kEtherHeaderSize);
  }
  if (Buffer == nullptr) {
    return FALSE;  // no buffer for the children: resolution goes on, delivery does not
  }
  // Frame may differ from Data by the size of the tag, so consumers must read from Frame.
  Buffer->Frame = Frame;
  Buffer->Length = static_cast<UINT32>(Size);

  const UINT8 *Destination = reinterpret_cast<const EtherHeader *>(Frame)->Destination;
  MnpCast Cast{};
  // Exactly one of the four kinds is set. Broadcast is tested first because ff:ff:ff:ff:ff:ff also
  // has the group bit, the low bit of the first byte. An address such as 01:00:5e:00:00:01 is
  // multicast, and a foreign unicast address counts as promiscuous.
  Cast.Broadcast = IsBroadcast(Destination);
  Cast.Multicast = !Cast.Broadcast && (Destination[0] & 1) != 0;
  Cast.Unicast = !Cast.Broadcast && !Cast.Multicast &&
                 CompareMem(Destination, LinkStationAddress(Service), kEtherAddressSize) == 0;
  Cast.Promiscuous = !Cast.Broadcast && !Cast.Multicast && !Cast.Unicast;
  BOOLEAN Taken = Service->MnpInstalled && MnpDeliverLocked(Service, Buffer, &Cast, EtherType);
  if (!Taken && !ForArp) {
    Service->Counters.RxDropped++;
  }
  return Taken;
}

// Takes at most kLinkRxPerPoll frames so that a flood cannot hold the poll forever. With the pool
// empty it still receives, into RxDrain, so that the SNP's queue moves on and ARP replies are
// seen.
BOOLEAN ReceiveFrames(LinkService *Service) {
  BOOLEAN Work = FALSE;
  UINT8 *Drain = Service->RxDrain;
  for (UINTN Count = 0; Count < kLinkRxPerPoll; Count++) {
    LinkRxBuffer *Buffer = LinkTakeRx(Service);
    // Receive overwrites Size with the frame's length, so it is set anew for every frame.
    UINTN Size = Service->RxBufferSize;
    UINTN HeaderSize = 0;
    UINT16 Protocol = 0;
    EFI_MAC_ADDRESS Source;
    EFI_MAC_ADDRESS Destination;
    EFI_STATUS Status = Service->Snp->Receive(Service->Snp, &HeaderSize, &Size,
                                              Buffer != nullptr ? Buffer->Data : Drain, &Source, &Destination,
                                              &Protocol);
    if (EFI_ERROR(Status)) {
      if (Buffer != nullptr) {
        LinkReleaseRx(Service, Buffer);
      }
      // The reported size must really exceed the buffer; an SNP that complains without giving a
      // larger size ends the round, as a second try with the same size could not succeed.
      if (Status == EFI_BUFFER_TOO_SMALL && Size > Service->RxBufferSize && DrainOversize(Service, Size)) {
        Work = TRUE;
        continue;
      }
      break;  // EFI_NOT_READY: nothing more has come
    }
    Work = TRUE;
    Service->Counters.RxFrames++;
    if (Buffer == nullptr) {
      Service->Counters.RxPoolExhausted++;
      (void)DispatchFrame(Service, Drain, Size, nullptr);
      continue;
    }
    BOOLEAN Delivered = DispatchFrame(Service, Buffer->Data, Size, Buffer);
    // From here the buffer lives on only if a consumer took its own reference with LinkHoldRx;
    // otherwise it is back on the free list.
    LinkReleaseRx(Service, Buffer);  // the reference of this loop
    if (Delivered) {
      // The consumers' deferred procedures post their next receives (and
      // give buffers back) before the next frame is taken.
      RunDeferred(Service);
    }
  }
  return Work;
}

// The receive filter the children ask for, within what the SNP can do.
VOID ApplyFilter(LinkService *Service, const MnpFilterWish *Wish, UINTN Receivers) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  UINT32 Mask = Mode->ReceiveFilterMask;
  if (Mask == 0) {
    return;  // the SNP filters nothing: every frame arrives and is sorted here
  }
  LinkFilter Want{};
  // Without receivers Want stays empty, and the call below switches all reception off.
  if (Receivers != 0) {
    if (Wish->Unicast) {
      Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    }
    if (Wish->Broadcast) {
      Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
    if (Wish->Promiscuous) {
      Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
    if (Wish->GroupCount != 0 || Wish->AllMulticast) {
      // The multicast choices go from narrow to wide: the exact list if it fits the SNP, else all
      // multicast, else everything. Frames let through in excess are sorted out by their cast in
      // DispatchFrame and MnpDeliverLocked.
      BOOLEAN ListFits = !Wish->AllMulticast && Wish->GroupCount <= Mode->MaxMCastFilterCount &&
                         (Mask & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0;
      if (ListFits) {
        Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
        Want.Count = Wish->GroupCount;
        CopyMem(Want.List, Wish->Groups, Wish->GroupCount * sizeof(EFI_MAC_ADDRESS));
      } else if ((Mask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
        Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
      } else {
        Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
      }
    }
    // A kind of frame the SNP cannot select arrives with everything.
    if ((Want.Enable & ~Mask) != 0 && (Mask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0) {
      // If the mask knows only unicast and promiscuous, a wish for unicast and broadcast ends as
      // unicast and promiscuous: the missing kind adds promiscuous here, and the mask below
      // removes the broadcast bit.
      Want.Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
    Want.Enable &= Mask;
  }
  // LinkUpdateLocked comes through here after every poll, so an unchanged filter must not reach
  // the hardware again.
  if (Service->FilterKnown && Want.Enable == Service->Filter.Enable && Want.Count == Service->Filter.Count &&
      CompareMem(Want.List, Service->Filter.List, Want.Count * sizeof(EFI_MAC_ADDRESS)) == 0) {
    return;
  }
  EFI_STATUS Status = Service->Snp->ReceiveFilters(Service->Snp, Want.Enable, Mask & ~Want.Enable,
                                                   Want.Count == 0 ? TRUE : FALSE, Want.Count,
                                                   Want.Count == 0 ? nullptr : Want.List);
  // A refused filter is not recorded, so the next update tries again.
  if (!EFI_ERROR(Status)) {
    Service->Filter = Want;
    Service->FilterKnown = TRUE;
  }
}

// Destroyed services whose receive buffers consumers still hold.
constinit UINTN gLingeringServices = 0;

// The wraps and receive buffers, and the record itself. At TPL_CALLBACK.
VOID FreeFrameMemory(LinkService *Service) {
  MnpFreeWrapsLocked(Service);
  for (UINTN Index = 0; Index < Service->RxChunkCount; Index++) {
    FreePool(Service->RxChunks[Index]);
  }
  FreePool(Service);
}

// Also cleans up after a failed LinkServiceCreate, so it undoes only what the flags and pointers
// show as done. The order matters: the timer stops first so that no poll runs, then the SNP lets
// go of the transmit buffers, and only then is their memory freed.
VOID FreeService(LinkService *Service) {
  if (Service->PollTimer != nullptr) {
    (void)gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
    (void)gBS->CloseEvent(Service->PollTimer);
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    ArpFreeAllLocked(Service);
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  BOOLEAN Held = FALSE;
  LIST_FOR_EACH(Entry, &Service->BusyTx) {
    Held = Held || BASE_CR(Entry, LinkTxSlot, Link)->InSnp;
  }
  // The SNP is shut down only if this service initialized it. Otherwise it was found running, and
  // it is left running with the filter it had.
  if (Service->SnpInitialized) {
    (void)Snp->Shutdown(Snp);  // the SNP lets go of every buffer
  } else if (Snp->Mode->State == EfiSimpleNetworkInitialized) {
    const LinkFilter &Found = Service->FoundFilter;
    if (Service->FilterKnown &&
        (Found.Enable != Service->Filter.Enable || Found.Count != Service->Filter.Count ||
         CompareMem(Found.List, Service->Filter.List, Found.Count * sizeof(EFI_MAC_ADDRESS)) != 0)) {
      UINT32 Mask = Snp->Mode->ReceiveFilterMask;
      (void)Snp->ReceiveFilters(Snp, Found.Enable & Mask, Mask & ~Found.Enable, Found.Count == 0 ? TRUE : FALSE,
                                Found.Count, Found.Count == 0 ? nullptr : Found.List);
    }
    if (Held) {
      (void)Snp->Reset(Snp, FALSE);  // frames still queued in it must not outlive their buffers
    }
  }
  if (Service->SnpStarted) {
    (void)Snp->Stop(Snp);
  }
  FreePool(Service->RxDrain);
  FreePool(Service->TxMemory);
  // LinkServiceOf and LinkServiceDestroy refuse the record from now on, also while it lingers for
  // its last frames.
  Service->Signature = 0;
  TplGuard Guard(TPL_CALLBACK);
  if (!IsListEmpty(&Service->Delivered)) {
    // A delivered frame stays valid until its consumer recycles it: the
    // last recycle frees what is left (LinkRecycledLocked).
    Service->Lingering = TRUE;
    gLingeringServices++;
    return;
  }
  FreeFrameMemory(Service);
}

}  // namespace

// Data needs room for 18 bytes. The result is where the payload begins: 14 untagged, 18 with a
// tag. For VLAN 5 and IPv4 the bytes after the addresses are 81 00 00 05 08 00.
UINTN LinkWriteHeader(const LinkService *Service, UINT8 *Data, const UINT8 *Destination, const UINT8 *Source,
                      UINT16 EtherType) {
  auto *Head = reinterpret_cast<EtherHeader *>(Data);
  CopyMem(Head->Destination, Destination, kEtherAddressSize);
  CopyMem(Head->Source, Source, kEtherAddressSize);
  if (Service->VlanId == 0) {
    Head->EtherType = HTONS(EtherType);
    return sizeof(EtherHeader);
  }
  auto *Tagged = reinterpret_cast<EtherTaggedHeader *>(Data);  // the same addresses
  Tagged->TagProtocol = HTONS(kEtherTypeVlan);
  Tagged->TagControl = HTONS(Service->VlanId);
  Tagged->EtherType = HTONS(EtherType);
  return sizeof(EtherTaggedHeader);
}

// Points into the SNP's mode data, so a change of the station address shows at once, and the
// pointer is good only as long as the SNP is.
const UINT8 *LinkStationAddress(const LinkService *Service) { return Service->Snp->Mode->CurrentAddress.Addr; }

// An SNP that cannot detect the medium counts as connected, or nothing would ever be sent through
// it.
BOOLEAN LinkMediaPresent(const LinkService *Service) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  return !Mode->MediaPresentSupported || Mode->MediaPresent;
}

// The tag is taken out of the payload, not added to it: with a maximum of 1500 a VLAN leaves 1496.
// The comparison keeps the unsigned subtraction from wrapping.
UINT32 LinkDataRoom(const LinkService *Service) {
  UINT32 Payload = LinkMaxPayload(Service);
  UINT32 Tag = Service->VlanId != 0 ? kVlanTagSize : 0;
  return Payload > Tag ? Payload - Tag : 0;
}

UINT32 LinkMaxPayload(const LinkService *Service) {
  UINT32 Size = Service->Snp->Mode->MaxPacketSize;
  if (Service->MaxPayload != 0 && Service->MaxPayload < Size) {
    Size = Service->MaxPayload;
  }
  // Never more than the transmit buffers were made for.
  UINT32 Room = static_cast<UINT32>(Service->TxBufferSize - kEtherHeaderSize - kVlanTagSize);
  return Size < Room ? Size : Room;
}

VOID LinkModeOf(const LinkService *Service, EFI_SIMPLE_NETWORK_MODE *Mode) {
  *Mode = *Service->Snp->Mode;
  Mode->MaxPacketSize = LinkMaxPayload(Service);
  // U-Boot leaves the broadcast address zero: frames sent there reach no
  // host. Ethernet's is all ones.
  static constexpr UINT8 kUnset[kEtherAddressSize] = {};
  if (Mode->HwAddressSize == kEtherAddressSize && CompareMem(Mode->BroadcastAddress.Addr, kUnset, sizeof(kUnset)) == 0) {
    SetMem(Mode->BroadcastAddress.Addr, kEtherAddressSize, 0xFF);
  }
  if (!Mode->MediaPresentSupported) {
    Mode->MediaPresent = TRUE;
  }
}

// The caller must already own a reference; a buffer at zero is on the free list and may be handed
// out again.
VOID LinkHoldRx(LinkRxBuffer *Buffer) {
  TplGuard Guard(TPL_CALLBACK);
  Buffer->References++;
}

VOID LinkReleaseRx(LinkService *Service, LinkRxBuffer *Buffer) {
  TplGuard Guard(TPL_CALLBACK);
  // A buffer already at zero is on the free list, and inserting it a second time would corrupt the
  // list.
  if (Buffer->References == 0) {
    return;
  }
  if (--Buffer->References == 0) {
    InsertTailList(&Service->FreeRx, &Buffer->Link);
  }
}

// Call this after unlinking a frame from Delivered. It may free Service, so the caller must not
// touch the service afterwards.
VOID LinkRecycledLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  if (!IsListEmpty(&Service->Delivered)) {
    return;
  }
  if (Service->Lingering) {
    gLingeringServices--;
    FreeFrameMemory(Service);
  } else if (IsListEmpty(&Service->MnpChildren)) {
    LinkTrimLocked(Service);  // the last child went before this frame came back
  }
}

UINTN LinkLingeringServices() { return gLingeringServices; }

// Ends the token, and the slot as well if the SNP has returned its buffer. A slot still in the SNP
// only loses its token and stays on BusyTx; ReapTransmits completes it later, with no event left
// to signal.
VOID LinkCompleteTxSlotLocked(LinkService *Service, LinkTxSlot *Slot, EFI_STATUS Status) {
  LINK_ASSERT_LOCKED();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Slot->Token;
  Slot->Token = nullptr;
  Slot->Owner = nullptr;
  if (!Slot->InSnp) {
    RemoveEntryList(&Slot->Link);
    InsertTailList(&Service->FreeTx, &Slot->Link);
  }
  // Signalled last, with the status stored and the slot settled, because the notification may run
  // at once and send again.
  if (Token != nullptr) {
    Token->Status = Status;
    (void)gBS->SignalEvent(Token->Event);
  }
}

// The slot returned is on BusyTx with InSnp FALSE, which to ReapTransmits looks like a finished
// one. No reap may therefore come between taking a slot and LinkTransmitSlotLocked.
LinkTxSlot *LinkTakeTxSlotLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  if (IsListEmpty(&Service->FreeTx)) {
    (void)ReapTransmits(Service);
  }
  if (IsListEmpty(&Service->FreeTx)) {
    return nullptr;
  }
  LIST_ENTRY *Entry = Service->FreeTx.ForwardLink;
  RemoveEntryList(Entry);
  InsertTailList(&Service->BusyTx, Entry);
  LinkTxSlot *Slot = BASE_CR(Entry, LinkTxSlot, Link);
  Slot->Token = nullptr;
  Slot->Owner = nullptr;
  Slot->Status = EFI_SUCCESS;
  Slot->InSnp = FALSE;
  return Slot;
}

EFI_STATUS LinkTransmitSlotLocked(LinkService *Service, LinkTxSlot *Slot, UINTN Length) {
  LINK_ASSERT_LOCKED();
  // A header size of 0 tells the SNP that the media header is already in the buffer, so addresses
  // and protocol are null.
  EFI_STATUS Status = Service->Snp->Transmit(Service->Snp, 0, Length, Slot->Data, nullptr, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    // On failure the token is detached without a signal: the caller gets the status and has to
    // report it.
    Slot->Token = nullptr;
    Slot->Owner = nullptr;
    RemoveEntryList(&Slot->Link);
    InsertTailList(&Service->FreeTx, &Slot->Link);
    return Status;
  }
  Slot->InSnp = TRUE;
  Service->Counters.TxFrames++;
  // An SNP that remembers only the buffer sent last (U-Boot's) must be
  // asked before the next transmit, or the slots before it never return.
  CollectSent(Service);
  return EFI_SUCCESS;
}

VOID LinkSendOwnFrameLocked(LinkService *Service, const UINT8 *Destination, UINT16 EtherType,
                            const UINT8 *Payload, UINTN Length) {
  LINK_ASSERT_LOCKED();
  if (!LinkMediaPresent(Service) || Length > LinkDataRoom(Service)) {
    return;  // no carrier: the frame goes nowhere
  }
  LinkTxSlot *Slot = LinkTakeTxSlotLocked(Service);
  if (Slot == nullptr) {
    return;  // every slot in use: like a frame lost on the wire, the sender retries
  }
  // An ARP packet of 28 bytes goes out as 42, or as 46 with a tag.
  UINTN At = LinkWriteHeader(Service, Slot->Data, Destination, LinkStationAddress(Service), EtherType);
  CopyMem(Slot->Data + At, Payload, Length);
  if (!EFI_ERROR(LinkTransmitSlotLocked(Service, Slot, At + Length))) {
    // The busy slot makes the service active, so the timer runs and a later poll takes the buffer
    // back.
    LinkUpdateLocked(Service);
  }
}

// Shrinks the receive pool to its first chunk once nobody uses it. The free list must hold every
// buffer: one still referenced, even by the receive loop, would lose its memory here.
VOID LinkTrimLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  if (!IsListEmpty(&Service->MnpChildren) || !IsListEmpty(&Service->Delivered) ||
      ListLength(&Service->FreeRx) != Service->RxChunkCount * kLinkRxPoolChunk) {
    return;
  }
  MnpFreeWrapsLocked(Service);
  for (UINTN Index = 1; Index < Service->RxChunkCount; Index++) {
    FreePool(Service->RxChunks[Index]);
    Service->RxChunks[Index] = nullptr;
  }
  Service->RxChunkCount = 1;
  // The old list runs through records whose chunks are gone, so it is started afresh with those of
  // chunk 0 only.
  InitializeListHead(&Service->FreeRx);
  for (UINTN Index = 0; Index < kLinkRxPoolChunk; Index++) {
    InsertTailList(&Service->FreeRx, &Service->RxBuffers[Index].Link);
  }
}

// Tick is TRUE from the timer and FALSE for a poll asked for directly, which always receives. On a
// tick frames are taken only if a child wants background polling or an ARP station is configured;
// otherwise they wait in the SNP.
BOOLEAN LinkPollLocked(LinkService *Service, BOOLEAN Tick) {
  LINK_ASSERT_LOCKED();
  // Deferred procedures and notifications may call back in. A nested poll returns at once, as it
  // would otherwise work on the lists the outer one is walking.
  if (Service->InPoll) {
    return FALSE;
  }
  Service->InPoll = TRUE;
  BOOLEAN Work = ReapTransmits(Service);
  MnpFilterWish Wish{};
  MnpCollectFilterWish(Service, &Wish);
  if (!Tick || Wish.BackgroundPolling || ArpConfiguredChildren(Service) != 0) {
    Work = ReceiveFrames(Service) || Work;
  }
  // Time-outs are tested only on ticks because the clock advances only there.
  if (Tick) {
    Work = ArpTickLocked(Service) || Work;
    Work = MnpExpireQueuesLocked(Service) || Work;
    MnpTrimWrapsLocked(Service);
  }
  if (Work) {
    RunDeferred(Service);
    // Frames the deferred procedures sent complete in the same round, so
    // that their senders hear of it before their peers answer.
    for (UINTN Round = 0; Round < kLinkTxSlots && ReapTransmits(Service); Round++) {
      // Each round may send new frames that complete at once, so the loop is bounded by the number
      // of slots.
      RunDeferred(Service);
    }
  }
  Service->InPoll = FALSE;
  LinkUpdateLocked(Service);
  return Work;
}

// Must follow every change in children, resolutions or busy slots, as it alone decides whether the
// timer runs. It can be repeated freely: an unchanged state touches neither filter nor timer.
VOID LinkUpdateLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  MnpFilterWish Wish{};
  MnpCollectFilterWish(Service, &Wish);
  UINTN Receivers = Wish.Receivers + ArpConfiguredChildren(Service);
  if (ArpConfiguredChildren(Service) != 0) {
    Wish.Unicast = TRUE;  // requests to the station, and replies
    Wish.Broadcast = TRUE;
  }
  ApplyFilter(Service, &Wish, Receivers);
  BOOLEAN Active = Receivers != 0 || !IsListEmpty(&Service->BusyTx) || !IsListEmpty(&Service->ArpResolutions);
  if (Active && !Service->TimerRunning) {
    if (!EFI_ERROR(gBS->SetTimer(Service->PollTimer, TimerRelative, kLinkPollPeriod))) {
      // Set only on success, so that a failed SetTimer is tried again at the next update.
      Service->TimerRunning = TRUE;
    }
  } else if (!Active && Service->TimerRunning) {
    (void)gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
    Service->TimerRunning = FALSE;
    // The clock stands still from here: what it times would never expire.
    ArpFlushDynamicLocked(Service);
  }
}

// Brings the SNP up, allocates the buffers and publishes the bindings last, because children can
// be created as soon as a binding is installed. Each failure goes through FreeService, which
// leaves the SNP as it was found.
EFI_STATUS LinkServiceCreate(const LinkOptions *Options, LinkService **Result) {
  if (Options == nullptr || Result == nullptr || Options->Snp == nullptr || Options->Snp->Mode == nullptr ||
      Options->ServiceHandle == nullptr || Options->VlanId > 4094) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Options->Snp;
  UINT32 Payload = Snp->Mode->MaxPacketSize;
  // The same limit LinkMaxPayload applies later; it is worked out here because that function needs
  // TxBufferSize, which is not set yet.
  if (Options->MaxPayload != 0 && Options->MaxPayload < Payload) {
    Payload = Options->MaxPayload;
  }
  // A tagged frame needs room for the tag and at least one byte after it.
  if (Snp->Mode->HwAddressSize != kEtherAddressSize || Snp->Mode->MediaHeaderSize != kEtherHeaderSize ||
      Payload <= (Options->VlanId != 0 ? kVlanTagSize : 0)) {
    return EFI_UNSUPPORTED;
  }
  auto *Service = static_cast<LinkService *>(AllocateZeroPool(sizeof(LinkService)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = kLinkServiceSignature;
  Service->MnpBinding.CreateChild = MnpCreateChild;
  Service->MnpBinding.DestroyChild = MnpDestroyChild;
  Service->ArpBinding.CreateChild = ArpCreateChild;
  Service->ArpBinding.DestroyChild = ArpDestroyChild;
  Service->Handle = Options->ServiceHandle;
  Service->Snp = Snp;
  Service->VlanId = Options->VlanId;
  Service->MaxPayload = Options->MaxPayload;
  Service->PollHook = Options->PollHook;
  Service->PollHookContext = Options->PollHookContext;
  InitializeListHead(&Service->FreeRx);
  InitializeListHead(&Service->FreeTx);
  InitializeListHead(&Service->BusyTx);
  InitializeListHead(&Service->MnpChildren);
  InitializeListHead(&Service->ArpChildren);
  InitializeListHead(&Service->FreeWraps);
  InitializeListHead(&Service->Delivered);
  InitializeListHead(&Service->ArpEntries);
  InitializeListHead(&Service->ArpResolutions);
  VOID *Dpc = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Dpc))) {
    Service->Dpc = static_cast<EFI_DPC_PROTOCOL *>(Dpc);
  }

  EFI_STATUS Status = EFI_SUCCESS;
  // The state is read again after each step, so a stopped SNP is started and then initialized,
  // while one found initialized is left alone. The two flags record which steps FreeService has to
  // take back.
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) {
      FreeService(Service);
      return Status;
    }
    Service->SnpStarted = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      FreeService(Service);
      return Status;
    }
    Service->SnpInitialized = TRUE;
  }
  if (Snp->Mode->State != EfiSimpleNetworkInitialized) {
    FreeService(Service);
    return EFI_DEVICE_ERROR;
  }
  if (!Service->SnpInitialized) {
    // Given back as found when the service goes.
    LinkFilter &Found = Service->FoundFilter;
    Found.Enable = Snp->Mode->ReceiveFilterSetting;
    Found.Count = Snp->Mode->MCastFilterCount;
    // The SNP's count is capped to the room in the saved list before it sizes the copy.
    if (Found.Count > MAX_MCAST_FILTER_CNT) {
      Found.Count = MAX_MCAST_FILTER_CNT;
    }
    CopyMem(Found.List, Snp->Mode->MCastFilter, Found.Count * sizeof(EFI_MAC_ADDRESS));
  }

  // Buffers hold the largest frame the SNP may hand over, tag included.
  UINTN Frame = kEtherHeaderSize + kVlanTagSize + Snp->Mode->MaxPacketSize;
  // With a maximum packet size of 1500 the frame is 1518 bytes; receive buffers come to 1522
  // rounded up to 1528, transmit buffers to 1520.
  Service->RxBufferSize = RoundUp8(Frame + kFcsSize);
  Service->TxBufferSize = RoundUp8(Frame);
  Service->RxDrain = static_cast<UINT8 *>(AllocatePool(Service->RxBufferSize));
  Service->TxMemory = static_cast<UINT8 *>(AllocatePool(kLinkTxSlots * Service->TxBufferSize));
  if (Service->RxDrain == nullptr || Service->TxMemory == nullptr || !GrowRxPool(Service)) {
    FreeService(Service);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < kLinkTxSlots; Index++) {
    LinkTxSlot *Slot = &Service->TxSlots[Index];
    Slot->Data = Service->TxMemory + Index * Service->TxBufferSize;
    InsertTailList(&Service->FreeTx, &Slot->Link);
  }

  // Created but not armed: LinkUpdateLocked starts it when there is something to do. TPL_CALLBACK
  // is the level at which the shared lists are guarded.
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollTimerNotify, Service,
                            &Service->PollTimer);
  if (EFI_ERROR(Status)) {
    // FreeService takes a pointer that is not null for an event it must close.
    Service->PollTimer = nullptr;
    FreeService(Service);
    return Status;
  }

  EFI_HANDLE Handle = Service->Handle;
  if (Options->InstallMnp) {
    Status = gBS->InstallProtocolInterface(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Service->MnpBinding);
    if (EFI_ERROR(Status)) {
      FreeService(Service);
      return Status;
    }
    Service->MnpInstalled = TRUE;
  }
  if (Options->InstallArp) {
    Status = gBS->InstallProtocolInterface(&Handle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Service->ArpBinding);
    if (EFI_ERROR(Status)) {
      // The MNP binding points into the record about to be freed, so it must come off the handle
      // first.
      if (Service->MnpInstalled) {
        (void)gBS->UninstallProtocolInterface(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                              &Service->MnpBinding);
      }
      FreeService(Service);
      return Status;
    }
    Service->ArpInstalled = TRUE;
  }
  *Result = Service;
  return EFI_SUCCESS;
}

// Stops at the first refusal and returns its status with the service still valid. The lists and
// the Installed flags show what is left, so a later call goes on from there.
EFI_STATUS LinkServiceDestroy(LinkService *Service) {
  if (Service == nullptr || Service->Signature != kLinkServiceSignature) {
    return EFI_INVALID_PARAMETER;
  }
  // MNP children first: the drivers above hold them, and stopping a
  // driver releases its ARP children too.
  while (!IsListEmpty(&Service->MnpChildren)) {
    EFI_STATUS Status = MnpDestroyChildRecord(BASE_CR(Service->MnpChildren.ForwardLink, MnpChild, Link));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  while (!IsListEmpty(&Service->ArpChildren)) {
    EFI_STATUS Status = ArpDestroyChildRecord(BASE_CR(Service->ArpChildren.ForwardLink, ArpChild, Link));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Service->MnpInstalled) {
    EFI_STATUS Status = gBS->UninstallProtocolInterface(
        Service->Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->MnpBinding);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->MnpInstalled = FALSE;
  }
  if (Service->ArpInstalled) {
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(Service->Handle, &gEfiArpServiceBindingProtocolGuid, &Service->ArpBinding);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->ArpInstalled = FALSE;
  }
  {
    // Buffers the SNP has already returned are taken off BusyTx here, so FreeService resets the
    // SNP only for frames really still queued.
    TplGuard Guard(TPL_CALLBACK);
    (void)ReapTransmits(Service);
  }
  FreeService(Service);
  return EFI_SUCCESS;
}

VOID LinkGetCounters(const LinkService *Service, LinkCounters *Counters) {
  *Counters = Service->Counters;
  // These figures are counted from the lists at the time of the call and overwrite whatever the
  // copy brought along. ArpEntries includes entries that have expired but have not been met by a
  // lookup yet.
  Counters->MnpChildren = ListLength(&Service->MnpChildren);
  Counters->ArpChildren = ListLength(&Service->ArpChildren);
  Counters->ArpResolutions = ListLength(&Service->ArpResolutions);
  Counters->ArpEntries = ListLength(&Service->ArpEntries);
  Counters->PendingTransmits = 0;
  LIST_FOR_EACH(Entry, &Service->BusyTx) {
    // Only slots with a token count: the service's own ARP frames, and slots whose token has
    // already been completed, are left out.
    Counters->PendingTransmits += BASE_CR(Entry, LinkTxSlot, Link)->Token != nullptr ? 1 : 0;
  }
  Counters->PostedReceives = 0;
  LIST_FOR_EACH(Entry, &Service->MnpChildren) {
    Counters->PostedReceives += ListLength(&BASE_CR(Entry, MnpChild, Link)->Posted);
  }
}
