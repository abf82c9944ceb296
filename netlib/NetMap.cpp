#include "netlib/NetMap.h"

#include "netlib/NetCheck.h"
#include "netlib/NetList.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

VOID NetMapInit(NetMap *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

// Frees the items but not what their keys and values point to. Both lists end up empty, so the map
// can be filled again.
VOID NetMapClean(NetMap *Map) {
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    RemoveEntryList(Entry);
    Map->Count--;
    FreePool(BASE_CR(Entry, NetMapItem, Link));
  }
  NET_CHECK(Map->Count == 0);
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Recycled) {
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, NetMapItem, Link));
  }
}

// A free item: the most recently recycled one, or the last of a fresh batch.
static NetMapItem *NetMapAcquireItem(NetMap *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN Index = 0; Index < NET_MAP_INCREASEMENT; Index++) {
      auto *Item = static_cast<NetMapItem *>(AllocatePool(sizeof(NetMapItem)));
      if (Item == nullptr) {
        // A partial batch will do: the insert fails only if no item at all was allocated.
        break;
      }
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
  }
  LIST_ENTRY *Entry = ListTakeFirst(&Map->Recycled);
  return (Entry == nullptr) ? nullptr : BASE_CR(Entry, NetMapItem, Link);
}

EFI_STATUS NetMapInsertTailGrow(NetMap *Map, VOID *Key, VOID *Value) {
  NetMapItem *Item = NetMapAcquireItem(Map);
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

NetMapItem *NetMapFind(NetMap *Map, const VOID *Key) {
  LIST_FOR_EACH(Entry, &Map->Used) {
    NetMapItem *Item = BASE_CR(Entry, NetMapItem, Link);
    // Compares pointers, not contents. With K inserted twice, for A and then B, A's item is found
    // until it is removed.
    if (Item->Key == Key) {
      return Item;
    }
  }
  return nullptr;
}

EFI_STATUS NetMapForEach(NetMap *Map, NetMapCallback CallBack, VOID *Context) {
  // The successor is taken before the call, so the callback may recycle the
  // item it was given.
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    // The callback must not remove the following item: Next would then lead into the recycled
    // list.
    EFI_STATUS Status = CallBack(Map, BASE_CR(Entry, NetMapItem, Link), Context);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

BOOLEAN NetItemInMap(const NetMap *Map, const NetMapItem *Item) {
  LIST_FOR_EACH(Entry, &Map->Used) {
    if (Entry == &Item->Link) {
      return TRUE;
    }
  }
  return FALSE;
}
