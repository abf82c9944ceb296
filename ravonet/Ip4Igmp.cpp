#include "ravonet/Ip4Igmp.h"

#include "ravonet/Ip4Impl.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

EFI_STATUS Ip4IgmpInit(Ip4Service *Service) {
  Ip4IgmpState *IgmpState = &Service->IgmpState;
  auto *Group = static_cast<Ip4IgmpGroup *>(AllocateZeroPool(sizeof(Ip4IgmpGroup)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(&Group->Link);
  Group->RefCnt = 1;  // the service's; never left, never reported by a join
  Group->Address = kIp4AllSystemsGroup;
  Group->DelayTime = 0;
  Group->ReportedByUs = FALSE;
  EFI_STATUS Status = MulticastMacOf(Service->Mnp, Group->Address, &Group->Mac);
  if (!EFI_ERROR(Status)) {
    Status = Service->Mnp->Groups(Service->Mnp, TRUE, &Group->Mac);
  }
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&IgmpState->GroupList, &Group->Link);
  return EFI_SUCCESS;
}

VOID Ip4IgmpCleanup(Ip4Service *Service) {
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->IgmpState.GroupList) {
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, Ip4IgmpGroup, Link));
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

VOID Ip4IgmpTick(Ip4Service *Service) {
  // Filled in with IGMP reports: until queries and joins exist no report
  // can be due.
}
