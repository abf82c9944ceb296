// The DHCP4 driver: a driver binding for controllers that carry the UDP4
// service binding. Start builds the controller's Dhcp4Service: its two
// UDP4 children, opened by driver (so that the firmware stops this driver
// before UDP4 goes), and EFI_DHCP4_SERVICE_BINDING_PROTOCOL on the
// controller. Each child of the binding carries EFI_DHCP4_PROTOCOL and is
// opened by child controller on the service's address-less UDP4 child.
//
// Stop is called for the controller or for one of the UDP4 children: it
// destroys the listed DHCP4 children, or, without a list, every child and
// then the service. Destroying a child uninstalls its protocol first, so
// the firmware stops the drivers that hold it (Ravonet's DHCP policy
// among them) while the child still works.
#pragma once

#include "dhcp4/Dhcp4Service.h"
#include "uefi/DriverBinding.h"

// Below Ravonet's and UDP4's 0x0a, so that a firmware trying bindings by
// version on a new controller reaches this one after the layers below.
inline constexpr UINT32 kDhcp4DriverVersion = 0x08;

extern EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding;

EFI_STATUS EFIAPI Dhcp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Dhcp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Dhcp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                  EFI_HANDLE *ChildHandleBuffer);

// Installs gDhcp4DriverBinding on a handle of its own for the image
// ImageHandle (an image may carry several drivers) and connects it to
// every controller that already has the UDP4 service binding; *Connected
// is the number it started on.
[[nodiscard]] EFI_STATUS Dhcp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected);
// Disconnects the driver from every controller and uninstalls the
// binding; EFI_DEVICE_ERROR when a controller would not let go (the
// binding then stays); EFI_ACCESS_DENIED, with the binding gone, while a
// transmission UDP4 has not given back yet would still complete into this
// image (it must stay loaded; a later unload succeeds).
[[nodiscard]] EFI_STATUS Dhcp4DriverUninstall(EFI_HANDLE ImageHandle);

// The service of Controller when this driver runs there, else null.
Dhcp4Service *Dhcp4ServiceOf(EFI_HANDLE Controller);
