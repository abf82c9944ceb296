// Creating and destroying a child of a network service binding. Kept apart
// from the rest of the library so that the boot application can link these
// two alone (target netlib_servicechild).
#pragma once

#include "uefi/Uefi.h"

// Creates a child of the service binding ServiceBindingGuid on Controller,
// opened on behalf of Image. *ChildHandle is the new child.
[[nodiscard]] EFI_STATUS MakeServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                          const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle);

// Destroys ChildHandle through the same service binding.
[[nodiscard]] EFI_STATUS DropServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                          const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle);
