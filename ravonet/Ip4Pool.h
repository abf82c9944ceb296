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

#include "runtime/Debug.h"
#include "runtime/List.h"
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
  UINT32 MaxFree;      // spare records kept at most; 0 once closed
  UINT32 MaxCapacity;  // a record that holds more is destroyed when it comes back
  UINT32 Out;
  BOOLEAN Closed;
  Ip4PoolDestroy Destroy;
};

// A new open pool, or null when memory is short.
Ip4Pool *Ip4PoolCreate(UINT32 MaxFree, UINT32 MaxCapacity, Ip4PoolDestroy Destroy);

// Ip4PoolTake past the first spare record.
Ip4PoolEntry *Ip4PoolTakeAny(Ip4Pool *Pool, UINT32 Capacity);

// A spare record that holds at least Capacity, now out; null when there is
// none, and the caller then makes one and hands it out with Ip4PoolAdd.
// Inline, as Ip4PoolGive: every datagram takes and gives records, and the
// most recently given, first on the list, nearly always fits.
inline Ip4PoolEntry *Ip4PoolTake(Ip4Pool *Pool, UINT32 Capacity) {
  ASSERT(!Pool->Closed);
  LIST_ENTRY *First = Pool->Free.ForwardLink;
  if (First == &Pool->Free || BASE_CR(First, Ip4PoolEntry, Link)->Capacity < Capacity) {
    return Ip4PoolTakeAny(Pool, Capacity);
  }
  Ip4PoolEntry *Entry = BASE_CR(First, Ip4PoolEntry, Link);
  RemoveEntryList(First);
  Pool->FreeCount--;
  if (Pool->FreeCount < Pool->LowFree) {
    Pool->LowFree = Pool->FreeCount;
  }
  Pool->Out++;
  Entry->Out = TRUE;
  return Entry;
}

// Counts a record the caller made (holding Capacity) as out of Pool.
VOID Ip4PoolAdd(Ip4Pool *Pool, Ip4PoolEntry *Entry, UINT32 Capacity);

// Ip4PoolGive of a record its pool does not keep, or of one not out.
BOOLEAN Ip4PoolGiveBack(Ip4PoolEntry *Entry);

// A record back from use: kept for reuse, or destroyed when its pool is
// closed or full or the record holds more than MaxCapacity. The last
// record back frees a closed pool. FALSE, with nothing done, for a record
// that is not out (given back twice).
inline BOOLEAN Ip4PoolGive(Ip4PoolEntry *Entry) {
  Ip4Pool *Pool = Entry->Pool;
  // A closed pool keeps none (MaxFree 0): its records take the slow way.
  if (!Entry->Out || Pool->FreeCount >= Pool->MaxFree || Entry->Capacity > Pool->MaxCapacity) {
    return Ip4PoolGiveBack(Entry);
  }
  ASSERT(Pool->Out > 0);
  Entry->Out = FALSE;
  Pool->Out--;
  // Most recently used first: its memory is the likeliest still cached.
  InsertHeadList(&Pool->Free, &Entry->Link);
  Pool->FreeCount++;
  return TRUE;
}

// The owner goes: the spare records are destroyed now, and the pool with
// the last record still out (at once when none is).
VOID Ip4PoolClose(Ip4Pool *Pool);

// Destroys the spares that stayed spare since the last trim (the least
// recently used ones), so that what a burst made does not stay: on U-Boot
// every event costs on most boot services. The owner calls it now and then.
VOID Ip4PoolTrim(Ip4Pool *Pool);
