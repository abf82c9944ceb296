// The component names of the driver and of its children ("IPv4
// (SrcIP=...)"), in the ISO 639-2 and RFC 4646 forms.
#pragma once

#include "uefi/ComponentName.h"
#include "uefi/Ip4.h"

extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

// Builds the controller-name text of a child from its mode data.
[[nodiscard]] EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4);
// Releases the controller-name table (Stop of the last service).
VOID ControllerNameRelease();
