#include "ravonet/Ip4Pool.h"

#include "runtime/Debug.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

Ip4Pool *Ip4PoolCreate(UINT32 MaxFree, UINT32 MaxCapacity, Ip4PoolDestroy Destroy) {
  auto *Pool = static_cast<Ip4Pool *>(AllocatePool(sizeof(Ip4Pool)));
  if (Pool == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Pool->Free);
  Pool->FreeCount = 0;
  Pool->LowFree = 0;
  Pool->MaxFree = MaxFree;
  Pool->MaxCapacity = MaxCapacity;
  Pool->Out = 0;
  Pool->Closed = FALSE;
  Pool->Destroy = Destroy;
  return Pool;
}

Ip4PoolEntry *Ip4PoolTakeAny(Ip4Pool *Pool, UINT32 Capacity) {
  ASSERT(!Pool->Closed);
  LIST_FOR_EACH(Link, &Pool->Free) {
    Ip4PoolEntry *Entry = BASE_CR(Link, Ip4PoolEntry, Link);
    if (Entry->Capacity >= Capacity) {
      RemoveEntryList(&Entry->Link);
      Pool->FreeCount--;
      if (Pool->FreeCount < Pool->LowFree) {
        Pool->LowFree = Pool->FreeCount;
      }
      Pool->Out++;
      Entry->Out = TRUE;
      return Entry;
    }
  }
  return nullptr;
}

VOID Ip4PoolAdd(Ip4Pool *Pool, Ip4PoolEntry *Entry, UINT32 Capacity) {
  InitializeListHead(&Entry->Link);
  Entry->Pool = Pool;
  Entry->Capacity = Capacity;
  Entry->Out = TRUE;
  Pool->Out++;
}

BOOLEAN Ip4PoolGiveBack(Ip4PoolEntry *Entry) {
  Ip4Pool *Pool = Entry->Pool;
  if (!Entry->Out) {
    return FALSE;
  }
  ASSERT(Pool->Out > 0);
  Entry->Out = FALSE;
  Pool->Out--;
  if (!Pool->Closed && Pool->FreeCount < Pool->MaxFree && Entry->Capacity <= Pool->MaxCapacity) {
    // Most recently used first: its memory is the likeliest still cached.
    InsertHeadList(&Pool->Free, &Entry->Link);
    Pool->FreeCount++;
    return TRUE;
  }
  Pool->Destroy(Entry);
  if (Pool->Closed && Pool->Out == 0) {
    FreePool(Pool);
  }
  return TRUE;
}

VOID Ip4PoolClose(Ip4Pool *Pool) {
  TplGuard Guard(TPL_CALLBACK);
  Pool->Closed = TRUE;
  Pool->MaxFree = 0;
  while (!IsListEmpty(&Pool->Free)) {
    Ip4PoolEntry *Entry = BASE_CR(Pool->Free.ForwardLink, Ip4PoolEntry, Link);
    RemoveEntryList(&Entry->Link);
    Pool->Destroy(Entry);
  }
  Pool->FreeCount = 0;
  if (Pool->Out == 0) {
    FreePool(Pool);
  }
}

VOID Ip4PoolTrim(Ip4Pool *Pool) {
  for (UINT32 Unused = Pool->LowFree; Unused != 0 && !IsListEmpty(&Pool->Free); Unused--) {
    Ip4PoolEntry *Entry = BASE_CR(Pool->Free.BackLink, Ip4PoolEntry, Link);
    RemoveEntryList(&Entry->Link);
    Pool->FreeCount--;
    Pool->Destroy(Entry);
  }
  Pool->LowFree = Pool->FreeCount;
}
