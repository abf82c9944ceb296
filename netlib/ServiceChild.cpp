/*
 * Makes or destroys a child of a network service through the service binding protocol on a
 * controller. Both entry points get that protocol from one helper and pass its error on before any
 * child is touched. A child is dropped through the same controller and binding GUID it was made
 * with.
 */
#include "netlib/ServiceChild.h"

#include "runtime/Globals.h"
#include "uefi/ServiceBinding.h"

static EFI_STATUS OpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image,
                                     const EFI_GUID *ServiceBindingGuid,
                                     EFI_SERVICE_BINDING_PROTOCOL **Service) {
  if (ServiceBindingGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // GET_PROTOCOL leaves no open that has to be closed, so neither caller has a matching
  // CloseProtocol.
  return gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(Service), Image,
                           Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

EFI_STATUS MakeServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                            EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Per UEFI, a null *ChildHandle asks for a new handle, while an existing handle gets the child's
  // protocol added to it, so the caller must set it beforehand.
  return Service->CreateChild(Service, ChildHandle);
}

EFI_STATUS DropServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                            EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->DestroyChild(Service, ChildHandle);
}
