// The life of a child of the link service's bindings, shared by the MNP and
// ARP children. A child record has Signature, Service, Handle, Link,
// Destroying and its Protocol interface, and names its kind in static
// members: kSignature, kProtocolGuid (the protocol it carries), kSiblings
// (its list in LinkService) and ServiceOfBinding (the service around the
// binding that makes it).
#pragma once

#include "netdrv/LinkService.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

// The service behind This, a binding of Child's kind, or null when This is
// not one.
template <typename Child>
LinkService *LinkServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  LinkService *Service = Child::ServiceOfBinding(This);
  return Service->Signature == kLinkServiceSignature ? Service : nullptr;
}

// The child behind This, its protocol interface, or null when This is not
// one.
template <typename Child, typename Interface>
Child *LinkChildOf(Interface *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Child *Record = BASE_CR(This, Child, Protocol);
  return Record->Signature == Child::kSignature ? Record : nullptr;
}

// CreateChild of a binding of Child's kind: a zeroed record of the service
// behind This, made ready by Init(Record) (its protocol functions and
// lists), with its protocol installed on *Handle (a new handle when null)
// and linked with its siblings. On failure the record is freed.
template <typename Child, typename InitStep>
[[nodiscard]] EFI_STATUS LinkCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle, InitStep Init) {
  LinkService *Service = LinkServiceOf<Child>(This);
  if (Service == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Record = static_cast<Child *>(AllocateZeroPool(sizeof(Child)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = Child::kSignature;
  Record->Service = Service;
  Init(Record);
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(Handle, Child::kProtocolGuid, EFI_NATIVE_INTERFACE, &Record->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  Record->Handle = *Handle;
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&(Service->*Child::kSiblings), &Record->Link);
  return EFI_SUCCESS;
}

// DestroyChild of a binding of Child's kind: Destroy(Record) for the
// child on Handle; EFI_UNSUPPORTED for a handle that is not a child of
// the service behind This.
template <typename Child>
[[nodiscard]] EFI_STATUS LinkDestroyChildOn(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle,
                                            EFI_STATUS (*Destroy)(Child *Record)) {
  LinkService *Service = LinkServiceOf<Child>(This);
  if (Service == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LIST_FOR_EACH(Entry, &(Service->*Child::kSiblings)) {
    Child *Candidate = BASE_CR(Entry, Child, Link);
    if (Candidate->Handle == Handle) {
      return Destroy(Candidate);
    }
  }
  return EFI_UNSUPPORTED;
}

// Uninstalls the child's protocol at the caller's level (the firmware stops
// the driver that opened it, which may call back in: a nested call for a
// child being destroyed succeeds at once), then, at TPL_CALLBACK, ends its
// work with Release(Record), unlinks and frees it. If the uninstall is
// refused the child stays as it was.
template <typename Child, typename ReleaseStep>
[[nodiscard]] EFI_STATUS LinkDestroyChild(Child *Record, ReleaseStep Release) {
  if (Record->Destroying) {
    return EFI_SUCCESS;
  }
  Record->Destroying = TRUE;
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Record->Handle, Child::kProtocolGuid, &Record->Protocol);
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
