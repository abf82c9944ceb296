#include "ravonet/Ip4Input.h"

#include "netlib/DpcLib.h"
#include "netlib/NetBufferOps.h"
#include "netlib/NetCheck.h"
#include "netlib/NetChecksum.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4Icmp.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Option.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

// ---- Reassembly -------------------------------------------------------------

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    InitializeListHead(&Bucket);
  }
  InitializeListHead(&Table->Entries);
  Table->Count = 0;
  Table->Bytes = 0;
  Table->PeakCount = 0;
  Table->PeakBytes = 0;
  Table->Evicted = 0;
}

Ip4AssembleEntry *Ip4AssembleEntryCreate(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  auto *Entry = static_cast<Ip4AssembleEntry *>(AllocatePool(sizeof(Ip4AssembleEntry)));
  if (Entry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Entry->Link);
  InitializeListHead(&Entry->AgeLink);
  Entry->Bytes = 0;
  Entry->Dst = Dst;
  Entry->Src = Src;
  Entry->Id = Id;
  Entry->Protocol = Protocol;
  Entry->TotalLen = 0;
  Entry->CurLen = 0;
  InitializeListHead(&Entry->Fragments);
  Entry->Head = nullptr;
  Entry->Info = nullptr;
  Entry->Life = kIp4ReassemblyLife;
  return Entry;
}

VOID Ip4AssembleEntryRelease(Ip4AssembleEntry *Entry) {
  LIST_FOR_EACH_SAFE(Link, Next, &Entry->Fragments) {
    RemoveEntryList(Link);
    NetBufferRelease(NET_BUF_FROM_LINK(Link));
  }
  FreePool(Entry);
}

VOID EFIAPI Ip4ReleaseFragments(VOID *Entry) {
  Ip4AssembleEntryRelease(static_cast<Ip4AssembleEntry *>(Entry));
}

// Takes Entry out of the buckets, the age list and the counts.
static VOID ReassemblyUnlink(Ip4ReassemblyTable *Table, Ip4AssembleEntry *Entry) {
  RemoveEntryList(&Entry->Link);
  RemoveEntryList(&Entry->AgeLink);
  ASSERT(Table->Count > 0 && Table->Bytes >= Entry->Bytes);
  Table->Count--;
  Table->Bytes -= Entry->Bytes;
}

VOID Ip4ReassemblyDrop(Ip4ReassemblyTable *Table, Ip4AssembleEntry *Entry) {
  ReassemblyUnlink(Table, Entry);
  Ip4AssembleEntryRelease(Entry);
}

VOID Ip4ReassemblyClean(Ip4ReassemblyTable *Table) {
  while (!IsListEmpty(&Table->Entries)) {
    Ip4ReassemblyDrop(Table, BASE_CR(Table->Entries.ForwardLink, Ip4AssembleEntry, AgeLink));
  }
}

// Drops the oldest entry to make room.
static VOID ReassemblyEvict(Ip4ReassemblyTable *Table) {
  Ip4ReassemblyDrop(Table, BASE_CR(Table->Entries.ForwardLink, Ip4AssembleEntry, AgeLink));
  Table->Evicted++;
}

// What a held fragment is charged: all its storage (the frame it came in)
// and the records that hold it.
static UINT32 FragmentCharge(const NetBuffer *Fragment) { return Fragment->Vector->Len + kIp4FragmentOverhead; }

VOID Ip4ClipPacket(NetBuffer *Packet, INTN Start, INTN End) {
  Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
  ASSERT(Info->Start <= End && Start <= Info->End);
  if (Start > Info->Start) {
    UINT32 Len = (UINT32)(Start - Info->Start);
    (void)NetBufferTrim(Packet, Len, TRUE);
    Info->Start = Start;
    Info->Length -= Len;
  }
  if (End < Info->End) {
    UINT32 Len = (UINT32)(Info->End - End);
    (void)NetBufferTrim(Packet, Len, FALSE);
    Info->End = End;
    Info->Length -= Len;
  }
}

static UINT32 ReassemblyBucket(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  return (Dst + Src + ((UINT32)Id << 16) + Protocol) % kIp4ReassemblyBuckets;
}

static VOID DropFragment(NetBuffer *Fragment) {
  InitializeListHead(&Fragment->Link);
  NetBufferRelease(Fragment);
}

// Charges (Sign 1) or discharges (-1) a fragment held by Assemble.
static VOID ReassemblyCharge(Ip4ReassemblyTable *Table, Ip4AssembleEntry *Assemble, const NetBuffer *Fragment,
                             INTN Sign) {
  UINT32 Charge = FragmentCharge(Fragment);
  if (Sign > 0) {
    Assemble->Bytes += Charge;
    Table->Bytes += Charge;
  } else {
    Assemble->Bytes -= Charge;
    Table->Bytes -= Charge;
  }
}

