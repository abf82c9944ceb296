#include "runtime/List.h"

VOID InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}

VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

VOID RemoveEntryList(LIST_ENTRY *Entry) {
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

UINTN ListLength(const LIST_ENTRY *Head) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    Count++;
  }
  return Count;
}
