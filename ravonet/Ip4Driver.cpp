#include "ravonet/Ip4Driver.h"

#include "netlib/DpcLib.h"
#include "netlib/DriverModel.h"
#include "netlib/NetList.h"
#include "netlib/RandomSeed.h"
#include "ravonet/Ip4ComponentName.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "ravonet/Ip4Timer.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "uefi/IpSec2.h"
#include "uefi/LoadedImage.h"

// Set to 1 to publish the component-name protocols with the driver
// binding; the delivered images leave them out.
#ifndef RAVONET_COMPONENT_NAMES
#define RAVONET_COMPONENT_NAMES 0
#endif
inline constexpr bool kInstallComponentNames = RAVONET_COMPONENT_NAMES != 0;

// The two null handles are filled in by DriverEntry before the record is published; Supported,
// Start and Stop read DriverBindingHandle as the agent of their protocol opens.
constinit EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {Supported, Start, Stop, 0x0a, nullptr, nullptr};

// Multiplier and increment of the identification reseed.
inline constexpr UINT32 kIdSeedMultiplier = 1103515245;
inline constexpr UINT32 kIdSeedIncrement = 12345;

// ---- Entry and unload -------------------------------------------------------

// Watches for IPsec services as long as the driver is loaded: output looks
// one up only after a notification, not for every datagram.
constinit static EFI_EVENT IpSecEvent = nullptr;

VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID *Context) {
  // DriverEntry signals the event once itself, so TRUE means that a lookup is worth trying, not
  // that the protocol exists.
  IpSecPresent = TRUE;
}

// Each failure after the event is created closes it again, because a failed entry unloads the
// image and a later signal would call IpSecNotify in freed memory.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  // Every link completion runs as a deferred procedure. A platform without
  // the DPC service has no managed network either, so no controller is
  // ever supported there; the binding is still published.
  (void)DpcLibInitialize();

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage),
                        ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = DriverUnload;

  // The registration signals the event once, so IpSecNotify runs now.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpSecNotify, nullptr, &IpSecEvent);
  if (EFI_ERROR(Status)) {
    IpSecEvent = nullptr;
    return Status;
  }
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gEfiIpSec2ProtocolGuid, IpSecEvent, &Registration);
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
    return Status;
  }
  (void)gBS->SignalEvent(IpSecEvent);

  // Both handles must be set before the install below, since the firmware may use the binding as
  // soon as it is published. The install takes a pointer to a handle, hence the local copy.
  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  if constexpr (kInstallComponentNames) {
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding, &gEfiComponentNameProtocolGuid,
        &gIp4ComponentName, &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else {
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                    nullptr);
  }
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
  }
  return Status;
}

// The event is closed only once the protocols are gone. If their removal fails, the driver stays
// loaded and still needs the notification. Closing the event also ends its protocol registration.
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = UnloadDriverProtocols(ImageHandle);
  if (!EFI_ERROR(Status) && IpSecEvent != nullptr) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
  }
  return Status;
}

// ---- Driver binding ---------------------------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // TEST_PROTOCOL only asks whether the protocol is there: no interface is returned and no open is
  // recorded, so nothing has to be closed. Both service bindings must be present.
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// The IPv4 identification after a start: a linear congruential step over
// the platform seed, reduced modulo 0xFFFFFFFF, low 16 bits.
static UINT16 ReseedDatagramId(UINT32 Seed) {
  // The product wraps modulo 2^32. Seed 1 gives 1103527590 (0x41C67EA6), so the identification is
  // 0x7EA6. The modulo changes just one value, 0xFFFFFFFF, which becomes 0.
  UINT32 Value = Seed * kIdSeedMultiplier + kIdSeedIncrement;
  Value = Value % 0xFFFFFFFFu;
  return (UINT16)Value;
}

// Works as a transaction: each guard undoes one finished step on an early return, and both are
// dismissed once nothing can fail any more.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }

  Ip4Service *Service = nullptr;
  Status = ServiceCreate(ControllerHandle, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Declared before Unpublish, so it runs after it: guards unwind in reverse order, and the
  // protocols, which live inside the service record, must be off the handle before the record is
  // freed.
  ScopeGuard DropService([&] {
    (void)ServiceClean(Service);
    FreePool(Service);
  });

  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                  &Service->Config2.Config2Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard Unpublish([&] {
    (void)gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                   &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                   &Service->Config2.Config2Protocol, nullptr);
  });

  // EFI_ALREADY_STARTED is accepted because a receive request that is already pending serves the
  // purpose.
  Status = InterfaceReceiveFrame(Service->DefaultInterface, nullptr, Ip4InputFrame, Service);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    return Status;
  }
  Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, kIp4TimerPeriod);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Unpublish.Dismiss();
  DropService.Dismiss();
  NextDatagramId = ReseedDatagramId(RandomSeed());
  return EFI_SUCCESS;
}

