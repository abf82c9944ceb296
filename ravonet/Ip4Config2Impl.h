// The Config2 instance embedded in every service: the five data items of
// EFI_IP4_CONFIG2_PROTOCOL, the address policy and DHCP state.
#pragma once

#include "netlib/NetMap.h"
#include "uefi/Dhcp4.h"
#include "uefi/Ip4Config2.h"

struct Ip4Config2Instance;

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
  // The configuration form's records follow here once the form exists.
};

// Runs after the service has its DefaultInterface, Mnp, LinkMode and
// MacText, on zeroed memory. A failure makes service creation fail.
[[nodiscard]] EFI_STATUS Config2Initialize(Ip4Config2Instance *Instance);
// Safe on a partly initialised instance.
VOID Config2Cleanup(Ip4Config2Instance *Instance);
// Stops DHCP and destroys the DHCP child of the instance.
[[nodiscard]] EFI_STATUS ReleaseDhcpChild(Ip4Config2Instance *Instance);
