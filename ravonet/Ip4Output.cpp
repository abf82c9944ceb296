#include "ravonet/Ip4Output.h"

#include "netlib/NetAddress.h"
#include "netlib/NetBufferOps.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"

constinit UINT16 NextDatagramId = 0;
constinit BOOLEAN IpSecPresent = FALSE;
constinit EFI_IPSEC2_PROTOCOL *Ip4IpSecProtocol = nullptr;

Ip4Interface *Ip4ChooseInterface(Ip4Service *Service, UINT32 Dst, UINT32 Src) {
  Ip4Interface *Interface = FindInterfaceBySubnet(Service, Dst);
  if (Interface != nullptr && Interface->Address != 0) {
    return Interface;
  }
  Interface = FindInterfaceByAddress(Service, Src);
  if (Interface != nullptr && Interface->Address != 0) {
    return Interface;
  }
  Ip4Interface *AnyConfigured = nullptr;
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    Ip4Interface *Candidate = BASE_CR(Entry, Ip4Interface, Link);
    if (!Candidate->Configured) {
      continue;
    }
    if (Candidate->Address != 0) {
      return Candidate;
    }
    if (AnyConfigured == nullptr) {
      AnyConfigured = Candidate;
    }
  }
  return AnyConfigured;
}

BOOLEAN Ip4FrameBelongsToPacket(Ip4LinkTxToken *Frame, VOID *Packet) {
  return Frame->Packet == Packet || Frame->CallbackArg == Packet;
}

VOID Ip4CancelPacketFrames(Ip4Interface *Interface, NetBuffer *Packet, EFI_STATUS Status) {
  InterfaceCancelFrames(Interface, Status, Ip4FrameBelongsToPacket, Packet);
}

VOID Ip4SystemPacketSent(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                         VOID *Context) {
  NetBufferRelease(Packet);
}

// ---- IPsec ------------------------------------------------------------------

VOID EFIAPI Ip4IpSecRelease(VOID *Context) {
  auto *Wrap = static_cast<Ip4IpSecWrap *>(Context);
  if (Wrap->RecycleSignal != nullptr) {
    (void)gBS->SignalEvent(Wrap->RecycleSignal);
  }
  NetBufferRelease(Wrap->Packet);
  FreePool(Wrap);
}

