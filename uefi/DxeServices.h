// The DXE services table, found among the configuration tables: global
// coherency domain (memory and I/O space) services and the driver
// dispatcher. Members are in table order.
#pragma once

#include "uefi/SystemTable.h"

// Describes the table through which DXE code manages the address map and steers driver dispatch. A
// range is added with a type, then allocated to an image, and given up by the reverse steps, free
// and then remove. Descriptors report the state of one range or of the whole map. Memory and I/O
// space have parallel calls, but only memory carries capabilities and attributes.
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

#define DXE_SERVICES_SIGNATURE SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V')

// The fixed UINT32 base keeps the type at 4 bytes, which the descriptor layout below depends on.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  // One past the last type, so it serves as a bound for checks and not as a type to pass.
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
};

enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
// Four 8-byte fields fill 32 bytes and the 4-byte type ends at 36, so padding puts ImageHandle at
// 40.
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI *AddMemorySpace)
  (IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
   IN UINT64 Capabilities);
  // BaseAddress is read as well as written: it brings in the upper limit for the max-address modes
  // or the exact base for EfiGcdAllocateAddress, and returns the base chosen. Alignment is an
  // exponent of two, so 12 asks for a 4 KiB boundary.
  EFI_STATUS(EFIAPI *AllocateMemorySpace)
  (IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType, IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment,
   IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle,
   IN EFI_HANDLE DeviceHandle OPTIONAL);
  EFI_STATUS(EFIAPI *FreeMemorySpace)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
  EFI_STATUS(EFIAPI *RemoveMemorySpace)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
  EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)
  (IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
  // Attributes must lie within the capabilities the range already has.
  EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)
  (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Attributes);
  // The service allocates the array, hence the double pointer, and the caller frees it with
  // FreePool.
  EFI_STATUS(EFIAPI *GetMemorySpaceMap)
  (OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
  EFI_STATUS(EFIAPI *AddIoSpace)
  (IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
  EFI_STATUS(EFIAPI *AllocateIoSpace)
  (IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType, IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment,
   IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle,
   IN EFI_HANDLE DeviceHandle OPTIONAL);
  EFI_STATUS(EFIAPI *FreeIoSpace)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
  EFI_STATUS(EFIAPI *RemoveIoSpace)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
  EFI_STATUS(EFIAPI *GetIoSpaceDescriptor)
  (IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
  EFI_STATUS(EFIAPI *GetIoSpaceMap)
  (OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

  // Loads and starts the drivers whose dependencies are now met;
  // EFI_NOT_FOUND when there was nothing to dispatch.
  EFI_STATUS(EFIAPI *Dispatch)(VOID);
  // Only makes a file marked schedule-on-request eligible; a later Dispatch does the loading.
  EFI_STATUS(EFIAPI *Schedule)(IN EFI_HANDLE FirmwareVolumeHandle, IN const EFI_GUID *FileName);
  EFI_STATUS(EFIAPI *Trust)(IN EFI_HANDLE FirmwareVolumeHandle, IN const EFI_GUID *FileName);
  EFI_STATUS(EFIAPI *ProcessFirmwareVolume)
  (IN const VOID *FirmwareVolumeHeader, IN UINTN Size, OUT EFI_HANDLE *FirmwareVolumeHandle);

  // Stays last, apart from the other memory calls, because moving it up would shift the dispatcher
  // members.
  EFI_STATUS(EFIAPI *SetMemorySpaceCapabilities)
  (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Capabilities);
};
typedef DXE_SERVICES EFI_DXE_SERVICES;
static_assert(sizeof(DXE_SERVICES) == 24 + 18 * 8);
// Twelve pointers follow the 24-byte header before this one: 24 + 12 * 8 = 120.
static_assert(offsetof(DXE_SERVICES, GetIoSpaceMap) == 120);
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);
