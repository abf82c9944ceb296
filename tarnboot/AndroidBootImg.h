// Android boot images on a disk partition: the loader behind a path that
// names a partition followed by a relative-offset-range node, and the
// unpacking of the image into kernel, RAM disk and published tree.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Uefi.h"

#define ANDROID_BOOT_MAGIC "ANDROID!"
#define ANDROID_BOOT_MAGIC_SIZE 8
#define ANDROID_BOOT_ARGS_SIZE 512

// The version 0 header, little-endian, in the image's first page.
#pragma pack(push, 1)
struct ANDROID_BOOTIMG_HEADER {
  CHAR8 BootMagic[ANDROID_BOOT_MAGIC_SIZE];
  UINT32 KernelSize;
  UINT32 KernelAddress;
  UINT32 RamdiskSize;
  UINT32 RamdiskAddress;  // rewritten with the address actually used
  UINT32 SecondStageSize;
  UINT32 SecondStageAddress;
  UINT32 TagsAddress;
  UINT32 PageSize;
  UINT32 HeaderVersion;
  UINT32 OsVersion;
  CHAR8 ProductName[16];
  CHAR8 KernelArgs[ANDROID_BOOT_ARGS_SIZE];  // NUL-terminated unless it fills all 512 bytes
  UINT32 Id[8];
};
#pragma pack(pop)
static_assert(sizeof(ANDROID_BOOTIMG_HEADER) == 608);
static_assert(offsetof(ANDROID_BOOTIMG_HEADER, KernelSize) == 8);
static_assert(offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress) == 20);
static_assert(offsetof(ANDROID_BOOTIMG_HEADER, PageSize) == 36);
static_assert(offsetof(ANDROID_BOOTIMG_HEADER, KernelArgs) == 64);

// Where the kernel keeps the two 32-bit words whose sum is the offset of
// the device tree it carries.
#define ANDROID_KERNEL_TREE_WORD0 0x12C
#define ANDROID_KERNEL_TREE_WORD1 0x130

// Room added to the published tree for the "chosen" edits: the node, a
// 512-byte command line, two 64-bit properties and their names.
#define ANDROID_TREE_EDIT_ROOM 2048

// Loader table entry: the remaining path starts with a relative-offset-
// range node.
BOOLEAN AndroidBootImageLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                       const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

// Reads the whole partition named by the hard-drive node before the
// relative-offset-range node, through the block I/O protocol on Handle,
// and unpacks it (UnpackAndroidBootImage). The path must be exactly the
// file path of a Boot#### option: options are read from 0000 upwards and
// the first that cannot be read ends the search with its status. Type and
// the incoming *Image are not used; the header places the kernel.
// *Image/*ImageSize: the kernel. The partition buffer is released before
// returning. EFI_INVALID_PARAMETER for a path without a hard-drive node
// right before the relative-offset-range node or with an empty partition;
// EFI_BUFFER_TOO_SMALL when the partition does not fit in memory.
[[nodiscard]] EFI_STATUS AndroidBootImageLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                    EFI_HANDLE Handle,
                                                    const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                    EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                                    UINTN *ImageSize);

// Unpacks the BufferSize-byte image at Buffer:
// - the kernel (KernelSize bytes from offset PageSize) into
//   EfiBootServicesCode pages exactly at the header's kernel address;
// - the RAM disk, if any (from PageSize + KernelSize rounded up to
//   PageSize), into EfiBootServicesCode pages below 4 GiB, wherever they
//   are free; the header's RAM-disk address field in Buffer is then set
//   to where it went;
// - the device tree inside the kernel, copied into EfiBootServicesData
//   pages with "chosen" carrying "linux,initrd-start"/"linux,initrd-end"
//   of the placed RAM disk and, when the header's command line is not
//   empty, "bootargs"; that copy is published as the EFI_DTB_TABLE_GUID
//   configuration table, where the kernel start finds it when no tree was
//   named. A command line or RAM disk given by the boot request still
//   wins: the tree preparation replaces these properties.
// The kernel's and RAM disk's pages belong to the caller (the boot); the
// published tree belongs to the firmware's table from then on.
// Every offset and size is checked against BufferSize before anything is
// allocated: bad magic, a header, kernel or RAM disk outside the buffer,
// a PageSize that is not a non-zero power of two, a kernel too short for
// the tree words, a tree (header or total size) outside the kernel, or a
// damaged tree give EFI_INVALID_PARAMETER; KernelSize 0 gives
// EFI_NOT_FOUND. On any failure nothing stays allocated and Buffer is
// unchanged.
[[nodiscard]] EFI_STATUS UnpackAndroidBootImage(VOID *Buffer, UINTN BufferSize, EFI_PHYSICAL_ADDRESS *Kernel,
                                                UINTN *KernelSize);
