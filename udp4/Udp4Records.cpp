// The datapath's records (transmits, datagrams, deliveries) and their
// events, kept for reuse by the IPv4 child they went through: a record is
// made when none of the spares fits, and once back it waits for the next
// datagram, up to kUdp4SpareRecords of each kind. The IPv4 child outlives
// every record in use (each holds a reference to it, directly or through
// its datagram), so the spares go with its last reference.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "udp4/Udp4Service.h"

namespace {

// A spare record of Spares that holds at least Capacity entries, taken
// off the list; null when none does.
template <typename Record>
Record *TakeSpare(Udp4Spares *Spares, UINT32 Capacity) {
  LIST_FOR_EACH(Entry, &Spares->List) {
    Record *Spare = BASE_CR(Entry, Record, Link);
    if (Spare->Capacity >= Capacity) {
      RemoveEntryList(&Spare->Link);
      Spares->Count--;
      return Spare;
    }
  }
  return nullptr;
}

// Puts a record (its Link, holding Capacity entries) first on Spares,
// unless IpChild is closing, the list is full or the record too large to
// keep: FALSE, and the caller frees it.
BOOLEAN KeepSpare(const Udp4IpChild *IpChild, Udp4Spares *Spares, LIST_ENTRY *Link, UINT32 Capacity) {
  if (IpChild->Closing || Spares->Count >= kUdp4SpareRecords || Capacity > kUdp4MaxSpareFragments) {
    return FALSE;
  }
  InsertHeadList(&Spares->List, Link);
  Spares->Count++;
  return TRUE;
}

UINT32 Fit(UINT32 Fragments) {
  return Fragments > kUdp4RecordFragments ? Fragments : kUdp4RecordFragments;
}

// A transmit record of Capacity fragments and ExtraBytes, zeroed, with its
// event; null when memory is short.
Udp4TxWrap *TxWrapMake(UINT32 Capacity, UINT32 ExtraBytes) {
  UINTN Size = sizeof(Udp4TxWrap) + sizeof(EFI_IP4_FRAGMENT_DATA) * (Capacity - 1) + ExtraBytes;
  auto *Wrap = static_cast<Udp4TxWrap *>(AllocateZeroPool(Size));
  if (Wrap == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(
          gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4TransmitDone, Wrap, &Wrap->IpToken.Event))) {
    FreePool(Wrap);
    return nullptr;
  }
  gUdp4LiveRecords++;
  InitializeListHead(&Wrap->Link);
  Wrap->Capacity = Capacity;
  Wrap->IpToken.Packet.TxData = &Wrap->IpTx;
  Wrap->IpTx.OverrideData = &Wrap->Override;
  return Wrap;
}

VOID TxWrapFree(Udp4TxWrap *Wrap) {
  (void)gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
  gUdp4LiveRecords--;
}

Udp4Delivery *DeliveryMake(UINT32 Capacity) {
  auto *Delivery = static_cast<Udp4Delivery *>(
      AllocatePool(sizeof(Udp4Delivery) + sizeof(EFI_UDP4_FRAGMENT_DATA) * (Capacity - 1)));
  if (Delivery == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4DeliveryRecycled, Delivery,
                                 &Delivery->RxData.RecycleSignal))) {
    FreePool(Delivery);
    return nullptr;
  }
  gUdp4LiveRecords++;
  InitializeListHead(&Delivery->Link);
  Delivery->Capacity = Capacity;
  Delivery->Out = FALSE;
  return Delivery;
}

VOID DeliveryFree(Udp4Delivery *Delivery) {
  (void)gBS->CloseEvent(Delivery->RxData.RecycleSignal);
  FreePool(Delivery);
  gUdp4LiveRecords--;
}

Udp4Datagram *DatagramMake() {
  auto *Datagram = static_cast<Udp4Datagram *>(AllocatePool(sizeof(Udp4Datagram)));
  if (Datagram != nullptr) {
    gUdp4LiveRecords++;
    InitializeListHead(&Datagram->Link);
  }
  return Datagram;
}

VOID DatagramFree(Udp4Datagram *Datagram) {
  FreePool(Datagram);
  gUdp4LiveRecords--;
}

