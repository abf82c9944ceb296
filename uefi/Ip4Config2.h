// The IPv4 configuration protocol of each controller: interface facts,
// address policy, static address, gateways and DNS servers as data items.
// Addresses are in network byte order.
#pragma once

#include "uefi/Ip4.h"

inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = {
    0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};
#define EFI_IP4_CONFIG2_PROTOCOL_GUID gEfiIp4Config2ProtocolGuid

enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

// Read only. RouteTable points into the same buffer as the record, right
// after it, and holds RouteTableSize entries.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask) == 108);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

// Gateway and DNS server items are arrays of EFI_IPv4_ADDRESS; their
// DataSize is a multiple of 4.
struct EFI_IP4_CONFIG2_PROTOCOL {
  // EFI_NOT_READY means the change is under way and the item's
  // notification events fire when it completes.
  EFI_STATUS(EFIAPI *SetData)
  (IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN UINTN DataSize,
   IN const VOID *Data);
  // EFI_BUFFER_TOO_SMALL sets DataSize to the size needed.
  EFI_STATUS(EFIAPI *GetData)
  (IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN OUT UINTN *DataSize,
   OUT VOID *Data OPTIONAL);
  EFI_STATUS(EFIAPI *RegisterDataNotify)
  (IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);
  EFI_STATUS(EFIAPI *UnregisterDataNotify)
  (IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
