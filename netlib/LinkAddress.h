// The link a network service runs on: the controller with the simple
// network protocol, its VLAN, its link (hardware) address and that
// address's text form.
#pragma once

#include "uefi/Uefi.h"

struct EFI_SIMPLE_NETWORK_PROTOCOL;

// The handle carrying the simple network protocol for Handle: itself, or the
// nearest one along its device path; null when none. *Snp, when asked, is
// the protocol.
EFI_HANDLE FindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// The VLAN identifier in Handle's device path, 0 when none.
UINT16 FindVlanId(EFI_HANDLE Handle);

// The link (hardware) address of the controller behind ServiceHandle, from
// its simple network protocol or else through a managed network child.
[[nodiscard]] EFI_STATUS GetLinkAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *Address,
                                        UINT32 *AddressSize);

// The link address as upper-case hex digits, with "\VVVV" (hex VLAN
// identifier) appended on a VLAN. *Text is a pool allocation the caller
// frees.
[[nodiscard]] EFI_STATUS LinkAddressText(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **Text);
