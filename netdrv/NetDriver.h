// The platform network driver: a driver binding for controllers that carry
// the simple network protocol and nothing above it. Start opens the SNP by
// driver and publishes the MNP and ARP service bindings on the controller
// (LinkService.h); Stop destroys the children (the drivers above are
// stopped by the firmware as their protocols go) and takes the bindings
// down. A controller whose SNP another driver holds (a full firmware's own
// MNP) is not supported, so the driver is harmless there.
#pragma once

#include "netdrv/LinkService.h"
#include "uefi/DriverBinding.h"

// Above Ravonet's 0x0a, so that a firmware trying bindings by version
// starts this one first on a new controller.
inline constexpr UINT32 kNetDriverVersion = 0x10;

extern EFI_DRIVER_BINDING_PROTOCOL gNetDriverBinding;

EFI_STATUS EFIAPI NetDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NetDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NetDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer);

// The largest payload to offer over Snp, 0 for the SNP's own figure. U-Boot
// reports the size of its frame buffer (1522: header, VLAN tag, payload
// and frame check sequence) as MaxPacketSize; over it the payload is 1500.
UINT32 NetDriverPayloadLimit(const EFI_SIMPLE_NETWORK_PROTOCOL *Snp);

// A platform's help for the SNP of a controller it knows: a poll hook and
// its context that the controller's link service runs after every timer
// poll, or null when the SNP needs none.
typedef LINK_POLL_HOOK (*NET_DRIVER_QUIRK)(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, VOID **Context);

// Installs gNetDriverBinding on ImageHandle (Quirk optional, asked on every
// Start) and connects it to every controller with an SNP; *Connected is
// the number it started on.
[[nodiscard]] EFI_STATUS NetDriverInstall(EFI_HANDLE ImageHandle, NET_DRIVER_QUIRK Quirk, UINTN *Connected);
// Disconnects the driver from every controller and uninstalls the binding;
// EFI_ACCESS_DENIED, with the binding kept, while a consumer still holds a
// frame delivered before the disconnect (its recycle runs in this image).
[[nodiscard]] EFI_STATUS NetDriverUninstall(EFI_HANDLE ImageHandle);
