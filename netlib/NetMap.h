// A small ordered map of (key, value) pointer pairs. Keys are compared by
// identity only. Items no longer used are kept, most recently freed first,
// for reuse; memory grows in batches and is only given back by NetMapClean.
#pragma once

#include "netlib/NetCheck.h"
#include "runtime/Debug.h"
#include "runtime/List.h"
#include "uefi/Base.h"

// Items allocated at once when the free list runs dry; bounds how often the
// token traffic of the data path reaches the allocator.
#define NET_MAP_INCREASEMENT 64

struct NetMapItem {
  LIST_ENTRY Link;
  VOID *Key;
  VOID *Value;
};

// Embedded in its owner; NetMapInit before use, NetMapClean before the owner
// goes. Invariant: Count is the length of Used; an item is on Used or on
// Recycled, never both.
struct NetMap {
  LIST_ENTRY Used;
  LIST_ENTRY Recycled;
  UINTN Count;
};

// Called for each item by NetMapForEach; may remove the item it is called
// for, never the one after it. An error stops the walk.
typedef EFI_STATUS(EFIAPI *NetMapCallback)(NetMap *Map, NetMapItem *Item, VOID *Context);

VOID NetMapInit(NetMap *Map);
// Frees every item, used and recycled. Does not touch what keys and values
// point to.
VOID NetMapClean(NetMap *Map);
inline BOOLEAN NetMapIsEmpty(const NetMap *Map) {
  return Map->Count == 0;
}
inline UINTN NetMapGetCount(const NetMap *Map) {
  return Map->Count;
}

// NetMapInsertTail when no recycled item is left: a batch is allocated.
[[nodiscard]] EFI_STATUS NetMapInsertTailGrow(NetMap *Map, VOID *Key, VOID *Value OPTIONAL);

// Appends (Key, Value). EFI_OUT_OF_RESOURCES, with the map unchanged, when no
// item can be had. Inline, as NetMapTakeFirst: tokens pass through maps on
// every datagram, nearly always with a recycled item at hand.
[[nodiscard]] inline __attribute__((always_inline)) EFI_STATUS NetMapInsertTail(NetMap *Map, VOID *Key,
                                                                                VOID *Value OPTIONAL) {
  if (IsListEmpty(&Map->Recycled)) {
    return NetMapInsertTailGrow(Map, Key, Value);
  }
  NetMapItem *Item = BASE_CR(Map->Recycled.ForwardLink, NetMapItem, Link);
  RemoveEntryList(&Item->Link);
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

// The oldest item with this key, or null.
NetMapItem *NetMapFind(NetMap *Map, const VOID *Key);

// True when Item is on Used of Map; for invariant checks.
BOOLEAN NetItemInMap(const NetMap *Map, const NetMapItem *Item);

// Moves Item (on Used of this map) to the free list; returns its key and, when
// asked, its value. Inline: a sent datagram's token leaves its map here.
inline VOID *NetMapRemove(NetMap *Map, NetMapItem *Item, VOID **Value OPTIONAL) {
  NET_CHECK(NetItemInMap(Map, Item));
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) {
    *Value = Item->Value;
  }
  return Item->Key;
}

// Removes the oldest item of a non-empty map; returns its key and, when asked,
// its value.
inline VOID *NetMapTakeFirst(NetMap *Map, VOID **Value OPTIONAL) {
  ASSERT(!IsListEmpty(&Map->Used));
  return NetMapRemove(Map, BASE_CR(Map->Used.ForwardLink, NetMapItem, Link), Value);
}

[[nodiscard]] EFI_STATUS NetMapForEach(NetMap *Map, NetMapCallback CallBack, VOID *Context OPTIONAL);
