#include "ravonet/Ip4Route.h"

#include "netlib/NetAddress.h"
#include "runtime/ByteOrder.h"
#include "runtime/Debug.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

static BOOLEAN SameNetwork(UINT32 First, UINT32 Second, UINT32 Netmask) {
  return ((First ^ Second) & Netmask) == 0;
}

// The single reference it starts with becomes the list's when Ip4RouteAdd links the route.
Ip4RouteEntry *Ip4RouteEntryCreate(UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  auto *Route = static_cast<Ip4RouteEntry *>(AllocatePool(sizeof(Ip4RouteEntry)));
  if (Route == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Route->Link);
  Route->RefCnt = 1;
  Route->Dest = Dest;
  Route->Netmask = Netmask;
  Route->NextHop = Gateway;
  Route->Flag = 0;
  return Route;
}

VOID Ip4RouteEntryRelease(Ip4RouteEntry *Route) {
  ASSERT(Route->RefCnt > 0);
  if (--Route->RefCnt == 0) {
    FreePool(Route);
  }
}

Ip4RouteCacheEntry *Ip4RouteCacheEntryCreate(UINT32 Dest, UINT32 Src, UINT32 NextHop, UINTN Tag) {
  auto *CacheEntry = static_cast<Ip4RouteCacheEntry *>(AllocatePool(sizeof(Ip4RouteCacheEntry)));
  if (CacheEntry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&CacheEntry->Link);
  CacheEntry->RefCnt = 1;
  CacheEntry->Dest = Dest;
  CacheEntry->Src = Src;
  CacheEntry->NextHop = NextHop;
  CacheEntry->Tag = Tag;
  return CacheEntry;
}

// An entry evicted or purged while a caller still holds it stays readable until that caller's own
// release.
VOID Ip4RouteCacheEntryRelease(Ip4RouteCacheEntry *CacheEntry) {
  ASSERT(CacheEntry->RefCnt > 0);
  if (--CacheEntry->RefCnt == 0) {
    FreePool(CacheEntry);
  }
}

VOID Ip4RouteCacheInit(Ip4RouteCache *Cache) {
  for (LIST_ENTRY &Bucket : Cache->Buckets) {
    InitializeListHead(&Bucket);
  }
}

// Unlinks and releases the cache entries of one bucket that Tag selects
// (every entry when All).
static VOID RouteCacheDropBucket(LIST_ENTRY *Bucket, BOOLEAN All, UINTN Tag) {
  LIST_FOR_EACH_SAFE(Entry, Next, Bucket) {
    Ip4RouteCacheEntry *CacheEntry = BASE_CR(Entry, Ip4RouteCacheEntry, Link);
    if (All || CacheEntry->Tag == Tag) {
      RemoveEntryList(Entry);
      Ip4RouteCacheEntryRelease(CacheEntry);
    }
  }
}

VOID Ip4RouteCacheClean(Ip4RouteCache *Cache) {
  for (LIST_ENTRY &Bucket : Cache->Buckets) {
    RouteCacheDropBucket(&Bucket, TRUE, 0);
  }
}

VOID Ip4RouteCachePurge(Ip4RouteCache *Cache, UINTN Tag) {
  for (LIST_ENTRY &Bucket : Cache->Buckets) {
    RouteCacheDropBucket(&Bucket, FALSE, Tag);
  }
}

Ip4RouteTable *Ip4RouteTableCreate() {
  auto *Table = static_cast<Ip4RouteTable *>(AllocatePool(sizeof(Ip4RouteTable)));
  if (Table == nullptr) {
    return nullptr;
  }
  Table->RefCnt = 1;
  Table->EntryCount = 0;
  for (LIST_ENTRY &List : Table->RouteLists) {
    InitializeListHead(&List);
  }
  Table->Next = nullptr;
  Ip4RouteCacheInit(&Table->Cache);
  return Table;
}