NetBuffer *Ip4ReassemblyAdd(Ip4ReassemblyTable *Table, NetBuffer *Packet) {
  Ip4Head *Head = Packet->Ip.Ip4;
  Ip4ClipInfo *This = Ip4GetClipInfo(Packet);
  UINT32 Index = ReassemblyBucket(Head->DestinationAddress, Head->SourceAddress, Head->Identification,
                                  Head->Protocol);

  Ip4AssembleEntry *Assemble = nullptr;
  LIST_FOR_EACH(Link, &Table->Bucket[Index]) {
    Ip4AssembleEntry *Entry = BASE_CR(Link, Ip4AssembleEntry, Link);
    if (Entry->Dst == Head->DestinationAddress && Entry->Src == Head->SourceAddress &&
        Entry->Id == Head->Identification && Entry->Protocol == Head->Protocol) {
      Assemble = Entry;
      break;
    }
  }
  if (Assemble == nullptr) {
    while (Table->Count >= kIp4ReassemblyMaxDatagrams) {
      ReassemblyEvict(Table);
    }
    Assemble = Ip4AssembleEntryCreate(Head->DestinationAddress, Head->SourceAddress, Head->Identification,
                                      Head->Protocol);
    if (Assemble == nullptr) {
      NetBufferRelease(Packet);
      return nullptr;
    }
    InsertHeadList(&Table->Bucket[Index], &Assemble->Link);
    InsertTailList(&Table->Entries, &Assemble->AgeLink);
    Table->Count++;
    Table->PeakCount = Table->Count > Table->PeakCount ? Table->Count : Table->PeakCount;
  }

  // The first held fragment starting after this one; equal starts stay in
  // front. The list is sorted by start, so a fragment at or after the last
  // one's start (in-order arrival) goes at the end without a walk.
  LIST_ENTRY *Position = &Assemble->Fragments;
  LIST_ENTRY *Tail = Assemble->Fragments.BackLink;
  if (Tail != &Assemble->Fragments && Ip4GetClipInfo(NET_BUF_FROM_LINK(Tail))->Start > This->Start) {
    Position = Assemble->Fragments.ForwardLink;
    while (Ip4GetClipInfo(NET_BUF_FROM_LINK(Position))->Start <= This->Start) {
      Position = Position->ForwardLink;
    }
  }

  if (Position->BackLink != &Assemble->Fragments) {
    Ip4ClipInfo *Prev = Ip4GetClipInfo(NET_BUF_FROM_LINK(Position->BackLink));
    if (This->Start < Prev->End) {
      if (This->End <= Prev->End) {
        NetBufferRelease(Packet);  // brings nothing new
        return nullptr;
      }
      Ip4ClipPacket(Packet, Prev->End, This->End);
    }
  }

  // Linked in before Position.
  Packet->Link.ForwardLink = Position;
  Packet->Link.BackLink = Position->BackLink;
  Position->BackLink->ForwardLink = &Packet->Link;
  Position->BackLink = &Packet->Link;

  while (Position != &Assemble->Fragments) {
    NetBuffer *Fragment = NET_BUF_FROM_LINK(Position);
    Ip4ClipInfo *Node = Ip4GetClipInfo(Fragment);
    if (Node->End <= This->End) {
      // Covered by the new fragment.
      Position = Position->ForwardLink;
      RemoveEntryList(&Fragment->Link);
      Assemble->CurLen -= Node->Length;
      ReassemblyCharge(Table, Assemble, Fragment, -1);
      DropFragment(Fragment);
      continue;
    }
    if (Node->Start < This->End) {
      if (This->Start == Node->Start) {
        RemoveEntryList(&Packet->Link);
        DropFragment(Packet);
        return nullptr;
      }
      Ip4ClipPacket(Packet, This->Start, Node->Start);
    }
    break;
  }

  Assemble->CurLen += This->Length;
  ReassemblyCharge(Table, Assemble, Packet, 1);
  if (This->Start == 0) {
    Assemble->Head = Head;
    Assemble->Info = This;
  }
  if ((Head->Fragmentation & kIp4MoreFragments) == 0 && Assemble->TotalLen == 0) {
    Assemble->TotalLen = This->End;
  }

  if (Assemble->TotalLen != 0 && Assemble->CurLen >= Assemble->TotalLen) {
    ReassemblyUnlink(Table, Assemble);
    NetBuffer *Last = NET_BUF_FROM_LINK(Assemble->Fragments.BackLink);
    if (Ip4GetClipInfo(Last)->End != Assemble->TotalLen || Assemble->Head == nullptr) {
      // An inconsistent datagram (the held data overruns the last
      // fragment, or nothing starts at 0 after overlapping pieces).
      Ip4AssembleEntryRelease(Assemble);
      return nullptr;
    }
    NetBuffer *Whole = NetBufferFromList(&Assemble->Fragments, 0, 0, Ip4ReleaseFragments, Assemble);
    if (Whole == nullptr) {
      Ip4AssembleEntryRelease(Assemble);
      return nullptr;
    }
    Whole->Ip.Ip4 = Assemble->Head;
    CopyMem(Ip4GetClipInfo(Whole), Assemble->Info, sizeof(Ip4ClipInfo));
    return Whole;
  }
  // Over the byte bound: the oldest datagrams go, this one too if need be.
  while (Table->Bytes > kIp4ReassemblyMaxBytes) {
    ReassemblyEvict(Table);
  }
  Table->PeakBytes = Table->Bytes > Table->PeakBytes ? Table->Bytes : Table->PeakBytes;
  return nullptr;
}

