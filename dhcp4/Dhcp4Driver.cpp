#include "dhcp4/Dhcp4Driver.h"

#include "dhcp4/Dhcp4Client.h"
#include "dhcp4/Dhcp4Io.h"
#include "dhcp4/Dhcp4Protocol.h"
#include "dhcp4/Dhcp4TransmitReceive.h"
#include "netlib/DriverModel.h"
#include "netlib/LinkAddress.h"
#include "netlib/NetList.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"
#include "uefi/SimpleNetwork.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding = {
    Dhcp4DriverSupported, Dhcp4DriverStart, Dhcp4DriverStop, kDhcp4DriverVersion, nullptr, nullptr};

namespace {

constexpr UINT8 kHwTypeEthernet = 1;

Dhcp4Service *ServiceOfBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Dhcp4Service *Service = DHCP4_SERVICE_FROM_BINDING(This);
  return Service->Signature == kDhcp4ServiceSignature ? Service : nullptr;
}

Dhcp4Instance *FindChild(Dhcp4Service *Service, EFI_HANDLE Handle) {
  LIST_FOR_EACH(Entry, &Service->Children) {
    Dhcp4Instance *Instance = BASE_CR(Entry, Dhcp4Instance, Link);
    if (Instance->Handle == Handle) {
      return Instance;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Dhcp4Service *Service = ServiceOfBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Service->Destroying) {
    return EFI_ACCESS_DENIED;
  }
  auto *Instance = static_cast<Dhcp4Instance *>(AllocateZeroPool(sizeof(Dhcp4Instance)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = kDhcp4InstanceSignature;
  Instance->Service = Service;
  Dhcp4InitializeProtocol(&Instance->Protocol);
  InitializeListHead(&Instance->Link);
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = Handle;
  // The child hangs below the service's UDP4 child in the driver model.
  VOID *Udp = nullptr;
  Status = gBS->OpenProtocol(Service->Unbound.Handle, &gEfiUdp4ProtocolGuid, &Udp, Service->DriverBindingHandle,
                             Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallProtocolInterface(Handle, &gEfiDhcp4ProtocolGuid, &Instance->Protocol);
    FreePool(Instance);
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Dhcp4Service *Service = ServiceOfBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Protocol = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ChildHandle, &gEfiDhcp4ProtocolGuid, &Protocol))) {
    return EFI_UNSUPPORTED;
  }
  Dhcp4Instance *Instance = FindChild(Service, ChildHandle);
  if (Instance == nullptr || &Instance->Protocol != Protocol) {
    return EFI_INVALID_PARAMETER;  // another service's child
  }
  if (Instance->Destroying) {
    return EFI_SUCCESS;  // a driver stopping inside the uninstall below
  }
  Instance->Destroying = TRUE;
  (void)gBS->CloseProtocol(Service->Unbound.Handle, &gEfiUdp4ProtocolGuid, Service->DriverBindingHandle,
                           ChildHandle);
  // The firmware stops the drivers holding the protocol first; the child
  // still works for them meanwhile.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    VOID *Udp = nullptr;
    (void)gBS->OpenProtocol(Service->Unbound.Handle, &gEfiUdp4ProtocolGuid, &Udp, Service->DriverBindingHandle,
                            ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroying = FALSE;
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Service->ActiveChild == Instance) {
    Dhcp4YieldControl(Service);
  }
  Dhcp4ExchangeCancel(Instance, EFI_ABORTED);
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

// The link address and hardware type of the controller, for chaddr.
EFI_STATUS ReadLinkAddress(Dhcp4Service *Service) {
  EFI_MAC_ADDRESS Address;
  UINT32 Size = 0;
  EFI_STATUS Status = GetLinkAddress(Service->Controller, &Address, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Size == 0 || Size > sizeof(Service->HwAddress)) {
    return EFI_UNSUPPORTED;
  }
  CopyMem(Service->HwAddress, Address.Addr, Size);
  Service->HwLength = (UINT8)Size;
  Service->HwType = kHwTypeEthernet;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (FindSnpHandle(Service->Controller, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr &&
      Snp->Mode->IfType != 0) {
    Service->HwType = Snp->Mode->IfType;
  }
  return EFI_SUCCESS;
}

// Everything of the service but the record itself, in reverse order of
// creation. Call at TPL_CALLBACK with no children left.
VOID CloseService(Dhcp4Service *Service) {
  Dhcp4ClientFinalize(Service);
  Dhcp4IoClose(&Service->LeaseSocket);
  Dhcp4IoClose(&Service->Unbound);
  Dhcp4YieldControl(Service);
}

EFI_STATUS CreateService(EFI_HANDLE Controller, EFI_DRIVER_BINDING_PROTOCOL *Binding, Dhcp4Service **Out) {
  auto *Service = static_cast<Dhcp4Service *>(AllocateZeroPool(sizeof(Dhcp4Service)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = kDhcp4ServiceSignature;
  Service->ServiceBinding.CreateChild = CreateChild;
  Service->ServiceBinding.DestroyChild = DestroyChild;
  Service->Controller = Controller;
  Service->Image = Binding->ImageHandle;
  Service->DriverBindingHandle = Binding->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Transmits);
  Service->Unbound.Service = Service;
  Service->LeaseSocket.Service = Service;
  ScopeGuard Free([&] { FreePool(Service); });
  EFI_STATUS Status = ReadLinkAddress(Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Dhcp4ClientInitialize(Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard Close([&] {
    TplGuard Guard(TPL_CALLBACK);
    CloseService(Service);
  });
  Status = Dhcp4IoOpen(Service, nullptr, &Service->Unbound);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Dhcp4IoOpen(Service, nullptr, &Service->LeaseSocket);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Close.Dismiss();
  Free.Dismiss();
  *Out = Service;
  return EFI_SUCCESS;
}

// The children a Stop names; none named means all.
struct ListedChildren {
  UINTN Count;
  const EFI_HANDLE *Handles;
};

EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  if (Entry == nullptr || Context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Listed = static_cast<const ListedChildren *>(Context);
  Dhcp4Instance *Instance = BASE_CR(Entry, Dhcp4Instance, Link);
  Dhcp4Service *Service = Instance->Service;
  if (Listed->Count != 0 && !HandleInBuffer(Instance->Handle, Listed->Count, Listed->Handles)) {
    return EFI_SUCCESS;
  }
  return Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Instance->Handle);
}

}  // namespace

Dhcp4Service *Dhcp4ServiceOf(EFI_HANDLE Controller) {
  VOID *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Binding))) {
    return nullptr;
  }
  Dhcp4Service *Service = ServiceOfBinding(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding));
  if (Service == nullptr || Service->Controller != Controller ||
      Service->DriverBindingHandle != gDhcp4DriverBinding.DriverBindingHandle) {
    return nullptr;
  }
  return Service;
}

