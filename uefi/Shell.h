// The shell protocol: the UEFI Shell's services to the applications it
// runs (environment, mappings, current directories, files, page break).
// Texts and paths the shell returns as `const` stay the shell's; the others
// are pool allocations the caller frees.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/ShellParameters.h"

// Lays out the table of services that a running UEFI Shell offers to its applications. Open and
// create calls yield a SHELL_FILE_HANDLE that the read, write, position and close calls take,
// while the search calls build linked lists of file records that must be released through
// FreeFileList. Path calls translate between shell mappings and firmware device paths. Member
// order is the binary contract with the shell, so the assertions at the end check offsets on both
// sides of the few data members.
inline constexpr EFI_GUID gEfiShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};

// Only pointers to this record appear below, so its name is enough and the definition need not be
// included.
struct EFI_FILE_INFO;

typedef UINT32 EFI_SHELL_DEVICE_NAME_FLAGS;
#define EFI_DEVICE_NAME_USE_COMPONENT_NAME 0x00000001
// The two flags are separate bits, so 0x3 lets GetDeviceName draw on either source.
#define EFI_DEVICE_NAME_USE_DEVICE_PATH 0x00000002

// One entry of a file list; lists are linked through Link.
struct EFI_SHELL_FILE_INFO {
  // At offset 0 and two pointers wide; the five 8-byte fields after it bring the record to 16 + 40
  // = 56 bytes.
  LIST_ENTRY Link;
  EFI_STATUS Status;
  const CHAR16 *FullName;
  const CHAR16 *FileName;
  SHELL_FILE_HANDLE Handle;
  EFI_FILE_INFO *Info;
};
static_assert(sizeof(EFI_SHELL_FILE_INFO) == 56);

