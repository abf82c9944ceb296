// The life of a child of the link service's bindings, shared by the MNP and
// ARP children: each child record has Signature, Service, Handle, Link,
// Destroying and its Protocol interface.
#pragma once

#include "netdrv/LinkService.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

// The child on List whose handle is Handle, or null.
template <typename Child>
Child *LinkFindChild(LIST_ENTRY *List, EFI_HANDLE Handle) {
  LIST_FOR_EACH(Entry, List) {
    Child *Candidate = BASE_CR(Entry, Child, Link);
    if (Candidate->Handle == Handle) {
      return Candidate;
    }
  }
  return nullptr;
}

// Installs the child's protocol on *Handle (a new handle when null) and
// links the child on List. On failure the record is freed.
template <typename Child>
[[nodiscard]] EFI_STATUS LinkInstallChild(Child *Record, LIST_ENTRY *List, const EFI_GUID *Protocol,
                                          EFI_HANDLE *Handle) {
  EFI_STATUS Status = gBS->InstallProtocolInterface(Handle, Protocol, EFI_NATIVE_INTERFACE, &Record->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  Record->Handle = *Handle;
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(List, &Record->Link);
  return EFI_SUCCESS;
}

// Uninstalls the child's protocol at the caller's level (the firmware stops
// the driver that opened it, which may call back in: a nested call for a
// child being destroyed succeeds at once), then, at TPL_CALLBACK, ends its
// work with Release(Record), unlinks and frees it. If the uninstall is
// refused the child stays as it was.
template <typename Child, typename ReleaseStep>
[[nodiscard]] EFI_STATUS LinkDestroyChild(Child *Record, const EFI_GUID *Protocol, ReleaseStep Release) {
  if (Record->Destroying) {
    return EFI_SUCCESS;
  }
  Record->Destroying = TRUE;
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Record->Handle, Protocol, &Record->Protocol);
  if (EFI_ERROR(Status)) {
    Record->Destroying = FALSE;
    return Status;
  }
  LinkService *Service = Record->Service;
  TplGuard Guard(TPL_CALLBACK);
  Release(Record);
  RemoveEntryList(&Record->Link);
  Record->Signature = 0;
  FreePool(Record);
  LinkUpdateLocked(Service);
  return EFI_SUCCESS;
}