EFI_STATUS Ip4IpSecApply(Ip4Service *Service, Ip4Head *Head, NetBuffer **Packet, UINT8 **Options,
                         UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction, Ip4TxTokenWrap *TxWrap) {
  if (Ip4IpSecProtocol == nullptr) {
    EFI_STATUS Status =
        gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Ip4IpSecProtocol));
    if (EFI_ERROR(Status) || Ip4IpSecProtocol == nullptr) {
      // None installed: not looked for again until the next notification.
      Ip4IpSecProtocol = nullptr;
      IpSecPresent = FALSE;
      return EFI_SUCCESS;
    }
  }
  if (Ip4IpSecProtocol->DisabledFlag) {
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
    return EFI_SUCCESS;
  }
  Service->MaxPacketSize = Service->BaseMaxPacketSize - kIp4IpSecOverhead;

  NetBuffer *Old = *Packet;
  UINT32 FragmentCount = Old->BlockOpNum;
  auto *Built = static_cast<NetFragment *>(AllocateZeroPool(sizeof(NetFragment) * FragmentCount));
  if (Built == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Until the end: the table the service returns may be this one.
  ScopeGuard FreeBuilt([&] { FreePool(Built); });
  EFI_STATUS Status = NetBufferBuildFragments(Old, Built, &FragmentCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  auto *Table = reinterpret_cast<EFI_IPSEC_FRAGMENT_DATA *>(Built);
  UINT32 Count = FragmentCount;
  EFI_EVENT RecycleEvent = nullptr;
  VOID *OptionsBuffer = *Options;
  Ip4ConvertHeadByteOrder(Head);
  Status = Ip4IpSecProtocol->ProcessExt(Ip4IpSecProtocol, Service->Controller, 4, Head, &Head->Protocol,
                                        &OptionsBuffer, OptionsLength, &Table, &Count, Direction, &RecycleEvent);
  Ip4ConvertHeadByteOrder(Head);
  *Options = static_cast<UINT8 *>(OptionsBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (reinterpret_cast<NetFragment *>(Table) == Built && Count == FragmentCount) {
    return EFI_SUCCESS;  // bypassed
  }
  const auto *Returned = reinterpret_cast<const NetFragment *>(Table);

  if (Direction == EfiIPsecOutBound && TxWrap != nullptr) {
    TxWrap->SecurityRecycleEvent = RecycleEvent;
    NetBuffer *New = NetBufferFromFragments(Returned, Count, kIp4HeadRoom, 0, TxPacketRelease, TxWrap);
    if (New == nullptr) {
      // The wrap still releases the old packet; its release signals the
      // recycle event, so the service gets its data back either way.
      return EFI_OUT_OF_RESOURCES;
    }
    // The token completes through the new packet: the old one goes without
    // calling its release function.
    NetBufferReleaseKeepExternal(Old);
    TxWrap->Packet = New;
    *Packet = New;
    return EFI_SUCCESS;
  }

  // Without a buffer over it the service's data goes back at once.
  ScopeGuard GiveDataBack([&] { (void)gBS->SignalEvent(RecycleEvent); });
  auto *Wrap = static_cast<Ip4IpSecWrap *>(AllocateZeroPool(sizeof(Ip4IpSecWrap)));
  if (Wrap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeWrap([&] { FreePool(Wrap); });
  Wrap->RecycleSignal = RecycleEvent;
  Wrap->Packet = Old;
  NetBuffer *New = NetBufferFromFragments(Returned, Count, kIp4HeadRoom, 0, Ip4IpSecRelease, Wrap);
  if (New == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new packet's release now signals the event and frees the wrap.
  FreeWrap.Dismiss();
  GiveDataBack.Dismiss();
  if (Direction == EfiIPsecOutBound) {
    // The wrap's own reference on the replaced packet, dropped by
    // Ip4IpSecRelease (outbound only: input hands its reference over). The
    // sender keeps its reference, so a failure later in output releases
    // the new packet and leaves the sender an intact old one.
    Old->RefCnt++;
  }

  if (Direction == EfiIPsecInBound && !HeadIsZero(Head)) {
    if (EFI_ERROR(Ip4PrependHeader(New, Head, *Options, *OptionsLength))) {
      *Packet = New;  // input releases it, and the old one with it
      return EFI_OUT_OF_RESOURCES;
    }
    Ip4ConvertHeadByteOrder(New->Ip.Ip4);
    NetBufferTrim(New, New->Ip.Ip4->HeaderLength * 4u, TRUE);
    CopyMem(New->ProtocolData, Old->ProtocolData, sizeof(Ip4ClipInfo));
  }
  *Packet = New;
  return EFI_SUCCESS;
}

// ---- Output -----------------------------------------------------------------

VOID Ip4PieceDestroy(Ip4PoolEntry *Entry) {
  FreePool(BASE_CR(Entry, Ip4PieceRecord, PoolEntry));
}

static VOID EFIAPI PieceRecordBack(VOID *Record) {
  (void)Ip4PoolGive(&static_cast<Ip4PieceRecord *>(Record)->PoolEntry);
}

// Bytes [Offset, Offset + Length) of Packet as a piece with head room for
// its header: in a record of the service's pool, or allocated as a whole
// when it spans more blocks than a record holds or no record can be had.
// Null when memory is short.
static NetBuffer *PieceOf(Ip4Service *Service, NetBuffer *Packet, UINT32 Offset, UINT32 Length) {
  Ip4PoolEntry *Entry = Ip4PoolTake(Service->Pieces, 0);
  Ip4PieceRecord *Record = Entry != nullptr ? BASE_CR(Entry, Ip4PieceRecord, PoolEntry) : nullptr;
  if (Record == nullptr) {
    Record = static_cast<Ip4PieceRecord *>(AllocatePool(sizeof(Ip4PieceRecord)));
    if (Record != nullptr) {
      Ip4PoolAdd(Service->Pieces, &Record->PoolEntry, 0);
    }
  }
  if (Record != nullptr) {
    NetBuffer *Piece = NetBufferGetFragmentIn(Record->Records, sizeof(Record->Records), Packet, Offset, Length,
                                              kIp4HeadRoom, PieceRecordBack, Record);
    if (Piece != nullptr) {
      return Piece;
    }
    (void)Ip4PoolGive(&Record->PoolEntry);
  }
  return NetBufferGetFragment(Packet, Offset, Length, kIp4HeadRoom);
}

EFI_STATUS Ip4OutputPacket(Ip4Service *Service, Ip4Instance *IpInstance, NetBuffer *Packet, Ip4Head *Head,
                           const UINT8 *Option, UINT32 OptLen, UINT32 Gateway, FrameCallback SentCallback,
                           VOID *SentContext) {
  Ip4Interface *Interface;
  if (IpInstance != nullptr) {
    Interface = IpInstance->Interface;
  } else {
    Interface = Ip4ChooseInterface(Service, Head->DestinationAddress, Head->SourceAddress);
  }
  if (Interface == nullptr) {
    return EFI_NO_MAPPING;
  }
  if (IpInstance == nullptr && Head->SourceAddress == 0) {
    Head->SourceAddress = Interface->Address;
  }

  UINT32 HeadLen = kIp4MinHeadLen + ((OptLen + 3) & ~3u);
  BOOLEAN RawData = IpInstance != nullptr && IpInstance->ConfigData.RawData;
  if (!RawData) {
    Head->HeaderLength = (UINT8)(HeadLen / 4);
    Head->Identification = NextDatagramId++;
    Head->Version = 4;
  }

  NetBuffer *Original = Packet;
  UINT8 *Options = const_cast<UINT8 *>(Option);
  EFI_STATUS Status = Ip4IpSecProcess(Service, Head, &Packet, &Options, &OptLen, EfiIPsecOutBound,
                                      static_cast<Ip4TxTokenWrap *>(IpInstance != nullptr ? SentContext : nullptr));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A system packet replaced by the IPsec step: the new one holds the
  // caller's through its wrap. On an error below the new one is released
  // here and the caller releases its own, untouched; on success the
  // caller's reference passes to output and is dropped now.
  BOOLEAN Replaced = IpInstance == nullptr && Packet != Original;

  UINT32 NextHop;
  UINT32 Dst = Head->DestinationAddress;
  Ip4CastType NetCast = InterfaceCastType(Dst, Interface);
  if (Dst == kIp4AllOnes || NetCast == CastSubnetBroadcast || NetCast == CastNetBroadcast) {
    NextHop = kIp4AllOnes;
  } else if (AddressClass(Dst) == NetClassD) {
    NextHop = Dst;
  } else if (Gateway != 0) {
    NextHop = Gateway;
  } else {
    // The default routes serve only when the instance's have none, not
    // when memory for its cache entry is short.
    EFI_STATUS Found = EFI_NOT_FOUND;
    if (IpInstance != nullptr && IpInstance->InstanceRoutes != nullptr) {
      Found = Ip4RouteNextHop(IpInstance->InstanceRoutes, Dst, Head->SourceAddress, &NextHop);
    }
    if (Found == EFI_NOT_FOUND && Service->DefaultRoutes != nullptr) {
      Found = Ip4RouteNextHop(Service->DefaultRoutes, Dst, Head->SourceAddress, &NextHop);
    }
    if (EFI_ERROR(Found)) {
      Status = Found;
      goto ReleaseReplacement;
    }
  }

  {
    UINT32 Mtu = Service->MaxPacketSize + kIp4MinHeadLen;
    if (HeadLen + Packet->TotalSize > Mtu) {
      if (RawData) {
        Status = EFI_BAD_BUFFER_SIZE;
        goto ReleaseReplacement;
      }
      UINT32 Piece = (Mtu - HeadLen) & ~7u;
      UINT32 Total = Packet->TotalSize;
      UINT32 Count = (Total + Piece - 1) / Piece;
      UINT32 Offset = Piece * (Count - 1);
      UINT32 Length = Total - Offset;
      // The pieces go from the end of the datagram towards its start; the
      // first piece is the packet itself and goes last, with the caller's
      // sent function, so the token completes after every other piece.
      for (UINT32 Index = 0; Index + 1 < Count; Index++) {
        NetBuffer *Fragment = PieceOf(Service, Packet, Offset, Length);
        if (Fragment == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
          Ip4CancelPacketFrames(Interface, Packet, Status);
          goto ReleaseReplacement;
        }
        Head->Fragmentation = (UINT16)((Offset / 8) | (Index == 0 ? 0 : kIp4MoreFragments));
        (void)Ip4PrependHeader(Fragment, Head, Options, OptLen);
        Status = InterfaceSendFrame(Interface, IpInstance, Fragment, NextHop, Ip4SystemPacketSent, Packet);
        if (EFI_ERROR(Status)) {
          NetBufferRelease(Fragment);
          Ip4CancelPacketFrames(Interface, Packet, Status);
          goto ReleaseReplacement;
        }
        Offset -= Piece;
        Length = Piece;
      }
      NetBufferTrim(Packet, Packet->TotalSize - Piece, FALSE);
      Head->Fragmentation = kIp4MoreFragments;
    }
  }

  (void)Ip4PrependHeader(Packet, Head, Options, OptLen);
  Status = InterfaceSendFrame(Interface, IpInstance, Packet, NextHop, SentCallback, SentContext);
  if (EFI_ERROR(Status)) {
    Ip4CancelPacketFrames(Interface, Packet, Status);
    goto ReleaseReplacement;
  }
  if (Replaced) {
    NetBufferRelease(Original);
  }
  return EFI_SUCCESS;

ReleaseReplacement:
  if (Replaced) {
    NetBufferRelease(Packet);
  }
  return Status;
}
