// The HII configuration access protocol, installed by a driver on the
// handle of its form's device path: configuration in and out, and the
// browser's callback for questions flagged EFI_IFR_FLAG_CALLBACK.
#pragma once

#include "uefi/Hii.h"

inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};

// Progress points into the input string; Results is a pool allocation the
// caller frees. A null Request asks for the whole configuration.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_STATUS(EFIAPI *ExtractConfig)
  (IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN const CHAR16 *Request, OUT const CHAR16 **Progress,
   OUT EFI_STRING *Results);
  EFI_STATUS(EFIAPI *RouteConfig)
  (IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN const CHAR16 *Configuration,
   OUT const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *Callback)
  (IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
   IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value, OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback) == 16);
