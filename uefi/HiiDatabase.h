// The HII database protocol: registers package lists and hands out their
// HII handles.
#pragma once

#include "uefi/Hii.h"

// Gives callers the binary interface to the HII database: a GUID to locate it by and a table of
// function pointers. NewPackageList yields the handle that the update, export and remove calls
// then take to name the list. Notification runs beside this: a callback is registered for a
// package type and an event, and later withdrawn through its own handle.
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;

#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008

// PackageGuid matters only for GUID-type packages; for other types it is null.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(IN UINT8 PackageType, IN const EFI_GUID *PackageGuid,
                                                    IN const EFI_HII_PACKAGE_HEADER *Package,
                                                    IN EFI_HII_HANDLE Handle,
                                                    IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Opaque here: nothing in this system reads keyboard layouts.
struct EFI_HII_KEYBOARD_LAYOUT;

// Slot order is the binary contract, so members can't be reordered or inserted.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI *NewPackageList)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
   IN EFI_HANDLE DriverHandle OPTIONAL, OUT EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI *UpdatePackageList)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle,
   IN const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  // HandleBufferLength counts bytes, not handles: three 8-byte handles need 24. When too small, it
  // comes back as the size needed.
  EFI_STATUS(EFIAPI *ListPackageLists)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType, IN const EFI_GUID *PackageGuid OPTIONAL,
   IN OUT UINTN *HandleBufferLength, OUT EFI_HII_HANDLE *Handle);
  // A null Handle exports every package list.
  EFI_STATUS(EFIAPI *ExportPackageLists)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle OPTIONAL, IN OUT UINTN *BufferSize,
   OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  // NotifyHandle is an EFI_HANDLE for UnregisterPackageNotify, not an HII handle.
  EFI_STATUS(EFIAPI *RegisterPackageNotify)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType, IN const EFI_GUID *PackageGuid OPTIONAL,
   IN EFI_HII_DATABASE_NOTIFY PackageNotifyFn, IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
   OUT EFI_HANDLE *NotifyHandle);
  EFI_STATUS(EFIAPI *UnregisterPackageNotify)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HANDLE NotificationHandle);
  // The length is a UINT16 in bytes, so three 16-byte GUIDs take 48.
  EFI_STATUS(EFIAPI *FindKeyboardLayouts)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN OUT UINT16 *KeyGuidBufferLength, OUT EFI_GUID *KeyGuidBuffer);
  // A null KeyGuid asks for the current layout.
  EFI_STATUS(EFIAPI *GetKeyboardLayout)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN const EFI_GUID *KeyGuid OPTIONAL,
   IN OUT UINT16 *KeyboardLayoutLength, OUT EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
  EFI_STATUS(EFIAPI *SetKeyboardLayout)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN const EFI_GUID *KeyGuid);
  // Maps back to the DriverHandle given to NewPackageList.
  EFI_STATUS(EFIAPI *GetPackageListHandle)
  (IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE PackageListHandle,
   OUT EFI_HANDLE *DriverHandle);
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32);
// Ten 8-byte pointers precede this slot, giving 80.
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);
