// Boot manager load options (Boot####, Driver####, ...), stored in
// variables of the global variable GUID.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
#define EFI_GLOBAL_VARIABLE gEfiGlobalVariableGuid

#define LOAD_OPTION_ACTIVE 0x00000001
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002
#define LOAD_OPTION_HIDDEN 0x00000008
#define LOAD_OPTION_CATEGORY 0x00001F00
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000
#define LOAD_OPTION_CATEGORY_APP 0x00000100

// The fixed part of a load option. It is followed, unaligned, by the
// NUL-terminated UCS-2 Description, then FilePathListLength bytes of
// device paths, then optional data up to the end of the variable. Every
// length must be checked against the variable's size before use.
#pragma pack(push, 1)
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION) == 6);
static_assert(offsetof(EFI_LOAD_OPTION, FilePathListLength) == 4);
