// Android boot images on a partition. The image comes off a disk anyone
// could have written, so every size and offset in it is checked against
// the bytes actually read before anything is placed.
#include "tarnboot/AndroidBootImg.h"

#include <libfdt.h>

#include "runtime/ByteOrder.h"
#include "runtime/Debug.h"
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/BdsLoadOption.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootFdt.h"
#include "uefi/BlockIo.h"
#include "uefi/ConfigTables.h"

// The RAM-disk address field of the header is 32 bits wide.
#define ANDROID_RAMDISK_CEILING 0xFFFFFFFFull
// Largest tree libfdt can open with the edit room added.
#define ANDROID_TREE_MAX_SIZE (0x7FFFF000u - ANDROID_TREE_EDIT_ROOM)

namespace {

// Built byte by byte, so it works at any alignment and whatever the CPU's byte order; bytes 78 56
// 34 12 give 0x12345678. CheckImage uses it for the two tree words in the kernel.
UINT32 ReadLe32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
}

// Where the pieces of a checked image are.
struct ImageLayout {
  // KernelOffset and RamdiskOffset count from the start of the image, TreeOffset from the start of
  // the kernel. CheckImage fills the fields step by step, so they are meaningful only after it
  // returns EFI_SUCCESS.
  UINT64 KernelOffset;
  UINT64 KernelSize;
  UINT64 RamdiskOffset;
  UINT64 RamdiskSize;
  UINT64 TreeOffset;  // inside the kernel
  UINT64 TreeSize;
};

