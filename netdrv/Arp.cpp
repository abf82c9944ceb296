#include "netdrv/Arp.h"

#include "netdrv/ArpCache.h"
#include "netdrv/LinkChild.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

constexpr UINT8 kBroadcastIp[4] = {255, 255, 255, 255};
constexpr UINT8 kZeroIp[4] = {0, 0, 0, 0};
constexpr UINT8 kBroadcastMac[kEtherAddressSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

BOOLEAN SameIp(const UINT8 *A, const UINT8 *B) { return CompareMem(A, B, 4) == 0; }

// Frees the entries Match picks; true when there was one.
template <typename Predicate>
BOOLEAN RemoveEntries(LinkService *Service, Predicate Match) {
  BOOLEAN Removed = FALSE;
  // The safe loop has fetched the next link before ArpFreeEntry releases the current entry.
  LIST_FOR_EACH_SAFE(Link, Next, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (Match(Entry)) {
      ArpFreeEntry(Entry);
      Removed = TRUE;
    }
  }
  return Removed;
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, const EFI_ARP_CONFIG_DATA *Config) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr || (Config != nullptr && (Config->SwAddressLength == 0 || Config->StationAddress == nullptr ||
                                                 Config->SwAddressType <= 1500))) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (Config == nullptr) {
    ArpCancelChildLocked(Service, Child);
    Child->Configured = FALSE;
    LinkUpdateLocked(Service);
    return EFI_SUCCESS;
  }
  if (Config->SwAddressType != kEtherTypeIpv4 || Config->SwAddressLength != 4) {
    return EFI_UNSUPPORTED;  // this service resolves IPv4 only
  }
  const auto *Station = static_cast<const UINT8 *>(Config->StationAddress);
  if (Child->Configured && !SameIp(Station, Child->Station)) {
    return EFI_ACCESS_DENIED;  // unconfigure first to change the address
  }
  CopyMem(Child->Station, Station, 4);
  Child->EntryTimeout = Config->EntryTimeOut != 0 ? Config->EntryTimeOut : kArpDefaultEntryTimeout;
  Child->RetryTimeout = Config->RetryTimeOut != 0 ? Config->RetryTimeOut : kArpDefaultRetryTimeout;
  Child->RetryCount = Config->RetryCount != 0 ? Config->RetryCount : kArpDefaultRetryCount;
  Child->Configured = TRUE;
  LinkUpdateLocked(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, const VOID *TargetSw, const VOID *TargetHw,
                         UINT32 TimeoutValue, BOOLEAN Overwrite) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr || (!DenyFlag && (TargetSw == nullptr || TargetHw == nullptr)) ||
      (DenyFlag && (TargetSw == nullptr) == (TargetHw == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  UINT64 Expires = TimeoutValue == 0 ? 0 : Service->Clock + TimeoutValue;
  if (TargetSw == nullptr) {
    // Deny by hardware address.
    const auto *Mac = static_cast<const UINT8 *>(TargetHw);
    ArpEntry *Entry = ArpDenyByHardwareLocked(Service, Mac);
    if (Entry != nullptr && !Overwrite) {
      return EFI_ACCESS_DENIED;
    }
    if (Entry == nullptr) {
      Entry = ArpMakeEntryLocked(Service, nullptr, FALSE);
      if (Entry == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    CopyMem(Entry->Mac, Mac, kEtherAddressSize);
    Entry->Deny = TRUE;
    Entry->DenyByHardware = TRUE;
    Entry->Expires = Expires;
    return EFI_SUCCESS;
  }
  const auto *Ip = static_cast<const UINT8 *>(TargetSw);
  if (ArpLookupLocked(Service, Ip) != nullptr && !Overwrite) {
    return EFI_ACCESS_DENIED;
  }
  ArpEntry *Entry = ArpMakeEntryLocked(Service, Ip, TRUE);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Deny = DenyFlag;
  Entry->DenyByHardware = FALSE;
  if (TargetHw != nullptr) {
    CopyMem(Entry->Mac, TargetHw, kEtherAddressSize);
  } else {
    ZeroMem(Entry->Mac, kEtherAddressSize);
  }
  Entry->Expires = Expires;
  if (!DenyFlag) {
    if (ArpResolution *Resolution = ArpFindResolution(Service, Ip)) {
      ArpFinishLocked(Service, Resolution, Entry->Mac);
    }
  }
  LinkUpdateLocked(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *Address, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr || (EntryLength == nullptr && EntryCount == nullptr && Entries == nullptr && !Refresh)) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  // Expired entries go first, so that the count below is what is listed.
  LIST_FOR_EACH_SAFE(Link, Next, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (!Entry->DenyByHardware) {
      (void)ArpLookupLocked(Service, Entry->Ip);
    }
  }
  auto Matches = [&](const ArpEntry *Entry) -> BOOLEAN {
    if (Entry->DenyByHardware) {
      return FALSE;
    }
    if (Address == nullptr) {
      return TRUE;
    }
    return BySwAddress ? SameIp(static_cast<const UINT8 *>(Address), Entry->Ip)
                       : CompareMem(Address, Entry->Mac, kEtherAddressSize) == 0;
  };
  UINT32 Count = 0;
  LIST_FOR_EACH(Link, &Service->ArpEntries) {
    Count += Matches(BASE_CR(Link, ArpEntry, Link)) ? 1 : 0;
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINT8 *Out = nullptr;
  if (Entries != nullptr) {
    Out = static_cast<UINT8 *>(AllocatePool(Count * kArpFindEntryLength));
    if (Out == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Entries = reinterpret_cast<EFI_ARP_FIND_DATA *>(Out);
  }
  LIST_FOR_EACH(Link, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (!Matches(Entry)) {
      continue;
    }
    if (Refresh && Entry->Expires != 0) {
      Entry->Expires = Service->Clock + Child->EntryTimeout;
    }
    if (Out != nullptr) {
      EFI_ARP_FIND_DATA Data{};
      Data.Size = kArpFindEntryLength;
      Data.DenyFlag = Entry->Deny;
      Data.StaticFlag = Entry->Expires == 0;
      Data.HwAddressType = NET_IFTYPE_ETHERNET;
      Data.SwAddressType = kEtherTypeIpv4;
      Data.HwAddressLength = kEtherAddressSize;
      Data.SwAddressLength = 4;
      CopyMem(Out, &Data, sizeof(Data));
      CopyMem(Out + sizeof(Data), Entry->Ip, 4);
      CopyMem(Out + sizeof(Data) + 4, Entry->Mac, kEtherAddressSize);
      Out += kArpFindEntryLength;
    }
  }
  if (EntryLength != nullptr) {
    *EntryLength = kArpFindEntryLength;
  }
  if (EntryCount != nullptr) {
    *EntryCount = Count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *Address) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  BOOLEAN Removed = RemoveEntries(Service, [&](const ArpEntry *Entry) -> BOOLEAN {
    return Address == nullptr ||
           (BySwAddress ? !Entry->DenyByHardware && SameIp(static_cast<const UINT8 *>(Address), Entry->Ip)
                        : CompareMem(Address, Entry->Mac, kEtherAddressSize) == 0);
  });
  return Removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  BOOLEAN Removed = RemoveEntries(Service, [](const ArpEntry *Entry) -> BOOLEAN { return Entry->Expires != 0; });
  return Removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, const VOID *TargetSw, EFI_EVENT ResolvedEvent, VOID *TargetHw) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr || TargetHw == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  auto Answer = [&](const UINT8 *Mac) {
    CopyMem(TargetHw, Mac, kEtherAddressSize);
    if (ResolvedEvent != nullptr) {
      (void)gBS->SignalEvent(ResolvedEvent);
    }
    return EFI_SUCCESS;
  };
  const auto *Target = TargetSw == nullptr ? kBroadcastIp : static_cast<const UINT8 *>(TargetSw);
  if (SameIp(Target, kBroadcastIp)) {
    return Answer(kBroadcastMac);
  }
  if ((Target[0] & 0xF0) == 0xE0) {
    const UINT8 Group[kEtherAddressSize] = {0x01, 0x00, 0x5E, static_cast<UINT8>(Target[1] & 0x7F), Target[2],
                                            Target[3]};
    return Answer(Group);
  }
  if (SameIp(Target, kZeroIp)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ArpEntry *Entry = ArpLookupLocked(Service, Target)) {
    if (Entry->Deny) {
      return EFI_ACCESS_DENIED;
    }
    return Answer(Entry->Mac);
  }
  ArpResolution *Resolution = ArpFindResolution(Service, Target);
  if (Resolution == nullptr) {
    EFI_STATUS Status = ArpStartResolutionLocked(Service, Child, Target, &Resolution);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (ResolvedEvent != nullptr) {
    auto *Waiter = static_cast<ArpWaiter *>(AllocateZeroPool(sizeof(ArpWaiter)));
    if (Waiter == nullptr) {
      return EFI_OUT_OF_RESOURCES;  // the resolution goes on and fills the cache
    }
    Waiter->Child = Child;
    Waiter->Event = ResolvedEvent;
    Waiter->HwAddress = TargetHw;
    InsertTailList(&Resolution->Waiters, &Waiter->Link);
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, const VOID *TargetSw, EFI_EVENT ResolvedEvent) {
  ArpChild *Child = LinkChildOf<ArpChild>(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LinkService *Service = Child->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  // The waits are unlinked first and signalled after, since a notification
  // may call in again. A resolution nobody waits for any more goes on: its
  // answer still fills the cache.
  LIST_ENTRY Ended;
  InitializeListHead(&Ended);
  LIST_FOR_EACH(Link, &Service->ArpResolutions) {
    ArpResolution *Resolution = BASE_CR(Link, ArpResolution, Link);
    if (TargetSw != nullptr && !SameIp(static_cast<const UINT8 *>(TargetSw), Resolution->Target)) {
      continue;
    }
    LIST_FOR_EACH_SAFE(WaitLink, Next, &Resolution->Waiters) {
      ArpWaiter *Waiter = BASE_CR(WaitLink, ArpWaiter, Link);
      if (Waiter->Child == Child && (ResolvedEvent == nullptr || Waiter->Event == ResolvedEvent)) {
        RemoveEntryList(WaitLink);
        InsertTailList(&Ended, WaitLink);
      }
    }
  }
  BOOLEAN Found = !IsListEmpty(&Ended);
  ArpEndWaits(&Ended, nullptr);
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

constexpr EFI_ARP_PROTOCOL kArpProtocol = {.Configure = ArpConfigure,
                                           .Add = ArpAdd,
                                           .Find = ArpFind,
                                           .Delete = ArpDelete,
                                           .Flush = ArpFlush,
                                           .Request = ArpRequest,
                                           .Cancel = ArpCancel};

}  // namespace

// Configured is tested as well because unconfiguring leaves the old address in Station. Null when
// no child matches.
ArpChild *ArpStationChild(const LinkService *Service, const UINT8 *Address) {
  LIST_FOR_EACH(Link, &Service->ArpChildren) {
    ArpChild *Child = BASE_CR(Link, ArpChild, Link);
    if (Child->Configured && SameIp(Child->Station, Address)) {
      return Child;
    }
  }
  return nullptr;
}

UINTN ArpConfiguredChildren(const LinkService *Service) {
  UINTN Count = 0;
  LIST_FOR_EACH(Link, &Service->ArpChildren) {
    Count += BASE_CR(Link, ArpChild, Link)->Configured ? 1 : 0;
  }
  return Count;
}

EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return LinkCreateChild<ArpChild>(This, ChildHandle, [](ArpChild *Child) { Child->Protocol = kArpProtocol; });
}

EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return LinkDestroyChildOn<ArpChild>(This, ChildHandle, ArpDestroyChildRecord);
}

EFI_STATUS ArpDestroyChildRecord(ArpChild *Child) {
  return LinkDestroyChild(Child, [](ArpChild *Record) {
    ArpCancelChildLocked(Record->Service, Record);
    Record->Configured = FALSE;
  });
}
