/*
 * Serves a disk image held in memory as read-only UEFI block devices. Create installs the whole
 * disk as one Volume, ParseTable reads the GPT into Parts, and CreatePartitions gives each part a
 * Volume of its own, either at once or when the bus driver is connected. Firmware calls reach the
 * static functions of DiskOps, which go from the protocol pointer to the Volume, check the request
 * and copy from the bytes all volumes share. BuildGptImage works the other way and makes such an
 * image from a list of partitions.
 */
#include "hostfw/storage/Disk.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace hostfw::storage {

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kEntrySize = 128;

// Works bit by bit with the reflected polynomial. Subtracting the low bit from zero gives a mask
// of all ones or all zeros, so the polynomial is applied only when a one is shifted out. The text
// 123456789 gives 0xCBF43926.
uint32_t Crc32(const uint8_t *Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc ^= Data[I];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

// Copies in the host's byte order, which must be little-endian to match the GPT. Offset needs no
// alignment, but the whole value must fit in Out.
template <typename T>
void Put(std::vector<uint8_t> &Out, size_t Offset, T Value) {
  std::memcpy(Out.data() + Offset, &Value, sizeof(Value));
}

template <typename T>
T Get(const std::vector<uint8_t> &In, size_t Offset) {
  T Value;
  std::memcpy(&Value, In.data() + Offset, sizeof(Value));
  return Value;
}

}  // namespace

// Blocks must leave room for the entry array that starts at block 2, and each partition needs
// LastLba at or above FirstLba. Partitions past kGptEntryCount are left out.
std::vector<uint8_t> BuildGptImage(uint64_t Blocks, const std::vector<GptPartition> &Partitions,
                                   const EFI_GUID &DiskGuid) {
  std::vector<uint8_t> Image(Blocks * kBlockSize, 0);
  // Protective MBR: one partition of type 0xEE covering the disk.
  Image[446 + 4] = 0xEE;
  Put<uint32_t>(Image, 446 + 8, 1);
  Put<uint32_t>(Image, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(Blocks - 1, 0xFFFFFFFFu)));
  Image[510] = 0x55;
  Image[511] = 0xAA;
  const size_t Entries = 2 * kBlockSize;
  for (size_t I = 0; I < Partitions.size() && I < kGptEntryCount; I++) {
    const GptPartition &P = Partitions[I];
    size_t At = Entries + I * kEntrySize;
    std::memcpy(&Image[At], &P.TypeGuid, 16);
    std::memcpy(&Image[At + 16], &P.UniqueGuid, 16);
    Put<uint64_t>(Image, At + 32, P.FirstLba);
    Put<uint64_t>(Image, At + 40, P.LastLba);
    // Blocks 40 to 47 give room for 8 * 512 = 4096 bytes. Longer contents are cut there, so they
    // cannot run into the next partition, and also at the end of the image.
    size_t Room = (P.LastLba - P.FirstLba + 1) * kBlockSize;
    if (!P.Contents.empty() && P.FirstLba * kBlockSize < Image.size()) {
      size_t Count = std::min({P.Contents.size(), Room, Image.size() - P.FirstLba * kBlockSize});
      std::memcpy(&Image[P.FirstLba * kBlockSize], P.Contents.data(), Count);
    }
  }
  size_t Header = kBlockSize;
  std::memcpy(&Image[Header], "EFI PART", 8);
  Put<uint32_t>(Image, Header + 8, 0x00010000);
  Put<uint32_t>(Image, Header + 12, 92);
  Put<uint64_t>(Image, Header + 24, 1);
  Put<uint64_t>(Image, Header + 32, Blocks - 1);
  Put<uint64_t>(Image, Header + 40, kGptFirstUsableLba);
  Put<uint64_t>(Image, Header + 48, Blocks - kGptFirstUsableLba);
  std::memcpy(&Image[Header + 56], &DiskGuid, 16);
  Put<uint64_t>(Image, Header + 72, 2);
  Put<uint32_t>(Image, Header + 80, kGptEntryCount);
  Put<uint32_t>(Image, Header + 84, kEntrySize);
  // This checksum is part of the header, so it must be in place before the header's own, which is
  // taken while its field still holds zero, as ParseTable expects.
  Put<uint32_t>(Image, Header + 88, Crc32(&Image[Entries], kGptEntryCount * kEntrySize));
  Put<uint32_t>(Image, Header + 16, Crc32(&Image[Header], 92));
  return Image;
}

