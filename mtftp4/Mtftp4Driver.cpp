#include "mtftp4/Mtftp4Driver.h"

#include "mtftp4/Mtftp4Instance.h"
#include "netlib/DriverModel.h"
#include "netlib/RandomSeed.h"
#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding = {
    Mtftp4DriverSupported, Mtftp4DriverStart, Mtftp4DriverStop, kMtftp4DriverVersion, nullptr, nullptr};

namespace {

Mtftp4Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Mtftp4Service *Service = MTFTP4_SERVICE_FROM_BINDING(This);
  return Service->Signature == kMtftp4ServiceSignature ? Service : nullptr;
}

// This driver's service on Controller, or null.
Mtftp4Service *ServiceOn(EFI_HANDLE Controller, EFI_HANDLE Driver) {
  VOID *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &Binding, Driver, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  Mtftp4Service *Service = ServiceOf(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding));
  return Service != nullptr && Service->DriverHandle == Driver ? Service : nullptr;
}

// The controller for which Driver opened the UDP4 protocol of Child by
// driver, or null.
EFI_HANDLE OwnerOf(EFI_HANDLE Child, EFI_HANDLE Driver) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Child, &gEfiUdp4ProtocolGuid, &Info, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Owner = nullptr;
  for (UINTN Index = 0; Index < Count && Owner == nullptr; Index++) {
    if ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Info[Index].AgentHandle == Driver) {
      Owner = Info[Index].ControllerHandle;
    }
  }
  FreePool(Info);
  return Owner;
}

Mtftp4Instance *FindChild(Mtftp4Service *Service, EFI_HANDLE Handle) {
  LIST_FOR_EACH(Entry, &Service->Children) {
    Mtftp4Instance *Instance = BASE_CR(Entry, Mtftp4Instance, Link);
    if (Instance->Handle == Handle) {
      return Instance;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Mtftp4Service *Service = ServiceOf(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Instance = static_cast<Mtftp4Instance *>(AllocatePool(sizeof(Mtftp4Instance)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Mtftp4InstanceInit(Service, Instance);
  ScopeGuard Free([&] { FreePool(Instance); });
  EFI_STATUS Status = Mtftp4InstanceOpenClock(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard CloseClock([&] { Mtftp4InstanceCloseClock(Instance); });
  Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiMtftp4ProtocolGuid, &Instance->Protocol,
                                                  nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->Handle = *ChildHandle;
  Status = Mtftp4IoOpen(Instance);
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiMtftp4ProtocolGuid, &Instance->Protocol,
                                                   nullptr);
    return Status;
  }
  CloseClock.Dismiss();
  Free.Dismiss();
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Mtftp4Service *Service = ServiceOf(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Mtftp4Instance *Instance = nullptr;
  {
    TplGuard Guard(TPL_CALLBACK);
    Instance = FindChild(Service, ChildHandle);
    if (Instance == nullptr) {
      return EFI_UNSUPPORTED;
    }
    if (Instance->Destroying) {
      return EFI_SUCCESS;  // a nested call made while the protocol goes below
    }
    if (Instance->InTransfer != 0) {
      return EFI_ACCESS_DENIED;  // from the transfer's own callback
    }
    Instance->Destroying = TRUE;
  }
  // The handle goes with its last protocol: it stops being a child
  // controller of the UDP4 child first. At the caller's level, since the
  // firmware stops the protocol's consumers here.
  Mtftp4IoCloseChild(Instance);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiMtftp4ProtocolGuid,
                                                               &Instance->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    (void)Mtftp4IoOpenChild(Instance);
    Instance->Destroying = FALSE;
    return Status;
  }
  Mtftp4InstanceReset(Instance);
  Mtftp4IoClose(Instance);
  Mtftp4InstanceCloseClock(Instance);
  {
    TplGuard Guard(TPL_CALLBACK);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

// Every child, then the service binding and the service's own UDP4 child.
EFI_STATUS ServiceDestroy(Mtftp4Service *Service) {
  while (!IsListEmpty(&Service->Children)) {
    Mtftp4Instance *Instance = BASE_CR(Service->Children.ForwardLink, Mtftp4Instance, Link);
    EFI_STATUS Status = DestroyChild(&Service->ServiceBinding, Instance->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Service->Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Service->Udp != nullptr) {
    (void)gBS->CloseProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, Service->DriverHandle, Service->Controller);
  }
  (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                         Service->UdpChild);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI Mtftp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Mtftp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  auto *Service = static_cast<Mtftp4Service *>(AllocateZeroPool(sizeof(Mtftp4Service)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard Free([&] { FreePool(Service); });
  Service->Signature = kMtftp4ServiceSignature;
  Service->ServiceBinding.CreateChild = CreateChild;
  Service->ServiceBinding.DestroyChild = DestroyChild;
  Service->Controller = Controller;
  Service->DriverHandle = This->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  // Ports of the dynamic range, from a different start after every boot.
  Service->NextPort = (UINT16)(kMtftp4FirstPort + RandomSeed() % (0x10000 - kMtftp4FirstPort));

  EFI_STATUS Status =
      MakeServiceChild(Controller, Service->DriverHandle, &gEfiUdp4ServiceBindingProtocolGuid, &Service->UdpChild);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard DropChild([&] {
    (void)DropServiceChild(Controller, Service->DriverHandle, &gEfiUdp4ServiceBindingProtocolGuid, Service->UdpChild);
  });
  Status = gBS->OpenProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Service->Udp),
                             Service->DriverHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard Close([&] {
    (void)gBS->CloseProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, Service->DriverHandle, Controller);
  });
  Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiMtftp4ServiceBindingProtocolGuid,
                                                  &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Close.Dismiss();
  DropChild.Dismiss();
  Free.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                   EFI_HANDLE *ChildHandleBuffer) {
  // Controller is one of the UDP4 children this driver opened by driver:
  // the service's own or an instance's.
  EFI_HANDLE Nic = OwnerOf(Controller, This->DriverBindingHandle);
  Mtftp4Service *Service = ServiceOn(Nic != nullptr ? Nic : Controller, This->DriverBindingHandle);
  if (Service == nullptr) {
    return EFI_SUCCESS;  // nothing of this driver's here
  }
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      if (FindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      EFI_STATUS Status = DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    return Result;
  }
  if (Controller != Service->UdpChild && Controller != Service->Controller) {
    return EFI_SUCCESS;  // an instance's UDP4 child whose instance went already
  }
  return ServiceDestroy(Service);
}

EFI_STATUS Mtftp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected) {
  return InstallStackDriver(ImageHandle, &gMtftp4DriverBinding, &gEfiUdp4ServiceBindingProtocolGuid,
                            [](EFI_HANDLE Controller, EFI_HANDLE Driver) -> BOOLEAN {
                              return ServiceOn(Controller, Driver) != nullptr;
                            },
                            Connected);
}

EFI_STATUS Mtftp4DriverUninstall(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Driver = gMtftp4DriverBinding.DriverBindingHandle;
  if (Driver == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr, &Count,
                                         &Handles))) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < Count; Index++) {
      Mtftp4Service *Service = ServiceOn(Handles[Index], Driver);
      if (Service != nullptr && EFI_ERROR(ServiceDestroy(Service))) {
        Result = EFI_ACCESS_DENIED;
      }
    }
    FreePool(Handles);
    if (EFI_ERROR(Result)) {
      return Result;
    }
  }
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(Driver, &gEfiDriverBindingProtocolGuid, &gMtftp4DriverBinding, nullptr);
  if (!EFI_ERROR(Status)) {
    gMtftp4DriverBinding.DriverBindingHandle = nullptr;
  }
  return Status;
}