// All offsets in 64-bit arithmetic: the 32-bit fields cannot overflow it.
EFI_STATUS CheckImage(const UINT8 *Image, UINTN BufferSize, const ANDROID_BOOTIMG_HEADER &Header,
                      ImageLayout *Layout) {
  if (Header.KernelSize == 0) {
    return EFI_NOT_FOUND;
  }
  UINT64 PageSize = Header.PageSize;
  if (PageSize == 0 || (PageSize & (PageSize - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->KernelOffset = PageSize;
  Layout->KernelSize = Header.KernelSize;
  if (Layout->KernelOffset + Layout->KernelSize > BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->RamdiskSize = Header.RamdiskSize;
  Layout->RamdiskOffset = PageSize + ((Layout->KernelSize + PageSize - 1) & ~(PageSize - 1));
  if (Layout->RamdiskSize != 0 && Layout->RamdiskOffset + Layout->RamdiskSize > BufferSize) {
    return EFI_INVALID_PARAMETER;
  }

  const UINT8 *Kernel = Image + Layout->KernelOffset;
  if (Layout->KernelSize < ANDROID_KERNEL_TREE_WORD1 + sizeof(UINT32)) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->TreeOffset =
      (UINT64)ReadLe32(Kernel + ANDROID_KERNEL_TREE_WORD0) + ReadLe32(Kernel + ANDROID_KERNEL_TREE_WORD1);
  if (Layout->TreeOffset > Layout->KernelSize ||
      Layout->KernelSize - Layout->TreeOffset < sizeof(fdt_header)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Tree = Kernel + Layout->TreeOffset;
  if (LoadBe32(Tree) != FDT_MAGIC) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->TreeSize = LoadBe32(Tree + offsetof(fdt_header, totalsize));
  if (Layout->TreeSize < sizeof(fdt_header) || Layout->TreeSize > Layout->KernelSize - Layout->TreeOffset) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The tree at Tree (TreeSize bytes, inside the kernel as read) copied
// into new pages with the "chosen" edits; *Pages/*PageCount name them.
EFI_STATUS BuildPublishedTree(const UINT8 *Tree, UINT64 TreeSize, const CHAR8 *CommandLine,
                              EFI_PHYSICAL_ADDRESS RamdiskStart, UINT64 RamdiskSize,
                              EFI_PHYSICAL_ADDRESS *Pages, UINTN *PageCount) {
  // libfdt sizes are ints.
  if (TreeSize > ANDROID_TREE_MAX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  // Rounding up to pages usually adds more room: a 5000-byte tree needs 7048 bytes, gets two
  // pages, and fdt_open_into is told 8192. At the largest accepted TreeSize the page total is
  // 0x7FFFF000, which still fits an int.
  UINTN Room = (UINTN)TreeSize + ANDROID_TREE_EDIT_ROOM;
  UINTN Count = EFI_SIZE_TO_PAGES(Room);
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = AllocatePagesOfType(AllocateAnyPages, EfiBootServicesData, Count, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Copied first so that libfdt works on an aligned tree.
  VOID *Fdt = (VOID *)(UINTN)Address;
  CopyMem(Fdt, Tree, (UINTN)TreeSize);
  int Node = -1;
  // This runs before any editing call, since those walk the tree by its internal offsets. A tree
  // that fails here is given back and nothing is published.
  int Error = FdtCheckUntrusted(Fdt, (UINTN)TreeSize);
  if (Error != 0) {
    AsciiPrint("ERROR: The Device Tree inside the Android boot image is damaged (%a).\n", fdt_strerror(Error));
    FreePages(Fdt, Count);
    return FdtErrorToStatus(Error);
  }
  // Source and destination are the same buffer, which libfdt permits; the call enlarges the tree's
  // recorded size so that nodes and properties can be added.
  Error = fdt_open_into(Fdt, Fdt, (int)(Count * EFI_PAGE_SIZE));
  if (Error == 0) {
    Node = fdt_subnode_offset(Fdt, 0, "chosen");
    if (Node == -FDT_ERR_NOTFOUND) {
      Node = fdt_add_subnode(Fdt, 0, "chosen");
    }
    // libfdt returns either a node offset, zero or above, or a negative error code in the same
    // int. From here on each step runs only while Error is 0, so Node is never used when it holds
    // an error.
    Error = Node < 0 ? Node : 0;
  }
  // With an empty command line, a "bootargs" property already in the tree stays as it is.
  if (Error == 0 && CommandLine[0] != 0) {
    Error = fdt_setprop_string(Fdt, Node, "bootargs", CommandLine);
  }
  if (Error == 0 && RamdiskSize != 0) {
    Error = fdt_setprop_u64(Fdt, Node, "linux,initrd-start", RamdiskStart);
    if (Error == 0) {
      // The end address is exclusive: a RAM disk of 0x1000 bytes at 0x80000000 gives 0x80001000.
      Error = fdt_setprop_u64(Fdt, Node, "linux,initrd-end", RamdiskStart + RamdiskSize);
    }
  }
  if (Error == 0) {
    // Packing shrinks the recorded tree size to what is used. The page count stays the same, and
    // the caller needs that count to free the pages.
    Error = fdt_pack(Fdt);
  }
  if (Error != 0) {
    // The room is sized for the edits of a whole tree: not expected.
    DEBUG((DEBUG_ERROR, "Android boot image: its device tree cannot be edited (%a)\n", fdt_strerror(Error)));
    FreePages(Fdt, Count);
    return FdtErrorToStatus(Error);
  }
  *Pages = Address;
  *PageCount = Count;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN AndroidBootImageLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                       const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // The null test has to come first, as the node is read right after it. DevicePath and Handle
  // play no part in the decision; AndroidBootImageLoaderLoad checks the partition node itself.
  return RemainingDevicePath != nullptr && DevicePathType(RemainingDevicePath) == MEDIA_DEVICE_PATH &&
         DevicePathSubType(RemainingDevicePath) == MEDIA_RELATIVE_OFFSET_RANGE_DP;
}

EFI_STATUS UnpackAndroidBootImage(VOID *Buffer, UINTN BufferSize, EFI_PHYSICAL_ADDRESS *Kernel,
                                  UINTN *KernelSize) {
  if (Buffer == nullptr || Kernel == nullptr || KernelSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Image = static_cast<UINT8 *>(Buffer);
  // The length is tested first so that the comparison never reads past a buffer shorter than the
  // magic.
  if (BufferSize < ANDROID_BOOT_MAGIC_SIZE ||
      CompareMem(Image, ANDROID_BOOT_MAGIC, ANDROID_BOOT_MAGIC_SIZE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize < sizeof(ANDROID_BOOTIMG_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  ANDROID_BOOTIMG_HEADER Header;
  // Working from a copy keeps the original RamdiskAddress at hand for the comparison near the end.
  CopyMem(&Header, Image, sizeof(Header));
  ImageLayout Layout;
  EFI_STATUS Status = CheckImage(Image, BufferSize, Header, &Layout);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_PHYSICAL_ADDRESS KernelBase = Header.KernelAddress;
  UINTN KernelPages = EFI_SIZE_TO_PAGES((UINTN)Layout.KernelSize);
  // AllocateAddress takes KernelBase as the exact address wanted, so the call fails if those pages
  // are already in use; no other place is tried.
  Status = AllocatePagesOfType(AllocateAddress, EfiBootServicesCode, KernelPages, &KernelBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem((VOID *)(UINTN)KernelBase, Image + Layout.KernelOffset, (UINTN)Layout.KernelSize);

  EFI_PHYSICAL_ADDRESS RamdiskBase = 0;
  UINTN RamdiskPages = 0;
  if (Layout.RamdiskSize != 0) {
    // For AllocateMaxAddress the variable goes in as the highest address allowed and comes back as
    // the address chosen.
    RamdiskBase = ANDROID_RAMDISK_CEILING;
    RamdiskPages = EFI_SIZE_TO_PAGES((UINTN)Layout.RamdiskSize);
    Status = AllocatePagesOfType(AllocateMaxAddress, EfiBootServicesCode, RamdiskPages, &RamdiskBase);
    if (EFI_ERROR(Status)) {
      // RamdiskPages is already non-zero here although no pages were obtained, so the jump must
      // skip FreeRamdisk.
      goto FreeKernel;
    }
    CopyMem((VOID *)(UINTN)RamdiskBase, Image + Layout.RamdiskOffset, (UINTN)Layout.RamdiskSize);
  }

  {
    // The header's command line, cut to its field.
    CHAR8 CommandLine[ANDROID_BOOT_ARGS_SIZE + 1];
    // Length is at most 512 and the array holds 513 characters, so the terminator fits even when
    // the field is full. The inner block keeps these initialised variables out of the scope that
    // the jump to FreeKernel passes over, which C++ requires.
    UINTN Length = AsciiStrnLenS(Header.KernelArgs, ANDROID_BOOT_ARGS_SIZE);
    CopyMem(CommandLine, Header.KernelArgs, Length);
    CommandLine[Length] = 0;

    EFI_PHYSICAL_ADDRESS TreePages = 0;
    UINTN TreePageCount = 0;
    const UINT8 *Tree = (const UINT8 *)(UINTN)KernelBase + Layout.TreeOffset;
    Status = BuildPublishedTree(Tree, Layout.TreeSize, CommandLine, RamdiskBase, Layout.RamdiskSize,
                                &TreePages, &TreePageCount);
    if (EFI_ERROR(Status)) {
      goto FreeRamdisk;
    }
    // Once this succeeds the table refers to the tree's pages, so no later path may free them.
    // Until then they are released here on failure.
    Status = gBS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, (VOID *)(UINTN)TreePages);
    if (EFI_ERROR(Status)) {
      FreePages((VOID *)(UINTN)TreePages, TreePageCount);
      goto FreeRamdisk;
    }
  }

  // Last, so that a failure leaves the image as it was.
  if (Layout.RamdiskSize != 0 && RamdiskBase != Header.RamdiskAddress) {
    // The 4 GiB ceiling on the allocation makes this narrowing lossless.
    UINT32 Placed = (UINT32)RamdiskBase;
    CopyMem(Image + offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress), &Placed, sizeof(Placed));
  }
  *Kernel = KernelBase;
  *KernelSize = (UINTN)Layout.KernelSize;
  return EFI_SUCCESS;

// The labels undo the allocations in reverse order, and FreeRamdisk falls through into FreeKernel.
// Without a RAM disk RamdiskPages is 0 and only the kernel's pages are freed.
FreeRamdisk:
  if (RamdiskPages != 0) {
    FreePages((VOID *)(UINTN)RamdiskBase, RamdiskPages);
  }
FreeKernel:
  FreePages((VOID *)(UINTN)KernelBase, KernelPages);
  return Status;
}

EFI_STATUS AndroidBootImageLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                      const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                      EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      !IsDevicePathValid(DevicePath, RAVO_MAX_DEVICE_PATH_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }

  // The node right before the first relative-offset-range node names the
  // partition; it must really be a hard-drive node to be read as one.
  const EFI_DEVICE_PATH_PROTOCOL *Partition = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  // Previous trails Node by one step. If the range node comes first in the path, Previous is still
  // null and the path is refused below; if there is no range node, Partition stays null with the
  // same result.
  for (; !IsDevicePathEnd(Node); Previous = Node, Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH &&
        DevicePathSubType(Node) == MEDIA_RELATIVE_OFFSET_RANGE_DP) {
      Partition = Previous;
      break;
    }
  }
  if (Partition == nullptr || DevicePathType(Partition) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(Partition) != MEDIA_HARDDRIVE_DP ||
      DevicePathNodeLength(Partition) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 PartitionBlocks;
  // Device path nodes are packed, so the 64-bit field may be unaligned and is copied out rather
  // than read through a pointer.
  CopyMem(&PartitionBlocks,
          reinterpret_cast<const UINT8 *>(Partition) + offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize),
          sizeof(PartitionBlocks));

  // Only a partition that a boot option names exactly is booted.
  UINTN PathSize = GetDevicePathSize(DevicePath);
  EFI_STATUS Status;
  // The counter is wider than the 16-bit option number so that it can pass 0xFFFF and end the
  // loop; a UINT16 would wrap to 0 and never stop.
  for (UINT32 Number = 0;; Number++) {
    if (Number > 0xFFFF) {
      return EFI_NOT_FOUND;
    }
    BdsLoadOption *Option = nullptr;
    Status = ReadBootOption((UINT16)Number, &Option);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Equal lengths are required before the bytes are compared, which keeps the comparison inside
    // the option's list. The result is stored because the option is freed before it is acted on.
    BOOLEAN Match = Option->FilePathListLength != 0 && Option->FilePathListLength == PathSize &&
                    CompareMem(Option->FilePathList, DevicePath, PathSize) == 0;
    FreeBdsLoadOption(Option);
    if (Match) {
      break;
    }
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo, gTarnbootImageHandle,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Can't open BlockIo protocol, Status:%r\n", Status));
    return Status;
  }

  UINT64 BlockSize = BlockIo->Media->BlockSize;
  if (BlockSize == 0 || PartitionBlocks == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The division detects an overflowing product without computing it. The second test leaves space
  // for rounding the size up to whole pages.
  if (PartitionBlocks > MAX_UINTN / BlockSize || BlockSize * PartitionBlocks > MAX_UINTN - EFI_PAGE_MASK) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Size = (UINTN)(BlockSize * PartitionBlocks);
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  if (EFI_ERROR(AllocatePagesOfType(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer))) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Size is a multiple of the block size by construction, as ReadBlocks demands. Block 0 is the
  // first block of the device behind Handle.
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, Size, (VOID *)(UINTN)Buffer);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to read blocks: %r\n", Status));
  } else {
    Status = UnpackAndroidBootImage((VOID *)(UINTN)Buffer, Size, Image, ImageSize);
  }
  // Kernel, RAM disk and tree have been copied to pages of their own by now, so the buffer can go
  // on success as well as on failure.
  FreePages((VOID *)(UINTN)Buffer, Pages);
  return Status;
}
