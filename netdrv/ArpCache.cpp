/*
 * Keeps the IPv4-to-MAC cache of a link service and resolves addresses missing from it.
 * ArpInputLocked takes packets in: a usable sender goes through Learn into the cache and ends the
 * resolution waiting for it, and a request for a station is answered. ArpStartResolutionLocked
 * sends the first request, ArpTickLocked repeats it or gives up, and success and failure alike end
 * in ArpFinishLocked, which signals the waiters. Entries and resolutions hang on two lists in
 * LinkService, which the functions named Locked may touch only under the lock that
 * LINK_ASSERT_LOCKED checks.
 */
#include "netdrv/ArpCache.h"

#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

constexpr UINT8 kBroadcastMac[kEtherAddressSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UINT8 kZeroMac[kEtherAddressSize] = {0, 0, 0, 0, 0, 0};
constexpr UINT8 kZeroIp[4] = {0, 0, 0, 0};

BOOLEAN SameIp(const UINT8 *A, const UINT8 *B) { return CompareMem(A, B, 4) == 0; }
BOOLEAN SameMac(const UINT8 *A, const UINT8 *B) { return CompareMem(A, B, kEtherAddressSize) == 0; }

// Neither 0/8, loopback 127/8, multicast 224/4 nor reserved 240/4 (the
// limited broadcast among them) names a host on the link.
BOOLEAN IsUnicastHost(const UINT8 *Ip) { return Ip[0] != 0 && Ip[0] != 127 && Ip[0] < 224; }

// Zero marks a static entry, which the clock does not end. The end itself counts as expired: an
// entry learned at clock 5,000,000 with a time-out of 600,000,000 is live at 604,999,999 and gone
// at 605,000,000.
BOOLEAN Expired(const LinkService *Service, const ArpEntry *Entry) {
  return Entry->Expires != 0 && Entry->Expires <= Service->Clock;
}

// Best effort: the send has no result and drops the packet when there is no carrier or no free
// slot, so requests rely on the retries of ArpTickLocked. Destination is the Ethernet address and
// may differ from TargetMac: a request is broadcast with TargetMac zero, as that is the address
// being asked for.
VOID SendArp(LinkService *Service, UINT16 Operation, const UINT8 *Destination, const UINT8 *SenderIp,
             const UINT8 *TargetMac, const UINT8 *TargetIp) {
  ArpPacket Packet;
  Packet.HardwareType = HTONS(NET_IFTYPE_ETHERNET);
  Packet.ProtocolType = HTONS(kEtherTypeIpv4);
  Packet.HardwareLength = kEtherAddressSize;
  Packet.ProtocolLength = kArpIp4AddressSize;
  Packet.Operation = HTONS(Operation);
  CopyMem(Packet.SenderMac, LinkStationAddress(Service), kEtherAddressSize);
  CopyMem(Packet.SenderIp, SenderIp, kArpIp4AddressSize);
  CopyMem(Packet.TargetMac, TargetMac, kEtherAddressSize);
  CopyMem(Packet.TargetIp, TargetIp, kArpIp4AddressSize);
  LinkSendOwnFrameLocked(Service, Destination, kEtherTypeArp, reinterpret_cast<const UINT8 *>(&Packet),
                         sizeof(Packet));
}

VOID SendRequest(LinkService *Service, const ArpResolution *Resolution) {
  Service->Counters.ArpRequestsSent++;
  SendArp(Service, kArpOpRequest, kBroadcastMac, Resolution->Sender, kZeroMac, Resolution->Target);
}

// What the sender of a packet tells about itself goes into the cache; a
// static entry is not overwritten from the wire.
VOID Learn(LinkService *Service, const UINT8 *Ip, const UINT8 *Mac, UINT64 Timeout) {
  ArpEntry *Entry = ArpLookupLocked(Service, Ip);
  if (Entry != nullptr && Entry->Expires == 0 && !Entry->Deny) {
    return;
  }
  if (Entry == nullptr) {
    Entry = ArpMakeEntryLocked(Service, Ip, TRUE);
  }
  if (Entry != nullptr) {
    CopyMem(Entry->Mac, Mac, kEtherAddressSize);
    Entry->Deny = FALSE;
    Entry->DenyByHardware = FALSE;
    // Hearing from the host again restarts the full time-out at the present clock.
    Entry->Expires = Service->Clock + Timeout;
  }
  // Waiters get the answer even when the cache has no room for it.
  if (ArpResolution *Resolution = ArpFindResolution(Service, Ip)) {
    ArpFinishLocked(Service, Resolution, Mac);
  }
}

}  // namespace

