// The IPsec service as the IP layers call it: each datagram is handed over
// with its header, options and fragment table, and may come back with all
// of them replaced.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = {
    0xA3979E64, 0xACE8, 0x4DDC, {0xBC, 0x07, 0x4D, 0x66, 0xB8, 0xFD, 0x09, 0x77}};

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound, EfiIPsecOutBound };

// Same layout as EFI_IP4_FRAGMENT_DATA, so fragment tables pass between the
// two without conversion.
struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == 8);

struct EFI_IPSEC2_PROTOCOL;

// When the service replaces the fragment table, the new table and its
// buffers stay the service's until the caller signals *RecycleSignal.
// IpHead is the header in network byte order; LastHead points at the byte
// that names the next protocol.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(
    IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle, IN UINT8 IpVersion, IN OUT VOID *IpHead,
    IN OUT UINT8 *LastHead, IN OUT VOID **OptionsBuffer, IN OUT UINT32 *OptionsLength,
    IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable, IN OUT UINT32 *FragmentCount,
    IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection, OUT EFI_EVENT *RecycleSignal);

typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESS)(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle,
                                              IN UINT8 IpVersion, IN OUT VOID *IpHead, IN OUT UINT8 *LastHead,
                                              IN OUT VOID **ExtHeaders, IN OUT UINT32 *ExtHeadersLength,
                                              IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                              IN OUT UINT32 *FragmentCount,
                                              IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              OUT EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;  // signalled when the service becomes disabled
  BOOLEAN DisabledFlag;
};
static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 32);
static_assert(offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 24);