// The payload's pieces: past the 8-byte header, DataLength bytes, straight
// from the IPv4 fragments. Returns the count.
UINT32 PayloadFragments(const Udp4Datagram *Datagram, EFI_UDP4_FRAGMENT_DATA *Table) {
  const EFI_IP4_RECEIVE_DATA *IpRxData = Datagram->IpRxData;
  UINT32 Left = Datagram->DataLength;
  if (Left == 0) {
    return 0;
  }
  const EFI_IP4_FRAGMENT_DATA &First = IpRxData->FragmentTable[0];
  if (First.FragmentLength >= kUdp4HeaderSize + Left) {
    // The whole payload in the first fragment (its header is there too).
    Table[0].FragmentBuffer = static_cast<UINT8 *>(First.FragmentBuffer) + kUdp4HeaderSize;
    Table[0].FragmentLength = Left;
    return 1;
  }
  // Past the fragments the header fills, then each one whole, the last
  // cut to what is left.
  UINT32 Index = 0;
  UINT32 Skip = kUdp4HeaderSize;
  while (Index < IpRxData->FragmentCount && IpRxData->FragmentTable[Index].FragmentLength <= Skip) {
    Skip -= IpRxData->FragmentTable[Index].FragmentLength;
    Index++;
  }
  UINT32 Count = 0;
  for (; Index < IpRxData->FragmentCount && Left > 0; Index++, Count++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = IpRxData->FragmentTable[Index];
    UINT32 Take = Fragment.FragmentLength - Skip;
    Take = Take < Left ? Take : Left;
    Table[Count].FragmentBuffer = static_cast<UINT8 *>(Fragment.FragmentBuffer) + Skip;
    Table[Count].FragmentLength = Take;
    Left -= Take;
    Skip = 0;
  }
  return Count;
}

}  // namespace