ArpEntry *ArpLookupLocked(LinkService *Service, const UINT8 *Ip) {
  LINK_ASSERT_LOCKED();
  LIST_FOR_EACH(Link, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (Entry->DenyByHardware || !SameIp(Entry->Ip, Ip)) {
      continue;
    }
    if (Expired(Service, Entry)) {
      ArpFreeEntry(Entry);
      return nullptr;
    }
    return Entry;
  }
  return nullptr;
}

ArpEntry *ArpDenyByHardwareLocked(LinkService *Service, const UINT8 *Mac) {
  LINK_ASSERT_LOCKED();
  LIST_FOR_EACH(Link, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (Entry->DenyByHardware && SameMac(Entry->Mac, Mac)) {
      if (Expired(Service, Entry)) {
        ArpFreeEntry(Entry);
        return nullptr;
      }
      return Entry;
    }
  }
  return nullptr;
}

// With Ip null no existing entry is searched for; this suits a deny entry by hardware address. A
// new entry comes back zeroed, which reads as static (Expires 0) until the caller sets Mac, the
// flags and the expiry; an existing one keeps its old contents.
ArpEntry *ArpMakeEntryLocked(LinkService *Service, const UINT8 *Ip, BOOLEAN MayEvict) {
  LINK_ASSERT_LOCKED();
  if (Ip != nullptr) {
    if (ArpEntry *Entry = ArpLookupLocked(Service, Ip)) {
      return Entry;
    }
  }
  UINTN Count = 0;
  ArpEntry *Victim = nullptr;
  LIST_FOR_EACH_SAFE(Link, Next, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    // Expired entries are swept before the limit is tested, so they neither count nor cost a live
    // entry its place.
    if (Expired(Service, Entry)) {
      ArpFreeEntry(Entry);
      continue;
    }
    Count++;
    // Of entries expiring at 700, 500 and 0 the victim is the one at 500; 0 is static and no
    // candidate.
    if (Entry->Expires != 0 && (Victim == nullptr || Entry->Expires < Victim->Expires)) {
      Victim = Entry;
    }
  }
  if (Count >= kArpCacheEntries) {
    if (!MayEvict || Victim == nullptr) {
      return nullptr;
    }
    ArpFreeEntry(Victim);
  }
  auto *Entry = static_cast<ArpEntry *>(AllocateZeroPool(sizeof(ArpEntry)));
  if (Entry == nullptr) {
    return nullptr;
  }
  if (Ip != nullptr) {
    CopyMem(Entry->Ip, Ip, 4);
  }
  InsertTailList(&Service->ArpEntries, &Entry->Link);
  return Entry;
}

VOID ArpFreeEntry(ArpEntry *Entry) {
  RemoveEntryList(&Entry->Link);
  FreePool(Entry);
}

ArpResolution *ArpFindResolution(LinkService *Service, const UINT8 *Target) {
  LIST_FOR_EACH(Link, &Service->ArpResolutions) {
    ArpResolution *Resolution = BASE_CR(Link, ArpResolution, Link);
    if (SameIp(Resolution->Target, Target)) {
      return Resolution;
    }
  }
  return nullptr;
}

// Does not check whether Target is already being resolved: a caller that wants one resolution per
// address asks ArpFindResolution first. The result has no waiters yet.
EFI_STATUS ArpStartResolutionLocked(LinkService *Service, ArpChild *Child, const UINT8 *Target,
                                    ArpResolution **Result) {
  LINK_ASSERT_LOCKED();
  if (ListLength(&Service->ArpResolutions) >= kArpResolutions) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Resolution = static_cast<ArpResolution *>(AllocateZeroPool(sizeof(ArpResolution)));
  if (Resolution == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Resolution->Target, Target, 4);
  // Station and times are copied, not reached through Child, because the resolution may outlast
  // it: ArpCancelChildLocked hands it to another station.
  CopyMem(Resolution->Sender, Child->Station, 4);
  InitializeListHead(&Resolution->Waiters);
  Resolution->RetriesLeft = Child->RetryCount;
  Resolution->RetryTimeout = Child->RetryTimeout;
  Resolution->EntryTimeout = Child->EntryTimeout;
  Resolution->NextTry = Service->Clock + Resolution->RetryTimeout;
  // Linked before LinkUpdateLocked runs, which keeps the poll timer going as long as this list is
  // not empty.
  InsertTailList(&Service->ArpResolutions, &Resolution->Link);
  SendRequest(Service, Resolution);
  LinkUpdateLocked(Service);  // the timer retries
  *Result = Resolution;
  return EFI_SUCCESS;
}

