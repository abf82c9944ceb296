// NetworkStack.efi: the network drivers above the IPv4 service, in one
// boot-service driver image that a firmware loads after Ravonet.efi. Its
// entry installs each driver's binding in turn (each on the services of
// the ones before it) and binds it wherever what it needs is there; its
// unload stops and uninstalls them in reverse order. The simulator starts
// the same entry as an image.
#pragma once

#include "uefi/Uefi.h"

EFI_STATUS EFIAPI NetworkStackEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
