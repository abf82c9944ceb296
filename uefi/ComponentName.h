// Component name protocols: a driver's and its controllers' display names.
// Version 1 takes ISO 639-2 language codes ("eng"), version 2 RFC 4646
// tags ("en-US"); SupportedLanguages concatenates them (';'-separated in
// version 2).
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

struct EFI_COMPONENT_NAME_PROTOCOL {
  // DriverName receives a pointer to the text rather than a copy, which is why no buffer size is
  // passed.
  EFI_STATUS(EFIAPI *GetDriverName)
  (IN EFI_COMPONENT_NAME_PROTOCOL *This, IN const CHAR8 *Language, OUT CHAR16 **DriverName);
  // A null ChildHandle asks for the name of the controller itself, a non-null one for that child
  // of it.
  EFI_STATUS(EFIAPI *GetControllerName)
  (IN EFI_COMPONENT_NAME_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL,
   IN const CHAR8 *Language, OUT CHAR16 **ControllerName);
  // Codes have a fixed width of three characters, so a list such as "engfra" is walked in steps of
  // 3.
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

// Has the same layout as version 1, but the language strings differ in format, so a version 1 code
// must not be passed here unconverted.
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)
  (IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN const CHAR8 *Language, OUT CHAR16 **DriverName);
  EFI_STATUS(EFIAPI *GetControllerName)
  (IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL,
   IN const CHAR8 *Language, OUT CHAR16 **ControllerName);
  // Tags vary in length, so "en-US;fr" must be split at the semicolon and not by a fixed step.
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);
