// The ARP protocol: address resolution and the resolution cache of one
// network controller, one child per station address, created through the
// ARP service binding.
#pragma once

#include "uefi/ServiceBinding.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = {
    0xF44C00EE, 0x1F2C, 0x4A00, {0xAA, 0x09, 0x1C, 0x9F, 0x3E, 0x08, 0x00, 0xA3}};
inline constexpr EFI_GUID gEfiArpProtocolGuid = {
    0xF4B427BB, 0xBA21, 0x4F16, {0xBC, 0x4E, 0x43, 0xE4, 0x16, 0xAB, 0x61, 0x9C}};

// Time-outs are in 100 ns units; zero values select the service defaults.
struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;  // EtherType of the protocol, 0x0800 for IPv4
  UINT8 SwAddressLength;
  VOID *StationAddress;  // SwAddressLength bytes, network order
  UINT32 EntryTimeOut;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
};
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, SwAddressLength) == 2);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, EntryTimeOut) == 16);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);

// One cache entry as Find returns it: this header, then the software
// address (SwAddressLength bytes), then the hardware address
// (HwAddressLength bytes); Size covers all three.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);
static_assert(offsetof(EFI_ARP_FIND_DATA, HwAddressType) == 6);
static_assert(offsetof(EFI_ARP_FIND_DATA, HwAddressLength) == 10);

struct EFI_ARP_PROTOCOL {
  EFI_STATUS(EFIAPI *Configure)(IN EFI_ARP_PROTOCOL *This, IN const EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL);
  EFI_STATUS(EFIAPI *Add)
  (IN EFI_ARP_PROTOCOL *This, IN BOOLEAN DenyFlag, IN const VOID *TargetSwAddress OPTIONAL,
   IN const VOID *TargetHwAddress OPTIONAL, IN UINT32 TimeoutValue, IN BOOLEAN Overwrite);
  EFI_STATUS(EFIAPI *Find)
  (IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN const VOID *AddressBuffer OPTIONAL,
   OUT UINT32 *EntryLength OPTIONAL, OUT UINT32 *EntryCount OPTIONAL, OUT EFI_ARP_FIND_DATA **Entries OPTIONAL,
   IN BOOLEAN Refresh);
  EFI_STATUS(EFIAPI *Delete)
  (IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN const VOID *AddressBuffer OPTIONAL);
  EFI_STATUS(EFIAPI *Flush)(IN EFI_ARP_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Request)
  (IN EFI_ARP_PROTOCOL *This, IN const VOID *TargetSwAddress OPTIONAL, IN EFI_EVENT ResolvedEvent OPTIONAL,
   OUT VOID *TargetHwAddress);
  EFI_STATUS(EFIAPI *Cancel)
  (IN EFI_ARP_PROTOCOL *This, IN const VOID *TargetSwAddress OPTIONAL, IN EFI_EVENT ResolvedEvent OPTIONAL);
};
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);
static_assert(offsetof(EFI_ARP_PROTOCOL, Request) == 40);
static_assert(offsetof(EFI_ARP_PROTOCOL, Cancel) == 48);