// One block device, the whole disk or a partition. BlockIo and DiskIo come first in their records,
// so the protocol pointer a caller passes is also the record's address, and Self leads back here.
// The protocol database holds pointers into this object and PathBytes, so neither may move while
// installed.
struct Disk::Volume {
  struct BlockRecord {
    EFI_BLOCK_IO_PROTOCOL BlockIo;
    Volume *Self;
  };
  struct DiskRecord {
    EFI_DISK_IO_PROTOCOL DiskIo;
    Volume *Self;
  };
  BlockRecord Block{};
  DiskRecord DiskIo{};
  EFI_BLOCK_IO_MEDIA Media{};
  Disk *Owner = nullptr;
  uint64_t FirstLba = 0;
  uint64_t Blocks = 0;
  std::vector<uint8_t> PathBytes;
  EFI_HANDLE Handle = nullptr;
};

struct DiskOps {
  using Volume = Disk::Volume;

  static EFI_STATUS Check(Volume *V, UINT32 MediaId, UINT64 Offset, UINTN Size, const VOID *Buffer) {
    if (MediaId != V->Media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    UINT64 Limit = V->Blocks * kBlockSize;
    // Offset is compared first so that Limit - Offset cannot wrap. On 8 blocks Limit is 4096:
    // offset 4000 with size 96 passes, with size 97 it fails.
    if ((Size != 0 && Buffer == nullptr) || Offset > Limit || Size > Limit - Offset) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  static void Copy(Volume *V, UINT64 Offset, UINTN Size, VOID *Buffer) {
    V->Owner->Reads++;
    std::memcpy(Buffer, V->Owner->Bytes.data() + V->FirstLba * kBlockSize + Offset, Size);
  }

  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Extended) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                      VOID *Buffer) {
    Volume *V = reinterpret_cast<Volume::BlockRecord *>(This)->Self;
    if (Size % kBlockSize != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }
    // Rejects large block numbers before they are multiplied, as the product could wrap to a valid
    // offset. Lba equal to Blocks goes on to Check, which refuses any size but zero there.
    if (Lba > V->Blocks) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Status = Check(V, MediaId, Lba * kBlockSize, Size, Buffer);
    if (!EFI_ERROR(Status)) {
      Copy(V, Lba * kBlockSize, Size, Buffer);
    }
    return Status;
  }

  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                       const VOID *Buffer) {
    return EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size,
                                    VOID *Buffer) {
    Volume *V = reinterpret_cast<Volume::DiskRecord *>(This)->Self;
    EFI_STATUS Status = Check(V, MediaId, Offset, Size, Buffer);
    if (!EFI_ERROR(Status)) {
      Copy(V, Offset, Size, Buffer);
    }
    return Status;
  }

  static EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size,
                                     const VOID *Buffer) {
    return EFI_WRITE_PROTECTED;
  }
};

Disk::Disk(Firmware &Fw, std::vector<uint8_t> Image, DiskOptions Options)
    : Fw(Fw), Bytes(std::move(Image)), Opts(std::move(Options)) {}

std::unique_ptr<Disk> Disk::CreateFromFile(Firmware &Fw, const std::filesystem::path &ImageFile, DiskOptions Opts) {
  std::ifstream In(ImageFile, std::ios::binary);
  if (!In) {
    Fw.Fail("storage: cannot read the disk image " + ImageFile.string());
    return nullptr;
  }
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  return Create(Fw, std::move(Image), std::move(Opts));
}

std::unique_ptr<Disk> Disk::Create(Firmware &Fw, std::vector<uint8_t> Image, DiskOptions Opts) {
  if (Image.size() < 2 * kBlockSize) {
    Fw.Fail("storage: a disk image needs at least two blocks");
    return nullptr;
  }
  // Drops a trailing partial block: 1300 bytes become 1024.
  Image.resize(Image.size() / kBlockSize * kBlockSize);
  std::unique_ptr<Disk> D(new Disk(Fw, std::move(Image), std::move(Opts)));
  D->Whole = std::make_unique<Volume>();
  D->Whole->Owner = D.get();
  D->Whole->Blocks = D->Bytes.size() / kBlockSize;
  D->Whole->PathBytes = D->Opts.Path.Bytes();
  if (EFI_ERROR(D->InstallVolume(*D->Whole))) {
    Fw.Fail("storage: cannot install the disk");
    return nullptr;
  }
  // The result is not needed: without a valid table Parts stays empty and the disk has no
  // partitions.
  D->ParseTable();
  if (D->Opts.PartitionsOnConnect) {
    D->Driver = BusDriver::Create(Fw, "partition driver");
    if (D->Driver == nullptr) {
      return nullptr;
    }
    // The callback can hold a plain pointer, since the object does not move when D is returned and
    // the destructor ends the driver.
    Disk *Self = D.get();
    D->Driver->Manage(D->Whole->Handle, [Self](EFI_HANDLE) { return Self->CreatePartitions(); });
  } else if (EFI_ERROR(D->CreatePartitions())) {
    Fw.Fail("storage: cannot install the partitions");
    return nullptr;
  }
  return D;
}

