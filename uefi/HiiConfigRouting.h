// The HII configuration routing protocol: routes configuration strings
// (GUID=...&NAME=...&PATH=...&OFFSET=...&WIDTH=...&VALUE=...) to the
// drivers that own them and converts between them and binary blocks.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Hii.h"

inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

// Progress always points into the input string (at its end on success, at
// the first element not handled on failure). Results, Config and
// AltCfgResp are pool allocations the caller frees.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(EFIAPI *ExtractConfig)
  (IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const CHAR16 *Request, OUT const CHAR16 **Progress,
   OUT EFI_STRING *Results);
  EFI_STATUS(EFIAPI *ExportConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, OUT EFI_STRING *Results);
  EFI_STATUS(EFIAPI *RouteConfig)
  (IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const CHAR16 *Configuration,
   OUT const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *BlockToConfig)
  (IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const CHAR16 *ConfigRequest, IN const UINT8 *Block,
   IN UINTN BlockSize, OUT EFI_STRING *Config, OUT const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *ConfigToBlock)
  (IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const CHAR16 *ConfigResp, IN OUT UINT8 *Block,
   IN OUT UINTN *BlockSize, OUT const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *GetAltConfig)
  (IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const CHAR16 *ConfigResp, IN const EFI_GUID *Guid,
   IN const CHAR16 *Name, IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN const UINT16 *AltCfgId,
   OUT EFI_STRING *AltCfgResp);
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