EFI_STATUS EFIAPI Dhcp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;  // ours, or another driver's DHCP4 serves it
  }
  return gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Dhcp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = Dhcp4DriverSupported(This, Controller, RemainingDevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Dhcp4Service *Service = nullptr;
  Status = CreateService(Controller, This, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = Controller;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    TplGuard Guard(TPL_CALLBACK);
    CloseService(Service);
    FreePool(Service);
  }
  return Status;
}

EFI_STATUS EFIAPI Dhcp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                  EFI_HANDLE *ChildHandleBuffer) {
  // Called for one of the service's UDP4 children, or the controller.
  EFI_HANDLE Nic = FindDriverOwner(Controller, &gEfiUdp4ProtocolGuid);
  if (Nic == nullptr) {
    Nic = Controller;
  }
  Dhcp4Service *Service = Dhcp4ServiceOf(Nic);
  if (Service == nullptr || Service->DriverBindingHandle != This->DriverBindingHandle) {
    return EFI_DEVICE_ERROR;  // not a controller this driver manages
  }
  ListedChildren Listed = {NumberOfChildren, ChildHandleBuffer};
  UINTN Remaining = 0;
  EFI_STATUS Status = DestroyAllInList(&Service->Children, DestroyListedChild, &Listed, &Remaining);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NumberOfChildren != 0) {
    return EFI_SUCCESS;
  }
  if (Remaining != 0) {
    return EFI_DEVICE_ERROR;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Service->Busy != 0) {
    return EFI_ACCESS_DENIED;  // a caller's callback or blocking call runs on it
  }
  Service->Destroying = TRUE;
  Status = gBS->UninstallProtocolInterface(Nic, &gEfiDhcp4ServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    Service->Destroying = FALSE;
    return Status;
  }
  CloseService(Service);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected) {
  return InstallStackDriver(ImageHandle, &gDhcp4DriverBinding, &gEfiUdp4ServiceBindingProtocolGuid,
                            [](EFI_HANDLE Controller, EFI_HANDLE Driver) -> BOOLEAN {
                              return Dhcp4ServiceOf(Controller) != nullptr;
                            },
                            Connected);
}

EFI_STATUS Dhcp4DriverUninstall(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Binding = gDhcp4DriverBinding.DriverBindingHandle;
  if (Binding == nullptr) {
    return EFI_SUCCESS;  // uninstalled by an earlier unload that another driver refused
  }
  if (gDhcp4DriverBinding.ImageHandle != ImageHandle) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  BOOLEAN Left = FALSE;
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiDhcp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Dhcp4Service *Service = Dhcp4ServiceOf(Handles[Index]);
      if (Service == nullptr) {
        continue;
      }
      // The driver's own opens are on its UDP4 child, so that is the
      // handle the firmware disconnects it from.
      (void)gBS->DisconnectController(Service->Unbound.Handle, Binding, nullptr);
      Left = Left || Dhcp4ServiceOf(Handles[Index]) != nullptr;
    }
    FreePool(Handles);
  }
  if (Left) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Binding, &gEfiDriverBindingProtocolGuid, &gDhcp4DriverBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gDhcp4DriverBinding.DriverBindingHandle = nullptr;
  // A transmission UDP4 still holds completes into this image's code.
  return Dhcp4IoOrphans() == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
