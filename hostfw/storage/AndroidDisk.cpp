/*
 * Builds the device path of a boot partition by copying the partition handle's path and adding a
 * range node that covers all its bytes.
 */
#include "hostfw/storage/AndroidDisk.h"

namespace hostfw::storage {

namespace {
// Least significant byte first, as device path nodes store numbers.
void Put(std::vector<uint8_t> &Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; I++) {
    Out.push_back(uint8_t(Value >> (8 * I)));
  }
}
}  // namespace

DevicePathBuilder &AppendOffsetRange(DevicePathBuilder &Path, UINT64 Start, UINT64 End) {
  std::vector<uint8_t> Body;
  Put(Body, 0, 4);  // reserved
  Put(Body, Start, 8);
  Put(Body, End, 8);
  return Path.Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Body);
}

std::vector<uint8_t> AndroidBootPath(Firmware &Fw, const Disk &Disk, size_t Index) {
  if (!Disk.PartitionsPresent() || Index >= Disk.PartitionCount()) {
    return {};
  }
  const EFI_DEVICE_PATH_PROTOCOL *Partition = Fw.DevicePathOf(Disk.PartitionHandle(Index));
  if (Partition == nullptr) {
    return {};
  }
  // The size is in 512-byte blocks and End is inclusive: 8 blocks give the range 0 to 4095.
  UINT64 Bytes = Disk.PartitionNode(Index).PartitionSize * 512;
  DevicePathBuilder Path;
  Path.Append(Partition);
  return AppendOffsetRange(Path, 0, Bytes - 1).Bytes();
}

}  // namespace hostfw::storage
