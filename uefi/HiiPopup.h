// The HII pop-up protocol: a modal message box with a fixed set of
// buttons, its text taken from a package list's strings.
#pragma once

#include "uefi/Hii.h"

inline constexpr EFI_GUID gEfiHiiPopupProtocolGuid = {
    0x4311EDC0, 0x6054, 0x46D4, {0x9E, 0x40, 0x89, 0x3E, 0xA9, 0x52, 0xFC, 0xCC}};

#define EFI_HII_POPUP_PROTOCOL_REVISION 1

enum EFI_HII_POPUP_STYLE : UINT32 { EfiHiiPopupStyleInfo, EfiHiiPopupStyleWarning, EfiHiiPopupStyleError };

enum EFI_HII_POPUP_TYPE : UINT32 {
  EfiHiiPopupTypeOk,
  EfiHiiPopupTypeOkCancel,
  EfiHiiPopupTypeYesNo,
  EfiHiiPopupTypeYesNoCancel
};

enum EFI_HII_POPUP_SELECTION : UINT32 {
  EfiHiiPopupSelectionOk,
  EfiHiiPopupSelectionCancel,
  EfiHiiPopupSelectionYes,
  EfiHiiPopupSelectionNo
};

struct EFI_HII_POPUP_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *CreatePopup)
  (IN const EFI_HII_POPUP_PROTOCOL *This, IN EFI_HII_POPUP_STYLE PopupStyle, IN EFI_HII_POPUP_TYPE PopupType,
   IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID Message,
   OUT EFI_HII_POPUP_SELECTION *UserSelection OPTIONAL);
};
static_assert(sizeof(EFI_HII_POPUP_PROTOCOL) == 16);
static_assert(sizeof(EFI_HII_POPUP_SELECTION) == 4);
