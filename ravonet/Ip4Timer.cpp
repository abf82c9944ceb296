// The service's one-second tick: every lifetime of the driver is counted in
// it (reassembly, queued datagrams, transmit tokens, IGMP delays), and it
// watches the link's media presence.

#include "ravonet/Ip4Timer.h"

#include "netlib/DpcLib.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Service.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/List.h"

namespace {

VOID PacketTick(Ip4Service *Service) {
  LIST_FOR_EACH_SAFE(Link, Next, &Service->ReassemblyTable.Entries) {
    Ip4AssembleEntry *Entry = BASE_CR(Link, Ip4AssembleEntry, AgeLink);
    if (Entry->Life > 0 && --Entry->Life == 0) {
      Ip4ReassemblyDrop(&Service->ReassemblyTable, Entry);
    }
  }

  LIST_FOR_EACH(InstanceLink, &Service->Children) {
    Ip4Instance *IpInstance = BASE_CR(InstanceLink, Ip4Instance, ServiceLink);
    // A Life of 0 waits for a receive token without limit.
    LIST_FOR_EACH_SAFE(Link, Next, &IpInstance->ReceivedPackets) {
      NetBuffer *Packet = NET_BUF_FROM_LINK(Link);
      Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
      if (Info->Life > 0 && --Info->Life == 0) {
        RemoveEntryList(Link);
        IpInstance->ReceivedCount--;
        NetBufferRelease(Packet);
      }
    }
    (void)NetMapForEach(&IpInstance->TransmitTokens, TxTokenTick, nullptr);
  }
}

}  // namespace

EFI_STATUS EFIAPI TxTokenTick(NetMap *Map, NetMapItem *Item, VOID *Context) {
  (void)Map;
  (void)Context;
  auto *Wrap = static_cast<Ip4TxTokenWrap *>(Item->Value);
  if (Wrap->LifeSeconds > 0 && --Wrap->LifeSeconds == 0) {
    // The token completes with EFI_ABORTED through the normal sent path,
    // which also takes it out of the map.
    Ip4CancelPacketFrames(Wrap->IpInstance->Interface, Wrap->Packet, EFI_ABORTED);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI ServiceTick(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  auto *Service = static_cast<Ip4Service *>(Context);
  ASSERT(Service->Signature == kIp4ServiceSignature);
  BOOLEAN OldMediaPresent = Service->MediaPresent;

  // Completions whose deferred call was refused are not left waiting for
  // link traffic that may never come.
  LIST_FOR_EACH_SAFE(Link, Next, &Service->Interfaces) {
    InterfaceRunRefusedCompletions(BASE_CR(Link, Ip4Interface, Link));
  }
  // What a burst made and the traffic since did not need goes.
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    InterfaceTrimSpares(BASE_CR(Link, Ip4Interface, Link));
  }
  Ip4PoolTrim(Service->TxWraps);
  Ip4PoolTrim(Service->RxWraps);
  Ip4PoolTrim(Service->Pieces);
  PacketTick(Service);
  Ip4IgmpTick(Service);

  // MNP still fills the mode while it reports EFI_NOT_STARTED.
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &SnpMode);
  if (Status == EFI_SUCCESS || Status == EFI_NOT_STARTED) {
    Service->MediaPresent = SnpMode.MediaPresent;
    // Only a medium that comes back acts, and only for a service that
    // waits for an automatic address.
    if (!OldMediaPresent && Service->MediaPresent && Service->ReconfigureEvent != nullptr) {
      (void)gBS->SignalEvent(Service->ReconfigureEvent);
      RunDeferred();
    }
  }
}

VOID EFIAPI AutoReconfigure(VOID *Context) {
  auto *Service = static_cast<Ip4Service *>(Context);
  ASSERT(Service->Signature == kIp4ServiceSignature);
  // A service being torn down stays so: nothing may restart on it.
  if (Service->State == ServiceDestroying) {
    return;
  }
  if (Service->State > ServiceUnstarted) {
    Service->State = ServiceUnstarted;
  }
  // The next address may belong to another network: apply it on a fresh
  // default interface.
  Service->RebuildPending = TRUE;
  (void)BeginDhcpConfiguration(&Service->Config2);
}
