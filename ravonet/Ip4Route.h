// Route tables and the route cache. Every address here is in host byte
// order.
//
// A table holds routes in 33 lists, one per prefix length, and a cache of
// (destination, source) -> next hop answers. Tables chain at most two deep:
// an instance's own table, then the service's default table. A table holds
// no reference on its Next; whoever chains a table keeps one on it.
#pragma once

#include "uefi/Ip4.h"

struct Ip4Instance;

// Buckets of every route cache; bucket = (Dest ^ Src) % this.
inline constexpr UINT32 kIp4RouteCacheBuckets = 31;
// A bucket keeps fewer entries than this; the least recently used go first.
inline constexpr UINTN kIp4RouteCacheMax = 64;

// Ip4RouteEntry.Flag: the destination is on the link (gateway 0).
inline constexpr UINT32 Ip4DirectRoute = 0x00000001;

struct Ip4RouteCache {
  LIST_ENTRY Buckets[kIp4RouteCacheBuckets];
};

struct Ip4RouteTable {
  INTN RefCnt;                // holders; 1 at creation
  UINT32 EntryCount;          // route entries over all RouteLists
  LIST_ENTRY RouteLists[33];  // list i: routes whose mask has prefix length i
  Ip4RouteTable *Next;        // searched after this one; not referenced by it
  Ip4RouteCache Cache;
};

// A route. RefCnt is 1 while in its table, plus one per lookup in progress.
struct Ip4RouteEntry {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Dest;     // as added, not masked
  UINT32 Netmask;  // contiguous
  UINT32 NextHop;  // gateway; 0 for a direct route
  UINT32 Flag;
};

// A remembered lookup. RefCnt is 1 while in a bucket, plus one per holder.
// Tag is the identity of the route it came from: compared, never followed.
struct Ip4RouteCacheEntry {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Dest;
  UINT32 Src;
  UINT32 NextHop;
  UINTN Tag;
};

// A new empty table (RefCnt 1), or null when out of memory.
Ip4RouteTable *Ip4RouteTableCreate();
// Drops one reference; the last one releases every route and cache entry.
// Next is left alone.
VOID Ip4RouteTableRelease(Ip4RouteTable *Table);

Ip4RouteEntry *Ip4RouteEntryCreate(UINT32 Dest, UINT32 Netmask, UINT32 Gateway);
VOID Ip4RouteEntryRelease(Ip4RouteEntry *Route);
Ip4RouteCacheEntry *Ip4RouteCacheEntryCreate(UINT32 Dest, UINT32 Src, UINT32 NextHop, UINTN Tag);
VOID Ip4RouteCacheEntryRelease(Ip4RouteCacheEntry *CacheEntry);

VOID Ip4RouteCacheInit(Ip4RouteCache *Cache);
// Unlinks and releases every entry.
VOID Ip4RouteCacheClean(Ip4RouteCache *Cache);
// Unlinks and releases every entry whose Tag equals Tag.
VOID Ip4RouteCachePurge(Ip4RouteCache *Cache, UINTN Tag);

// Netmask must be contiguous (callers refuse others). EFI_ACCESS_DENIED for
// the same network under Netmask with the same gateway.
[[nodiscard]] EFI_STATUS Ip4RouteAdd(Ip4RouteTable *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway);
// Also purges this table's cache of answers that used the route.
[[nodiscard]] EFI_STATUS Ip4RouteDelete(Ip4RouteTable *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway);

// The cache entry of (Dest, Src) in Table's own cache with a reference for
// the caller, or null.
Ip4RouteCacheEntry *Ip4RouteCacheFind(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src);
// Longest prefix over the chain; the caller gets a reference. Null when no
// route matches.
Ip4RouteEntry *Ip4RouteEntryFind(Ip4RouteTable *Table, UINT32 Dest);
// The next hop for (Dest, Src) as a cache entry of Table with a reference
// for the caller (release with Ip4RouteCacheEntryRelease). Null when no
// route matches (*Status EFI_NOT_FOUND) or memory for the entry is short
// (EFI_OUT_OF_RESOURCES); Status may be null.
Ip4RouteCacheEntry *Ip4RouteLookup(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src, EFI_STATUS *Status);

// The cache bucket of (Dest, Src).
inline UINT32 Ip4RouteCacheHash(UINT32 Dest, UINT32 Src) {
  return (Dest ^ Src) % kIp4RouteCacheBuckets;
}

// Ip4RouteNextHop past the front of the bucket.
[[nodiscard]] EFI_STATUS Ip4RouteNextHopAny(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src, UINT32 *NextHop);

// Ip4RouteLookup's next hop alone, without a reference to hand back: a
// hit in the cache is answered without taking one. EFI_NOT_FOUND or
// EFI_OUT_OF_RESOURCES as Ip4RouteLookup fails. Inline for the hit at the
// front of its bucket, the most recently used: a sender's next one.
[[nodiscard]] inline EFI_STATUS Ip4RouteNextHop(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src,
                                                UINT32 *NextHop) {
  LIST_ENTRY *Bucket = &Table->Cache.Buckets[Ip4RouteCacheHash(Dest, Src)];
  if (Bucket->ForwardLink != Bucket) {
    const Ip4RouteCacheEntry *Front = BASE_CR(Bucket->ForwardLink, Ip4RouteCacheEntry, Link);
    if (Front->Dest == Dest && Front->Src == Src) {
      *NextHop = Front->NextHop;
      return EFI_SUCCESS;
    }
  }
  return Ip4RouteNextHopAny(Table, Dest, Src, NextHop);
}

// Rebuilds the instance's RouteSnapshot from its table and the chained one,
// longest prefix first, in network byte order.
[[nodiscard]] EFI_STATUS Ip4RouteBuildEfiTable(Ip4Instance *IpInstance);

// The routes of Table (and, when Chained, of the tables chained after it),
// longest prefix first, as EFI route entries in network byte order: at
// most Max into Out. Returns the number written.
UINT32 Ip4RouteWriteEfiTable(const Ip4RouteTable *Table, BOOLEAN Chained, EFI_IP4_ROUTE_TABLE *Out, UINT32 Max);