VOID Ip4RouteTableRelease(Ip4RouteTable *Table) {
  ASSERT(Table->RefCnt > 0);
  if (--Table->RefCnt > 0) {
    return;
  }
  for (LIST_ENTRY &List : Table->RouteLists) {
    LIST_FOR_EACH_SAFE(Entry, Next, &List) {
      RemoveEntryList(Entry);
      Ip4RouteEntryRelease(BASE_CR(Entry, Ip4RouteEntry, Link));
    }
  }
  Ip4RouteCacheClean(&Table->Cache);
  FreePool(Table);
}

EFI_STATUS Ip4RouteAdd(Ip4RouteTable *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  // The caller must have rejected invalid masks already. One list holds one prefix length, so
  // every route in it has this same netmask.
  UINT32 Length = MaskToPrefixLength(Netmask);
  ASSERT(Length <= 32);
  LIST_ENTRY *Head = &Table->RouteLists[Length];
  LIST_FOR_EACH(Entry, Head) {
    const Ip4RouteEntry *Route = BASE_CR(Entry, Ip4RouteEntry, Link);
    if (SameNetwork(Route->Dest, Dest, Netmask) && Route->NextHop == Gateway) {
      return EFI_ACCESS_DENIED;
    }
  }
  Ip4RouteEntry *Route = Ip4RouteEntryCreate(Dest, Netmask, Gateway);
  if (Route == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Gateway == 0) {
    Route->Flag |= Ip4DirectRoute;
  }
  // Ip4RouteEntryFind takes the first match, so among routes to the same network the newest one
  // wins.
  InsertHeadList(Head, &Route->Link);
  Table->EntryCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4RouteDelete(Ip4RouteTable *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  UINT32 Length = MaskToPrefixLength(Netmask);
  ASSERT(Length <= 32);
  LIST_FOR_EACH(Entry, &Table->RouteLists[Length]) {
    Ip4RouteEntry *Route = BASE_CR(Entry, Ip4RouteEntry, Link);
    if (SameNetwork(Route->Dest, Dest, Netmask) && Route->NextHop == Gateway) {
      // Cache entries carry the route's address as their tag. They must go before the route is
      // freed, since a later route could be allocated at that address and be taken for their
      // source.
      Ip4RouteCachePurge(&Table->Cache, reinterpret_cast<UINTN>(Route));
      RemoveEntryList(Entry);
      Ip4RouteEntryRelease(Route);
      Table->EntryCount--;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The cache entry of (Dest, Src) in its bucket, or null; no reference taken.
static Ip4RouteCacheEntry *CacheEntryIn(LIST_ENTRY *Bucket, UINT32 Dest, UINT32 Src) {
  LIST_FOR_EACH(Entry, Bucket) {
    Ip4RouteCacheEntry *CacheEntry = BASE_CR(Entry, Ip4RouteCacheEntry, Link);
    if (CacheEntry->Dest == Dest && CacheEntry->Src == Src) {
      return CacheEntry;
    }
  }
  return nullptr;
}

Ip4RouteCacheEntry *Ip4RouteCacheFind(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src) {
  Ip4RouteCacheEntry *CacheEntry =
      CacheEntryIn(&Table->Cache.Buckets[Ip4RouteCacheHash(Dest, Src)], Dest, Src);
  if (CacheEntry != nullptr) {
    CacheEntry->RefCnt++;  // the caller's; released with Ip4RouteCacheEntryRelease
  }
  return CacheEntry;
}

Ip4RouteEntry *Ip4RouteEntryFind(Ip4RouteTable *Table, UINT32 Dest) {
  // Prefix length is the outer loop and the chain the inner one, so a /24 in a chained table beats
  // a /16 in the first table. At equal length the earlier table wins.
  for (INTN Length = 32; Length >= 0; Length--) {
    for (Ip4RouteTable *Chain = Table; Chain != nullptr; Chain = Chain->Next) {
      LIST_FOR_EACH(Entry, &Chain->RouteLists[Length]) {
        Ip4RouteEntry *Route = BASE_CR(Entry, Ip4RouteEntry, Link);
        if (SameNetwork(Route->Dest, Dest, Route->Netmask)) {
          Route->RefCnt++;  // the caller's; released with Ip4RouteEntryRelease
          return Route;
        }
      }
    }
  }
  return nullptr;
}

Ip4RouteCacheEntry *Ip4RouteLookup(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src, EFI_STATUS *Status) {
  EFI_STATUS Unused;
  Status = Status != nullptr ? Status : &Unused;
  *Status = EFI_SUCCESS;
  LIST_ENTRY *Bucket = &Table->Cache.Buckets[Ip4RouteCacheHash(Dest, Src)];
  Ip4RouteCacheEntry *CacheEntry = Ip4RouteCacheFind(Table, Dest, Src);
  if (CacheEntry != nullptr) {
    // Most recently used to the front; the find's reference is the caller's.
    RemoveEntryList(&CacheEntry->Link);
    InsertHeadList(Bucket, &CacheEntry->Link);
    return CacheEntry;
  }

  Ip4RouteEntry *Route = Ip4RouteEntryFind(Table, Dest);
  if (Route == nullptr) {
    *Status = EFI_NOT_FOUND;
    return nullptr;
  }
  UINT32 NextHop = ((Route->Flag & Ip4DirectRoute) != 0) ? Dest : Route->NextHop;
  UINTN Tag = reinterpret_cast<UINTN>(Route);
  Ip4RouteEntryRelease(Route);

  CacheEntry = Ip4RouteCacheEntryCreate(Dest, Src, NextHop, Tag);
  if (CacheEntry == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  // One reference for the bucket, one for the caller.
  InsertHeadList(Bucket, &CacheEntry->Link);
  CacheEntry->RefCnt++;

  // Evict the least recently used beyond the bucket's bound.
  UINTN Count = 0;
  LIST_FOR_EACH_SAFE(Entry, Next, Bucket) {
    if (++Count >= kIp4RouteCacheMax) {
      RemoveEntryList(Entry);
      Ip4RouteCacheEntryRelease(BASE_CR(Entry, Ip4RouteCacheEntry, Link));
    }
  }
  return CacheEntry;
}

EFI_STATUS Ip4RouteNextHopAny(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src, UINT32 *NextHop) {
  LIST_ENTRY *Bucket = &Table->Cache.Buckets[Ip4RouteCacheHash(Dest, Src)];
  Ip4RouteCacheEntry *CacheEntry = CacheEntryIn(Bucket, Dest, Src);
  if (CacheEntry != nullptr) {
    // Most recently used to the front, as Ip4RouteLookup does.
    if (&CacheEntry->Link != Bucket->ForwardLink) {
      RemoveEntryList(&CacheEntry->Link);
      InsertHeadList(Bucket, &CacheEntry->Link);
    }
    *NextHop = CacheEntry->NextHop;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status;
  CacheEntry = Ip4RouteLookup(Table, Dest, Src, &Status);
  if (CacheEntry == nullptr) {
    return Status;
  }
  *NextHop = CacheEntry->NextHop;
  Ip4RouteCacheEntryRelease(CacheEntry);
  return EFI_SUCCESS;
}

UINT32 Ip4RouteWriteEfiTable(const Ip4RouteTable *Table, BOOLEAN Chained, EFI_IP4_ROUTE_TABLE *Out, UINT32 Max) {
  UINT32 Written = 0;
  // Walks in the same order as Ip4RouteEntryFind, so the first matching row is the route a fresh
  // search would pick.
  for (INTN Length = 32; Length >= 0; Length--) {
    for (const Ip4RouteTable *Chain = Table; Chain != nullptr; Chain = Chained ? Chain->Next : nullptr) {
      LIST_FOR_EACH(Entry, &Chain->RouteLists[Length]) {
        if (Written == Max) {
          return Written;
        }
        const Ip4RouteEntry *Route = BASE_CR(Entry, Ip4RouteEntry, Link);
        Out[Written].SubnetAddress = Ip4AddressFromHost(Route->Dest & Route->Netmask);
        Out[Written].SubnetMask = Ip4AddressFromHost(Route->Netmask);
        Out[Written].GatewayAddress = Ip4AddressFromHost(Route->NextHop);
        Written++;
      }
    }
  }
  return Written;
}
