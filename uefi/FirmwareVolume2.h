// The firmware volume protocol: files by GUID name and their sections.
#pragma once

#include "uefi/Base.h"

// Defines the file and section types of a firmware volume and the protocol that reads, writes and
// lists its files. A caller walks the volume with GetNextFile, which yields a GUID name for each
// file, and passes that name to ReadFile for the whole file or to ReadSection for one section of
// it. WriteFile takes an array of records instead. The layout checks at the end pin the member
// offsets.
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// As the input type of GetNextFile this matches files of every type.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
// Equal to EFI_FV_FILETYPE_FFS_MIN, so a range test for FFS types also takes in pad files.
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
// The values skip from 0x19 to 0x1B, so a table indexed by section type needs a hole at 0x1A.
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

#define EFI_FV_UNRELIABLE_WRITE 0x00000000
#define EFI_FV_RELIABLE_WRITE 0x00000001

struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // 32 bits wide, unlike the UINTN sizes of the read calls, so a size must be narrowed with care.
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
// Type is one byte at offset 8; three bytes of padding follow it.
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12);

// ReadFile and ReadSection with *Buffer null allocate the buffer from pool
// for the caller to free; ReadFile with a null Buffer pointer only reports
// the size, type and attributes.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, OUT EFI_FV_ATTRIBUTES *FvAttributes);
  EFI_STATUS(EFIAPI *SetVolumeAttributes)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
  // When the caller supplies the buffer, BufferSize brings in its capacity and returns the file's
  // size.
  EFI_STATUS(EFIAPI *ReadFile)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *NameGuid, IN OUT VOID **Buffer,
   IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType, OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
   OUT UINT32 *AuthenticationStatus);
  // SectionInstance counts from zero among sections of SectionType, so 1 asks for the second
  // match.
  EFI_STATUS(EFIAPI *ReadSection)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
   IN UINTN SectionInstance, IN OUT VOID **Buffer, IN OUT UINTN *BufferSize,
   OUT UINT32 *AuthenticationStatus);
  EFI_STATUS(EFIAPI *WriteFile)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles, IN EFI_FV_WRITE_POLICY WritePolicy,
   IN EFI_FV_WRITE_FILE_DATA *FileData);
  // Key is the caller's buffer of KeySize bytes, zeroed before the first call and then passed back
  // unchanged to continue the walk. FileType is overwritten with the type found, so the filter
  // must be set again before each call.
  EFI_STATUS(EFIAPI *GetNextFile)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key, IN OUT EFI_FV_FILETYPE *FileType,
   OUT EFI_GUID *NameGuid, OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
  // Read this at run time to size the Key buffer, since it depends on the driver that produced the
  // volume.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI *GetInfo)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
   OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)
  (IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *InformationType, IN UINTN BufferSize,
   IN const VOID *Buffer);
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
// KeySize ends at 52, and the 8-byte handle needs padding up to 56.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
