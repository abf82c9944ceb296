#include "netdrv/NetDriver.h"

#include "runtime/FirmwareVendor.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "uefi/Arp.h"

// The two null handles are filled in by NetDriverInstall before the binding is published.
constinit EFI_DRIVER_BINDING_PROTOCOL gNetDriverBinding = {
    NetDriverSupported, NetDriverStart, NetDriverStop, kNetDriverVersion, nullptr, nullptr};

namespace {

constexpr UINT32 kUBootFrameBuffer = 1522;
constexpr UINT32 kEthernetPayload = 1500;
constinit NET_DRIVER_QUIRK gQuirk = nullptr;

// Another driver's binding can sit on the handle, so signature and handle must both match before
// the service is used. GET_PROTOCOL opens need no matching close.
LinkService *ServiceOn(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  VOID *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding, Agent,
                                  Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  LinkService *Service = LINK_SERVICE_FROM_MNP_BINDING(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding));
  return Service->Signature == kLinkServiceSignature && Service->Handle == Controller ? Service : nullptr;
}

}  // namespace

// On U-Boot with an Ethernet header and a MaxPacketSize of 1522, the answer is 1500; in other
// cases it is 0. Snp->Mode must not be null, which NetDriverSupported has checked.
UINT32 NetDriverPayloadLimit(const EFI_SIMPLE_NETWORK_PROTOCOL *Snp) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  if (IsUBoot() && Mode->MediaHeaderSize == kEtherHeaderSize && Mode->MaxPacketSize == kUBootFrameBuffer) {
    return kEthernetPayload;
  }
  return 0;
}

EFI_STATUS EFIAPI NetDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Someone else's managed network on the controller already serves it.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // Opening BY_DRIVER also shows whether another driver holds the SNP, which a plain test would
  // not. It is closed again below, because a Supported call must leave the controller as it was.
  Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;  // no SNP, or another driver holds it
  }
  BOOLEAN Ethernet = Snp->Mode != nullptr && Snp->Mode->HwAddressSize == kEtherAddressSize &&
                     Snp->Mode->MediaHeaderSize == kEtherHeaderSize;
  (void)gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  return Ethernet ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NetDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LinkOptions Options{};
  Options.Snp = Snp;
  Options.ServiceHandle = Controller;
  Options.VlanId = 0;
  Options.MaxPayload = NetDriverPayloadLimit(Snp);
  Options.InstallMnp = TRUE;
  Options.InstallArp = TRUE;
  if (gQuirk != nullptr) {
    Options.PollHook = gQuirk(Snp, &Options.PollHookContext);
  }
  LinkService *Service = nullptr;
  Status = LinkServiceCreate(&Options, &Service);
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer) {
  LinkService *Service = ServiceOn(Controller, This->DriverBindingHandle);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    return EFI_SUCCESS;  // the children are not opened by child: the whole stop below takes them
  }
  // The service works through the SNP, so it goes first. If it cannot be destroyed, the SNP stays
  // open and the driver remains bound.
  EFI_STATUS Status = LinkServiceDestroy(Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
}

EFI_STATUS NetDriverInstall(EFI_HANDLE ImageHandle, NET_DRIVER_QUIRK Quirk, UINTN *Connected) {
  gQuirk = Quirk;
  gNetDriverBinding.ImageHandle = ImageHandle;
  gNetDriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gNetDriverBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Connected = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return EFI_SUCCESS;  // no controller yet: the firmware connects later ones
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_HANDLE Drivers[] = {ImageHandle, nullptr};
    (void)gBS->ConnectController(Handles[Index], Drivers, nullptr, FALSE);
    // The status of the connect is not used; a controller counts when a service of this driver is
    // found on it, including one bound earlier.
    if (ServiceOn(Handles[Index], ImageHandle) != nullptr) {
      (*Connected)++;
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS NetDriverUninstall(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    BOOLEAN Left = FALSE;
    for (UINTN Index = 0; Index < Count; Index++) {
      if (ServiceOn(Handles[Index], ImageHandle) == nullptr) {
        continue;
      }
      (void)gBS->DisconnectController(Handles[Index], ImageHandle, nullptr);
      Left = Left || ServiceOn(Handles[Index], ImageHandle) != nullptr;
    }
    FreePool(Handles);
    if (Left) {
      return EFI_DEVICE_ERROR;  // a driver above would not let go: the image stays
    }
  }
  if (LinkLingeringServices() != 0) {
    return EFI_ACCESS_DENIED;  // a consumer still holds frames whose recycle runs in this image
  }
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gNetDriverBinding);
}
