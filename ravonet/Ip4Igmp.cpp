#include "ravonet/Ip4Igmp.h"

#include "netlib/NetBufferOps.h"
#include "netlib/NetChecksum.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// Router alert, so that routers look at our reports and leaves.
constexpr UINT8 kRouterAlertOption[4] = {0x94, 0x04, 0x00, 0x00};

// MNP reports a membership it already has, or lacks, as an error; for us
// both mean the link is in the wanted state.
EFI_STATUS LinkGroups(Ip4Service *Service, BOOLEAN Join, EFI_MAC_ADDRESS *Mac) {
  EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, Join, Mac);
  if ((Join && Status == EFI_ALREADY_STARTED) || (!Join && Status == EFI_NOT_FOUND)) {
    return EFI_SUCCESS;
  }
  return Status;
}

// A new group record of one member with its link membership, at the head
// of the list. Reported: a report goes out first (and again after
// DelayTime); if it cannot be sent, no link membership has been asked for
// yet and nothing is left behind.
EFI_STATUS AddGroup(Ip4Service *Service, UINT32 Address, INTN DelayTime, BOOLEAN Reported) {
  auto *Group = static_cast<Ip4IgmpGroup *>(AllocateZeroPool(sizeof(Ip4IgmpGroup)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(&Group->Link);
  Group->RefCnt = 1;
  Group->Address = Address;
  Group->DelayTime = DelayTime;
  Group->ReportedByUs = Reported;
  EFI_STATUS Status = MulticastMacOf(Service->Mnp, Address, &Group->Mac);
  if (!EFI_ERROR(Status) && Reported) {
    Status = Ip4IgmpSendReport(Service, Group);
  }
  if (!EFI_ERROR(Status)) {
    Status = LinkGroups(Service, TRUE, &Group->Mac);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&Service->IgmpState.GroupList, &Group->Link);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4IgmpInit(Ip4Service *Service) {
  // The service's own membership: never reported, never left.
  return AddGroup(Service, kIp4AllSystemsGroup, 0, FALSE);
}

VOID Ip4IgmpCleanup(Ip4Service *Service) {
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->IgmpState.GroupList) {
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, Ip4IgmpGroup, Link));
  }
}

EFI_STATUS Ip4IgmpJoin(Ip4Instance *IpInstance, UINT32 Address) {
  Ip4Service *Service = IpInstance->Service;
  Ip4IgmpGroup *Group = Ip4IgmpFindGroup(&Service->IgmpState, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }
  return AddGroup(Service, Address, kIgmpUnsolicitedReportDelay, TRUE);
}