// Skips a child that is not in the caller's buffer by returning success, so that the list walk
// does not take it for a failure.
EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  if (Entry == nullptr || Context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Listed = static_cast<ListedChildren *>(Context);
  Ip4Instance *IpInstance = BASE_CR(Entry, Ip4Instance, ServiceLink);
  if (!HandleInBuffer(IpInstance->Handle, Listed->NumberOfChildren, Listed->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Listed->ServiceBinding->DestroyChild(Listed->ServiceBinding, IpInstance->Handle);
}

// Stop for the ARP child of the default interface: the service stays, with
// a fresh unconfigured default interface and route table.
static EFI_STATUS RebuildAfterArpStop(Ip4Service *Service) {
  // The pending receive is cancelled before its interface is freed, so that it cannot complete
  // into released memory.
  InterfaceCancelReceive(Service->DefaultInterface);
  (void)InterfaceFree(Service->DefaultInterface, nullptr);
  Service->DefaultInterface = nullptr;
  if (Service->DefaultRoutes != nullptr) {
    Ip4RouteTableRelease(Service->DefaultRoutes);
    Service->DefaultRoutes = nullptr;
  }

  Ip4Interface *Interface = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  Ip4RouteTable *Routes = Ip4RouteTableCreate();
  // Covers either creation failing alone, so whichever object does exist is given back here.
  if (Interface == nullptr || Routes == nullptr) {
    // The service is left without a default interface: it receives
    // nothing and its default-address users get EFI_NO_MAPPING until it is
    // stopped.
    if (Interface != nullptr) {
      (void)InterfaceFree(Interface, nullptr);
    }
    if (Routes != nullptr) {
      Ip4RouteTableRelease(Routes);
    }
    return EFI_SUCCESS;
  }
  Service->DefaultInterface = Interface;
  Service->DefaultRoutes = Routes;
  InsertHeadList(&Service->Interfaces, &Interface->Link);
  (void)InterfaceReceiveFrame(Interface, nullptr, Ip4InputFrame, Service);
  Service->State = ServiceUnstarted;
  return EFI_SUCCESS;
}

// ControllerHandle may be the NIC itself or a child handle the driver holds on the
// managed-network, ARP or DHCP service. The cases below are tried in a fixed order, and each one
// but the last leaves the service published.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN IsDhcp = FALSE;
  // The lookups turn a child handle into the NIC handle that carries the service binding. DHCP
  // comes last, and only a match there sets IsDhcp; when none matches there is nothing to stop.
  EFI_HANDLE Nic = FindDriverOwner(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (Nic == nullptr) {
    Nic = FindDriverOwner(ControllerHandle, &gEfiArpProtocolGuid);
  }
  if (Nic == nullptr) {
    Nic = FindDriverOwner(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    IsDhcp = (Nic != nullptr);
  }
  if (Nic == nullptr) {
    return EFI_SUCCESS;
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                        This->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  Ip4Service *Service = IP4_SERVICE_FROM_BINDING(ServiceBinding);
  ASSERT(Service->Signature == kIp4ServiceSignature);

  // Losing the DHCP child ends only the address configuration that used it. The event is closed
  // even if the release reports an error, and the pointer is cleared so that it is not closed
  // twice.
  if (IsDhcp) {
    Status = ReleaseDhcpChild(&Service->Config2);
    if (Service->Config2.DhcpDoneEvent != nullptr) {
      (void)gBS->CloseEvent(Service->Config2.DhcpDoneEvent);
      Service->Config2.DhcpDoneEvent = nullptr;
    }
    return Status;
  }

  // With children listed, this call destroys just those; the service itself goes in a later call
  // that lists none.
  if (NumberOfChildren != 0) {
    ListedChildren Listed = {&Service->ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return DestroyAllInList(&Service->Children, DestroyListedChild, &Listed, nullptr);
  }

  if (Service->DefaultInterface != nullptr && ControllerHandle == Service->DefaultInterface->ArpChild) {
    return RebuildAfterArpStop(Service);
  }

  // Children that still exist point into the service, so it is kept until they are gone.
  if (!IsListEmpty(&Service->Children)) {
    return EFI_SUCCESS;
  }

  // The state is switched before the cleanup so that code running meanwhile can see the teardown,
  // and is put back if the cleanup fails.
  INTN OldState = Service->State;
  Service->State = ServiceDestroying;
  Status = ServiceClean(Service);
  if (EFI_ERROR(Status)) {
    Service->State = OldState;
    return Status;
  }
  // The record is freed only after this succeeds, because the published interfaces are fields of
  // it.
  Status = gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                    &Service->Config2.Config2Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    // Still published: the record stays (cleaned, in ServiceDestroying) so
    // that a later Stop can try again.
    return Status;
  }
  ControllerNameRelease();
  FreePool(Service);
  return EFI_SUCCESS;
}