VOID ArpFinishLocked(LinkService *Service, ArpResolution *Resolution, const UINT8 *Mac) {
  LINK_ASSERT_LOCKED();
  // Unlinked before any event is signalled: a notification may ask again.
  RemoveEntryList(&Resolution->Link);
  ArpEndWaits(&Resolution->Waiters, Mac);
  FreePool(Resolution);
}

VOID ArpEndWaits(LIST_ENTRY *Waiters, const UINT8 *Mac) {
  while (!IsListEmpty(Waiters)) {
    LIST_ENTRY *Link = Waiters->ForwardLink;
    RemoveEntryList(Link);
    ArpWaiter *Waiter = BASE_CR(Link, ArpWaiter, Link);
    if (Mac != nullptr) {
      CopyMem(Waiter->HwAddress, Mac, kEtherAddressSize);
    }
    // The event is copied out because the waiter is freed before the signal; a notification that
    // runs at once then finds no trace of the wait.
    EFI_EVENT Event = Waiter->Event;
    FreePool(Waiter);
    (void)gBS->SignalEvent(Event);
  }
}

// The walk only moves waiters and resolutions to local lists; events are signalled after it, since
// a notification may change the list being walked. Child must still hold its station address here,
// as that is how its resolutions are found.
VOID ArpCancelChildLocked(LinkService *Service, ArpChild *Child) {
  LINK_ASSERT_LOCKED();
  LIST_ENTRY Ended;
  LIST_ENTRY Orphans;
  InitializeListHead(&Ended);
  InitializeListHead(&Orphans);
  LIST_FOR_EACH_SAFE(Link, NextResolution, &Service->ArpResolutions) {
    ArpResolution *Resolution = BASE_CR(Link, ArpResolution, Link);
    LIST_FOR_EACH_SAFE(WaitLink, Next, &Resolution->Waiters) {
      if (BASE_CR(WaitLink, ArpWaiter, Link)->Child == Child) {
        RemoveEntryList(WaitLink);
        InsertTailList(&Ended, WaitLink);
      }
    }
    if (!SameIp(Resolution->Sender, Child->Station)) {
      continue;
    }
    // Another station of the service asks from now on, if there is one;
    // without one the resolution ends, or it would outlive every child.
    BOOLEAN Moved = FALSE;
    LIST_FOR_EACH(OtherLink, &Service->ArpChildren) {
      ArpChild *Other = BASE_CR(OtherLink, ArpChild, Link);
      // Child is skipped explicitly because it may still be linked and configured at this point.
      if (Other != Child && Other->Configured) {
        CopyMem(Resolution->Sender, Other->Station, 4);
        Moved = TRUE;
        break;
      }
    }
    if (!Moved) {
      RemoveEntryList(Link);
      // Off the service's list, the resolution can no longer be found or joined. Waiters of other
      // children still on it are signalled as failed too.
      InsertTailList(&Orphans, Link);
    }
  }
  ArpEndWaits(&Ended, nullptr);
  while (!IsListEmpty(&Orphans)) {
    ArpFinishLocked(Service, BASE_CR(Orphans.ForwardLink, ArpResolution, Link), nullptr);
  }
}

