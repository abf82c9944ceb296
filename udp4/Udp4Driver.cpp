// The driver binding, the per-controller service and its service binding.
#include "udp4/Udp4Driver.h"

#include "netlib/DriverModel.h"
#include "netlib/RandomSeed.h"
#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"
#include "udp4/Udp4Service.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {
    Udp4DriverSupported, Udp4DriverStart, Udp4DriverStop, kUdp4DriverVersion, nullptr, nullptr};
constinit UINTN gUdp4LiveRecords = 0;

namespace {

constinit UINTN gServiceCount = 0;

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// The service this driver runs on Controller, or null.
Udp4Service *ServiceOn(EFI_HANDLE Controller, EFI_HANDLE DriverHandle) {
  VOID *Binding = nullptr;
  if (Controller == nullptr ||
      EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Binding, DriverHandle,
                                  Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  Udp4Service *Service = UDP4_SERVICE_FROM_BINDING(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding));
  if (Service->Signature != kUdp4ServiceSignature || Service->DriverHandle != DriverHandle ||
      Service->Controller != Controller) {
    return nullptr;  // another driver's
  }
  return Service;
}

VOID EFIAPI ServiceTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Udp4Service *>(Context);
  Service->Now++;
  if (Service->IcmpBudget < kUdp4IcmpBurst && Service->Now - Service->IcmpRefilled >= kUdp4IcmpRefillTicks) {
    Service->IcmpBudget++;
    Service->IcmpRefilled = Service->Now;
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Children) {
    Udp4ChildTick(BASE_CR(Entry, Udp4Child, ServiceLink), Service->Now);
  }
  // A receive refused earlier (no memory in the IPv4 driver) is tried again.
  LIST_FOR_EACH(Entry, &Service->IpChildren) {
    Udp4IpChildPostReceive(BASE_CR(Entry, Udp4IpChild, Link));
  }
}

// Frees what ServiceCreate made; the binding is not installed.
VOID ServiceFree(Udp4Service *Service) {
  if (Service->Tick != nullptr) {
    (void)gBS->SetTimer(Service->Tick, TimerCancel, 0);
    (void)gBS->CloseEvent(Service->Tick);
  }
  if (Service->AnchorIp4 != nullptr) {
    (void)gBS->CloseProtocol(Service->Anchor, &gEfiIp4ProtocolGuid, Service->DriverHandle, Service->Controller);
  }
  if (Service->Anchor != nullptr) {
    (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiIp4ServiceBindingProtocolGuid,
                           Service->Anchor);
  }
  Service->Signature = 0;
  FreePool(Service);
  gUdp4LiveRecords--;
  gServiceCount--;
}

EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE DriverHandle, Udp4Service **Result) {
  auto *Service = static_cast<Udp4Service *>(AllocateZeroPool(sizeof(Udp4Service)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  gUdp4LiveRecords++;
  gServiceCount++;
  Service->Signature = kUdp4ServiceSignature;
  Service->ServiceBinding.CreateChild = CreateChild;
  Service->ServiceBinding.DestroyChild = DestroyChild;
  Service->Controller = Controller;
  Service->DriverHandle = DriverHandle;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->IpChildren);
  constexpr UINT32 Range = static_cast<UINT32>(kUdp4EphemeralLast - kUdp4EphemeralFirst) + 1;
  Service->NextEphemeral = static_cast<UINT16>(kUdp4EphemeralFirst + RandomSeed() % Range);
  Service->IcmpBudget = kUdp4IcmpBurst;
  ScopeGuard Free([&] { ServiceFree(Service); });

  EFI_STATUS Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ServiceTick, Service, &Service->Tick);
  if (EFI_ERROR(Status)) {
    Service->Tick = nullptr;
    return Status;
  }
  Status = MakeServiceChild(Controller, DriverHandle, &gEfiIp4ServiceBindingProtocolGuid, &Service->Anchor);
  if (EFI_ERROR(Status)) {
    Service->Anchor = nullptr;
    return Status;
  }
  VOID *Ip4 = nullptr;
  Status = gBS->OpenProtocol(Service->Anchor, &gEfiIp4ProtocolGuid, &Ip4, DriverHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Service->AnchorIp4 = static_cast<EFI_IP4_PROTOCOL *>(Ip4);
  Free.Dismiss();
  *Result = Service;
  return EFI_SUCCESS;
}

// Destroys the children, the IPv4 children and the service. The binding
// goes first, so that nobody makes a child meanwhile; if a child cannot be
// destroyed the binding comes back and the service stays.
EFI_STATUS ServiceDestroy(Udp4Service *Service) {
  if (Service->Destroying) {
    return EFI_SUCCESS;
  }
  Service->Destroying = TRUE;
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                                      &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    Service->Destroying = FALSE;
    return Status;
  }
  // A destroy runs the firmware, which may destroy other children too:
  // every pass starts from the head again.
  BOOLEAN Refused = FALSE;
  while (!IsListEmpty(&Service->Children) && !Refused) {
    Udp4Child *Child = NET_LIST_HEAD(&Service->Children, Udp4Child, ServiceLink);
    Refused = EFI_ERROR(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Child->Handle));
  }
  if (Refused) {
    EFI_HANDLE Controller = Service->Controller;
    (void)gBS->InstallProtocolInterface(&Controller, &gEfiUdp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Service->ServiceBinding);
    Service->Destroying = FALSE;
    return EFI_DEVICE_ERROR;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    while (!IsListEmpty(&Service->IpChildren)) {
      Udp4IpChildClose(NET_LIST_HEAD(&Service->IpChildren, Udp4IpChild, Link));
    }
    (void)gBS->SetTimer(Service->Tick, TimerCancel, 0);
  }
  ServiceFree(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Service *Service = UDP4_SERVICE_FROM_BINDING(This);
  if (Service->Destroying) {
    return EFI_ACCESS_DENIED;
  }
  auto *Child = static_cast<Udp4Child *>(AllocatePool(sizeof(Udp4Child)));
  if (Child == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Udp4ChildInit(Service, Child);
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Udp4);
  if (EFI_ERROR(Status)) {
    FreePool(Child);
    return Status;
  }
  Child->Handle = *ChildHandle;
  // Ties the child to the anchor: whoever stops the anchor destroys the
  // children first.
  VOID *Ip4 = nullptr;
  Status = gBS->OpenProtocol(Service->Anchor, &gEfiIp4ProtocolGuid, &Ip4, Service->DriverHandle, Child->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallProtocolInterface(Child->Handle, &gEfiUdp4ProtocolGuid, &Child->Udp4);
    FreePool(Child);
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Child->ServiceLink);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Service *Service = UDP4_SERVICE_FROM_BINDING(This);
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiUdp4ProtocolGuid, &Interface, Service->DriverHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(static_cast<EFI_UDP4_PROTOCOL *>(Interface));
  if (Child->Signature != kUdp4ChildSignature) {
    return EFI_UNSUPPORTED;
  }
  if (Child->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4ChildState OldState;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (Child->State == Udp4Destroying) {
      return EFI_SUCCESS;  // a nested call while the protocol goes
    }
    OldState = Child->State;
    Child->State = Udp4Destroying;
  }
  (void)gBS->CloseProtocol(Service->Anchor, &gEfiIp4ProtocolGuid, Service->DriverHandle, ChildHandle);
  // At the caller's level: the firmware stops the consumers that opened
  // the protocol by driver, which may call back in.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, &Child->Udp4);
  if (EFI_ERROR(Status)) {
    VOID *Ip4 = nullptr;
    (void)gBS->OpenProtocol(Service->Anchor, &gEfiIp4ProtocolGuid, &Ip4, Service->DriverHandle, ChildHandle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Child->State = OldState;
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4ChildReset(Child, FALSE);
  RemoveEntryList(&Child->ServiceLink);
  Child->Signature = 0;
  FreePool(Child);
  return EFI_SUCCESS;
}

// Whether Handle is one of the service's open IPv4 children (*Found).
BOOLEAN IsIpChildHandle(Udp4Service *Service, EFI_HANDLE Handle, Udp4IpChild **Found) {
  LIST_FOR_EACH(Entry, &Service->IpChildren) {
    Udp4IpChild *IpChild = BASE_CR(Entry, Udp4IpChild, Link);
    if (IpChild->Handle == Handle) {
      *Found = IpChild;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

EFI_STATUS EFIAPI Udp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                             Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  return EFI_ERROR(Status) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS EFIAPI Udp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  Udp4Service *Service = nullptr;
  EFI_STATUS Status = ServiceCreate(Controller, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->InstallProtocolInterface(&Controller, &gEfiUdp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    ServiceFree(Service);
    return Status;
  }
  Status = gBS->SetTimer(Service->Tick, TimerPeriodic, kUdp4TickPeriod);
  if (EFI_ERROR(Status)) {
    (void)ServiceDestroy(Service);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  // Normally Controller is one of the IPv4 children the service opened by
  // driver; a firmware may also name the controller itself.
  EFI_HANDLE Nic = FindDriverOwner(Controller, &gEfiIp4ProtocolGuid);
  Udp4Service *Service = ServiceOn(Nic, This->DriverBindingHandle);
  if (Service == nullptr) {
    Service = ServiceOn(Controller, This->DriverBindingHandle);
  }
  if (Service == nullptr) {
    return EFI_SUCCESS;  // not one of ours
  }
  Udp4IpChild *IpChild = nullptr;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (IsIpChildHandle(Service, Controller, &IpChild)) {
      // The IPv4 driver takes this child away: its users lose their
      // configuration, the rest of the service stays.
      Udp4IpChildClose(IpChild);
      return EFI_SUCCESS;
    }
  }
  if (Controller != Service->Anchor && Controller != Service->Controller) {
    return EFI_SUCCESS;
  }
  if (NumberOfChildren == 0) {
    return ServiceDestroy(Service);
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    EFI_STATUS Status = Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
    // A consumer stopped by an earlier destruction may have destroyed a
    // later child of the list itself: that one is gone, not refused.
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED && !EFI_ERROR(Result)) {
      Result = Status;
    }
  }
  return Result;
}

EFI_STATUS Udp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected) {
  return InstallStackDriver(ImageHandle, &gUdp4DriverBinding, &gEfiIp4ServiceBindingProtocolGuid,
                            [](EFI_HANDLE Controller, EFI_HANDLE Driver) -> BOOLEAN {
                              return ServiceOn(Controller, Driver) != nullptr;
                            },
                            Connected);
}

EFI_STATUS Udp4DriverUninstall(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Binding = gUdp4DriverBinding.DriverBindingHandle;
  if (Binding != nullptr) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      for (UINTN Index = 0; Index < Count; Index++) {
        (void)gBS->DisconnectController(Handles[Index], Binding, nullptr);
      }
      FreePool(Handles);
    }
    if (gServiceCount != 0) {
      return EFI_DEVICE_ERROR;  // a child would not go: the driver stays
    }
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(Binding, &gEfiDriverBindingProtocolGuid, &gUdp4DriverBinding);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    gUdp4DriverBinding.DriverBindingHandle = nullptr;
  }
  // Received data a consumer still holds, or a transmit the IPv4 driver
  // has not handed back, comes back through this image's code.
  return gUdp4LiveRecords == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
