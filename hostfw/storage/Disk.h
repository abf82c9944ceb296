// A disk over an image with a GPT partition table: a whole-disk handle
// (BlockIo and DiskIo over the image) and, for every used entry of the
// table parsed from the image, a child handle whose path is the disk's
// followed by the hard-drive node (partition number, start, size, the
// entry's unique GUID as signature, GPT format) with BlockIo and DiskIo
// over the partition's blocks. The children exist from the start, or only
// once the whole-disk handle is connected (a simulated partition driver).
// A partition may carry a HostFileSystem over a host directory.
//
// The medium is read-only: writes answer EFI_WRITE_PROTECTED.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "uefi/DevicePathProtocols.h"
#include "hostfw/storage/BusDriver.h"
#include "hostfw/storage/FileSystem.h"
#include "uefi/BlockIo.h"
#include "uefi/DiskIo.h"

namespace hostfw::storage {

struct GptPartition {
  EFI_GUID TypeGuid;  // must not be all zero (that marks an unused entry)
  EFI_GUID UniqueGuid;
  uint64_t FirstLba;
  uint64_t LastLba;  // inclusive
  std::vector<uint8_t> Contents;  // written from FirstLba on (at most the partition's size)
};

inline constexpr uint32_t kGptEntryCount = 128;
inline constexpr uint64_t kGptFirstUsableLba = 34;  // with 512-byte blocks

// A disk image of Blocks blocks of 512 bytes: protective MBR, primary GPT
// header and entry array (CRCs set), the partitions' contents.
std::vector<uint8_t> BuildGptImage(uint64_t Blocks, const std::vector<GptPartition> &Partitions,
                                   const EFI_GUID &DiskGuid = EFI_GUID{0x5D1B6F30, 0x1C2A, 0x4E3B,
                                                                       {0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}});

struct DiskOptions {
  DevicePathBuilder Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(3, 0);
  uint32_t MediaId = 1;
  // Partitions appear when the whole-disk handle is connected.
  bool PartitionsOnConnect = false;
  // Partition number (1-based) -> host directory of its file system.
  std::map<uint32_t, std::filesystem::path> FileSystems;
};

class Disk {
 public:
  // Over the bytes of Image (512-byte blocks). A table that does not parse
  // gives a disk without partitions. Null after a firmware failure report.
  static std::unique_ptr<Disk> Create(Firmware &Fw, std::vector<uint8_t> Image, DiskOptions Opts = DiskOptions());
  // Over the contents of a host image file, read once now.
  static std::unique_ptr<Disk> CreateFromFile(Firmware &Fw, const std::filesystem::path &ImageFile,
                                              DiskOptions Opts = DiskOptions());
  ~Disk();
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;

  EFI_HANDLE Handle() const;
  // Entries of the parsed table; their handles exist once PartitionsPresent().
  size_t PartitionCount() const { return Parts.size(); }
  bool PartitionsPresent() const { return Present; }
  EFI_HANDLE PartitionHandle(size_t Index) const;
  const HARDDRIVE_DEVICE_PATH &PartitionNode(size_t Index) const;
  HostFileSystem *PartitionFileSystem(size_t Index) const;
  uint64_t ReadCalls() const { return Reads; }

  struct Volume;

 private:
  Disk(Firmware &Fw, std::vector<uint8_t> Image, DiskOptions Opts);
  bool ParseTable();
  EFI_STATUS CreatePartitions();
  EFI_STATUS InstallVolume(Volume &V);
  friend struct DiskOps;

  Firmware &Fw;
  std::vector<uint8_t> Bytes;
  DiskOptions Opts;
  std::unique_ptr<Volume> Whole;
  struct Part {
    HARDDRIVE_DEVICE_PATH Node;
    std::unique_ptr<Volume> V;
    std::unique_ptr<HostFileSystem> Fs;
  };
  std::vector<Part> Parts;
  bool Present = false;
  std::unique_ptr<BusDriver> Driver;
  uint64_t Reads = 0;
};

}  // namespace hostfw::storage
