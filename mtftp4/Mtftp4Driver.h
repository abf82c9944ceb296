// The MTFTP4 driver: a driver binding for controllers with the UDP4
// service binding. Start makes the controller's MTFTP4 service and
// installs EFI_MTFTP4_SERVICE_BINDING_PROTOCOL there; its children carry
// EFI_MTFTP4_PROTOCOL (Mtftp4Instance.h). The service and every child
// hold UDP4 children opened by driver, so that the UDP4 driver's stop
// stops this one first, child by child and then the service.
#pragma once

#include "uefi/DriverBinding.h"

inline constexpr UINT32 kMtftp4DriverVersion = 0x0a;

extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

EFI_STATUS EFIAPI Mtftp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// Installs gMtftp4DriverBinding for image ImageHandle on a handle of its
// own (an image may carry several drivers) and connects it to every
// controller that already has the UDP4 service; *Connected is the number
// it started on.
[[nodiscard]] EFI_STATUS Mtftp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected);
// Stops the driver on every controller and uninstalls the binding;
// EFI_ACCESS_DENIED (and the binding stays) while a child cannot go.
[[nodiscard]] EFI_STATUS Mtftp4DriverUninstall(EFI_HANDLE ImageHandle);
