// The HII string protocol: reads and writes strings of a package list's
// string packages by language and string ID.
#pragma once

#include "uefi/Hii.h"

inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

// Languages are RFC 4646 tags; lists of them are ';'-separated and
// NUL-terminated ASCII.
struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI *NewString)
  (IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, OUT EFI_STRING_ID *StringId,
   IN const CHAR8 *Language, IN const CHAR16 *LanguageName OPTIONAL, IN const CHAR16 *String,
   IN const EFI_FONT_INFO *StringFontInfo OPTIONAL);
  // StringSize is in bytes, including the NUL.
  EFI_STATUS(EFIAPI *GetString)
  (IN const EFI_HII_STRING_PROTOCOL *This, IN const CHAR8 *Language, IN EFI_HII_HANDLE PackageList,
   IN EFI_STRING_ID StringId, OUT EFI_STRING String, IN OUT UINTN *StringSize,
   OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);
  EFI_STATUS(EFIAPI *SetString)
  (IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId,
   IN const CHAR8 *Language, IN const CHAR16 *String, IN const EFI_FONT_INFO *StringFontInfo OPTIONAL);
  EFI_STATUS(EFIAPI *GetLanguages)
  (IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN OUT CHAR8 *Languages,
   IN OUT UINTN *LanguagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)
  (IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN const CHAR8 *PrimaryLanguage,
   IN OUT CHAR8 *SecondaryLanguages, IN OUT UINTN *SecondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8);
