// Records kept for reuse, so that the datapath neither allocates nor makes
// an event for every frame or datagram: the link's receive tokens and the
// instances' transmit and receive wraps.
//
// A pool counts the records it has given out. Its owner closes it when the
// owner goes, but a consumer may still hold records then (a delivery not
// yet recycled): the spare records go at once, the pool itself with the
// last record given back.
//
// Records are taken and given back at TPL_CALLBACK only (the datapath and
// the recycle notifications run there), so nothing but Ip4PoolClose raises.
#pragma once

#include "uefi/Base.h"

struct Ip4Pool;

// The head of every pooled record.
struct Ip4PoolEntry {
  LIST_ENTRY Link;  // in the pool's Free while spare
  Ip4Pool *Pool;
  UINT32 Capacity;  // what the record holds (entries of a table); 0 when all are alike
  BOOLEAN Out;      // given out, until given back
};

// Frees one record and what was made with it (its event).
typedef VOID (*Ip4PoolDestroy)(Ip4PoolEntry *Entry);

// Invariant: FreeCount spare records on Free, none of them Out; Out counts
// the records given out.
struct Ip4Pool {
  LIST_ENTRY Free;  // most recently used first
  UINT32 FreeCount;
  UINT32 LowFree;      // the fewest spares since the last Ip4PoolTrim
  UINT32 MaxFree;      // spare records kept at most
  UINT32 MaxCapacity;  // a record that holds more is destroyed when it comes back
  UINT32 Out;
  BOOLEAN Closed;
  Ip4PoolDestroy Destroy;
};

// A new open pool, or null when memory is short.
Ip4Pool *Ip4PoolCreate(UINT32 MaxFree, UINT32 MaxCapacity, Ip4PoolDestroy Destroy);

// A spare record that holds at least Capacity, now out; null when there is
// none, and the caller then makes one and hands it out with Ip4PoolAdd.
Ip4PoolEntry *Ip4PoolTake(Ip4Pool *Pool, UINT32 Capacity);

// Counts a record the caller made (holding Capacity) as out of Pool.
VOID Ip4PoolAdd(Ip4Pool *Pool, Ip4PoolEntry *Entry, UINT32 Capacity);

// A record back from use: kept for reuse, or destroyed when its pool is
// closed or full or the record holds more than MaxCapacity. The last
// record back frees a closed pool. FALSE, with nothing done, for a record
// that is not out (given back twice).
BOOLEAN Ip4PoolGive(Ip4PoolEntry *Entry);

// The owner goes: the spare records are destroyed now, and the pool with
// the last record still out (at once when none is).
VOID Ip4PoolClose(Ip4Pool *Pool);

// Destroys the spares that stayed spare since the last trim (the least
// recently used ones), so that what a burst made does not stay: on U-Boot
// every event costs on most boot services. The owner calls it now and then.
VOID Ip4PoolTrim(Ip4Pool *Pool);