struct EFI_SHELL_PROTOCOL {
  // The return value tells whether the command could be run, while StatusCode receives the
  // command's own result. Check the first before reading the second.
  EFI_STATUS(EFIAPI *Execute)
  (IN EFI_HANDLE *ParentImageHandle, IN CHAR16 *CommandLine OPTIONAL, IN CHAR16 **Environment OPTIONAL,
   OUT EFI_STATUS *StatusCode OPTIONAL);
  // A null name returns the names of all variables as consecutive NUL-terminated strings, closed
  // by an additional NUL.
  const CHAR16 *(EFIAPI *GetEnv)(IN const CHAR16 *Name OPTIONAL);
  // Volatile keeps the variable out of persistent storage, so it does not survive a restart.
  EFI_STATUS(EFIAPI *SetEnv)(IN const CHAR16 *Name, IN const CHAR16 *Value, IN BOOLEAN Volatile);
  const CHAR16 *(EFIAPI *GetAlias)(IN const CHAR16 *Alias, OUT BOOLEAN *Volatile OPTIONAL);
  EFI_STATUS(EFIAPI *SetAlias)
  (IN const CHAR16 *Command, IN const CHAR16 *Alias, IN BOOLEAN Replace, IN BOOLEAN Volatile);
  EFI_STATUS(EFIAPI *GetHelpText)
  (IN const CHAR16 *Command, IN const CHAR16 *Sections OPTIONAL, OUT CHAR16 **HelpText);
  const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromMap)(IN const CHAR16 *Mapping);
  // The pointer passed in is moved past the part of the path that the mapping covers. Hand over a
  // copy of the pointer if the start is needed later.
  const CHAR16 *(EFIAPI *GetMapFromDevicePath)(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  // A new device path for a shell file path (mapping name or relative to
  // the current directory); null when the shell cannot resolve it.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromFilePath)(IN const CHAR16 *Path);
  CHAR16 *(EFIAPI *GetFilePathFromDevicePath)(IN const EFI_DEVICE_PATH_PROTOCOL *Path);
  EFI_STATUS(EFIAPI *SetMap)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN const CHAR16 *Mapping);
  // A null mapping asks for the current directory of the current file system.
  const CHAR16 *(EFIAPI *GetCurDir)(IN const CHAR16 *FileSystemMapping OPTIONAL);
  EFI_STATUS(EFIAPI *SetCurDir)(IN const CHAR16 *FileSystem OPTIONAL, IN const CHAR16 *Dir);
  // If *FileList already holds a list, the new matches are added to it, so it must be initialised
  // to null before the first call.
  EFI_STATUS(EFIAPI *OpenFileList)(IN CHAR16 *Path, IN UINT64 OpenMode, IN OUT EFI_SHELL_FILE_INFO **FileList);
  // Releases the records together with the strings and information they own; freeing just the head
  // would leak the rest.
  EFI_STATUS(EFIAPI *FreeFileList)(IN EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *RemoveDupInFileList)(IN EFI_SHELL_FILE_INFO **FileList);
  BOOLEAN(EFIAPI *BatchIsActive)(VOID);
  BOOLEAN(EFIAPI *IsRootShell)(VOID);
  VOID(EFIAPI *EnablePageBreak)(VOID);
  VOID(EFIAPI *DisablePageBreak)(VOID);
  BOOLEAN(EFIAPI *GetPageBreak)(VOID);
  EFI_STATUS(EFIAPI *GetDeviceName)
  (IN EFI_HANDLE DeviceHandle, IN EFI_SHELL_DEVICE_NAME_FLAGS Flags, IN CHAR8 *Language,
   OUT CHAR16 **BestDeviceName);
  EFI_FILE_INFO *(EFIAPI *GetFileInfo)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *SetFileInfo)(IN SHELL_FILE_HANDLE FileHandle, IN const EFI_FILE_INFO *FileInfo);
  EFI_STATUS(EFIAPI *OpenFileByName)
  (IN const CHAR16 *FileName, OUT SHELL_FILE_HANDLE *FileHandle, IN UINT64 OpenMode);
  EFI_STATUS(EFIAPI *CloseFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *CreateFile)
  (IN const CHAR16 *FileName, IN UINT64 FileAttribs, OUT SHELL_FILE_HANDLE *FileHandle);
  // ReadSize is the buffer capacity on entry and the bytes read on return. Zero with a success
  // status means the end of the file.
  EFI_STATUS(EFIAPI *ReadFile)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN *ReadSize, IN OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteFile)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN *BufferSize, IN VOID *Buffer);
  // Also closes the handle, so CloseFile must not follow.
  EFI_STATUS(EFIAPI *DeleteFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *DeleteFileByName)(IN const CHAR16 *FileName);
  EFI_STATUS(EFIAPI *GetFilePosition)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Position);
  EFI_STATUS(EFIAPI *SetFilePosition)(IN SHELL_FILE_HANDLE FileHandle, IN UINT64 Position);
  EFI_STATUS(EFIAPI *FlushFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *FindFiles)(IN const CHAR16 *FilePattern, OUT EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *FindFilesInDir)(IN SHELL_FILE_HANDLE FileDirHandle, OUT EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *GetFileSize)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Size);
  EFI_STATUS(EFIAPI *OpenRoot)(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT SHELL_FILE_HANDLE *FileHandle);
  EFI_STATUS(EFIAPI *OpenRootByHandle)(IN EFI_HANDLE DeviceHandle, OUT SHELL_FILE_HANDLE *FileHandle);
  // An event rather than a function, signalled when the user asks to interrupt execution. The 39
  // pointers before it put it at 39 * 8 = 312.
  EFI_EVENT ExecutionBreak;
  // The two version numbers share one 8-byte slot, 320 to 327. Compare them before calling the
  // members that follow, since an older shell's table can end here.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  EFI_STATUS(EFIAPI *RegisterGuidName)(IN const EFI_GUID *Guid, IN const CHAR16 *GuidName);
  EFI_STATUS(EFIAPI *GetGuidName)(IN const EFI_GUID *Guid, OUT const CHAR16 **GuidName);
  EFI_STATUS(EFIAPI *GetGuidFromName)(IN const CHAR16 *GuidName, OUT EFI_GUID *Guid);
  const CHAR16 *(EFIAPI *GetEnvEx)(IN const CHAR16 *Name, OUT UINT32 *Attributes OPTIONAL);
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 64);
static_assert(offsetof(EFI_SHELL_PROTOCOL, EnablePageBreak) == 144);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetPageBreak) == 160);
static_assert(offsetof(EFI_SHELL_PROTOCOL, OpenRootByHandle) == 304);
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 312);
static_assert(offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 320);
static_assert(offsetof(EFI_SHELL_PROTOCOL, RegisterGuidName) == 328);
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 360);