Disk::~Disk() {
  // Each file system goes before the handle it sits on, and the partitions before the driver and
  // the whole disk. Uninstalling needs the same interface pointers as the install.
  for (auto It = Parts.rbegin(); It != Parts.rend(); ++It) {
    It->Fs.reset();
    Volume *V = It->V.get();
    if (V != nullptr && V->Handle != nullptr && Fw.IsHandle(V->Handle)) {
      (void)Fw.BootServices()->UninstallMultipleProtocolInterfaces(
          V->Handle, &gEfiDevicePathProtocolGuid, V->PathBytes.data(), &gEfiBlockIoProtocolGuid, &V->Block.BlockIo,
          &gEfiDiskIoProtocolGuid, &V->DiskIo.DiskIo, nullptr);
    }
  }
  Driver.reset();
  if (Whole != nullptr && Whole->Handle != nullptr && Fw.IsHandle(Whole->Handle)) {
    (void)Fw.BootServices()->UninstallMultipleProtocolInterfaces(
        Whole->Handle, &gEfiDevicePathProtocolGuid, Whole->PathBytes.data(), &gEfiBlockIoProtocolGuid,
        &Whole->Block.BlockIo, &gEfiDiskIoProtocolGuid, &Whole->DiskIo.DiskIo, nullptr);
  }
}

EFI_STATUS Disk::InstallVolume(Volume &V) {
  V.Media.MediaId = Opts.MediaId;
  V.Media.MediaPresent = TRUE;
  // Whole must already be set when the disk itself is installed, or it would be marked as a
  // partition.
  V.Media.LogicalPartition = &V != Whole.get();
  V.Media.ReadOnly = TRUE;
  V.Media.BlockSize = kBlockSize;
  V.Media.IoAlign = 0;
  V.Media.LastBlock = V.Blocks - 1;
  V.Block.BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  V.Block.BlockIo.Media = &V.Media;
  V.Block.BlockIo.Reset = DiskOps::Reset;
  V.Block.BlockIo.ReadBlocks = DiskOps::ReadBlocks;
  V.Block.BlockIo.WriteBlocks = DiskOps::WriteBlocks;
  V.Block.BlockIo.FlushBlocks = DiskOps::FlushBlocks;
  V.Block.Self = &V;
  V.DiskIo.DiskIo.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  V.DiskIo.DiskIo.ReadDisk = DiskOps::ReadDisk;
  V.DiskIo.DiskIo.WriteDisk = DiskOps::WriteDisk;
  V.DiskIo.Self = &V;
  return Fw.BootServices()->InstallMultipleProtocolInterfaces(
      &V.Handle, &gEfiDevicePathProtocolGuid, V.PathBytes.data(), &gEfiBlockIoProtocolGuid, &V.Block.BlockIo,
      &gEfiDiskIoProtocolGuid, &V.DiskIo.DiskIo, nullptr);
}

