// The device path protocol GUID and the three device path service
// protocols: utilities, to-text and from-text conversion.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiDevicePathUtilitiesProtocolGuid = {
    0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};
inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
inline constexpr EFI_GUID gEfiDevicePathFromTextProtocolGuid = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};

// Every path these services return is a new pool allocation the caller
// frees.
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  UINTN(EFIAPI *GetDevicePathSize)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *DuplicateDevicePath)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *AppendDevicePath)(IN const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                       IN const EFI_DEVICE_PATH_PROTOCOL *Src2);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *AppendDeviceNode)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                       IN const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *AppendDevicePathInstance)(
      IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetNextDevicePathInstance)(
      IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance, OUT UINTN *DevicePathInstanceSize OPTIONAL);
  BOOLEAN(EFIAPI *IsDevicePathMultiInstance)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *CreateDeviceNode)(IN UINT8 NodeType, IN UINT8 NodeSubType,
                                                       IN UINT16 NodeLength);
};
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 64);
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode) == 56);

// The returned text is a pool allocation the caller frees.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(IN const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                            IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

// The returned path is a pool allocation the caller frees; null when the
// text does not parse.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(IN const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(IN const CHAR16 *TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);
