// List primitives beyond runtime/List.h: taking the first node, linking
// before a node, and a removal walk that survives its callback.
#pragma once

#include "runtime/List.h"
#include "uefi/Uefi.h"

// Unlinks and returns the first node, or null when the list is empty.
inline LIST_ENTRY *ListTakeFirst(LIST_ENTRY *Head) {
  if (IsListEmpty(Head)) {
    return nullptr;
  }
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  return First;
}
// Links NewEntry just before Existing (before a head means at the tail).
VOID ListInsertBefore(LIST_ENTRY *Existing, LIST_ENTRY *NewEntry);

typedef EFI_STATUS(EFIAPI *DestroyListEntryFunction)(LIST_ENTRY *Entry, VOID *Context);

// Calls Function for the entries of List until a whole walk removes none;
// Function may remove the entry it is called for. *Remaining, when asked, is
// the number of entries left. The first error of Function is returned at once.
[[nodiscard]] EFI_STATUS DestroyAllInList(LIST_ENTRY *List, DestroyListEntryFunction Function, VOID *Context,
                                          UINTN *Remaining OPTIONAL);
