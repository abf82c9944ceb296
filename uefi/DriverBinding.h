// The driver binding protocol of the UEFI driver model.
#pragma once

#include "uefi/SystemTable.h"

// Lays out the table a UEFI driver installs so that the firmware can test a controller, start the
// driver on it and later stop it.
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI *Supported)
  (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
  EFI_STATUS(EFIAPI *Start)
  (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
  // With NumberOfChildren zero the controller itself is released; otherwise only the listed
  // children are stopped.
  EFI_STATUS(EFIAPI *Stop)
  (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN UINTN NumberOfChildren,
   IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
// Three pointers and Version end at 28; padding moves ImageHandle to 32.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
