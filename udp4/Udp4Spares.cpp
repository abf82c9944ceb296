// The spare datagram, delivery and transmit records of the datapath.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"
#include "udp4/Udp4Service.h"

namespace {

// One kind of record: its spares, linked through a LIST_ENTRY inside it.
struct SpareList {
  LIST_ENTRY Records;  // most recently used first
  UINT32 Count;
  UINT32 Low;  // the fewest since the last trim
};

constinit SpareList gDatagrams = {};
constinit SpareList gDeliveries = {};
constinit SpareList gTxWraps = {};
constinit BOOLEAN gKept = FALSE;  // from the driver's install to its uninstall

LIST_ENTRY *TakeFrom(SpareList *List) {
  if (!gKept || List->Count == 0) {
    return nullptr;
  }
  LIST_ENTRY *Link = List->Records.ForwardLink;
  RemoveEntryList(Link);
  List->Count--;
  if (List->Count < List->Low) {
    List->Low = List->Count;
  }
  return Link;
}

// FALSE when the caller frees the record itself.
BOOLEAN GiveTo(SpareList *List, LIST_ENTRY *Link) {
  if (!gKept || List->Count >= kUdp4MaxSpares) {
    return FALSE;
  }
  InsertHeadList(&List->Records, Link);  // most recently used first: likeliest still cached
  List->Count++;
  return TRUE;
}

UINT32 Slots(UINT32 Fragments) { return Fragments > kUdp4SpareFragments ? Fragments : kUdp4SpareFragments; }

}  // namespace

Udp4Datagram *Udp4DatagramTake(UINT32 Fragments) {
  Udp4Datagram *Datagram = nullptr;
  if (Fragments <= kUdp4SpareFragments) {
    if (LIST_ENTRY *Link = TakeFrom(&gDatagrams)) {
      Datagram = BASE_CR(Link, Udp4Datagram, SpareLink);
    }
  }
  if (Datagram == nullptr) {
    UINT32 Capacity = Slots(Fragments);
    Datagram = static_cast<Udp4Datagram *>(
        AllocatePool(sizeof(Udp4Datagram) + sizeof(EFI_UDP4_FRAGMENT_DATA) * (Capacity - 1)));
    if (Datagram == nullptr) {
      return nullptr;
    }
    Datagram->Capacity = Capacity;
  }
  gUdp4LiveRecords++;
  return Datagram;
}

VOID Udp4DatagramFree(Udp4Datagram *Datagram) {
  gUdp4LiveRecords--;
  if (Datagram->Capacity != kUdp4SpareFragments || !GiveTo(&gDatagrams, &Datagram->SpareLink)) {
    FreePool(Datagram);
  }
}

Udp4Delivery *Udp4DeliveryTake(UINT32 Fragments, EFI_EVENT_NOTIFY Recycled) {
  Udp4Delivery *Delivery = nullptr;
  if (Fragments <= kUdp4SpareFragments) {
    if (LIST_ENTRY *Link = TakeFrom(&gDeliveries)) {
      Delivery = BASE_CR(Link, Udp4Delivery, Link);
    }
  }
  if (Delivery == nullptr) {
    UINT32 Capacity = Slots(Fragments);
    Delivery = static_cast<Udp4Delivery *>(
        AllocatePool(sizeof(Udp4Delivery) + sizeof(EFI_UDP4_FRAGMENT_DATA) * (Capacity - 1)));
    if (Delivery == nullptr) {
      return nullptr;
    }
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Recycled, Delivery,
                                   &Delivery->RxData.RecycleSignal))) {
      FreePool(Delivery);
      return nullptr;
    }
    Delivery->Capacity = Capacity;
  }
  gUdp4LiveRecords++;
  return Delivery;
}

VOID Udp4DeliveryFree(Udp4Delivery *Delivery) {
  gUdp4LiveRecords--;
  if (Delivery->Capacity != kUdp4SpareFragments || !GiveTo(&gDeliveries, &Delivery->Link)) {
    (void)gBS->CloseEvent(Delivery->RxData.RecycleSignal);
    FreePool(Delivery);
  }
}

