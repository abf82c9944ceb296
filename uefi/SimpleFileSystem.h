// The simple file system protocol, the file protocol it opens, and the
// file and volume information records.
#pragma once

#include "uefi/SystemTable.h"

// Describes file access on a firmware volume, from finding it to reading its records. OpenVolume
// yields the root directory as an EFI_FILE_PROTOCOL, and Open on that handle reaches further files
// and directories, each with its own handle and position to be closed separately. GetInfo and
// SetInfo select one of the information records by its GUID. Those records end in a string of
// variable length, so buffers are sized at run time rather than with sizeof.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileSystemInfoGuid = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = {
    0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000
#define EFI_FILE_PROTOCOL_REVISION 0x00010000
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000
#define EFI_FILE_PROTOCOL_LATEST_REVISION EFI_FILE_PROTOCOL_REVISION2

// Open modes: READ, READ|WRITE or READ|WRITE|CREATE.
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
// Opens the file if it already exists and creates it otherwise. The full combination is
// 0x8000000000000003, and Open looks at its Attributes argument only when this bit is set.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

// File attributes.
#define EFI_FILE_READ_ONLY 0x0000000000000001ULL
#define EFI_FILE_HIDDEN 0x0000000000000002ULL
#define EFI_FILE_SYSTEM 0x0000000000000004ULL
#define EFI_FILE_RESERVED 0x0000000000000008ULL
#define EFI_FILE_DIRECTORY 0x0000000000000010ULL
#define EFI_FILE_ARCHIVE 0x0000000000000020ULL
// The sum of the usable bits, 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37, which leaves out the
// reserved 0x08.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ULL

// Size is the whole record including the NUL-terminated FileName.
struct EFI_FILE_INFO {
  // For the name "a.txt" this is 80 + 6 * 2 = 92: five characters and the NUL, two bytes each.
  UINT64 Size;
  UINT64 FileSize;
  // Space taken on the volume, which can exceed FileSize because storage is handed out in larger
  // units.
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
// sizeof would count one character plus tail padding, 88 bytes instead of 80, so sizes are built
// from the offset of the name.
#define SIZE_OF_EFI_FILE_INFO offsetof(EFI_FILE_INFO, FileName)
static_assert(SIZE_OF_EFI_FILE_INFO == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  // One byte at offset 8; seven bytes of padding follow so that VolumeSize is aligned at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
#define SIZE_OF_EFI_FILE_SYSTEM_INFO offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel)
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);

struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  // With no header and no size field, the byte count passed along with the record alone gives the
  // label's length.
  CHAR16 VolumeLabel[1];
};

// Asynchronous request of the revision 2 members.
struct EFI_FILE_IO_TOKEN {
  // With a null event the call blocks; otherwise the token and Buffer must stay valid until the
  // event is signalled, and Status is read after that.
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

// The revision and ten members form the first 88 bytes. The four from OpenEx on exist only if
// Revision is at least EFI_FILE_PROTOCOL_REVISION2, so test it before using them.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  // FileName is resolved relative to This, which may be a directory or a file; path parts are
  // separated by backslashes.
  EFI_STATUS(EFIAPI *Open)
  (IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN const CHAR16 *FileName,
   IN UINT64 OpenMode, IN UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(IN EFI_FILE_PROTOCOL *This);
  // Closes the handle even when the file could not be deleted, which is reported as a warning.
  // Calling Close afterwards would use a dead handle.
  EFI_STATUS(EFIAPI *Delete)(IN EFI_FILE_PROTOCOL *This);
  // On a file, a short or zero count marks the end. On a directory, each call returns one
  // EFI_FILE_INFO, and a BufferSize of zero says there are no more entries.
  EFI_STATUS(EFIAPI *Read)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, IN const VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(IN EFI_FILE_PROTOCOL *This, OUT UINT64 *Position);
  // All bits set moves to the end of the file, as needed for appending. A directory accepts only
  // 0, which restarts the listing.
  EFI_STATUS(EFIAPI *SetPosition)(IN EFI_FILE_PROTOCOL *This, IN UINT64 Position);
  // EFI_BUFFER_TOO_SMALL sets BufferSize to the size needed.
  EFI_STATUS(EFIAPI *GetInfo)
  (IN EFI_FILE_PROTOCOL *This, IN const EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
   OUT VOID *Buffer);
  // Writing an EFI_FILE_INFO with another FileName renames the file, and another FileSize
  // truncates or extends it.
  EFI_STATUS(EFIAPI *SetInfo)
  (IN EFI_FILE_PROTOCOL *This, IN const EFI_GUID *InformationType, IN UINTN BufferSize,
   IN const VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(IN EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *OpenEx)
  (IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN const CHAR16 *FileName,
   IN UINT64 OpenMode, IN UINT64 Attributes, IN OUT EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadEx)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteEx)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *FlushEx)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);

typedef EFI_FILE_PROTOCOL EFI_FILE;
typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
