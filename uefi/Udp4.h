// The UDP (IPv4) protocol of each child, its service binding, and the
// records that cross it. Addresses are in network byte order, ports in
// host byte order.
#pragma once

#include "uefi/Ip4.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/ServiceBinding.h"
#include "uefi/SimpleNetwork.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = {
    0x83F01464, 0x99BD, 0x45E5, {0xB3, 0x83, 0xAF, 0x63, 0x05, 0xD8, 0xE9, 0xE6}};
inline constexpr EFI_GUID gEfiUdp4ProtocolGuid = {
    0x3AD9DF29, 0x4501, 0x478D, {0xB1, 0xF8, 0x7F, 0x7F, 0xE7, 0x0E, 0x50, 0xF3}};

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_UDP4_SERVICE_BINDING_PROTOCOL;

struct EFI_UDP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(sizeof(EFI_UDP4_SERVICE_POINT) == 24);
static_assert(offsetof(EFI_UDP4_SERVICE_POINT, LocalPort) == 12);
static_assert(offsetof(EFI_UDP4_SERVICE_POINT, RemoteAddress) == 14);
static_assert(offsetof(EFI_UDP4_SERVICE_POINT, RemotePort) == 18);

// Services holds ServiceCount entries.
struct EFI_UDP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_UDP4_SERVICE_POINT Services[1];
};
static_assert(sizeof(EFI_UDP4_VARIABLE_DATA) == 40);
static_assert(offsetof(EFI_UDP4_VARIABLE_DATA, Services) == 16);

struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer) == 8);

struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};
static_assert(sizeof(EFI_UDP4_SESSION_DATA) == 12);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, SourcePort) == 4);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, DestinationAddress) == 6);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, DestinationPort) == 10);

struct EFI_UDP4_CONFIG_DATA {
  // Receiving filters.
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  // I/O parameters.
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;   // microseconds; 0 waits for ever
  UINT32 TransmitTimeout;  // microseconds; 0 waits for ever
  // Access point.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, TypeOfService) == 4);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, DoNotFragment) == 6);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, TransmitTimeout) == 12);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, UseDefaultAddress) == 16);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, StationAddress) == 17);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, SubnetMask) == 21);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, StationPort) == 26);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, RemoteAddress) == 28);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, RemotePort) == 32);

// UdpSessionData and GatewayAddress are optional. FragmentTable holds
// FragmentCount entries whose lengths add up to DataLength.
struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_UDP4_TRANSMIT_DATA) == 40);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, DataLength) == 16);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentCount) == 20);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24);

// Delivered data stays the driver's until the consumer signals
// RecycleSignal. FragmentTable holds FragmentCount entries.
struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_UDP4_RECEIVE_DATA) == 64);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, UdpSession) == 24);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, DataLength) == 36);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, FragmentCount) == 40);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, FragmentTable) == 48);

// Completion sets Status and signals Event.
struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_UDP4_COMPLETION_TOKEN, Status) == 8);
static_assert(offsetof(EFI_UDP4_COMPLETION_TOKEN, Packet) == 16);

struct EFI_UDP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)
  (IN EFI_UDP4_PROTOCOL *This, OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
   OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
   OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
  // Null resets the child to the unconfigured state.
  EFI_STATUS(EFIAPI *Configure)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL);
  // Leaving with a null address leaves every group.
  EFI_STATUS(EFIAPI *Groups)
  (IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN JoinFlag, IN EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL);
  EFI_STATUS(EFIAPI *Routes)
  (IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
   IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress);
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
  // A null token cancels every pending token of the child.
  EFI_STATUS(EFIAPI *Cancel)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL);
  EFI_STATUS(EFIAPI *Poll)(IN EFI_UDP4_PROTOCOL *This);
};
static_assert(sizeof(EFI_UDP4_PROTOCOL) == 64);
