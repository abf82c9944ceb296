#include "netlib/NetList.h"

VOID ListInsertBefore(LIST_ENTRY *Existing, LIST_ENTRY *NewEntry) {
  NewEntry->BackLink = Existing->BackLink;
  NewEntry->ForwardLink = Existing;
  Existing->BackLink->ForwardLink = NewEntry;
  Existing->BackLink = NewEntry;
}

static BOOLEAN ListContains(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  LIST_FOR_EACH(Node, List) {
    if (Node == Entry) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS DestroyAllInList(LIST_ENTRY *List, DestroyListEntryFunction Function, VOID *Context,
                            UINTN *Remaining) {
  if (List == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Previous = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = Function(Entry, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // Entry may be gone (and freed): compare it, never read it, then.
      Entry = ListContains(List, Entry) ? Entry->ForwardLink : List->ForwardLink;
    }
    UINTN Count = ListLength(List);
    if (Count == Previous) {
      if (Remaining != nullptr) {
        *Remaining = Count;
      }
      return EFI_SUCCESS;
    }
    Previous = Count;
  }
}