EFI_STATUS Udp4RecordsReserve(Udp4IpChild *IpChild) {
  // Each record made stays a spare even when a later one fails.
  if (IpChild->SpareTransmits.Count < kUdp4SpareRecords) {
    Udp4TxWrap *Wrap = TxWrapMake(kUdp4RecordFragments, 0);
    if (Wrap == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Wrap->Kept = TRUE;
    if (!KeepSpare(IpChild, &IpChild->SpareTransmits, &Wrap->Link, Wrap->Capacity)) {
      TxWrapFree(Wrap);
    }
  }
  if (IpChild->SpareDeliveries.Count < kUdp4SpareRecords) {
    Udp4Delivery *Delivery = DeliveryMake(kUdp4RecordFragments);
    if (Delivery == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (!KeepSpare(IpChild, &IpChild->SpareDeliveries, &Delivery->Link, Delivery->Capacity)) {
      DeliveryFree(Delivery);
    }
  }
  if (IpChild->SpareDatagrams.Count < kUdp4SpareRecords) {
    Udp4Datagram *Datagram = DatagramMake();
    if (Datagram == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (!KeepSpare(IpChild, &IpChild->SpareDatagrams, &Datagram->Link, 0)) {
      DatagramFree(Datagram);
    }
  }
  return EFI_SUCCESS;
}

Udp4TxWrap *Udp4TxWrapTake(Udp4IpChild *IpChild, UINT32 FragmentCount) {
  Udp4TxWrap *Wrap = TakeSpare<Udp4TxWrap>(&IpChild->SpareTransmits, FragmentCount);
  if (Wrap == nullptr) {
    Wrap = TxWrapMake(Fit(FragmentCount), 0);
    if (Wrap == nullptr) {
      return nullptr;
    }
    Wrap->Kept = TRUE;
  }
  Wrap->IpChild = IpChild;
  IpChild->RefCnt++;  // dropped by Udp4TxWrapGive
  Wrap->IpTx.FragmentCount = FragmentCount;
  return Wrap;
}

Udp4TxWrap *Udp4TxWrapCreate(Udp4IpChild *IpChild, UINT32 ExtraBytes) {
  Udp4TxWrap *Wrap = TxWrapMake(1, ExtraBytes);
  if (Wrap == nullptr) {
    return nullptr;
  }
  Wrap->IpChild = IpChild;
  IpChild->RefCnt++;  // dropped by Udp4TxWrapGive
  Wrap->IpTx.FragmentCount = 1;
  return Wrap;
}

UINT8 *Udp4TxWrapBytes(Udp4TxWrap *Wrap) {
  return reinterpret_cast<UINT8 *>(Wrap->IpTx.FragmentTable) + sizeof(EFI_IP4_FRAGMENT_DATA) * Wrap->Capacity;
}

VOID Udp4TxWrapGive(Udp4TxWrap *Wrap) {
  Udp4IpChild *IpChild = Wrap->IpChild;
  Wrap->IpChild = nullptr;
  Wrap->Child = nullptr;
  Wrap->Token = nullptr;
  if (!Wrap->Kept || !KeepSpare(IpChild, &IpChild->SpareTransmits, &Wrap->Link, Wrap->Capacity)) {
    TxWrapFree(Wrap);
  }
  Udp4IpChildRelease(IpChild);
}

Udp4Datagram *Udp4DatagramTake(Udp4IpChild *IpChild, EFI_IP4_RECEIVE_DATA *RxData) {
  Udp4Datagram *Datagram = nullptr;
  if (!IsListEmpty(&IpChild->SpareDatagrams.List)) {
    Datagram = NET_LIST_HEAD(&IpChild->SpareDatagrams.List, Udp4Datagram, Link);
    RemoveEntryList(&Datagram->Link);
    IpChild->SpareDatagrams.Count--;
  } else {
    Datagram = DatagramMake();
    if (Datagram == nullptr) {
      return nullptr;
    }
  }
  Datagram->IpChild = IpChild;
  IpChild->RefCnt++;  // dropped by Udp4DatagramRelease
  Datagram->RefCnt = 1;
  Datagram->IpRxData = RxData;
  return Datagram;
}

VOID Udp4DatagramRelease(Udp4Datagram *Datagram) {
  if (--Datagram->RefCnt != 0) {
    return;
  }
  (void)gBS->SignalEvent(Datagram->IpRxData->RecycleSignal);
  Udp4IpChild *IpChild = Datagram->IpChild;
  if (!KeepSpare(IpChild, &IpChild->SpareDatagrams, &Datagram->Link, 0)) {
    DatagramFree(Datagram);
  }
  Udp4IpChildRelease(IpChild);
}

Udp4Delivery *Udp4DeliveryTake(Udp4Datagram *Datagram) {
  Udp4IpChild *IpChild = Datagram->IpChild;
  // The payload has at most as many pieces as the IPv4 data.
  UINT32 Capacity = Datagram->IpRxData->FragmentCount == 0 ? 1 : Datagram->IpRxData->FragmentCount;
  Udp4Delivery *Delivery = TakeSpare<Udp4Delivery>(&IpChild->SpareDeliveries, Capacity);
  if (Delivery == nullptr) {
    Delivery = DeliveryMake(Fit(Capacity));
    if (Delivery == nullptr) {
      return nullptr;
    }
  }
  Delivery->Out = TRUE;
  Delivery->Datagram = Datagram;
  Datagram->RefCnt++;  // dropped when the delivery is recycled
  Delivery->Deadline = 0;
  Delivery->RxData.TimeStamp = {};
  Delivery->RxData.UdpSession = Datagram->Session;
  Delivery->RxData.DataLength = Datagram->DataLength;
  Delivery->RxData.FragmentCount = PayloadFragments(Datagram, Delivery->RxData.FragmentTable);
  return Delivery;
}

VOID EFIAPI Udp4DeliveryRecycled(EFI_EVENT Event, VOID *Context) {
  auto *Delivery = static_cast<Udp4Delivery *>(Context);
  if (!Delivery->Out) {
    return;  // signalled again after it came back
  }
  Delivery->Out = FALSE;
  Udp4Datagram *Datagram = Delivery->Datagram;
  Delivery->Datagram = nullptr;
  if (!KeepSpare(Datagram->IpChild, &Datagram->IpChild->SpareDeliveries, &Delivery->Link,
                 Delivery->Capacity)) {
    DeliveryFree(Delivery);
  }
  Udp4DatagramRelease(Datagram);
}

VOID Udp4RecordsFree(Udp4IpChild *IpChild) {
  while (!IsListEmpty(&IpChild->SpareTransmits.List)) {
    Udp4TxWrap *Wrap = NET_LIST_HEAD(&IpChild->SpareTransmits.List, Udp4TxWrap, Link);
    RemoveEntryList(&Wrap->Link);
    TxWrapFree(Wrap);
  }
  while (!IsListEmpty(&IpChild->SpareDeliveries.List)) {
    Udp4Delivery *Delivery = NET_LIST_HEAD(&IpChild->SpareDeliveries.List, Udp4Delivery, Link);
    RemoveEntryList(&Delivery->Link);
    DeliveryFree(Delivery);
  }
  while (!IsListEmpty(&IpChild->SpareDatagrams.List)) {
    Udp4Datagram *Datagram = NET_LIST_HEAD(&IpChild->SpareDatagrams.List, Udp4Datagram, Link);
    RemoveEntryList(&Datagram->Link);
    DatagramFree(Datagram);
  }
  IpChild->SpareTransmits.Count = 0;
  IpChild->SpareDeliveries.Count = 0;
  IpChild->SpareDatagrams.Count = 0;
}
