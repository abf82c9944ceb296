// The service tables: the entry points that check a call is legal now
// and hand it to the active firmware.
#pragma once

#include <cstddef>

#include "uefi/Base.h"

namespace hostfw {

class Firmware;

// Points the firmware's boot and runtime service tables and its system
// table at the entry points.
void FillServiceTables(Firmware &F);
// The CRC32 of the UEFI table headers.
UINT32 HostCrc32(const void *Data, size_t Size);

}  // namespace hostfw
