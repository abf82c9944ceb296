// The service binding protocol shape shared by every network service
// (MNP, ARP, IPv4, DHCP4, MTFTP4); each service has its own GUID, kept in
// that service's header.
#pragma once

#include "uefi/Base.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI *CreateChild)(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle);
  EFI_STATUS(EFIAPI *DestroyChild)(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
