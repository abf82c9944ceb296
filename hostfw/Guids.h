// Short names for the GUIDs the simulator publishes or watches, and a GUID
// comparison for host code.
#pragma once

#include <cstring>

#include "uefi/Dpc.h"
#include "uefi/SystemTable.h"

namespace hostfw {

inline constexpr const EFI_GUID &kSimpleTextInProtocolGuid = gEfiSimpleTextInProtocolGuid;
inline constexpr const EFI_GUID &kSimpleTextOutProtocolGuid = gEfiSimpleTextOutProtocolGuid;
inline constexpr const EFI_GUID &kEventExitBootServicesGuid = gEfiEventExitBootServicesGuid;
inline constexpr const EFI_GUID &kEventBeforeExitBootServicesGuid = gEfiEventBeforeExitBootServicesGuid;
inline constexpr const EFI_GUID &kEventVirtualAddressChangeGuid = gEfiEventVirtualAddressChangeGuid;
inline constexpr const EFI_GUID &kDpcProtocolGuid = gEfiDpcProtocolGuid;

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

}  // namespace hostfw
