// The form browser protocol: shows forms and lets a driver reach the
// browser's uncommitted question values.
#pragma once

#include "uefi/Hii.h"

inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_STATUS(EFIAPI *SendForm)
  (IN const EFI_FORM_BROWSER2_PROTOCOL *This, IN const EFI_HII_HANDLE *Handle, IN UINTN HandleCount,
   IN const EFI_GUID *FormSetGuid OPTIONAL, IN EFI_FORM_ID FormId OPTIONAL,
   IN const EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
   OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);
  // RetrieveData TRUE copies the browser's values for the varstore into
  // ResultsData (a config string); FALSE sets them from it.
  EFI_STATUS(EFIAPI *BrowserCallback)
  (IN const EFI_FORM_BROWSER2_PROTOCOL *This, IN OUT UINTN *ResultsDataSize, IN OUT EFI_STRING ResultsData,
   IN BOOLEAN RetrieveData, IN const EFI_GUID *VariableGuid OPTIONAL, IN const CHAR16 *VariableName OPTIONAL);
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
