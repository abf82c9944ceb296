// The records of the IPv4 driver: the per-controller service and the child
// instances, with the driver-wide data and the operations the driver's
// parts call across files.
//
// Everything that changes shared state runs at TPL_CALLBACK; link events
// notify at TPL_NOTIFY and only queue deferred procedures.
#pragma once

#include "netlib/NetMap.h"
#include "ravonet/Ip4Config2Impl.h"
#include "ravonet/Ip4Icmp.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Igmp.h"
#include "ravonet/Ip4Input.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "runtime/Debug.h"
#include "runtime/Memory.h"
#include "uefi/DriverBinding.h"
#include "uefi/Ip4.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/ServiceBinding.h"

inline constexpr UINT32 kIp4ServiceSignature = SIGNATURE_32('I', 'P', '4', 'S');
inline constexpr UINT32 kIp4InstanceSignature = SIGNATURE_32('I', 'P', '4', 'P');

// Ip4Service.State
enum : INTN {
  ServiceUnstarted = 0,   // no default address, no automatic configuration running
  ServiceStarted = 1,     // DHCP started, address not yet applied
  ServiceConfigured = 2,  // a default address is applied to the default interface
  ServiceDestroying = 3,  // Stop is tearing the service down
};

// Ip4Instance.State
enum : INTN {
  InstanceUnconfigured = 0,
  InstanceConfigured = 1,
  InstanceDestroying = 2,
};

// How a destination relates to this host; a larger value is a wider
// broadcast, and 4 and above count as broadcast.
enum Ip4CastType : INTN {
  CastNone = 0,
  CastPromiscuous = 1,
  CastLocalHost = 2,
  CastMulticast = 3,
  CastLocalBroadcast = 4,
  CastSubnetBroadcast = 5,
  CastNetBroadcast = 6,
};

inline constexpr UINT32 kIp4AllOnes = 0xFFFFFFFF;  // the limited broadcast 255.255.255.255

// Period of the service's tick: one second in 100-ns units.
inline constexpr UINT64 kIp4TimerPeriod = 10000000;

// One per controller; owned by the driver from Start until Stop.
struct Ip4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on the controller
  INTN State;
  UINTN ChildCount;
  LIST_ENTRY Children;    // Ip4Instance by ServiceLink, appended
  LIST_ENTRY Interfaces;  // the default interface at the head, fixed-address ones at the tail
  Ip4Interface *DefaultInterface;
  Ip4RouteTable *DefaultRoutes;
  Ip4ReassemblyTable ReassemblyTable;
  Ip4IgmpState IgmpState;
  EFI_HANDLE DriverHandle;  // agent of every protocol open made for the service
  EFI_HANDLE Controller;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // opened by driver on MnpChild
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE LinkMode;  // snapshot taken at creation
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigureEvent;
  BOOLEAN RebuildPending;
  BOOLEAN MediaPresent;
  Ip4Config2Instance Config2;
  CHAR16 *MacText;           // names the persisted configuration variable
  UINT32 MaxPacketSize;      // largest payload without fragmentation
  UINT32 BaseMaxPacketSize;  // MaxPacketSize as computed at creation
};

#define IP4_SERVICE_FROM_BINDING(This) BASE_CR((This), Ip4Service, ServiceBinding)
#define IP4_SERVICE_FROM_CONFIG2(Instance) BASE_CR((Instance), Ip4Service, Config2)
#define IP4_CONFIG2_FROM_PROTOCOL(This) BASE_CR((This), Ip4Config2Instance, Config2Protocol)

// Guards an instance's DeliveredPackets against the consumer's recycle
// notification; taking it raises to Tpl.
struct Ip4DeliveryLock {
  EFI_TPL Tpl;
  EFI_TPL OwnerTpl;
  BOOLEAN Held;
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
  LIST_ENTRY ReceivedPackets;
  LIST_ENTRY DeliveredPackets;
  Ip4DeliveryLock DeliveryLock;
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

// ---- Driver-wide data ------------------------------------------------------

extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
// Identification of the next outgoing datagram, shared by every service.
extern UINT16 NextDatagramId;
// Set once the IPsec protocol notification has run.
extern BOOLEAN IpSecPresent;

// ---- Driver binding and service (Ip4Driver.cpp) ----------------------------

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer);