Udp4TxWrap *Udp4TxWrapTake(UINT32 Fragments, UINT32 ExtraBytes, EFI_EVENT_NOTIFY Done) {
  Udp4TxWrap *Wrap = nullptr;
  if (Fragments <= kUdp4SpareFragments && ExtraBytes == 0) {
    if (LIST_ENTRY *Link = TakeFrom(&gTxWraps)) {
      Wrap = BASE_CR(Link, Udp4TxWrap, Link);
      EFI_EVENT Event = Wrap->IpToken.Event;
      ZeroMem(Wrap, sizeof(Udp4TxWrap) + sizeof(EFI_IP4_FRAGMENT_DATA) * (kUdp4SpareFragments - 1));
      Wrap->IpToken.Event = Event;
      Wrap->Capacity = kUdp4SpareFragments;
    }
  }
  if (Wrap == nullptr) {
    // A record with bytes of its own is made for that one message.
    UINT32 Capacity = ExtraBytes == 0 ? Slots(Fragments) : Fragments;
    UINTN Size = sizeof(Udp4TxWrap) + sizeof(EFI_IP4_FRAGMENT_DATA) * (Capacity - 1) + ExtraBytes;
    Wrap = static_cast<Udp4TxWrap *>(AllocateZeroPool(Size));
    if (Wrap == nullptr) {
      return nullptr;
    }
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Done, Wrap, &Wrap->IpToken.Event))) {
      FreePool(Wrap);
      return nullptr;
    }
    Wrap->Capacity = ExtraBytes == 0 ? Capacity : 0;
  }
  gUdp4LiveRecords++;
  return Wrap;
}

VOID Udp4TxWrapRelease(Udp4TxWrap *Wrap) {
  gUdp4LiveRecords--;
  if (Wrap->Capacity != kUdp4SpareFragments || !GiveTo(&gTxWraps, &Wrap->Link)) {
    (void)gBS->CloseEvent(Wrap->IpToken.Event);
    FreePool(Wrap);
  }
}

VOID Udp4SparesKeep() {
  if (gKept) {
    return;
  }
  SpareList *Lists[] = {&gDatagrams, &gDeliveries, &gTxWraps};
  for (SpareList *List : Lists) {
    InitializeListHead(&List->Records);
    List->Count = 0;
    List->Low = 0;
  }
  gKept = TRUE;
}

namespace {

// Frees Count spares of List, the least recently used first.
VOID FreeSpares(SpareList *List, UINT32 Count) {
  for (; Count != 0 && List->Count != 0; Count--) {
    LIST_ENTRY *Link = List->Records.BackLink;
    RemoveEntryList(Link);
    List->Count--;
    if (List == &gDatagrams) {
      FreePool(BASE_CR(Link, Udp4Datagram, SpareLink));
    } else if (List == &gDeliveries) {
      Udp4Delivery *Delivery = BASE_CR(Link, Udp4Delivery, Link);
      (void)gBS->CloseEvent(Delivery->RxData.RecycleSignal);
      FreePool(Delivery);
    } else {
      Udp4TxWrap *Wrap = BASE_CR(Link, Udp4TxWrap, Link);
      (void)gBS->CloseEvent(Wrap->IpToken.Event);
      FreePool(Wrap);
    }
  }
  List->Low = List->Count;
}

}  // namespace

VOID Udp4SparesTrim() {
  if (!gKept) {
    return;
  }
  SpareList *Lists[] = {&gDatagrams, &gDeliveries, &gTxWraps};
  for (SpareList *List : Lists) {
    FreeSpares(List, List->Low);
  }
}

VOID Udp4SparesFree() {
  TplGuard Guard(TPL_CALLBACK);
  if (!gKept) {
    return;
  }
  SpareList *Lists[] = {&gDatagrams, &gDeliveries, &gTxWraps};
  for (SpareList *List : Lists) {
    FreeSpares(List, List->Count);
  }
  gKept = FALSE;  // records that come back later are freed
}
