// The IPv4 protocol of each child, its service binding, and the records
// that cross it. Addresses in these records are in network byte order.
#pragma once

#include "uefi/ManagedNetwork.h"
#include "uefi/ServiceBinding.h"
#include "uefi/SimpleNetwork.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = {
    0xC51711E7, 0xB4BF, 0x404A, {0xBF, 0xB8, 0x0A, 0x04, 0x8E, 0xF1, 0xFF, 0xE4}};
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = {
    0x41D94CD2, 0x35B6, 0x455A, {0x82, 0x58, 0xD4, 0xE5, 0x13, 0x34, 0xAA, 0xDD}};

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_IP4_SERVICE_BINDING_PROTOCOL;

struct EFI_IP4_ADDRESS_PAIR {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_ADDRESS_PAIR) == 16);

// AddressPairs holds AddressCount entries.
struct EFI_IP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 AddressCount;
  EFI_IP4_ADDRESS_PAIR AddressPairs[1];
};
static_assert(sizeof(EFI_IP4_VARIABLE_DATA) == 32);
static_assert(offsetof(EFI_IP4_VARIABLE_DATA, AddressPairs) == 16);

struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;   // microseconds; 0 waits forever
  UINT32 TransmitTimeout;  // microseconds; 0 waits forever
};
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, UseDefaultAddress) == 5);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, TypeOfService) == 14);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, TransmitTimeout) == 24);

// A gateway of 0.0.0.0 marks a directly connected subnet.
struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// The tables belong to the driver and stay valid until the next call that
// changes them; the caller of GetModeData copies what it keeps and frees nothing.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(offsetof(EFI_IP4_MODE_DATA, MaxPacketSize) == 4);
static_assert(offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8);
static_assert(offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36);
static_assert(offsetof(EFI_IP4_MODE_DATA, GroupCount) == 40);
static_assert(offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48);
static_assert(offsetof(EFI_IP4_MODE_DATA, RouteCount) == 56);
static_assert(offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64);
static_assert(offsetof(EFI_IP4_MODE_DATA, IcmpTypeCount) == 72);
static_assert(offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// The wire header. HeaderLength (in 32-bit words) is the low nibble of the
// first byte and Version the high one; both targets allocate bit-fields
// from the low bit (checked in tests/uefi).
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP4_HEADER) == 20);
static_assert(offsetof(EFI_IP4_HEADER, TotalLength) == 2);
static_assert(offsetof(EFI_IP4_HEADER, Fragmentation) == 6);
static_assert(offsetof(EFI_IP4_HEADER, TimeToLive) == 8);
static_assert(offsetof(EFI_IP4_HEADER, Checksum) == 10);
static_assert(offsetof(EFI_IP4_HEADER, SourceAddress) == 12);
static_assert(offsetof(EFI_IP4_HEADER, DestinationAddress) == 16);

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// Delivered data stays the driver's until the consumer signals
// RecycleSignal. FragmentTable holds FragmentCount entries.
struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, HeaderLength) == 24);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, Header) == 32);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, OptionsLength) == 40);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, Options) == 48);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, DataLength) == 56);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, FragmentCount) == 60);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64);

struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};
static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12);

// FragmentTable holds FragmentCount entries whose lengths add up to
// TotalDataLength.
struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_TRANSMIT_DATA) == 56);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OverrideData) == 8);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OptionsLength) == 16);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OptionsBuffer) == 24);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, FragmentCount) == 36);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40);

// Completion sets Status and signals Event.
struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_IP4_COMPLETION_TOKEN, Status) == 8);
static_assert(offsetof(EFI_IP4_COMPLETION_TOKEN, Packet) == 16);

// Address configuration as the earlier IPv4 configuration protocol
// reported it.
struct EFI_IP4_IPCONFIG_DATA {
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_IPCONFIG_DATA) == 24);
static_assert(offsetof(EFI_IP4_IPCONFIG_DATA, RouteTable) == 16);

struct EFI_IP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)
  (IN const EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
   OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
   OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
  // A null IpConfigData resets the instance to unconfigured.
  EFI_STATUS(EFIAPI *Configure)
  (IN EFI_IP4_PROTOCOL *This, IN const EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
  // Leaving with a null GroupAddress leaves every group.
  EFI_STATUS(EFIAPI *Groups)
  (IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag, IN const EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
  EFI_STATUS(EFIAPI *Routes)
  (IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN const EFI_IPv4_ADDRESS *SubnetAddress,
   IN const EFI_IPv4_ADDRESS *SubnetMask, IN const EFI_IPv4_ADDRESS *GatewayAddress);
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
  // A null Token cancels every pending token of the instance.
  EFI_STATUS(EFIAPI *Cancel)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
  EFI_STATUS(EFIAPI *Poll)(IN EFI_IP4_PROTOCOL *This);
};
static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);
static_assert(offsetof(EFI_IP4_PROTOCOL, Transmit) == 32);
static_assert(offsetof(EFI_IP4_PROTOCOL, Poll) == 56);