// A new service for Controller in *Service, or an error with nothing kept.
[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE DriverHandle, Ip4Service **Service);
// Releases what the service holds (not the record itself).
[[nodiscard]] EFI_STATUS ServiceClean(Ip4Service *Service);
// (Re)configures the MNP child; without Force only when the promiscuous
// wish of the interfaces changed.
[[nodiscard]] EFI_STATUS ServiceConfigureMnp(Ip4Service *Service, BOOLEAN Force);

// What Stop hands to DestroyListedChild.
struct ListedChildren {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
};
EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context);

VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID *Context);

// The service binding functions (child instances).
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// ---- Timers (Ip4Timer.cpp) -------------------------------------------------

// Notify function of TickTimer, context the service.
VOID EFIAPI ServiceTick(EFI_EVENT Event, VOID *Context);
// TransmitTokens walk of the tick: ages one transmit token wrap (the value).
EFI_STATUS EFIAPI TxTokenTick(NetMap *Map, NetMapItem *Item, VOID *Context);
// Deferred procedure (context the service) queued by the notification of
// ReconfigureEvent: back to unstarted, rebuild on the next address, DHCP.
VOID EFIAPI AutoReconfigure(VOID *Context);

// ---- Instances (Ip4Impl.cpp) -----------------------------------------------

// One pending transmit token: the value of the token in TransmitTokens.
struct Ip4TxTokenWrap {
  Ip4Instance *IpInstance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT SecurityRecycleEvent;  // the IPsec service's, when it replaced the data
  NetBuffer *Packet;               // over the caller's fragments (or the IPsec data)
  BOOLEAN Sent;                    // handed to output: signal the token on release
  INTN LifeSeconds;                // 0 = no limit
};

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
// Address and Mask in host order.
BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask);
[[nodiscard]] EFI_STATUS InstanceApplyConfig(Ip4Instance *IpInstance, const EFI_IP4_CONFIG_DATA *IpConfigData);

[[nodiscard]] EFI_STATUS TxTokenValidate(const EFI_IP4_COMPLETION_TOKEN *Token, const Ip4Interface *Interface,
                                         BOOLEAN RawData);
// NetMap walk: EFI_ACCESS_DENIED when the item's token is Context or shares its event.
EFI_STATUS EFIAPI TokenInUse(NetMap *Map, NetMapItem *Item, VOID *Context);
// Token null: every pending token. Completes them with EFI_ABORTED.
[[nodiscard]] EFI_STATUS InstanceCancelTokens(Ip4Instance *IpInstance, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI CancelTxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context);
EFI_STATUS EFIAPI CancelRxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context);
// The sent function of instance packets (context the Ip4TxTokenWrap).
VOID TxPacketSent(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                  VOID *Context);
// Release function of a transmit packet (argument the Ip4TxTokenWrap).
VOID EFIAPI TxPacketRelease(VOID *Context);

// ---- Instance groups and routes (Ip4Groups.cpp) ---------------------------

EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress);
EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, const EFI_IPv4_ADDRESS *SubnetAddress,
                         const EFI_IPv4_ADDRESS *SubnetMask, const EFI_IPv4_ADDRESS *GatewayAddress);
// Joins or leaves one group (network order as given); leaving with a null
// address leaves every group of the instance, last joined first.
[[nodiscard]] EFI_STATUS InstanceChangeGroups(Ip4Instance *IpInstance, BOOLEAN JoinFlag,
                                              const EFI_IPv4_ADDRESS *GroupAddress);
// A new array of Count + 1 entries (Array's, then Address), or null. Array
// itself is left alone.
UINT32 *GroupArrayAppend(const UINT32 *Array, UINT32 Count, UINT32 Address);
// Removes the first entry equal to Address; returns the entries left.
UINT32 GroupArrayRemove(UINT32 *Array, UINT32 Count, UINT32 Address);

// ---- Address classification and interface lookup (Ip4If.cpp) --------------
// Addresses in host order; only configured interfaces take part in lookups.

Ip4CastType InterfaceCastType(UINT32 Address, const Ip4Interface *Interface);
Ip4CastType HostCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source);
Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask);

// ---- Component names (Ip4Driver.cpp) ---------------------------------------

// Builds the controller-name text of a child from its mode data.
[[nodiscard]] EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4);
// Releases the controller-name table (Stop of the last service).
VOID ControllerNameRelease();
