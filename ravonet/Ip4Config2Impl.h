// The Config2 instance embedded in every service: the five data items of
// EFI_IP4_CONFIG2_PROTOCOL, the address policy and DHCP state.
#pragma once

#include "netlib/NetMap.h"
#include "ravonet/Ip4Config2Form.h"
#include "uefi/Dhcp4.h"
#include "uefi/Ip4Config2.h"

struct Ip4Config2Instance;
struct Ip4Service;

inline constexpr UINT32 kIp4Config2Signature = SIGNATURE_32('I', 'P', 'C', '2');

// Ip4Config2DataItem.ItemFlags
enum : UINT8 {
  ItemFixedSize = 0x01,  // Data points into the instance and is never freed
  ItemVolatile = 0x02,   // never persisted
};

typedef EFI_STATUS (*Ip4Config2SetHook)(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data);
typedef EFI_STATUS (*Ip4Config2GetHook)(Ip4Config2Instance *Instance, UINTN *DataSize, VOID *Data);

struct Ip4Config2DataItem {
  Ip4Config2SetHook SetHook;
  Ip4Config2GetHook GetHook;
  EFI_STATUS Status;
  UINT8 ItemFlags;
  NetMap EventMap;  // registered notification events: key = event
  VOID *Data;
  UINTN DataSize;
};

struct Ip4Config2Instance {
  UINT32 Signature;
  BOOLEAN Initialized;
  LIST_ENTRY RosterLink;
  UINT16 InterfaceIndex;
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  Ip4Config2DataItem DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT DhcpWatchEvent;
  VOID *DhcpWatchRegistration;
  EFI_HANDLE DhcpChild;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_EVENT DhcpDoneEvent;
  Ip4FormCallbackInfo FormCallback;  // the configuration form
  Ip4FormPending FormPending;        // what the form last applied
};

#define IP4_CONFIG2_FROM_PROTOCOL(This) BASE_CR((This), Ip4Config2Instance, Config2Protocol)

// ---- Instance and data items (Ip4Config2Impl.cpp) -------------------------

// Runs after the service has its DefaultInterface, Mnp, LinkMode and
// MacText, on zeroed memory. A failure makes service creation fail.
[[nodiscard]] EFI_STATUS Config2Initialize(Ip4Config2Instance *Instance);
// Safe on a partly initialised instance.
VOID Config2Cleanup(Ip4Config2Instance *Instance);

// The DNS-server update without the policy check, the listeners and the
// save: used for servers learned from DHCP. EFI_ABORTED when the set of
// servers is unchanged.
[[nodiscard]] EFI_STATUS Config2UpdateDnsServers(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data);

// ---- Address policy and DHCP ------------------------------------------------

// Starts the one-shot DHCP exchange unless the service is beyond
// ServiceUnstarted or a DHCP child exists (then EFI_SUCCESS at once).
// Under the static policy it starts nothing and re-applies the manual
// address, if one is set. EFI_UNSUPPORTED while the controller has no DHCP4
// service; the exchange then starts by itself once the service appears and
// the policy is DHCP. Called by Configure for default-address children and
// by AutoReconfigure (after it reset State and set RebuildPending).
[[nodiscard]] EFI_STATUS BeginDhcpConfiguration(Ip4Config2Instance *Instance);
// Stops DHCP and destroys the DHCP child of the instance; DhcpDoneEvent is
// left to the caller.
[[nodiscard]] EFI_STATUS ReleaseDhcpChild(Ip4Config2Instance *Instance);
// A fresh unconfigured default interface and route table; under the DHCP
// policy DHCP is started on it. EFI_OUT_OF_RESOURCES, with the current
// interface and table kept, when the new ones cannot be made.
[[nodiscard]] EFI_STATUS RebuildDefaultInterface(Ip4Service *Service, EFI_IP4_CONFIG2_POLICY NewPolicy);
// Address and mask in host order; EFI_INVALID_PARAMETER unless the address
// is class A, B or C and the mask contiguous.
[[nodiscard]] EFI_STATUS ApplyStationAddress(Ip4Service *Service, UINT32 Address, UINT32 Mask);
[[nodiscard]] EFI_STATUS ApplyStationAddressAndGateway(Ip4Config2Instance *Instance, UINT32 Address, UINT32 Mask,
                                                       UINT32 Gateway);
// Event notify functions, context the instance.
VOID EFIAPI DhcpDone(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnDhcpServiceAppeared(EFI_EVENT Event, VOID *Context);
