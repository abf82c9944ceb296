#include "ravonet/Ip4Impl.h"

#include "netlib/DpcLib.h"
#include "runtime/Globals.h"
#include "runtime/List.h"

// PacketTick: the packet ageing of one tick.
static VOID PacketTick(Ip4Service *Service) {
  for (LIST_ENTRY &Bucket : Service->ReassemblyTable.Bucket) {
    LIST_FOR_EACH_SAFE(Link, Next, &Bucket) {
      Ip4AssembleEntry *Entry = BASE_CR(Link, Ip4AssembleEntry, Link);
      if (Entry->Life > 0 && --Entry->Life == 0) {
        RemoveEntryList(Link);
        Ip4AssembleEntryRelease(Entry);
      }
    }
  }
  // Filled in with the instances: ageing of queued datagrams and of
  // transmit tokens.
}

VOID EFIAPI ServiceTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Ip4Service *>(Context);
  ASSERT(Service->Signature == kIp4ServiceSignature);
  BOOLEAN OldMediaPresent = Service->MediaPresent;

  PacketTick(Service);
  Ip4IgmpTick(Service);

  // MNP still fills the mode while it reports EFI_NOT_STARTED.
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &SnpMode);
  if (Status == EFI_SUCCESS || Status == EFI_NOT_STARTED) {
    Service->MediaPresent = SnpMode.MediaPresent;
    if (!OldMediaPresent && Service->MediaPresent && Service->ReconfigureEvent != nullptr) {
      (void)gBS->SignalEvent(Service->ReconfigureEvent);
      RunDeferred();
    }
  }
}
