// The ARP cache and resolver of a link service: entries learned from the
// wire or added by children (static, dynamic with a time-out, or deny),
// resolutions with retries, answers for the children's station addresses.
// Times are on the service clock (LinkService::Clock, 100 ns).
#pragma once

#include "netdrv/Arp.h"

// Entries in the cache at once. Learning a new address when it is full
// evicts the dynamic entry closest to expiry; Add fails with
// EFI_OUT_OF_RESOURCES when only static and deny entries are left.
inline constexpr UINTN kArpCacheEntries = 256;
// Addresses resolved at once; Request beyond it fails with
// EFI_OUT_OF_RESOURCES.
inline constexpr UINTN kArpResolutions = 64;
// The length of one EFI_ARP_FIND_DATA record as Find returns it.
inline constexpr UINT32 kArpFindEntryLength = sizeof(EFI_ARP_FIND_DATA) + 4 + kEtherAddressSize;

struct ArpEntry {
  LIST_ENTRY Link;  // LinkService::ArpEntries
  UINT8 Ip[4];  // unused for a deny entry by hardware address
  UINT8 Mac[kEtherAddressSize];
  BOOLEAN Deny;
  BOOLEAN DenyByHardware;
  UINT64 Expires;  // 0: static
};

// One caller waiting for a resolution.
struct ArpWaiter {
  LIST_ENTRY Link;
  ArpChild *Child;
  EFI_EVENT Event;
  VOID *HwAddress;  // the caller's buffer, filled on success
};

struct ArpResolution {
  LIST_ENTRY Link;  // LinkService::ArpResolutions
  UINT8 Target[4];
  UINT8 Sender[4];  // the station address the requests are sent from
  LIST_ENTRY Waiters;
  UINT32 RetriesLeft;
  UINT64 RetryTimeout;
  UINT64 EntryTimeout;
  UINT64 NextTry;
};

// The live entry for Ip, removing it when it has expired; null when none.
ArpEntry *ArpLookupLocked(LinkService *Service, const UINT8 *Ip);
ArpEntry *ArpDenyByHardwareLocked(LinkService *Service, const UINT8 *Mac);
// A new entry (or an existing one) for Ip; null when the cache is full of
// entries that may not be evicted, or out of memory.
ArpEntry *ArpMakeEntryLocked(LinkService *Service, const UINT8 *Ip, BOOLEAN MayEvict);
VOID ArpFreeEntry(ArpEntry *Entry);

ArpResolution *ArpFindResolution(LinkService *Service, const UINT8 *Target);
// Starts resolving Target from Child's station and sends the first request.
[[nodiscard]] EFI_STATUS ArpStartResolutionLocked(LinkService *Service, ArpChild *Child, const UINT8 *Target,
                                                  ArpResolution **Resolution);
// Ends a resolution: every waiter's event is signalled, with Mac copied
// into its buffer first (Mac null: it failed, the buffers stay untouched).
VOID ArpFinishLocked(LinkService *Service, ArpResolution *Resolution, const UINT8 *Mac);

// Ends every wait on Waiters: each is unlinked and freed and its event
// signalled, with Mac copied into its buffer first (Mac null: untouched).
VOID ArpEndWaits(LIST_ENTRY *Waiters, const UINT8 *Mac);

// Ends Child's waits (events signalled, buffers untouched); resolutions
// sent from its station move to another station of the service, or end
// (failed) when there is none.
VOID ArpCancelChildLocked(LinkService *Service, ArpChild *Child);

// An ARP packet (after the media header) from the wire. Only unicast hosts
// other than the service's stations are learned; a sender claiming a
// station's address is counted (LinkCounters::ArpConflicts).
VOID ArpInputLocked(LinkService *Service, const UINT8 *Data, UINTN Length);
// Retries and failures due at the service clock; true when any happened.
BOOLEAN ArpTickLocked(LinkService *Service);
// The dynamic entries go (the clock stops with the timer) and so, at the
// end of the service, does everything else.
VOID ArpFlushDynamicLocked(LinkService *Service);
VOID ArpFreeAllLocked(LinkService *Service);

// Test and tool access: the resolved, unexpired address of Ip.
BOOLEAN ArpCachedAddress(LinkService *Service, const UINT8 *Ip, UINT8 *Mac);
