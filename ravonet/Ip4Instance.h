// One IPv4 child instance and its EFI_IP4_PROTOCOL: the record, its life
// (made by the service binding, cleaned when unconfigured or destroyed),
// the mode data and configuration, transmit, receive, cancel and poll.
// Groups and routes of the instance are in Ip4InstanceGroups.h and
// Ip4InstanceRoutes.h.
#pragma once

#include "netlib/NetBuffer.h"
#include "netlib/NetMap.h"
#include "ravonet/Ip4Pool.h"
#include "uefi/Ip4.h"

struct Ip4Interface;
struct Ip4RouteTable;
struct Ip4Service;

inline constexpr UINT32 kIp4InstanceSignature = SIGNATURE_32('I', 'P', '4', 'P');

// Received datagrams an instance keeps for its consumer at most, waiting
// for receive tokens; more are dropped. Up to 4 MiB if each is a whole
// 64 KiB datagram (shared with the siblings that hold the same one).
inline constexpr UINT32 kIp4MaxReceivedDatagrams = 64;

// Ip4Instance.State
enum : INTN {
  InstanceUnconfigured = 0,
  InstanceConfigured = 1,
  InstanceDestroying = 2,
};

// One per IPv4 child.
struct Ip4Instance {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Protocol;  // installed on the child handle
  EFI_HANDLE Handle;
  INTN State;
  Ip4Service *Service;
  LIST_ENTRY ServiceLink;  // in the service's Children
  NetMap ReceiveTokens;    // key = EFI_IP4_COMPLETION_TOKEN
  NetMap TransmitTokens;   // key = token, value = its transmit wrap
  LIST_ENTRY ReceivedPackets;  // waiting for receive tokens
  UINT32 ReceivedCount;        // in ReceivedPackets
  // Deliveries the consumer holds; touched at TPL_CALLBACK only, where the
  // datapath runs and their recycle notifies.
  LIST_ENTRY DeliveredPackets;
  Ip4Interface *Interface;   // NULL until configured
  LIST_ENTRY InterfaceLink;  // in Interface->IpInstances
  Ip4RouteTable *InstanceRoutes;
  EFI_IP4_ROUTE_TABLE *RouteSnapshot;
  UINT32 RouteSnapshotCount;
  UINT32 *JoinedGroups;  // network byte order
  UINT32 JoinedGroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

#define IP4_INSTANCE_FROM_PROTOCOL(This) BASE_CR((This), Ip4Instance, Ip4Protocol)

// Caller's fragments whose packet records a pooled transmit wrap holds;
// a datagram in more fragments gets a wrap of its own size.
inline constexpr UINT32 kIp4TxWrapFragments = 4;
// Spare transmit wraps a service keeps, at most.
inline constexpr UINT32 kIp4MaxFreeTxWraps = 32;

// One pending transmit token: the value of the token in TransmitTokens.
// Taken from the service's TxWraps; allocated with room for the records of
// a packet over PoolEntry.Capacity caller's fragments (PacketRecords), so
// that the packet costs no allocation of its own. Back in the pool when
// the packet's last reference goes (TxPacketRelease).
struct Ip4TxTokenWrap {
  Ip4PoolEntry PoolEntry;
  Ip4Instance *IpInstance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT SecurityRecycleEvent;  // the IPsec service's, when it replaced the data
  NetBuffer *Packet;               // over the caller's fragments (or the IPsec data)
  BOOLEAN Sent;                    // handed to output: signal the token on release
  INTN LifeSeconds;                // 0 = no limit
  alignas(8) UINT8 PacketRecords[];  // last
};

// Destroy function of the service's TxWraps.
VOID TxWrapDestroy(Ip4PoolEntry *Entry);

// The EFI_IP4_PROTOCOL functions of every child.
extern const EFI_IP4_PROTOCOL gIp4ProtocolTemplate;

EFI_STATUS EFIAPI GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData, EFI_SIMPLE_NETWORK_MODE *SnpModeData);
EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *IpConfigData);
EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This);

VOID InstanceInit(Ip4Service *Service, Ip4Instance *IpInstance);
// Releases what the instance holds (tokens cancelled with EFI_ABORTED,
// groups left, interface and routes dropped, queued datagrams released).
[[nodiscard]] EFI_STATUS InstanceClean(Ip4Instance *IpInstance);
// What Groups and Routes require of the instance, at TPL_CALLBACK:
// configured, and with a default address once it has one.
[[nodiscard]] EFI_STATUS CheckInstanceReady(const Ip4Instance *IpInstance);
// Address and Mask in host order.
BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask);
[[nodiscard]] EFI_STATUS InstanceApplyConfig(Ip4Instance *IpInstance, const EFI_IP4_CONFIG_DATA *IpConfigData);

// TRUE when Map holds Token or a token with its event.
BOOLEAN TokenInUse(const NetMap *Map, const EFI_IP4_COMPLETION_TOKEN *Token);
// Token null: every pending token. Completes them with EFI_ABORTED.
[[nodiscard]] EFI_STATUS InstanceCancelTokens(Ip4Instance *IpInstance, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI CancelTxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context);
EFI_STATUS EFIAPI CancelRxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context);
// The sent function of instance packets (context the Ip4TxTokenWrap).
VOID TxPacketSent(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                  VOID *Context);
// Release function of a transmit packet (argument the Ip4TxTokenWrap).
VOID EFIAPI TxPacketRelease(VOID *Context);
