// IPv4 header options: the checks of options given or received, and the
// copy of the options that belong to one fragment's header.
#pragma once

#include "uefi/Base.h"

// Option types the datapath looks into.
inline constexpr UINT8 kIp4OptionEnd = 0;
inline constexpr UINT8 kIp4OptionNop = 1;
inline constexpr UINT8 kIp4OptionRecordRoute = 7;
inline constexpr UINT8 kIp4OptionLooseSource = 0x83;
inline constexpr UINT8 kIp4OptionStrictSource = 0x89;
inline constexpr UINT8 kIp4OptionCopyFlag = 0x80;

// Option well-formedness. Received selects the source-route rule: a
// received route must be used up, a route to send must start at its first
// address.
BOOLEAN Ip4ValidateOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN Received);

// The options of one fragment's header, padded to a multiple of 4 with an
// end-of-options byte, into Buf (capacity *BufLen). Without Buf, or when it
// is short, EFI_BUFFER_TOO_SMALL with the needed length in *BufLen. No
// options to copy gives *BufLen 0.
[[nodiscard]] EFI_STATUS Ip4CopyOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN FirstFragment,
                                        UINT8 *Buf OPTIONAL, UINT32 *BufLen);