bool Disk::ParseTable() {
  const size_t Header = kBlockSize;
  if (Bytes.size() < 2 * kBlockSize || std::memcmp(&Bytes[Header], "EFI PART", 8) != 0) {
    return false;
  }
  uint32_t HeaderSize = Get<uint32_t>(Bytes, Header + 12);
  // At least 92 bytes covers the fields read here, and at most one block keeps the copy inside
  // block 1.
  if (HeaderSize < 92 || HeaderSize > kBlockSize) {
    return false;
  }
  // The stored checksum was made with its own field zero; a copy lets that be repeated without
  // changing Bytes.
  std::vector<uint8_t> Copy(Bytes.begin() + Header, Bytes.begin() + Header + HeaderSize);
  uint32_t HeaderCrc = Get<uint32_t>(Copy, 16);
  Put<uint32_t>(Copy, 16, 0);
  if (Crc32(Copy.data(), HeaderSize) != HeaderCrc) {
    return false;
  }
  uint64_t EntryLba = Get<uint64_t>(Bytes, Header + 72);
  uint32_t Count = Get<uint32_t>(Bytes, Header + 80);
  uint32_t EntrySize = Get<uint32_t>(Bytes, Header + 84);
  uint64_t Blocks = Bytes.size() / kBlockSize;
  // The product is taken in 64 bits so it cannot wrap. The usual 128 entries of 128 bytes take
  // 16384 bytes, so 32 blocks must remain from EntryLba on.
  if (EntrySize < kEntrySize || EntrySize % 8 != 0 || Count > 1024 || EntryLba >= Blocks ||
      static_cast<uint64_t>(Count) * EntrySize > (Blocks - EntryLba) * kBlockSize) {
    return false;
  }
  const uint8_t *Entries = &Bytes[EntryLba * kBlockSize];
  if (Crc32(Entries, static_cast<size_t>(Count) * EntrySize) != Get<uint32_t>(Bytes, Header + 88)) {
    return false;
  }
  static const uint8_t Unused[16] = {};
  for (uint32_t I = 0; I < Count; I++) {
    const uint8_t *Entry = Entries + static_cast<size_t>(I) * EntrySize;
    if (std::memcmp(Entry, Unused, 16) == 0) {
      continue;
    }
    uint64_t First;
    uint64_t Last;
    std::memcpy(&First, Entry + 32, 8);
    std::memcpy(&Last, Entry + 40, 8);
    if (First > Last || Last >= Blocks) {
      continue;  // an entry outside the disk is ignored, as a partition driver would
    }
    Part P{};
    P.Node.Header.Type = MEDIA_DEVICE_PATH;
    P.Node.Header.SubType = MEDIA_HARDDRIVE_DP;
    P.Node.Header.Length[0] = sizeof(HARDDRIVE_DEVICE_PATH);
    // Numbers follow the slot, not the position in Parts: with slots 0 and 2 used, indexes 0 and 1
    // have numbers 1 and 3. Opts.FileSystems is looked up by this number.
    P.Node.PartitionNumber = I + 1;
    P.Node.PartitionStart = First;
    P.Node.PartitionSize = Last - First + 1;
    std::memcpy(P.Node.Signature, Entry + 16, 16);
    P.Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    P.Node.SignatureType = SIGNATURE_TYPE_GUID;
    Parts.push_back(std::move(P));
  }
  return true;
}

EFI_STATUS Disk::CreatePartitions() {
  for (Part &P : Parts) {
    P.V = std::make_unique<Volume>();
    P.V->Owner = this;
    P.V->FirstLba = P.Node.PartitionStart;
    P.V->Blocks = P.Node.PartitionSize;
    // Leaves out the 4-byte header, which Node makes from the type, subtype and body.
    std::vector<uint8_t> Body(reinterpret_cast<const uint8_t *>(&P.Node) + 4,
                              reinterpret_cast<const uint8_t *>(&P.Node) + sizeof(P.Node));
    P.V->PathBytes = DevicePathBuilder()
                         .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Whole->PathBytes.data()))
                         .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Body)
                         .Bytes();
    EFI_STATUS Status = InstallVolume(*P.V);
    if (EFI_ERROR(Status)) {
      // Without a Volume, PartitionHandle returns null and the destructor passes this part over.
      P.V.reset();
      return Status;
    }
    auto Fs = Opts.FileSystems.find(P.Node.PartitionNumber);
    if (Fs != Opts.FileSystems.end()) {
      P.Fs = HostFileSystem::Install(Fw, P.V->Handle, Fs->second);
      if (P.Fs == nullptr) {
        return EFI_DEVICE_ERROR;
      }
    }
  }
  Present = true;
  return EFI_SUCCESS;
}

EFI_HANDLE Disk::Handle() const { return Whole->Handle; }

EFI_HANDLE Disk::PartitionHandle(size_t Index) const {
  return Index < Parts.size() && Parts[Index].V != nullptr ? Parts[Index].V->Handle : nullptr;
}

// Throws std::out_of_range for a bad Index, while the two neighbours return null. The node is
// ready once ParseTable has run, before the partition has a handle.
const HARDDRIVE_DEVICE_PATH &Disk::PartitionNode(size_t Index) const { return Parts.at(Index).Node; }

HostFileSystem *Disk::PartitionFileSystem(size_t Index) const {
  return Index < Parts.size() ? Parts[Index].Fs.get() : nullptr;
}

}  // namespace hostfw::storage
