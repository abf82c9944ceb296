// Text conversions of the configuration form: dotted-decimal addresses and
// space-separated address lists in UCS-2, in the widths of its fields.
#pragma once

#include "ravonet/Ip4Config2Form.h"

// Dotted-decimal to 4 bytes in network order; EFI_INVALID_PARAMETER unless
// exactly four components of at most 255 (an empty one counts as 0, one
// trailing dot is allowed).
[[nodiscard]] EFI_STATUS ParseDottedQuad(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address);
// Addresses separated by spaces into a pool array (*Addresses is null for
// an empty list). EFI_INVALID_PARAMETER for any bad token.
[[nodiscard]] EFI_STATUS ParseAddressList(const CHAR16 *Text, EFI_IPv4_ADDRESS **Addresses, UINT32 *Count);
// "%d.%d.%d.%d" into a 16-character field.
VOID FormatDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 (&Field)[kIp4AddressFieldChars]);
// The addresses separated by single spaces into the 255-character DNS
// field; addresses that no longer fit whole are left out. Returns how many
// were written.
UINT32 FormatAddressList(const EFI_IPv4_ADDRESS *Addresses, UINT32 Count, CHAR16 (&Field)[kIp4DnsFieldChars]);
// Leading one bits of a contiguous mask (network order); 0 for a
// non-contiguous or zero mask.
UINT32 MaskPrefixLength(const EFI_IPv4_ADDRESS *Mask);
