// The IPv4 driver: its entry and unload, the driver binding that starts a
// service on every controller with the managed-network and ARP services
// and stops it again, and the watch for the IPsec protocol.
#pragma once

#include "uefi/DriverBinding.h"
#include "uefi/ServiceBinding.h"

extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer);

// What Stop hands to DestroyListedChild.
struct ListedChildren {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
};
EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context);

// Notify function of the IPsec protocol registration: sets IpSecPresent.
VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID *Context);
