// Loading whole files named by device paths: resolving the path to a
// handle (connecting drivers along it, expanding USB and hard-drive short
// forms) and the table of file loaders that read what the handle offers.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/SimpleFileSystem.h"
#include "uefi/Uefi.h"

// Reads the whole file named by DevicePath into new EfiBootServicesCode
// pages placed as Type and *Image ask (AllocateAnyPages, AllocateMaxAddress
// with the highest address, AllocateAddress with the exact address; the
// file-system, firmware-volume and memory-mapped loaders fall back to
// AllocateAnyPages when the placement runs out of resources).
// On success *Image is the file's first byte and *ImageSize its length; the
// caller owns the pages and frees EFI_SIZE_TO_PAGES(*ImageSize) of them.
// On failure no page is left behind and *Image is unchanged; *ImageSize is
// the file's size when the loader learnt it (as for a file no pages could
// hold), else 0. DevicePath is not changed. EFI_INVALID_PARAMETER for a
// missing, empty or malformed path; EFI_UNSUPPORTED when no loader handles
// it.
[[nodiscard]] EFI_STATUS LoadFileFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type,
                                                EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// A file opened for reads at any offset, so that its first bytes can say
// where the rest goes: a file on a simple file system, or a memory-mapped
// range. Size is the file's length; the other fields are the reader's.
struct FileReader {
  UINT64 Size = 0;
  EFI_HANDLE Volume = nullptr;  // the file system's handle, opened by this image
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  const UINT8 *Memory = nullptr;  // the range's first byte
};

// Opens the file DevicePath names where the file-system or the
// memory-mapped loader would read it (the path resolved as for
// LoadFileFromDevicePath). EFI_UNSUPPORTED: another loader reads such a
// path, whole; use LoadFileFromDevicePath. On failure nothing stays open.
[[nodiscard]] EFI_STATUS OpenFileReader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, FileReader *Reader);

// Reads Length bytes of the file from Offset into Buffer (which may
// overlap a memory-mapped range). A range past the file's end is
// EFI_INVALID_PARAMETER, a short read EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS ReadFileAt(FileReader *Reader, UINT64 Offset, VOID *Buffer, UINTN Length);

// Closes what OpenFileReader opened; accepts a reader never opened.
VOID CloseFileReader(FileReader *Reader);

// Connects the drivers along *DevicePath and finds the handle carrying the
// longest prefix of it; *RemainingDevicePath points into *DevicePath after
// that prefix. *DevicePath is a pool path the caller owns: when it holds a
// short form, it is freed and replaced by the expanded path (also a pool
// path the caller owns). *Handle is null when no handle carries any prefix
// (a memory-mapped path, for instance) and the result is EFI_SUCCESS.
[[nodiscard]] EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                                           EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// ResolveDevicePath on a copy of DevicePath, which is not changed: *Work
// is that copy (or its expansion), a pool path the caller frees even on
// failure; null (EFI_OUT_OF_RESOURCES) when no copy could be made.
[[nodiscard]] EFI_STATUS ResolveDevicePathCopy(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               EFI_DEVICE_PATH_PROTOCOL **Work, EFI_HANDLE *Handle,
                                               EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// EfiBootServicesCode pages for a file of Size bytes placed as Type and
// *Address ask, for the loaders. No room below an AllocateMaxAddress
// ceiling is EFI_OUT_OF_RESOURCES whichever status the firmware gives it;
// with AllowFallBack such a placement, or an AllocateAddress one out of
// resources, is tried again anywhere. *Address changes only on success.
// Size 0: EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS AllocateFilePages(EFI_ALLOCATE_TYPE Type, UINTN Size, EFI_PHYSICAL_ADDRESS *Address,
                                           BOOLEAN AllowFallBack);

// The name in a file-path node as an aligned, terminated pool string the
// caller frees (nodes are packed and a hostile one may lack its NUL); null
// for a node too short to hold a character, or out of memory.
CHAR16 *FileNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node);

// The size of an opened file from its EFI_FILE_INFO record.
[[nodiscard]] EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL *File, UINT64 *Size);

// Connects every handle recursively, again after each round in which the
// DXE dispatcher loaded new drivers. Always EFI_SUCCESS.
EFI_STATUS ConnectEverything();

// One entry of the loader table. Supports looks only at the nodes and the
// handle's protocols; Load has the contract of LoadFileFromDevicePath for
// the resolved path (DevicePath), its handle (may be null) and the part of
// the path after the handle's (RemainingDevicePath).
typedef BOOLEAN FILE_LOADER_SUPPORTS(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                     const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS FILE_LOADER_LOAD(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                    const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
struct FileLoader {
  FILE_LOADER_SUPPORTS *Supports;
  FILE_LOADER_LOAD *Load;
};

// The loaders in the order they are asked.
extern const FileLoader gFileLoaders[];
extern const UINTN gFileLoaderCount;

// One entry of the short-form table. Expand gives the handle of the real
// device and its device path (the handle's own, not a copy), or
// EFI_NOT_FOUND when no device matches (yet).
typedef BOOLEAN SHORT_FORM_MATCHES(const EFI_DEVICE_PATH_PROTOCOL *Node);
typedef EFI_STATUS SHORT_FORM_EXPAND(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                                     const EFI_DEVICE_PATH_PROTOCOL **FullDevicePath);
struct ShortFormExpander {
  SHORT_FORM_MATCHES *Matches;
  SHORT_FORM_EXPAND *Expand;
};

extern const ShortFormExpander gShortFormExpanders[];
extern const UINTN gShortFormExpanderCount;

// The loaders and expanders themselves, for the tables and for tests.
FILE_LOADER_SUPPORTS FileSystemLoaderSupports;
FILE_LOADER_LOAD FileSystemLoaderLoad;
FILE_LOADER_SUPPORTS FirmwareVolumeLoaderSupports;
FILE_LOADER_LOAD FirmwareVolumeLoaderLoad;
FILE_LOADER_SUPPORTS MemoryMappedLoaderSupports;
FILE_LOADER_LOAD MemoryMappedLoaderLoad;
FILE_LOADER_SUPPORTS LoadFileLoaderSupports;
FILE_LOADER_LOAD LoadFileLoaderLoad;

SHORT_FORM_MATCHES UsbShortFormMatches;
SHORT_FORM_EXPAND UsbShortFormExpand;
SHORT_FORM_MATCHES HardDriveShortFormMatches;
SHORT_FORM_EXPAND HardDriveShortFormExpand;

// Times the load-file loader starts over after EFI_ALREADY_STARTED (having
// stopped the PXE base code): the base code may keep answering so.
#define LOAD_FILE_MAX_RESTARTS 1
