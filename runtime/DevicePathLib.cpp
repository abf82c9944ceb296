/*
 * Reads, measures and builds UEFI device paths, which are packed runs of nodes that start with a
 * type byte, a subtype byte and a two-byte length. MeasurePath is the one bounded walk; validity,
 * size, duplication and appending rest on it, directly or through BodySize and GetDevicePathSize.
 * The append functions measure their inputs first, then JoinNodes allocates one block, copies the
 * parts and writes a fresh end node. The small header accessors check nothing, so their caller
 * must know that four readable bytes are there.
 */
#include "runtime/DevicePathLib.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"

namespace {

const UINT8 *Bytes(const VOID *Node) {
  return static_cast<const UINT8 *>(Node);
}

// Size of the path without its end node; false when invalid or above
// MaxSize.
bool MeasurePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, UINTN *Size) {
  if (DevicePath == nullptr) {
    return false;
  }
  UINTN Offset = 0;
  for (;;) {
    // The header has to fit in the remaining room before it is read: with MaxSize 10 and Offset 8,
    // 8 + 4 exceeds 10 and the walk fails without touching the node.
    if (Offset + END_DEVICE_PATH_LENGTH > MaxSize) {
      return false;
    }
    const UINT8 *Node = Bytes(DevicePath) + Offset;
    UINTN Length = DevicePathNodeLength(Node);
    // A length below 4 could leave Offset where it is and loop forever. The second test makes the
    // whole node, not just its header, stay within MaxSize.
    if (Length < END_DEVICE_PATH_LENGTH || Offset + Length > MaxSize) {
      return false;
    }
    if (IsDevicePathEnd(Node)) {
      *Size = Offset;
      return true;
    }
    Offset += Length;
  }
}

// Path body size of an optional path: 0 for null; false for invalid.
bool BodySize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN *Size) {
  if (DevicePath == nullptr) {
    *Size = 0;
    return true;
  }
  return MeasurePath(DevicePath, RAVO_MAX_DEVICE_PATH_SIZE, Size);
}

}  // namespace

UINT8 DevicePathType(const VOID *Node) {
  return Bytes(Node)[0];
}
UINT8 DevicePathSubType(const VOID *Node) {
  return Bytes(Node)[1];
}
UINTN DevicePathNodeLength(const VOID *Node) {
  // Built from single bytes, low byte first, so Node needs no alignment: bytes 04 01 give 0x0104,
  // or 260.
  return (UINTN)Bytes(Node)[2] | ((UINTN)Bytes(Node)[3] << 8);
}

UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  auto *Header = static_cast<UINT8 *>(Node);
  // Clamped, because a plain cast would wrap: 0x10004 is stored as 0xFFFF and not as 4. The
  // returned value tells the caller what was really stored.
  UINT16 Value = (UINT16)(Length > 0xFFFF ? 0xFFFF : Length);
  Header[2] = (UINT8)Value;
  Header[3] = (UINT8)(Value >> 8);
  return Value;
}

const EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes(Node) + DevicePathNodeLength(Node));
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(VOID *Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(static_cast<UINT8 *>(Node) +
                                                      DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE;
}

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

VOID SetDevicePathEndNode(VOID *Node) {
  auto *Header = static_cast<UINT8 *>(Node);
  Header[0] = END_DEVICE_PATH_TYPE;
  Header[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Node, END_DEVICE_PATH_LENGTH);
}

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  UINTN Size = 0;
  // A nonzero MaxSize replaces the default limit and is not capped by it.
  return MeasurePath(DevicePath, MaxSize == 0 ? RAVO_MAX_DEVICE_PATH_SIZE : MaxSize, &Size);
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = 0;
  if (!MeasurePath(DevicePath, RAVO_MAX_DEVICE_PATH_SIZE, &Size)) {
    return 0;
  }
  // MeasurePath leaves the end node out, so it is added here: one 12-byte node gives 12 + 4 = 16.
  // A lone end node gives 4, which keeps 0 free to mean failure.
  return Size + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

// A new path of FirstSize bytes of First, SecondSize bytes of Second and
// an end node; null when out of memory.
static EFI_DEVICE_PATH_PROTOCOL *JoinNodes(const VOID *First, UINTN FirstSize, const VOID *Second,
                                           UINTN SecondSize) {
  auto *Result = static_cast<UINT8 *>(AllocatePool(FirstSize + SecondSize + END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) {
    return nullptr;
  }
  // A null input comes with size 0, so skipping the copy keeps a null source away from CopyMem.
  if (FirstSize != 0) {
    CopyMem(Result, First, FirstSize);
  }
  if (SecondSize != 0) {
    CopyMem(Result + FirstSize, Second, SecondSize);
  }
  SetDevicePathEndNode(Result + FirstSize + SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  UINTN FirstSize = 0, SecondSize = 0;
  // Both paths are measured before anything is allocated, so a failure here has nothing to free.
  if (!BodySize(First, &FirstSize) || !BodySize(Second, &SecondSize)) {
    return nullptr;
  }
  return JoinNodes(First, FirstSize, Second, SecondSize);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN PathSize = 0;
  if (!BodySize(DevicePath, &PathSize)) {
    return nullptr;
  }
  UINTN NodeLength = 0;
  if (Node != nullptr) {
    NodeLength = DevicePathNodeLength(Node);
    // Only the lower bound is tested, since nothing tells how much memory lies behind Node; the
    // caller must pass a node whose stored length is real.
    if (NodeLength < END_DEVICE_PATH_LENGTH) {
      return nullptr;
    }
    if (IsDevicePathEnd(Node)) {
      NodeLength = 0;  // appending an end node adds nothing
    }
  }
  return JoinNodes(DevicePath, PathSize, Node, NodeLength);
}

EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < END_DEVICE_PATH_LENGTH) {
    return nullptr;
  }
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroPool(NodeLength));
  if (Node == nullptr) {
    return nullptr;
  }
  Node->Type = NodeType;
  Node->SubType = NodeSubType;
  SetDevicePathNodeLength(Node, NodeLength);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName) {
  if (FileName == nullptr) {
    return nullptr;
  }
  UINTN NameSize = StrSize(FileName);
  // The header and the name together must fit the 16-bit length field; this test keeps the cast
  // below from losing bits.
  if (NameSize > 0xFFFF - SIZE_OF_FILEPATH_DEVICE_PATH) {
    return nullptr;
  }
  UINT16 NodeLength = (UINT16)(SIZE_OF_FILEPATH_DEVICE_PATH + NameSize);
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, NodeLength);
  if (Node == nullptr) {
    return nullptr;
  }
  CopyMem(reinterpret_cast<UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  // When Device is null or has no path, DevicePathFromHandle gives null, which
  // AppendDevicePathNode takes as the empty path. Node is copied into Result, so it is freed
  // whether or not the append worked.
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePathNode(DevicePathFromHandle(Device), Node);
  FreePool(Node);
  return Result;
}