EFI_STATUS Ip4IgmpLeave(Ip4Instance *IpInstance, UINT32 Address) {
  Ip4Service *Service = IpInstance->Service;
  Ip4IgmpState *IgmpState = &Service->IgmpState;
  Ip4IgmpGroup *Group = Ip4IgmpFindGroup(IgmpState, Address);
  if (Group == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (--Group->RefCnt > 0) {
    return EFI_SUCCESS;
  }

  // Another group on the same link address still needs the frames.
  if (Ip4IgmpCountMac(IgmpState, &Group->Mac) == 1) {
    EFI_STATUS Status = LinkGroups(Service, FALSE, &Group->Mac);
    if (EFI_ERROR(Status)) {
      // The caller keeps its membership, so the record keeps its count.
      Group->RefCnt++;
      return Status;
    }
  }

  // Only the last reporter leaves, and an IGMPv1 querier would not
  // understand the message.
  if (Group->ReportedByUs && IgmpState->V1QuerierTimer == 0) {
    (void)Ip4IgmpSendMessage(Service, kIp4AllRoutersGroup, kIgmpLeaveGroup, Group->Address);
  }
  RemoveEntryList(&Group->Link);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpSendMessage(Ip4Service *Service, UINT32 Dst, UINT8 Type, UINT32 Group) {
  NetBuffer *Packet = NetBufferAllocate(kIp4HeadRoom + sizeof(Ip4IgmpMessage));
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  NetBufferReserve(Packet, kIp4HeadRoom);
  auto *Igmp = reinterpret_cast<Ip4IgmpMessage *>(NetBufferAllocateSpace(Packet, sizeof(Ip4IgmpMessage), FALSE));
  Igmp->Type = Type;
  Igmp->MaxRespTime = 0;
  Igmp->Checksum = 0;
  Igmp->Group = HTONL(Group);
  Igmp->Checksum = static_cast<UINT16>(~NetBlockChecksum(reinterpret_cast<UINT8 *>(Igmp), sizeof(Ip4IgmpMessage)));

  Ip4Head Head;
  ZeroMem(&Head, sizeof(Head));
  Head.TypeOfService = 0;
  Head.TimeToLive = 1;
  Head.Protocol = kIp4ProtocolIgmp;
  Head.Fragmentation = 0;
  Head.SourceAddress = 0;
  Head.DestinationAddress = Dst;

  UINT8 Option[sizeof(kRouterAlertOption)];
  CopyMem(Option, kRouterAlertOption, sizeof(Option));
  EFI_STATUS Status =
      Ip4OutputPacket(Service, nullptr, Packet, &Head, Option, sizeof(Option), 0, Ip4SystemPacketSent, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Packet);
  }
  return Status;
}

EFI_STATUS Ip4IgmpSendReport(Ip4Service *Service, Ip4IgmpGroup *Group) {
  UINT8 Type = Service->IgmpState.V1QuerierTimer != 0 ? kIgmpV1MembershipReport : kIgmpV2MembershipReport;
  return Ip4IgmpSendMessage(Service, Group->Address, Type, Group->Address);
}

EFI_STATUS Ip4IgmpInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet) {
  (void)Head;
  Ip4IgmpState *IgmpState = &Service->IgmpState;
  if (Packet->TotalSize < sizeof(Ip4IgmpMessage) || static_cast<UINT16>(~NetBufferChecksum(Packet)) != 0) {
    NetBufferRelease(Packet);
    return EFI_INVALID_PARAMETER;
  }
  Ip4IgmpMessage Igmp;
  (void)NetBufferCopy(Packet, 0, sizeof(Igmp), reinterpret_cast<UINT8 *>(&Igmp));
  UINT32 Address = NTOHL(Igmp.Group);

  switch (Igmp.Type) {
    case kIgmpMembershipQuery: {
      UINT8 MaxRespTime = Igmp.MaxRespTime;
      if (MaxRespTime == 0) {
        IgmpState->V1QuerierTimer = kIgmpV1RouterPresentTimeout;
        MaxRespTime = kIgmpV1MaxResponseTime;
      }
      INTN Delay = MaxRespTime / 10;
      if (Address == kIp4AllSystemsGroup) {
        break;
      }
      // The delay is not randomised: a query is answered within it, never
      // later, and a shorter pending delay stands. The all-systems group
      // is never reported (RFC 2236, section 6).
      LIST_FOR_EACH(Entry, &IgmpState->GroupList) {
        Ip4IgmpGroup *Group = BASE_CR(Entry, Ip4IgmpGroup, Link);
        if (Group->Address == kIp4AllSystemsGroup || (Address != 0 && Group->Address != Address)) {
          continue;
        }
        if (Group->DelayTime == 0 || Group->DelayTime > Delay) {
          Group->DelayTime = Delay > 0 ? Delay : 1;
        }
      }
      break;
    }
    case kIgmpV1MembershipReport:
    case kIgmpV2MembershipReport: {
      // Another host reported first: ours is not needed, and that host is
      // now the one to leave.
      Ip4IgmpGroup *Group = Ip4IgmpFindGroup(IgmpState, Address);
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->ReportedByUs = FALSE;
      }
      break;
    }
    default:
      break;
  }
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}

VOID Ip4IgmpTick(Ip4Service *Service) {
  Ip4IgmpState *IgmpState = &Service->IgmpState;
  if (IgmpState->V1QuerierTimer > 0) {
    IgmpState->V1QuerierTimer--;
  }
  LIST_FOR_EACH(Entry, &IgmpState->GroupList) {
    Ip4IgmpGroup *Group = BASE_CR(Entry, Ip4IgmpGroup, Link);
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      // A failed report waits for the next query or join.
      (void)Ip4IgmpSendReport(Service, Group);
      Group->ReportedByUs = TRUE;
    }
  }
}

Ip4IgmpGroup *Ip4IgmpFindGroup(Ip4IgmpState *IgmpState, UINT32 Address) {
  LIST_FOR_EACH(Entry, &IgmpState->GroupList) {
    Ip4IgmpGroup *Group = BASE_CR(Entry, Ip4IgmpGroup, Link);
    if (Group->Address == Address) {
      return Group;
    }
  }
  return nullptr;
}

INTN Ip4IgmpCountMac(Ip4IgmpState *IgmpState, const EFI_MAC_ADDRESS *Mac) {
  INTN Count = 0;
  LIST_FOR_EACH(Entry, &IgmpState->GroupList) {
    const Ip4IgmpGroup *Group = BASE_CR(Entry, Ip4IgmpGroup, Link);
    if (CompareMem(&Group->Mac, Mac, sizeof(EFI_MAC_ADDRESS)) == 0) {
      Count++;
    }
  }
  return Count;
}
