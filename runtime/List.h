// Doubly linked lists with a sentinel head (LIST_ENTRY), and the small C++
// helpers that go with them.
#pragma once

#include "uefi/Base.h"

VOID InitializeListHead(LIST_ENTRY *Head);
VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
// Unlinks Entry and points it at itself, so a second removal is harmless
// and IsListEmpty(Entry) tells that it is unlinked.
VOID RemoveEntryList(LIST_ENTRY *Entry);
BOOLEAN IsListEmpty(const LIST_ENTRY *Head);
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
