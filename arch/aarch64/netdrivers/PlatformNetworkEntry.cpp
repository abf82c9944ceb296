// PlatformNetwork.efi: the platform network drivers for a firmware that
// offers the simple network protocol (SNP) of its NICs and nothing above it,
// as U-Boot does. A resident boot-service driver: it publishes the managed
// network (MNP) and ARP service bindings on every such controller
// (netdrv/NetDriver.h), so that an IPv4 driver can bind there, and takes
// them down again when it is unloaded. Under U-Boot it also keeps the
// receive queue of a virtio-net NIC moving (UBootVirtioNet.h).
#include "arch/aarch64/netdrivers/UBootVirtioNet.h"
#include "netdrv/NetDriver.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "uefi/LoadedImage.h"

namespace {

EFI_STATUS EFIAPI PlatformNetworkUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDriverUninstall(ImageHandle);
  if (Status == EFI_ACCESS_DENIED) {
    Print(u"PlatformNetwork: cannot unload, an application still holds received frames: %r\r\n", Status);
  } else if (EFI_ERROR(Status)) {
    Print(u"PlatformNetwork: cannot unload, a driver above still holds the services: %r\r\n", Status);
  }
  return Status;
}

// One line per controller: its address and the payload it offers.
VOID Report(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding))) {
      continue;
    }
    LinkService *Service = LINK_SERVICE_FROM_MNP_BINDING(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding));
    if (Service->Signature != kLinkServiceSignature) {
      continue;  // another driver's
    }
    const UINT8 *Mac = LinkStationAddress(Service);
    Print(u"PlatformNetwork: %02x:%02x:%02x:%02x:%02x:%02x payload %u (SNP reports %u)%s\r\n", Mac[0], Mac[1],
          Mac[2], Mac[3], Mac[4], Mac[5], LinkMaxPayload(Service), Service->Snp->Mode->MaxPacketSize,
          Service->PollHook != nullptr ? u", virtio-net receive queue notified after each poll" : u"");
  }
  FreePool(Handles);
}

}  // namespace

EFI_STATUS EFIAPI PlatformNetworkEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Connected = 0;
  Status = NetDriverInstall(ImageHandle, UBootVirtioNetQuirk, &Connected);
  if (EFI_ERROR(Status)) {
    Print(u"PlatformNetwork: cannot install the driver binding: %r\r\n", Status);
    return Status;
  }
  LoadedImage->Unload = PlatformNetworkUnload;
  Print(u"PlatformNetwork: MNP and ARP services on %u network controller(s)\r\n", static_cast<UINT32>(Connected));
  Report(ImageHandle);
  // A driver that returns success stays resident.
  return EFI_SUCCESS;
}
