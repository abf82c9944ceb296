// The managed network protocol: shared, asynchronous frame transmit and
// receive on one network controller, one child per consumer, created
// through the managed network service binding.
#pragma once

#include "uefi/ServiceBinding.h"
#include "uefi/SimpleNetwork.h"
#include "uefi/SystemTable.h"

// Declares the interface through which one consumer sends and receives frames on a network
// controller that others may share. A consumer creates a child through the service binding, opens
// the managed network protocol on it and calls Configure before exchanging traffic. Transmit and
// Receive each take a completion token whose event reports the end of the request, and a received
// buffer then goes back through its RecycleEvent. The static_assert lines pin sizes and offsets
// because separately built firmware reads the same records.
inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};

// The two 32-bit timeouts and the 16-bit filter take bytes 0 to 9, and seven one-byte flags take
// 10 to 16. Those 17 bytes are rounded up to 20 by the 4-byte alignment.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;  // microseconds; 0 = never time out
  UINT32 TransmitQueueTimeoutValue;
  UINT16 ProtocolTypeFilter;  // 0 = every type
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnablePromiscuousReceive) == 13);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);

struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  // The buffer stays with the consumer until this event is signalled. After that the pointers
  // below must not be followed, because MNP may reuse the memory.
  EFI_EVENT RecycleEvent;  // signalled by the consumer to return the buffer
  // With a 14-byte Ethernet header and 46 bytes of data, PacketLength is 60, HeaderLength 14 and
  // DataLength 46.
  UINT32 PacketLength;  // media header plus data
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  // The flags end at offset 42, so one byte of padding puts this 16-bit field at 44.
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;  // the data after the media header
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DataLength) == 36);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, BroadcastFlag) == 40);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer) == 8);

// FragmentTable holds FragmentCount entries; the record is allocated with
// room for all of them.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;  // ignored when HeaderLength is not 0
  EFI_MAC_ADDRESS *SourceAddress;  // NULL: the station address
  UINT16 ProtocolType;
  UINT32 DataLength;  // bytes after the media header
  UINT16 HeaderLength;  // 0: MNP builds the media header
  UINT16 FragmentCount;
  // The declared single entry is already part of sizeof, so a record for n fragments needs 32 + 16
  // * n bytes: 48 for one, 80 for three. The fragment lengths must add up to HeaderLength +
  // DataLength.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, ProtocolType) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, HeaderLength) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// The token and its event must outlive the request, and Status is meaningful only once Event has
// been signalled.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Both pointers occupy the same eight bytes: the consumer sets TxData before Transmit, whereas
  // Receive delivers its result in RxData.
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet) == 16);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)
  (IN EFI_MANAGED_NETWORK_PROTOCOL *This, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
   OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
  // A null configuration resets the child, which ends its pending requests and stops traffic until
  // it is configured again.
  EFI_STATUS(EFIAPI *Configure)
  (IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL);
  EFI_STATUS(EFIAPI *McastIpToMac)
  (IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag, IN const EFI_IP_ADDRESS *IpAddress,
   OUT EFI_MAC_ADDRESS *MacAddress);
  // Leaving with a null address drops all the groups this child has joined; joining needs an
  // address.
  EFI_STATUS(EFIAPI *Groups)
  (IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag, IN const EFI_MAC_ADDRESS *MacAddress OPTIONAL);
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  // A null token cancels all pending requests of this child, not just one.
  EFI_STATUS(EFIAPI *Cancel)
  (IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL);
  EFI_STATUS(EFIAPI *Poll)(IN EFI_MANAGED_NETWORK_PROTOCOL *This);
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32);
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 56);
