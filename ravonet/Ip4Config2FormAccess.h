// The form's config access protocol: the varstore buffer made from the
// Config2 data and applied back through Config2, field validation with its
// pop-ups, and the browser callback.
#pragma once

#include "ravonet/Ip4Config2Form.h"

EFI_STATUS EFIAPI Ip4FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                       const CHAR16 **Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI Ip4FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                     const CHAR16 **Progress);
EFI_STATUS EFIAPI Ip4FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Fills a zero-filled buffer from the Config2 data. A failing query ends
// the conversion with what was filled so far.
VOID ConfigToForm(Ip4Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *NvData);
// Validates the buffer (a pop-up per refused field, nothing applied) and
// applies it through SetData: policy, manual address, gateway, DNS servers.
[[nodiscard]] EFI_STATUS FormToConfig(const IP4_CONFIG2_IFR_NVDATA *NvData, Ip4Config2Instance *Instance);

// A box with one message line, light grey on blue, until a key is pressed.
VOID Ip4FormPopup(const CHAR16 *Message);

// Releases the pending arrays and zeroes their counts.
VOID Ip4FormPendingClear(Ip4FormPending *Pending);
