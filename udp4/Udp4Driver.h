// The UDP4 driver: a driver binding for controllers that carry the IPv4
// service binding. Start publishes EFI_UDP4_SERVICE_BINDING_PROTOCOL on the
// controller; each child it creates carries EFI_UDP4_PROTOCOL and sends
// and receives through an IPv4 child (Udp4Service.h). Stop is called for
// the service's IPv4 children as the IPv4 driver lets them go, and tears
// down the children that hang from them.
//
// Token statuses beyond the usual ones: a receive completes with the
// network status of an ICMP error that quotes a datagram the child sent
// (EFI_NETWORK_UNREACHABLE, EFI_HOST_UNREACHABLE, EFI_PROTOCOL_UNREACHABLE,
// EFI_PORT_UNREACHABLE for destination-unreachable codes 0/6/9/11, 1/7/10/12,
// 2 and 3; EFI_ICMP_ERROR for every other error) with no receive data; a
// transmit whose TransmitTimeout passes completes with EFI_TIMEOUT.
#pragma once

#include "uefi/DriverBinding.h"

inline constexpr UINT32 kUdp4DriverVersion = 0x0a;

EFI_STATUS EFIAPI Udp4DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Udp4DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Udp4DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// Installs the binding of image ImageHandle on a handle of its own and
// connects it to every controller that already has the IPv4 service;
// *Connected is the number it started on.
[[nodiscard]] EFI_STATUS Udp4DriverInstall(EFI_HANDLE ImageHandle, UINTN *Connected);
// Stops the driver on every controller and uninstalls the binding.
// EFI_ACCESS_DENIED (the binding stays gone, the image must stay loaded)
// while a consumer still holds received data or a transmit is still with
// the IPv4 driver.
[[nodiscard]] EFI_STATUS Udp4DriverUninstall(EFI_HANDLE ImageHandle);
