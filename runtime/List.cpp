/*
 * Counts entries by following ForwardLink back to the uncounted head.
 */
#include "runtime/List.h"

UINTN ListLength(const LIST_ENTRY *Head) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    Count++;
  }
  return Count;
}
