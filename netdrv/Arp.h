// The ARP part of the link service: the service binding and the children
// with their protocol functions. Each configured child is one station
// address (IPv4 only) that the service answers requests for; the cache and
// the resolutions in progress are shared by all children (ArpCache.h).
#pragma once

#include "netdrv/LinkService.h"
#include "uefi/Arp.h"

// Service defaults for a child configured with zero values (100 ns units).
inline constexpr UINT32 kArpDefaultEntryTimeout = 60 * 10000000u;
inline constexpr UINT32 kArpDefaultRetryTimeout = 1 * 10000000u;
inline constexpr UINT32 kArpDefaultRetryCount = 2;  // requests after the first

inline constexpr UINT32 kArpChildSignature = 0x43505241;  // "ARPC"

struct ArpChild {
  // The kind of child, for LinkChild.h.
  static constexpr UINT32 kSignature = kArpChildSignature;
  static constexpr const EFI_GUID *kProtocolGuid = &gEfiArpProtocolGuid;
  static constexpr LIST_ENTRY LinkService::*kSiblings = &LinkService::ArpChildren;
  static LinkService *ServiceOfBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
    return LINK_SERVICE_FROM_ARP_BINDING(Binding);
  }

  UINT32 Signature;
  EFI_ARP_PROTOCOL Protocol;
  LinkService *Service;
  EFI_HANDLE Handle;
  LIST_ENTRY Link;  // LinkService::ArpChildren
  BOOLEAN Configured;
  BOOLEAN Destroying;
  UINT8 Station[4];  // network order
  UINT64 EntryTimeout;
  UINT64 RetryTimeout;
  UINT32 RetryCount;
};

// The service binding functions of LinkService::ArpBinding.
EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Uninstalls the child's protocol (stopping the driver that opened it) and
// frees the child; at the caller's TPL. A nested call for a child already
// being destroyed succeeds at once.
[[nodiscard]] EFI_STATUS ArpDestroyChildRecord(ArpChild *Child);

// The configured child with station Address, or null.
ArpChild *ArpStationChild(const LinkService *Service, const UINT8 *Address);
UINTN ArpConfiguredChildren(const LinkService *Service);
