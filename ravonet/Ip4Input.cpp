#include "ravonet/Ip4Input.h"

#include "netlib/DpcLib.h"
#include "ravonet/Ip4Impl.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    InitializeListHead(&Bucket);
  }
}

VOID Ip4AssembleEntryRelease(Ip4AssembleEntry *Entry) {
  LIST_FOR_EACH_SAFE(Link, Next, &Entry->Fragments) {
    RemoveEntryList(Link);
    NetBufferRelease(NET_BUF_FROM_LINK(Link));
  }
  FreePool(Entry);
}

VOID Ip4ReassemblyClean(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    LIST_FOR_EACH_SAFE(Link, Next, &Bucket) {
      RemoveEntryList(Link);
      Ip4AssembleEntryRelease(BASE_CR(Link, Ip4AssembleEntry, Link));
    }
  }
}

VOID Ip4InputFrame(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                   VOID *CallbackArg) {
  auto *Service = static_cast<Ip4Service *>(CallbackArg);
  ASSERT(Service->Signature == kIp4ServiceSignature);
  if (EFI_ERROR(IoStatus) || Service->State == ServiceDestroying) {
    // A failed or cancelled receive ends the cycle until one is posted anew.
    if (Packet != nullptr) {
      NetBufferRelease(Packet);
    }
    return;
  }
  // Filled in with validation, reassembly and delivery; until then every
  // frame is dropped here, and the receive cycle goes on.
  NetBufferRelease(Packet);
  RunDeferred();
  if (Service->DefaultInterface != nullptr) {
    (void)InterfaceReceiveFrame(Service->DefaultInterface, nullptr, Ip4InputFrame, Service);
  }
}