static inline __attribute__((always_inline)) BOOLEAN DeliverToSoleInstance(Ip4Service *Service, Ip4Head *Head,
                                                                           NetBuffer *Packet);
static EFI_STATUS DeliverToEveryInstance(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                                         UINT32 OptionLen);

// ---- Validation and the frame handler ---------------------------------------

// Ip4InputValidate, inline in the frame handler: the checks of every
// datagram, whose packet holds a fixed header at least. With OwnOptions
// the options checked are the header's own (of a frame as it came),
// Option and OptionLen unused.
template <bool OwnOptions>
static inline __attribute__((always_inline)) EFI_STATUS ValidateDatagram(Ip4Service *Service,
                                                                         NetBuffer **PacketPtr,
                                                                         Ip4Head **HeadPtr, UINT8 *Option,
                                                                         UINT32 OptionLen, UINT32 LinkFlag) {
  NetBuffer *Packet = *PacketPtr;
  Ip4Head *Head = *HeadPtr;
  UINT32 HeadLen = Head->HeaderLength * 4u;
  UINT32 Total = NTOHS(Head->TotalLength);
  if (Total < Packet->TotalSize) {
    (void)NetBufferTrim(Packet, Packet->TotalSize - Total, FALSE);
  }
  if (Head->Version != 4 || HeadLen < kIp4MinHeadLen || Total < HeadLen || Total != Packet->TotalSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Head->Checksum != 0) {
    UINT16 Sum = Ip4FixedHeaderSum(Head);
    if (HeadLen > kIp4MinHeadLen) {
      Sum = NetChecksumAdd(Sum, NetBlockChecksum(reinterpret_cast<UINT8 *>(Head) + kIp4MinHeadLen,
                                                 HeadLen - kIp4MinHeadLen));
    }
    if ((UINT16)~Sum != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }

  Ip4ConvertHeadByteOrder(Head);
  Packet->Ip.Ip4 = Head;
  Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
  Info->LinkFlag = LinkFlag;
  // CastNone also for a source no host may send from: such a datagram is
  // dropped before anything can answer or deliver it.
  Info->CastType = ReceivedCastType(Service, Head->DestinationAddress, Head->SourceAddress);
  Info->Start = (INTN)(Head->Fragmentation & kIp4FragmentOffsetMask) * 8;
  Info->Length = (INTN)(Total - HeadLen);
  Info->End = Info->Start + Info->Length;
  // Life and Status stay as every packet starts: no limit, EFI_SUCCESS.
  NET_CHECK(Info->Life == 0 && Info->Status == EFI_SUCCESS);

  if (Info->CastType == CastNone || Info->End > (INTN)kIp4MaxPacketSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (OwnOptions) {
    OptionLen = HeadLen - kIp4MinHeadLen;
    Option = reinterpret_cast<UINT8 *>(Head) + kIp4MinHeadLen;
  }
  if (OptionLen > 0 && !Ip4ValidateOptions(Option, OptionLen, TRUE)) {
    return EFI_INVALID_PARAMETER;
  }
  (void)NetBufferTrim(Packet, HeadLen, TRUE);

  if ((Head->Fragmentation & kIp4MoreFragments) == 0 && Info->Start == 0) {
    return EFI_SUCCESS;
  }
  if ((Head->Fragmentation & kIp4DontFragment) != 0 ||
      ((Head->Fragmentation & kIp4MoreFragments) != 0 && Info->Length % 8 != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Also refuses an empty fragment: it would add nothing and could never
  // be told apart from a duplicate.
  if (Info->Length == 0) {
    return EFI_INVALID_PARAMETER;
  }

  *PacketPtr = nullptr;  // reassembly owns the fragment now
  NetBuffer *Whole = Ip4ReassemblyAdd(&Service->ReassemblyTable, Packet);
  if (Whole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *PacketPtr = Whole;
  *HeadPtr = Whole->Ip.Ip4;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4InputValidate(Ip4Service *Service, NetBuffer **PacketPtr, Ip4Head **HeadPtr, UINT8 *Option,
                            UINT32 OptionLen, UINT32 LinkFlag) {
  if ((*PacketPtr)->TotalSize < kIp4MinHeadLen) {
    return EFI_INVALID_PARAMETER;
  }
  return ValidateDatagram<false>(Service, PacketPtr, HeadPtr, Option, OptionLen, LinkFlag);
}

VOID Ip4InputFrame(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                   VOID *CallbackArg) {
  auto *Service = static_cast<Ip4Service *>(CallbackArg);
  ASSERT(Service->Signature == kIp4ServiceSignature);
  if (EFI_ERROR(IoStatus) || Service->State == ServiceDestroying) {
    // A failed or cancelled receive ends the cycle until one is posted
    // anew, except one the link ended for lack of memory: that frame is
    // lost, the link is fine.
    if (Packet != nullptr) {
      NetBufferRelease(Packet);
    }
    if (IoStatus == EFI_OUT_OF_RESOURCES && Service->State != ServiceDestroying &&
        Service->DefaultInterface != nullptr) {
      (void)InterfaceReceiveFrame(Service->DefaultInterface, nullptr, Ip4InputFrame, Service);
    }
    return;
  }

  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (Packet->TotalSize >= kIp4MinHeadLen) {
    // The header is contiguous at the front: in the first block of a frame.
    auto *Head = reinterpret_cast<Ip4Head *>(
        Packet->BlockOp[0].Size != 0 ? Packet->BlockOp[0].Head : NetBufferGetByte(Packet, 0, nullptr));
    UINT8 *Option = nullptr;
    UINT32 OptionLen = 0;
    Status = ValidateDatagram<true>(Service, &Packet, &Head, nullptr, 0, LinkFlag);
    if (!EFI_ERROR(Status)) {
      // A reassembled datagram carries the options of its first fragment,
      // not of the fragment that completed it.
      OptionLen = Head->HeaderLength * 4u - kIp4MinHeadLen;
      Option = OptionLen > 0 ? reinterpret_cast<UINT8 *>(Head) + kIp4MinHeadLen : nullptr;
      Status = Ip4IpSecProcess(Service, Head, &Packet, &Option, &OptionLen, EfiIPsecInBound, nullptr);
    }
    // Only the IPsec step clears a validated header.
    if (!EFI_ERROR(Status) && IpSecPresent && HeadIsZero(Head)) {
      // The IPsec service removed a tunnel header: the inner datagram
      // starts the packet.
      if (Packet->TotalSize >= kIp4MinHeadLen) {
        Head = reinterpret_cast<Ip4Head *>(NetBufferGetByte(Packet, 0, nullptr));
        Status = Ip4InputValidate(Service, &Packet, &Head, Option, OptionLen, LinkFlag);
      } else {
        Status = EFI_INVALID_PARAMETER;
      }
    }
    if (!EFI_ERROR(Status)) {
      Head = Packet->Ip.Ip4;
      Ip4GetClipInfo(Packet)->Status = EFI_SUCCESS;
      NetBuffer *Taken = Packet;
      Packet = nullptr;  // every handler takes it over
      switch (Head->Protocol) {
        case kIp4ProtocolIcmp:
          (void)Ip4IcmpInput(Service, Head, Taken);
          break;
        case kIp4ProtocolIgmp:
          (void)Ip4IgmpInput(Service, Head, Taken);
          break;
        default:
          // Ip4DeliverToInstances, its common case inline.
          if (!DeliverToSoleInstance(Service, Head, Taken)) {
            (void)DeliverToEveryInstance(Service, Head, Taken, Option, OptionLen);
          }
          break;
      }
    }
  }

  if (Service->DefaultInterface != nullptr) {
    (void)InterfaceReceiveFrame(Service->DefaultInterface, nullptr, Ip4InputFrame, Service);
  }
  if (Packet != nullptr) {
    NetBufferRelease(Packet);
  }
}

// ---- Delivery ----------------------------------------------------------------

// Whether the instance's configuration takes the datagram, of CastType as
// the instance's interface sees it. Inline, as Ip4RxDataWrapCreate: they
// are the delivery of every datagram.
static inline __attribute__((always_inline)) BOOLEAN Ip4InstanceAccepts(Ip4Instance *IpInstance,
                                                                        Ip4Head *Head, NetBuffer *Packet,
                                                                        INTN CastType) {
  const EFI_IP4_CONFIG_DATA *Config = &IpInstance->ConfigData;
  if (Config->ReceiveTimeout == 0xFFFFFFFF) {
    return FALSE;
  }
  if (Config->AcceptPromiscuous) {
    return TRUE;
  }
  UINT8 Protocol = Head->Protocol;
  if (Protocol == kIp4ProtocolIcmp && !Config->AcceptAnyProtocol && Config->DefaultProtocol != kIp4ProtocolIcmp) {
    UINT8 Type = 0;
    if (NetBufferCopy(Packet, 0, 1, &Type) != 1) {
      return FALSE;
    }
    if (Type == 3 || Type == 4 || Type == 5 || Type == 11 || Type == 12) {
      if (!Config->AcceptIcmpErrors) {
        return FALSE;
      }
      // The quoted header's protocol: 8 bytes of ICMP header, then offset 9.
      if (NetBufferCopy(Packet, 8 + 9, 1, &Protocol) != 1) {
        return FALSE;
      }
    }
  }
  if (!Config->AcceptAnyProtocol && Protocol != Config->DefaultProtocol) {
    return FALSE;
  }
  if (CastType >= CastLocalBroadcast) {
    return Config->AcceptBroadcast;
  }
  if (CastType == CastMulticast) {
    if (!Config->UseDefaultAddress && IpInstance->Interface->Address == 0) {
      return TRUE;
    }
    UINT32 Group = HTONL(Head->DestinationAddress);
    for (UINT32 Index = 0; Index < IpInstance->JoinedGroupCount; Index++) {
      if (IpInstance->JoinedGroups[Index] == Group) {
        return TRUE;
      }
    }
    return FALSE;
  }
  // A datagram for another host reaches only an instance that asked for
  // those (above), whatever its siblings accept.
  return CastType != CastPromiscuous;
}

// The datagram as a raw-data instance wants it: a buffer of its own with
// the whole datagram's header (options included, fragment fields cleared)
// written in private head room in front of the shared payload. Other
// instances never see that header.
static NetBuffer *RawDatagramOf(Ip4Head *Head, NetBuffer *Packet, const UINT8 *Option, UINT32 OptionLen) {
  NetBuffer *Raw;
  if (Packet->TotalSize > 0) {
    Raw = NetBufferGetFragment(Packet, 0, Packet->TotalSize, kIp4MaxHeadLen);
  } else {
    Raw = NetBufferAllocate(kIp4MaxHeadLen);
    if (Raw != nullptr) {
      NetBufferReserve(Raw, kIp4MaxHeadLen);
    }
  }
  if (Raw == nullptr) {
    return nullptr;
  }
  CopyMem(Raw->ProtocolData, Packet->ProtocolData, sizeof(Raw->ProtocolData));
  Ip4Head Whole = *Head;
  Whole.Fragmentation &= kIp4DontFragment;
  if (EFI_ERROR(Ip4PrependHeader(Raw, &Whole, Option, OptionLen))) {
    NetBufferRelease(Raw);
    return nullptr;
  }
  return Raw;
}

// Queues Packet for the instance, with the instance's receive lifetime:
// the packet itself, with a reference of its own, while it is on no queue
// (the first instance that takes it), a clone for every later one.
// Acceptance was checked by the caller. EFI_OUT_OF_RESOURCES, with
// nothing queued, when the instance already keeps its most.
static EFI_STATUS QueueClone(Ip4Instance *IpInstance, NetBuffer *Packet) {
  if (IpInstance->ReceivedCount >= kIp4MaxReceivedDatagrams) {
    IpInstance->Service->QueueFullDrops++;
    return EFI_OUT_OF_RESOURCES;
  }
  NetBuffer *Clone;
  if (IsListEmpty(&Packet->Link)) {
    // Dropped with the queued datagram: by its delivery's recycle, by the
    // flush of the queue or when its life ends.
    Packet->RefCnt++;
    Clone = Packet;
  } else {
    Clone = NetBufferClone(Packet);
    if (Clone == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  InitializeListHead(&Clone->Link);
  Ip4GetClipInfo(Clone)->Life = (UINT32)((IpInstance->ConfigData.ReceiveTimeout + 999999u) / 1000000u);
  InsertTailList(&IpInstance->ReceivedPackets, &Clone->Link);
  IpInstance->ReceivedCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4InstanceEnqueue(Ip4Instance *IpInstance, Ip4Head *Head, NetBuffer *Packet) {
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (!Ip4InstanceAccepts(IpInstance, Head, Packet, Ip4GetClipInfo(Packet)->CastType)) {
    return EFI_INVALID_PARAMETER;
  }
  return QueueClone(IpInstance, Packet);
}

// What the datagram is to Interface: CastNone when not for it.
static inline __attribute__((always_inline)) INTN LocalCastType(const Ip4ClipInfo *Info, const Ip4Head *Head,
                                                                const Ip4Interface *Interface) {
  if (Info->CastType == CastMulticast || Info->CastType == CastLocalBroadcast) {
    return Info->CastType;
  }
  if (Interface->Address == 0) {
    return CastLocalHost;
  }
  INTN Local = InterfaceCastType(Head->DestinationAddress, Interface);
  if (Local == CastNone && Interface->PromiscuousWanted) {
    Local = CastPromiscuous;
  }
  return Local;
}

INTN Ip4InterfaceEnqueue(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                         UINT32 OptionLen, Ip4Interface *Interface) {
  Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
  INTN Local = LocalCastType(Info, Head, Interface);
  if (Local == CastNone) {
    return 0;
  }

  INTN Saved = Info->CastType;
  Info->CastType = Local;
  INTN Count = 0;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    Ip4Instance *IpInstance = BASE_CR(Link, Ip4Instance, InterfaceLink);
    if (IpInstance->ConfigData.RawData) {
      // Accepted on the payload as everyone else sees it, queued with the
      // header in front.
      if (IpInstance->State != InstanceConfigured || !Ip4InstanceAccepts(IpInstance, Head, Packet, Local)) {
        continue;
      }
      NetBuffer *Raw = RawDatagramOf(Head, Packet, Option, OptionLen);
      if (Raw == nullptr) {
        continue;
      }
      EFI_STATUS Status = QueueClone(IpInstance, Raw);
      NetBufferRelease(Raw);  // the queue holds its own reference
      if (!EFI_ERROR(Status)) {
        Count++;
      }
      continue;
    }
    if (!EFI_ERROR(Ip4InstanceEnqueue(IpInstance, Head, Packet))) {
      Count++;
    }
  }
  Info->CastType = Saved;
  return Count;
}

static inline __attribute__((always_inline)) VOID CompleteReceive(Ip4Instance *IpInstance,
                                                                  Ip4RxDataWrap *Wrap, EFI_STATUS Status);
static inline __attribute__((always_inline)) Ip4RxDataWrap *Ip4RxDataWrapCreate(Ip4Instance *IpInstance,
                                                                                NetBuffer *Packet);

// The common case handed over at once: one configured interface with one
// instance, not a raw one, that takes the datagram, has a receive posted
// and nothing queued before it. It gets the packet itself (unshared, the
// caller's reference), without the queue. FALSE, with nothing done, when
// the case is another (or memory for the delivery is short): the general
// path then decides.
static inline __attribute__((always_inline)) BOOLEAN DeliverToSoleInstance(Ip4Service *Service, Ip4Head *Head,
                                                                           NetBuffer *Packet) {
  Ip4Interface *Interface = nullptr;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Each = BASE_CR(Link, Ip4Interface, Link);
    if (Each->Configured) {
      if (Interface != nullptr) {
        return FALSE;
      }
      Interface = Each;
    }
  }
  if (Interface == nullptr) {
    return FALSE;
  }
  LIST_ENTRY *Child = Interface->IpInstances.ForwardLink;
  if (Child == &Interface->IpInstances || Child->ForwardLink != &Interface->IpInstances) {
    return FALSE;
  }
  Ip4Instance *IpInstance = BASE_CR(Child, Ip4Instance, InterfaceLink);
  if (IpInstance->State != InstanceConfigured || IpInstance->ConfigData.RawData ||
      !IsListEmpty(&IpInstance->ReceivedPackets) || NetMapIsEmpty(&IpInstance->ReceiveTokens) ||
      Packet->RefCnt != 1 || Packet->Vector->RefCnt != 1 || !IsListEmpty(&Packet->Link)) {
    return FALSE;
  }
  Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
  INTN Local = LocalCastType(Info, Head, Interface);
  if (Local == CastNone) {
    return FALSE;
  }
  if (!Ip4InstanceAccepts(IpInstance, Head, Packet, Local)) {
    return FALSE;
  }
  Ip4RxDataWrap *Wrap = Ip4RxDataWrapCreate(IpInstance, Packet);
  if (Wrap == nullptr) {
    return FALSE;
  }
  CompleteReceive(IpInstance, Wrap, Info->Status);
  return TRUE;
}

// Ip4DeliverToInstances past the common case: every configured interface's
// instances are offered the datagram.
static EFI_STATUS DeliverToEveryInstance(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                                         UINT32 OptionLen) {
  INTN Enqueued = 0;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (Interface->Configured) {
      Enqueued += Ip4InterfaceEnqueue(Service, Head, Packet, Option, OptionLen, Interface);
    }
  }
  // Dropped before delivery, so that the instance served last gets the
  // received storage itself instead of a copy (the packet itself when it
  // is the only one that took it).
  NetBufferRelease(Packet);
  if (Enqueued == 0) {
    return EFI_NOT_FOUND;
  }
  LIST_FOR_EACH_SAFE(Link, Next, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (Interface->Configured) {
      (void)Ip4InterfaceDeliver(Service, Interface);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4DeliverToInstances(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                                 UINT32 OptionLen) {
  if (DeliverToSoleInstance(Service, Head, Packet)) {
    return EFI_SUCCESS;
  }
  return DeliverToEveryInstance(Service, Head, Packet, Option, OptionLen);
}

EFI_STATUS Ip4InterfaceDeliver(Ip4Service *Service, Ip4Interface *Interface) {
  LIST_FOR_EACH_SAFE(Link, Next, &Interface->IpInstances) {
    (void)Ip4InstanceDeliver(BASE_CR(Link, Ip4Instance, InterfaceLink));
  }
  return EFI_SUCCESS;
}

VOID Ip4RxDataWrapDestroy(Ip4PoolEntry *Entry) {
  Ip4RxDataWrap *Wrap = BASE_CR(Entry, Ip4RxDataWrap, PoolEntry);
  (void)gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  FreePool(Wrap);
}

// A delivery record with room for Fragments entries, from the service's
// pool or new with its recycle event; null when memory is short.
static Ip4RxDataWrap *RxDataWrapTake(Ip4Service *Service, UINT32 Fragments) {
  Ip4PoolEntry *Entry = Ip4PoolTake(Service->RxWraps, Fragments);
  if (Entry != nullptr) {
    return BASE_CR(Entry, Ip4RxDataWrap, PoolEntry);
  }
  UINT32 Capacity = kIp4RxWrapFragments;
  while (Capacity < Fragments && Capacity < kIp4MaxPooledRxFragments) {
    Capacity *= 2;
  }
  if (Capacity < Fragments) {
    Capacity = Fragments;  // too large to keep: made for this datagram alone
  }
  UINTN Size = sizeof(Ip4RxDataWrap) + sizeof(EFI_IP4_FRAGMENT_DATA) * (Capacity - 1);
  auto *Wrap = static_cast<Ip4RxDataWrap *>(AllocatePool(Size));
  if (Wrap == nullptr) {
    return nullptr;
  }
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4RxDataRecycled, Wrap, &Wrap->RxData.RecycleSignal);
  if (EFI_ERROR(Status)) {
    FreePool(Wrap);
    return nullptr;
  }
  Ip4PoolAdd(Service->RxWraps, &Wrap->PoolEntry, Capacity);
  return Wrap;
}

// The delivery of Packet to the instance, for CompleteReceive to hand
// over; null when memory is short.
static inline Ip4RxDataWrap *Ip4RxDataWrapCreate(Ip4Instance *IpInstance, NetBuffer *Packet) {
  Ip4RxDataWrap *Wrap = RxDataWrapTake(IpInstance->Service, Packet->BlockOpNum);
  if (Wrap == nullptr) {
    return nullptr;
  }
  // Wrap->Link is set when CompleteReceive hands the delivery over.
  Wrap->IpInstance = IpInstance;
  Wrap->Packet = Packet;
  EFI_IP4_RECEIVE_DATA *RxData = &Wrap->RxData;
  // Every field but the record's own event is written: the time stamp
  // stays zero, and the header fields too for a raw-data instance.
  __builtin_memset(&RxData->TimeStamp, 0, sizeof(RxData->TimeStamp));
  if (!IpInstance->ConfigData.RawData) {
    Ip4Head *Head = Packet->Ip.Ip4;
    RxData->HeaderLength = Head->HeaderLength * 4u;
    RxData->Header = reinterpret_cast<EFI_IP4_HEADER *>(Ip4ConvertHeadByteOrder(Head));
    RxData->OptionsLength = RxData->HeaderLength - kIp4MinHeadLen;
    RxData->Options = RxData->OptionsLength > 0 ? reinterpret_cast<UINT8 *>(Head) + kIp4MinHeadLen : nullptr;
  } else {
    RxData->HeaderLength = 0;
    RxData->Header = nullptr;
    RxData->OptionsLength = 0;
    RxData->Options = nullptr;
  }
  RxData->DataLength = Packet->TotalSize;
  if (Packet->BlockOpNum == 1 && Packet->TotalSize != 0) {
    // A datagram that came in one frame: its one block, as the table
    // below would give it.
    RxData->FragmentTable[0].FragmentLength = Packet->BlockOp[0].Size;
    RxData->FragmentTable[0].FragmentBuffer = Packet->BlockOp[0].Head;
    RxData->FragmentCount = 1;
    return Wrap;
  }
  // The record has an entry for every block op; an empty datagram leaves
  // its one entry cleared.
  RxData->FragmentTable[0] = {};
  RxData->FragmentCount =
      NetBufferWriteFragments(Packet, reinterpret_cast<NetFragment *>(RxData->FragmentTable));
  return Wrap;
}

VOID EFIAPI Ip4RxDataRecycled(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<Ip4RxDataWrap *>(Context);
  // The event stays with the record while it is spare: a second signal of
  // a delivery already recycled finds it back in the pool and does nothing.
  if (!Wrap->PoolEntry.Out) {
    return;
  }
  Ip4Instance *IpInstance = Wrap->IpInstance;
  if (IpInstance != nullptr) {
    RemoveEntryList(&Wrap->Link);
  }
  NetBufferRelease(Wrap->Packet);
  (void)Ip4PoolGive(&Wrap->PoolEntry);
}

EFI_STATUS Ip4InstanceDeliver(Ip4Instance *IpInstance) {
  while (!IsListEmpty(&IpInstance->ReceivedPackets) && !NetMapIsEmpty(&IpInstance->ReceiveTokens)) {
    NetBuffer *Packet = NET_LIST_HEAD(&IpInstance->ReceivedPackets, NetBuffer, Link);
    Ip4RxDataWrap *Wrap;
    if (Packet->RefCnt <= 1 && Packet->Vector->RefCnt <= 1) {
      Wrap = Ip4RxDataWrapCreate(IpInstance, Packet);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->Link);
      IpInstance->ReceivedCount--;
    } else {
      BOOLEAN Raw = IpInstance->ConfigData.RawData;
      NetBuffer *Dup = NetBufferDuplicate(Packet, nullptr, Raw ? 0 : kIp4HeadRoom);
      if (Dup == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (!Raw) {
        UINT8 *Room = NetBufferAllocateSpace(Dup, kIp4HeadRoom, TRUE);
        ASSERT(Room != nullptr);
        Dup->Ip.Ip4 = reinterpret_cast<Ip4Head *>(Room);
        CopyMem(Room, Packet->Ip.Ip4, Packet->Ip.Ip4->HeaderLength * 4u);
        (void)NetBufferTrim(Dup, kIp4HeadRoom, TRUE);
      }
      Wrap = Ip4RxDataWrapCreate(IpInstance, Dup);
      if (Wrap == nullptr) {
        NetBufferRelease(Dup);
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->Link);
      IpInstance->ReceivedCount--;
      NetBufferRelease(Packet);
      Packet = Dup;
    }

    CompleteReceive(IpInstance, Wrap, Ip4GetClipInfo(Packet)->Status);
  }
  return EFI_SUCCESS;
}

// Hands Wrap to the oldest posted receive of the instance (there is one).
static inline VOID CompleteReceive(Ip4Instance *IpInstance, Ip4RxDataWrap *Wrap, EFI_STATUS Status) {
  InsertHeadList(&IpInstance->DeliveredPackets, &Wrap->Link);
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapTakeFirst(&IpInstance->ReceiveTokens, nullptr));
  Token->Status = Status;
  Token->Packet.RxData = &Wrap->RxData;
  (void)gBS->SignalEvent(Token->Event);
}

VOID Ip4InstanceFlushReceived(Ip4Instance *IpInstance) {
  while (!IsListEmpty(&IpInstance->ReceivedPackets)) {
    NetBuffer *Packet = NET_LIST_HEAD(&IpInstance->ReceivedPackets, NetBuffer, Link);
    RemoveEntryList(&Packet->Link);
    NetBufferRelease(Packet);
  }
  IpInstance->ReceivedCount = 0;
}

VOID Ip4InstanceDetachDelivered(Ip4Instance *IpInstance) {
  while (!IsListEmpty(&IpInstance->DeliveredPackets)) {
    Ip4RxDataWrap *Wrap = NET_LIST_HEAD(&IpInstance->DeliveredPackets, Ip4RxDataWrap, Link);
    RemoveEntryList(&Wrap->Link);
    Wrap->IpInstance = nullptr;
  }
}
