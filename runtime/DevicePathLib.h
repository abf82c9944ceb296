// Walking, measuring and building device paths. Every path returned is a
// new pool allocation the caller frees; inputs are never changed.
//
// A path is valid when every node is at least 4 bytes long and it ends
// with an end-of-entire-path node; the walks stop at the first node
// shorter than its header, so a malformed path cannot make them loop.
#pragma once

#include "uefi/DevicePathProtocols.h"
#include "uefi/SystemTable.h"

// Longest path the walks accept, in bytes; bounds garbage input.
#define RAVO_MAX_DEVICE_PATH_SIZE 0x10000

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
UINTN DevicePathNodeLength(const VOID *Node);
// Stores Length (at most 0xFFFF) little-endian in the header; returns it.
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
// The node after Node (by its length). No check: call only on a node that
// is not the end of the path.
const EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(VOID *Node);
// Type 0x7F: the end of the path or of one instance.
BOOLEAN IsDevicePathEndType(const VOID *Node);
// End of the entire path.
BOOLEAN IsDevicePathEnd(const VOID *Node);
BOOLEAN IsDevicePathEndInstance(const VOID *Node);
// Writes an end-of-entire-path node (4 bytes).
VOID SetDevicePathEndNode(VOID *Node);

// True when the path is valid and, with MaxSize not 0, fits in MaxSize
// bytes.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// Size in bytes including the end node; 0 for null or invalid paths.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Null for null or invalid input and when out of memory.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// First's nodes without its end, then Second with its end. Either may be
// null (a null path is the empty path); both null gives a lone end node.
// Null when a given path is invalid or when out of memory.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
// DevicePath (null: empty) followed by the single node Node and an end.
// A null Node gives a copy of DevicePath (or a lone end node).
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node);
// A zero-filled node of NodeLength bytes (at least 4) with its header set.
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);

// The device path protocol of Handle (not a copy: the handle owns it), or
// null.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);
// A file path node for FileName, appended to Device's device path when
// Device is given and has one (else the file node alone). Null when
// FileName is null, too long for a node, or out of memory.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);
