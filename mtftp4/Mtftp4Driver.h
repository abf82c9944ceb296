// The MTFTP4 driver: a driver binding for controllers with the UDP4
// service binding. Start makes the controller's MTFTP4 service and
// installs EFI_MTFTP4_SERVICE_BINDING_PROTOCOL there; its children carry
// EFI_MTFTP4_PROTOCOL (Mtftp4Instance.h). The service and every child
// hold UDP4 children opened by driver, so that the UDP4 driver's stop
// stops this one first, child by child and then the service.
#pragma once

#include "uefi/DriverBinding.h"

// Above Ravonet's 0x0a: the drivers of the stack rank above the IPv4 layer.
inline constexpr UINT32 kMtftp4DriverVersion = 0x10;

extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

EFI_STATUS EFIAPI Mtftp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// Installs gMtftp4DriverBinding for ImageHandle on a handle of its own (an
// image may carry several drivers).
[[nodiscard]] EFI_STATUS Mtftp4DriverInstall(EFI_HANDLE ImageHandle);
// Stops the driver on every controller and uninstalls the binding;
// EFI_ACCESS_DENIED (and the binding stays) while a child is still held.
[[nodiscard]] EFI_STATUS Mtftp4DriverUninstall();
