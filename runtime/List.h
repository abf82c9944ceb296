// Doubly linked lists with a sentinel head (LIST_ENTRY), and the small C++
// helpers that go with them.
#pragma once

#include "uefi/Base.h"

// The link operations are inline: the datapath makes dozens of them per
// datagram, each a few stores.
inline VOID InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

inline VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}

inline VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

// Unlinks Entry and points it at itself, so a second removal is harmless
// and IsListEmpty(Entry) tells that it is unlinked.
inline VOID RemoveEntryList(LIST_ENTRY *Entry) {
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

UINTN ListLength(const LIST_ENTRY *Head);

// Walks a list; Entry is the LIST_ENTRY pointer.
#define LIST_FOR_EACH(Entry, Head) \
  for (LIST_ENTRY *Entry = (Head)->ForwardLink; Entry != (Head); Entry = Entry->ForwardLink)

// Walks a list while the body may unlink Entry.
#define LIST_FOR_EACH_SAFE(Entry, Next, Head)                                            \
  for (LIST_ENTRY *Entry = (Head)->ForwardLink, *Next = Entry->ForwardLink; Entry != (Head); \
       Entry = Next, Next = Entry->ForwardLink)

#define NET_LIST_HEAD(ListHead, Type, Field) BASE_CR((ListHead)->ForwardLink, Type, Field)
#define NET_LIST_TAIL(ListHead, Type, Field) BASE_CR((ListHead)->BackLink, Type, Field)
