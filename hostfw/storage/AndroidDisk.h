// Android boot partitions on GPT disks: the path the boot manager names
// such a partition by, the partition's own path (disk, hard-drive node)
// followed by a relative-offset-range node over its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/storage/Disk.h"

namespace hostfw::storage {

// Appends a media relative-offset-range node (Start and End are byte
// offsets, End inclusive).
DevicePathBuilder &AppendOffsetRange(DevicePathBuilder &Path, UINT64 Start, UINT64 End);

// The device path of partition Index of Disk followed by an offset-range
// node over the whole partition. Empty when the partition has no handle.
std::vector<uint8_t> AndroidBootPath(Firmware &Fw, const Disk &Disk, size_t Index);

}  // namespace hostfw::storage
