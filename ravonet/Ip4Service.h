// The per-controller service of the IPv4 driver: its record, creation and
// cleanup, the MNP child it shares with every interface, and the service
// binding functions that make and destroy child instances.
//
// Everything that changes shared state runs at TPL_CALLBACK; link events
// notify at TPL_NOTIFY and only queue deferred procedures.
#pragma once

#include "ravonet/Ip4Config2Impl.h"
#include "ravonet/Ip4Igmp.h"
#include "ravonet/Ip4Input.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/ServiceBinding.h"

struct Ip4Interface;
struct Ip4Pool;
struct Ip4RouteTable;

inline constexpr UINT32 kIp4ServiceSignature = SIGNATURE_32('I', 'P', '4', 'S');

// Ip4Service.State
enum : INTN {
  ServiceUnstarted = 0,   // no default address, no automatic configuration running
  ServiceStarted = 1,     // DHCP started, address not yet applied
  ServiceConfigured = 2,  // a default address is applied to the default interface
  ServiceDestroying = 3,  // Stop is tearing the service down
};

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
  Ip4Pool *TxWraps;  // the children's transmit wraps (TPL_CALLBACK)
  Ip4Pool *Pieces;   // records of the pieces of fragmented datagrams (TPL_CALLBACK)
  // The children's deliveries with their recycle events (TPL_CALLBACK);
  // outlives the service while a consumer holds one.
  Ip4Pool *RxWraps;
  Ip4ReassemblyTable ReassemblyTable;
  // Datagrams a child refused since the service was made, for
  // diagnostics: its receive queue held kIp4MaxReceivedDatagrams.
  UINT64 QueueFullDrops;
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

// A new service for Controller in *Service, or an error with nothing kept.
[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE DriverHandle, Ip4Service **Service);
// Releases what the service holds (not the record itself).
[[nodiscard]] EFI_STATUS ServiceClean(Ip4Service *Service);
// (Re)configures the MNP child; without Force only when the promiscuous
// wish of the interfaces changed.
[[nodiscard]] EFI_STATUS ServiceConfigureMnp(Ip4Service *Service, BOOLEAN Force);

// The service binding functions (child instances).
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
