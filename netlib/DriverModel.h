// Driver-model helpers of the network drivers: installing a driver and
// connecting it, finding a child's owner, unloading an image's bindings,
// looking a handle up in a buffer.
#pragma once

#include "uefi/Uefi.h"

struct EFI_DRIVER_BINDING_PROTOCOL;

// True when Handle is among the first Count entries of Handles.
BOOLEAN HandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles OPTIONAL);

// Disconnects and uninstalls every driver binding (and its component names)
// that belongs to Image.
[[nodiscard]] EFI_STATUS UnloadDriverProtocols(EFI_HANDLE Image);

// Whether the driver whose binding is on DriverHandle runs on Controller.
typedef BOOLEAN (*NET_DRIVER_STARTED)(EFI_HANDLE Controller, EFI_HANDLE DriverHandle);

// Installs Binding for image Image on a handle of its own (an image may
// carry several drivers: Binding's ImageHandle and DriverBindingHandle are
// set) and connects it to every controller that already carries Protocol;
// *Connected is the number on which Started holds after. Only a failed
// install is an error: controllers that come later the firmware connects.
[[nodiscard]] EFI_STATUS InstallStackDriver(EFI_HANDLE Image, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                            const EFI_GUID *Protocol, NET_DRIVER_STARTED Started, UINTN *Connected);

// The controller that opened Protocol on Child by driver, or null.
EFI_HANDLE FindDriverOwner(EFI_HANDLE Child, const EFI_GUID *Protocol);