VOID ArpInputLocked(LinkService *Service, const UINT8 *Data, UINTN Length) {
  LINK_ASSERT_LOCKED();
  // Longer data is normal: Ethernet pads the 28 bytes of ARP to its minimum frame size.
  if (Length < sizeof(ArpPacket)) {
    return;
  }
  const auto *Packet = reinterpret_cast<const ArpPacket *>(Data);
  if (NTOHS(Packet->HardwareType) != NET_IFTYPE_ETHERNET || NTOHS(Packet->ProtocolType) != kEtherTypeIpv4 ||
      Packet->HardwareLength != kEtherAddressSize || Packet->ProtocolLength != kArpIp4AddressSize) {
    return;
  }
  UINT16 Operation = NTOHS(Packet->Operation);
  const UINT8 *SenderMac = Packet->SenderMac;
  const UINT8 *SenderIp = Packet->SenderIp;
  const UINT8 *TargetIp = Packet->TargetIp;
  if ((Operation != kArpOpRequest && Operation != kArpOpReply) ||
      SameMac(SenderMac, LinkStationAddress(Service)) || (SenderMac[0] & 1) != 0 ||
      ArpDenyByHardwareLocked(Service, SenderMac) != nullptr) {
    return;
  }
  BOOLEAN Probe = SameIp(SenderIp, kZeroIp);
  ArpEntry *Entry = Probe ? nullptr : ArpLookupLocked(Service, SenderIp);
  if (Entry != nullptr && Entry->Deny) {
    return;
  }
  BOOLEAN Host = IsUnicastHost(SenderIp);
  if (Host && ArpStationChild(Service, SenderIp) != nullptr) {
    Service->Counters.ArpConflicts++;  // another host claims one of our addresses
    // Clearing Host keeps a station's own address out of the cache and also withholds the reply
    // below.
    Host = FALSE;
  }
  ArpChild *Station = ArpStationChild(Service, TargetIp);
  // Merge what a host tells about itself when it is known, awaited, or
  // talking to one of our stations (RFC 826).
  if (Host && (Entry != nullptr || ArpFindResolution(Service, SenderIp) != nullptr || Station != nullptr)) {
    Learn(Service, SenderIp, SenderMac, Station != nullptr ? Station->EntryTimeout : kArpDefaultEntryTimeout);
  }
  // Answer a host or a probe (RFC 5227), never a sender no host can be.
  if (Operation == kArpOpRequest && Station != nullptr && (Host || Probe)) {
    SendArp(Service, kArpOpReply, SenderMac, TargetIp, SenderMac, SenderIp);
  }
}

// With the defaults (two retries, 10,000,000 each) a resolution started at clock 0 sends at 0, at
// 10,000,000 and at 20,000,000, and fails at 30,000,000, each at the first tick that reaches the
// time.
BOOLEAN ArpTickLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  BOOLEAN Work = FALSE;
  // A failure signals waiters whose notifications may start new
  // resolutions: walk again from the head after each.
  for (BOOLEAN Again = TRUE; Again;) {
    Again = FALSE;
    LIST_FOR_EACH_SAFE(Link, Next, &Service->ArpResolutions) {
      ArpResolution *Resolution = BASE_CR(Link, ArpResolution, Link);
      if (Resolution->NextTry > Service->Clock) {
        continue;
      }
      Work = TRUE;
      if (Resolution->RetriesLeft == 0) {
        ArpFinishLocked(Service, Resolution, nullptr);
        Again = TRUE;
        break;
      }
      Resolution->RetriesLeft--;
      // Counted from the present clock, not from the missed time, so a late tick does not cause a
      // burst of requests.
      Resolution->NextTry = Service->Clock + Resolution->RetryTimeout;
      SendRequest(Service, Resolution);
    }
  }
  return Work;
}

// The test is on Expires alone: deny entries with a time-out go as well, static ones stay.
VOID ArpFlushDynamicLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  LIST_FOR_EACH_SAFE(Link, Next, &Service->ArpEntries) {
    ArpEntry *Entry = BASE_CR(Link, ArpEntry, Link);
    if (Entry->Expires != 0) {
      ArpFreeEntry(Entry);
    }
  }
}

VOID ArpFreeAllLocked(LinkService *Service) {
  LINK_ASSERT_LOCKED();
  while (!IsListEmpty(&Service->ArpResolutions)) {
    ArpFinishLocked(Service, BASE_CR(Service->ArpResolutions.ForwardLink, ArpResolution, Link), nullptr);
  }
  while (!IsListEmpty(&Service->ArpEntries)) {
    ArpFreeEntry(BASE_CR(Service->ArpEntries.ForwardLink, ArpEntry, Link));
  }
}

// Needs the lock too, as the lookup asserts it and may free an expired entry. A deny entry counts
// as no address, and Mac is written only on TRUE.
BOOLEAN ArpCachedAddress(LinkService *Service, const UINT8 *Ip, UINT8 *Mac) {
  ArpEntry *Entry = ArpLookupLocked(Service, Ip);
  if (Entry == nullptr || Entry->Deny) {
    return FALSE;
  }
  CopyMem(Mac, Entry->Mac, kEtherAddressSize);
  return TRUE;
}
