// The simulated controller: handles, device path, the simple network
// protocol and the frames it takes from the segment; the MNP and ARP
// services above it are the product's (netdrv/).
#include <algorithm>
#include <cstring>

#include "hostfw/net/ControllerState.h"
#include "uefi/DevicePathProtocols.h"
#include "netdrv/ArpCache.h"
#include "runtime/ByteOrder.h"

namespace hostfw::net {

namespace {

// Recovers the controller from the protocol pointer a caller passes in. The cast relies on the
// protocol structure sitting at the start of SnpIf, and the magic number written by InitSnp tells
// such a pointer from a foreign one. Every protocol function below turns a null result into
// EFI_INVALID_PARAMETER.
Controller::Impl *SnpOwner(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *If = reinterpret_cast<SnpIf *>(This);
  return If->Magic == kSnpMagic ? If->Owner : nullptr;
}

// Tests the group bit, the lowest bit of the first octet: 0x01 and 0x33 have it, 0x02 does not.
// The broadcast address has it too.
bool IsMulticastMac(const UINT8 *A) { return (A[0] & 1) != 0; }

bool SameMac(const UINT8 *A, const UINT8 *B) { return std::memcmp(A, B, 6) == 0; }

// ---- Simple network protocol ----

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  // The owner is looked up before the TPL is raised, because the boot services pointer comes from
  // it.
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  // Start only leads out of Stopped. InitSnp begins in Initialized, so on a fresh controller this
  // answers EFI_ALREADY_STARTED until Shutdown and Stop have run.
  if (I->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  I->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;  // shut down first
  I->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// Both buffer size arguments are ignored. A second call in the Initialized state succeeds and
// changes nothing, so queued frames and filters survive it.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
  I->Mode.State = EfiSimpleNetworkInitialized;
  return EFI_SUCCESS;
}

// Throws away received frames that nobody has read. The filters, the station address, the
// statistics and the transmit buffers waiting for GetStatus stay as they are.
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  I->SnpQueue.clear();
  return EFI_SUCCESS;
}

// Goes back one step to Started, the state from which Stop is accepted, and discards the unread
// frames.
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  I->Mode.State = EfiSimpleNetworkStarted;
  I->SnpQueue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                    const EFI_MAC_ADDRESS *MCastFilter) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // All arguments are checked before the mode is touched, so a refused call leaves the old filters
  // in force.
  if (((Enable | Disable) & ~I->Mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  if (!ResetMCastFilter && MCastFilterCnt != 0) {
    // A list is accepted only when this same call enables the multicast bit; having it set from an
    // earlier call is not enough.
    if (MCastFilter == nullptr || MCastFilterCnt > I->Mode.MaxMCastFilterCount ||
        (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN N = 0; N < MCastFilterCnt; N++) {
      if (!IsMulticastMac(MCastFilter[N].Addr)) return EFI_INVALID_PARAMETER;
    }
  }
  // Disable is applied last and wins over Enable: enabling unicast and broadcast while disabling
  // broadcast leaves broadcast off. Bits named in neither argument keep their value.
  I->Mode.ReceiveFilterSetting = (I->Mode.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    I->Mode.MCastFilterCount = 0;
    std::memset(I->Mode.MCastFilter, 0, sizeof(I->Mode.MCastFilter));
  } else if (MCastFilterCnt != 0) {
    // A new list replaces the old one as a whole. With a count of zero and no reset, neither
    // branch runs and the old list stays.
    I->Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
    std::memset(I->Mode.MCastFilter, 0, sizeof(I->Mode.MCastFilter));
    std::memcpy(I->Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
  }
  // DispatchFrame queues frames for Receive only while this flag is set, so with no filter bit on,
  // arriving frames are counted but not kept.
  I->SnpRawReceive = I->Mode.ReceiveFilterSetting != 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, const EFI_MAC_ADDRESS *New) {
  auto *I = SnpOwner(This);
  // New may be null only for a reset, which takes the permanent address instead.
  if (I == nullptr || (!Reset && New == nullptr)) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  if (Reset) {
    I->Mode.CurrentAddress = I->Mode.PermanentAddress;
  } else {
    if (IsMulticastMac(New->Addr)) return EFI_INVALID_PARAMETER;
    // EFI_MAC_ADDRESS is wider than the six bytes of an Ethernet address, so the rest is cleared
    // first.
    std::memset(&I->Mode.CurrentAddress, 0, sizeof(EFI_MAC_ADDRESS));
    std::memcpy(I->Mode.CurrentAddress.Addr, New->Addr, 6);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *StatisticsSize,
                                EFI_NETWORK_STATISTICS *Table) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // Without a size pointer there is nowhere to report a size, so a table is refused; the call can
  // then only reset the counters.
  if (StatisticsSize == nullptr) {
    if (Table != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    // The caller's size is saved first, because the next statement overwrites it with the size of
    // the full table.
    UINTN Room = *StatisticsSize;
    *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
    // A null table is a size query and gives EFI_BUFFER_TOO_SMALL whatever size was passed. A
    // table that is too small still gets its first Room bytes, and Reset is honoured on this path
    // as well.
    if (Table == nullptr || Room < sizeof(EFI_NETWORK_STATISTICS)) {
      if (Table != nullptr) std::memcpy(Table, &I->Stats, Room);
      if (Reset) I->Stats = {};
      return EFI_BUFFER_TOO_SMALL;
    }
    *Table = I->Stats;
  }
  if (Reset) I->Stats = {};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, const EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *MacOut) {
  auto *I = SnpOwner(This);
  if (I == nullptr || Ip == nullptr || MacOut == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // The output is cleared before the address is checked, so a refused address leaves zeros in it.
  std::memset(MacOut, 0, sizeof(*MacOut));
  if (IPv6) {
    if (Ip->v6.Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
    // An IPv6 group maps to 33:33 followed by the last four bytes of the address: ff02::1 gives
    // 33:33:00:00:00:01.
    UINT8 M[6] = {0x33, 0x33, Ip->v6.Addr[12], Ip->v6.Addr[13], Ip->v6.Addr[14], Ip->v6.Addr[15]};
    std::memcpy(MacOut->Addr, M, 6);
    return EFI_SUCCESS;
  }
  // IPv4 multicast is 224 to 239 in the first byte: 239 is 0xEF and passes, 192 is 0xC0 and is
  // refused.
  if ((Ip->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  Mac M = MulticastMacOf({Ip->v4.Addr[0], Ip->v4.Addr[1], Ip->v4.Addr[2], Ip->v4.Addr[3]});
  std::memcpy(MacOut->Addr, M.data(), 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  return SnpOwner(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;  // NvRamSize is 0
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  auto *I = SnpOwner(This);
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // The bits are worked out from the two queues, so reading them clears nothing. They are taken
  // before the buffer below is removed, so the call that returns the last finished buffer still
  // reports the transmit bit.
  if (InterruptStatus != nullptr) {
    *InterruptStatus = (I->SnpQueue.empty() ? 0 : EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT) |
                       (I->SnpTxDone.empty() ? 0 : EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  }
  if (TxBuf != nullptr) {
    *TxBuf = nullptr;
    // One buffer is handed back per call, oldest first, and null means none is waiting. A caller
    // with several transmits outstanding has to call repeatedly.
    if (!I->SnpTxDone.empty()) {
      *TxBuf = I->SnpTxDone.front();
      I->SnpTxDone.pop_front();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                              const EFI_MAC_ADDRESS *SrcAddr, const EFI_MAC_ADDRESS *DestAddr,
                              const UINT16 *Protocol) {
  auto *I = SnpOwner(This);
  if (I == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // The buffer must hold the media header even when the caller has filled it in, since the header
  // counts as part of BufferSize.
  if (BufferSize < I->Mode.MediaHeaderSize) return EFI_BUFFER_TOO_SMALL;
  // A header size of zero means the caller has already built the header. Otherwise it is written
  // into the first bytes of the caller's own buffer, which therefore must be writable.
  if (HeaderSize != 0) {
    if (HeaderSize != I->Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto *B = static_cast<UINT8 *>(Buffer);
    std::memcpy(B, DestAddr->Addr, 6);
    std::memcpy(B + 6, SrcAddr != nullptr ? SrcAddr->Addr : I->Mode.CurrentAddress.Addr, 6);
    // The EtherType goes out in network byte order: 0x0800 is stored as 08 00.
    StoreBe16(B + 12, *Protocol);
  }
  // The limit covers payload plus header: with a packet size of 1500 and the 14-byte header, 1514
  // bytes pass and 1515 do not.
  if (BufferSize > I->Mode.MaxPacketSize + I->Mode.MediaHeaderSize) return EFI_INVALID_PARAMETER;
  if (!I->Mode.MediaPresent) return EFI_NOT_READY;
  auto *B = static_cast<const UINT8 *>(Buffer);
  // The frame is sent from a copy, so the caller's buffer is finished with at once. It is still
  // queued, because callers learn from GetStatus that they may reuse it.
  I->SendFrame(std::vector<uint8_t>(B, B + BufferSize));
  I->SnpTxDone.push_back(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                             EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  auto *I = SnpOwner(This);
  if (I == nullptr || BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (I->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (I->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  if (I->SnpQueue.empty()) return EFI_NOT_READY;
  const auto &F = I->SnpQueue.front();
  // A short buffer gets the needed size back and the frame stays at the head of the queue, so the
  // caller can retry with a larger one.
  if (*BufferSize < F.size()) {
    *BufferSize = F.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = F.size();
  std::memcpy(Buffer, F.data(), F.size());
  // The whole frame is copied, header included; this tells the caller where the payload starts.
  if (HeaderSize != nullptr) *HeaderSize = kEthernetHeaderSize;
  if (DestAddr != nullptr) {
    std::memset(DestAddr, 0, sizeof(*DestAddr));
    std::memcpy(DestAddr->Addr, F.data(), 6);
  }
  if (SrcAddr != nullptr) {
    std::memset(SrcAddr, 0, sizeof(*SrcAddr));
    std::memcpy(SrcAddr->Addr, F.data() + 6, 6);
  }
  if (Protocol != nullptr) *Protocol = LoadBe16(&F[12]);
  // F refers to the queue's front element, so the frame may be removed only after the last read
  // from it.
  I->SnpQueue.pop_front();
  return EFI_SUCCESS;
}

// Notify function of the WaitForPacket event, run when somebody waits on or checks the event. It
// signals only while a frame is queued; otherwise the waiter goes on waiting.
VOID EFIAPI SnpWaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *I = static_cast<Controller::Impl *>(Context);
  if (!I->SnpQueue.empty()) {
    I->Bs->SignalEvent(Event);
  }
}

}  // namespace

// Fills in the mode data and the function table. WaitForPacket is not set here: Create makes that
// event afterwards.
void Controller::Impl::InitSnp() {
  Mode.State = EfiSimpleNetworkInitialized;  // as left by the platform's MNP
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = kEthernetHeaderSize;
  Mode.MaxPacketSize = Opts.MaxPacketSize;
  Mode.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                           EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                           EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  Mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(Mode.CurrentAddress.Addr, Opts.Address.data(), 6);
  std::memcpy(Mode.PermanentAddress.Addr, Opts.Address.data(), 6);
  std::memset(Mode.BroadcastAddress.Addr, 0xFF, 6);
  Mode.IfType = NET_IFTYPE_ETHERNET;
  Mode.MacAddressChangeable = TRUE;
  Mode.MultipleTxSupported = TRUE;
  Mode.MediaPresentSupported = TRUE;
  Mode.MediaPresent = Opts.MediaPresent ? TRUE : FALSE;

  auto &S = Snp.Protocol;
  S.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  S.Start = SnpStart;
  S.Stop = SnpStop;
  S.Initialize = SnpInitialize;
  S.Reset = SnpReset;
  S.Shutdown = SnpShutdown;
  S.ReceiveFilters = SnpReceiveFilters;
  S.StationAddress = SnpStationAddress;
  S.Statistics = SnpStatistics;
  S.MCastIpToMac = SnpMCastIpToMac;
  S.NvData = SnpNvData;
  S.GetStatus = SnpGetStatus;
  S.Transmit = SnpTransmit;
  S.Receive = SnpReceive;
  S.Mode = &Mode;
  // SnpOwner needs both of these; until they are set, the functions above refuse the pointer.
  Snp.Magic = kSnpMagic;
  Snp.Owner = this;
}

// Puts one frame on the wire, padded with zeros to the minimum size. The padding comes before the
// counting, so the byte totals include it.
void Controller::Impl::SendFrame(std::vector<uint8_t> Bytes) {
  if (Bytes.size() < kMinFrameSize) {
    Bytes.resize(kMinFrameSize, 0);
  }
  Sent++;
  Stats.TxTotalFrames++;
  Stats.TxGoodFrames++;
  Stats.TxTotalBytes += Bytes.size();
  // Classifying works on a copy, because Bytes itself is moved into the segment below.
  Frame F{Bytes};
  // Broadcast is tested first because its address also has the group bit; each frame is counted in
  // just one of the three classes.
  if (F.IsBroadcast()) {
    Stats.TxBroadcastFrames++;
  } else if (F.IsMulticast()) {
    Stats.TxMulticastFrames++;
  } else {
    Stats.TxUnicastFrames++;
  }
  // A controller without a segment still counts the frame as sent, and the transmit succeeds.
  // Outer is passed as the sending port.
  if (Seg != nullptr) {
    Seg->Transmit(Outer, std::move(Bytes));
  }
}

// A frame from the wire through the NIC's address filter into the queue
// the simple network protocol's Receive reads.
void Controller::Impl::DispatchFrame(std::vector<uint8_t> Bytes) {
  Frame F{std::move(Bytes)};
  if (!LinkUp()) {
    Dropped++;
    return;
  }
  Mac Dst = F.Destination();
  bool ToUs = Dst == Station();
  bool Promiscuous = (Mode.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0;
  // This first stage lets every multicast frame through whatever the filter list says. The list
  // matters only below, so an unlisted group still counts as received and not as dropped.
  if (!ToUs && !F.IsBroadcast() && !F.IsMulticast() && !Promiscuous) {
    Dropped++;
    return;
  }
  Received++;
  Stats.RxTotalFrames++;
  Stats.RxGoodFrames++;
  Stats.RxTotalBytes += F.Bytes.size();
  if (F.IsBroadcast()) {
    Stats.RxBroadcastFrames++;
  } else if (F.IsMulticast()) {
    Stats.RxMulticastFrames++;
  } else {
    Stats.RxUnicastFrames++;
  }
  if (SnpRawReceive) {
    UINT32 Set = Mode.ReceiveFilterSetting;
    // The second stage decides whether the SNP user asked for this frame. Here even a frame to the
    // station's own address needs its unicast bit.
    bool Take = (Set & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) || (ToUs && (Set & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST)) ||
                (F.IsBroadcast() && (Set & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST));
    if (!Take && F.IsMulticast()) {
      Take = (Set & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0;
      // The loop ends at the first match and does not start when promiscuous multicast has already
      // accepted the frame.
      for (UINT32 N = 0; !Take && (Set & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) && N < Mode.MCastFilterCount; N++) {
        Take = SameMac(Mode.MCastFilter[N].Addr, Dst.data());
      }
    }
    if (Take) {
      // When the queue is full the oldest frame makes way for the new one. The loss shows in the
      // SNP statistics and not in Dropped, which counts frames refused by the first stage or for
      // want of a link.
      if (SnpQueue.size() >= kSnpQueueLimit) {
        SnpQueue.pop_front();
        Stats.RxDroppedFrames++;
      }
      SnpQueue.push_back(F.Bytes);
    }
  }
}

void Controller::Impl::Teardown() {
  // Once boot services have been exited they must not be called, so nothing is uninstalled or
  // closed.
  if (Fw.BootServicesExited()) {
    return;
  }
  (void)Outer->RemoveServices();
  // The services were removed just before, since they run over this protocol. The flag skips the
  // step when Create failed early or was told not to install it.
  if (SnpInstalled) {
    Bs->UninstallProtocolInterface(Nic, &gEfiSimpleNetworkProtocolGuid, &Snp.Protocol);
    SnpInstalled = false;
  }
  if (Snp.Protocol.WaitForPacket != nullptr) {
    Bs->CloseEvent(Snp.Protocol.WaitForPacket);
    Snp.Protocol.WaitForPacket = nullptr;
  }
  // The handles go with their device paths: the VLAN child first.
  for (EFI_HANDLE H : {Service, Nic}) {
    // Without a VLAN both entries are the same handle. It disappears with its last protocol, so
    // the second pass has to check that it still exists. A null entry comes from a Create that
    // failed early.
    if (H != nullptr && Fw.IsHandle(H)) {
      if (EFI_DEVICE_PATH_PROTOCOL *Path = Fw.DevicePathOf(H)) {
        Bs->UninstallProtocolInterface(H, &gEfiDevicePathProtocolGuid, Path);
      }
    }
  }
}

// ---- Controller ----

Controller::Controller() = default;

EFI_STATUS Controller::Create(Firmware &Fw, Segment *Seg, const ControllerOptions &Opts,
                              std::unique_ptr<Controller> *Out) {
  // Accepts packet sizes from 46 to 9000 and VLAN IDs up to 4094, where 0 means no VLAN. The
  // station address must not be a group address.
  if (Out == nullptr || Opts.MaxPacketSize < 46 || Opts.MaxPacketSize > 9000 || Opts.VlanId > 4094 ||
      (Opts.Address[0] & 1) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The constructor is private, so make_unique cannot be used. From here on, every early return
  // destroys C, and the destructor removes whatever was set up so far.
  std::unique_ptr<Controller> C(new Controller());
  C->P = std::make_unique<Impl>(Fw, Seg, Opts);
  Impl &I = *C->P;
  // Teardown and SendFrame go through Outer, so it is set before anything that can fail.
  I.Outer = C.get();
  I.InitSnp();

  const Mac &A = Opts.Address;
  DevicePathBuilder Path;
  Path.Acpi(0x0A0341D0, 0).Pci(Opts.PciDevice, Opts.PciFunction).Mac({A[0], A[1], A[2], A[3], A[4], A[5]});
  I.Nic = Fw.AddController(Path);
  if (I.Nic == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Without a VLAN the services share the NIC's handle; otherwise the child handle created below
  // replaces it.
  I.Service = I.Nic;
  if (Opts.VlanId != 0) {
    DevicePathBuilder Vlan;
    Vlan.Vlan(Opts.VlanId);
    I.Service = Fw.AddChildController(I.Nic, Vlan);
    if (I.Service == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // The event is created even when the protocol will not be installed on the handle, as the
  // services below are given the same interface.
  EFI_STATUS Status =
      I.Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SnpWaitNotify, &I, &I.Snp.Protocol.WaitForPacket);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Opts.Snp) {
    Status = I.Bs->InstallProtocolInterface(&I.Nic, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &I.Snp.Protocol);
    if (Status != EFI_SUCCESS) {
      return Status;  // the destructor undoes the rest
    }
    I.SnpInstalled = true;
  }
  if (Opts.Mnp || Opts.Arp) {
    // As if the platform's network drivers had started on the controller.
    LinkOptions Link{};
    // The services get the interface by pointer, so they can run even when Opts.Snp kept it off
    // the NIC handle.
    Link.Snp = &I.Snp.Protocol;
    Link.ServiceHandle = I.Service;
    Link.VlanId = Opts.VlanId;
    Link.InstallMnp = Opts.Mnp;
    Link.InstallArp = Opts.Arp;
    Status = LinkServiceCreate(&Link, &I.Link);
    if (Status != EFI_SUCCESS) {
      // Clearing the pointer makes RemoveServices, reached through the destructor, skip a service
      // that was never created.
      I.Link = nullptr;
      return Status;
    }
  }
  // Attaching comes last, so no frame from the segment reaches a controller that is still being
  // built.
  if (Seg != nullptr) {
    Seg->Attach(C.get());
  }
  *Out = std::move(C);
  return EFI_SUCCESS;
}

Controller::~Controller() {
  if (!P) {
    return;
  }
  // Detaching comes first, so the segment no longer holds this port while its handles and services
  // are taken down.
  if (P->Seg != nullptr) {
    P->Seg->Detach(this);
  }
  P->Teardown();
}

// Can be called again: with no services left it succeeds at once. If destroying fails, the link is
// kept, so the services stay reachable and a later call can try again.
EFI_STATUS Controller::RemoveServices() {
  if (P->Link == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = LinkServiceDestroy(P->Link);
  if (Status == EFI_SUCCESS) {
    P->Link = nullptr;
  }
  return Status;
}

namespace {

// Returns zeros when there are no services, so the counting accessors below also work after
// RemoveServices or without MNP and ARP.
LinkCounters CountersOf(LinkService *Link) {
  LinkCounters C{};
  if (Link != nullptr) {
    LinkGetCounters(Link, &C);
  }
  return C;
}

}  // namespace

EFI_HANDLE Controller::Handle() const { return P->Service; }
EFI_HANDLE Controller::NicHandle() const { return P->Nic; }
EFI_SIMPLE_NETWORK_PROTOCOL *Controller::Snp() const { return &P->Snp.Protocol; }
// The binding is part of the link record, so the pointer must not be used after RemoveServices has
// succeeded.
EFI_SERVICE_BINDING_PROTOCOL *Controller::MnpServiceBinding() const {
  return P->Link != nullptr && P->Link->MnpInstalled ? &P->Link->MnpBinding : nullptr;
}
EFI_SERVICE_BINDING_PROTOCOL *Controller::ArpServiceBinding() const {
  return P->Link != nullptr && P->Link->ArpInstalled ? &P->Link->ArpBinding : nullptr;
}
const ControllerOptions &Controller::Options() const { return P->Opts; }
Mac Controller::Address() const { return P->Station(); }

// Only the flag changes; frames already queued stay readable. While it is off, Transmit answers
// EFI_NOT_READY and Deliver drops what arrives.
void Controller::SetMediaPresent(bool Present) { P->Mode.MediaPresent = Present ? TRUE : FALSE; }
bool Controller::MediaPresent() const { return P->Mode.MediaPresent != FALSE; }
// Changes the limit that Transmit checks from its next call on. Options() goes on reporting the
// size given at creation.
void Controller::SetMaxPacketSize(uint32_t Size) { P->Mode.MaxPacketSize = Size; }
size_t Controller::MnpChildCount() const { return CountersOf(P->Link).MnpChildren; }
size_t Controller::ArpChildCount() const { return CountersOf(P->Link).ArpChildren; }
size_t Controller::OutstandingRxBuffers() const { return CountersOf(P->Link).DeliveredFrames; }
size_t Controller::PendingTransmits() const { return CountersOf(P->Link).PendingTransmits; }
size_t Controller::PendingReceives() const { return CountersOf(P->Link).PostedReceives; }
uint64_t Controller::FramesSent() const { return P->Sent; }
uint64_t Controller::FramesReceived() const { return P->Received; }
uint64_t Controller::FramesDropped() const { return P->Dropped; }
uint64_t Controller::LinkPoolDrops() const { return CountersOf(P->Link).RxPoolExhausted; }
uint64_t Controller::LinkOtherDrops() const { return CountersOf(P->Link).RxDropped; }
size_t Controller::PendingArpResolutions() const { return CountersOf(P->Link).ArpResolutions; }
uint64_t Controller::ArpRequestsSent() const { return CountersOf(P->Link).ArpRequestsSent; }
LinkService *Controller::Link() const { return P->Link; }

std::optional<Mac> Controller::ArpCacheLookup(const Ipv4 &Address) {
  if (P->Link == nullptr) {
    return std::nullopt;
  }
  // Raising to TPL_CALLBACK keeps the services' timer, which runs at that level, from changing the
  // cache during the lookup.
  TplScope Guard(P->Bs, TPL_CALLBACK);
  Mac M;
  if (!ArpCachedAddress(P->Link, Address.data(), M.data())) {
    return std::nullopt;
  }
  return M;
}

void Controller::PollNow() {
  if (P->Link != nullptr) {
    // The poll function expects its caller to have raised the TPL already. Without services the
    // call does nothing.
    TplScope Guard(P->Bs, TPL_CALLBACK);
    (void)LinkPollLocked(P->Link, FALSE);
  }
}

// Entry point for frames from the segment. DispatchFrame takes its bytes by value, so the queue
// never refers to the segment's frame.
void Controller::Deliver(const Frame &F) {
  if (!P->Mode.MediaPresent) {
    P->Dropped++;
    return;
  }
  P->DispatchFrame(F.Bytes);
}

std::string Controller::PortName() const { return P->Opts.Name; }

std::unique_ptr<Controller> MakeController(Firmware &Fw, Segment &Seg, const Mac &Address, uint32_t MaxPacketSize,
                                           uint16_t VlanId, bool Services) {
  ControllerOptions Opts;
  Opts.Address = Address;
  Opts.MaxPacketSize = MaxPacketSize;
  Opts.VlanId = VlanId;
  Opts.Mnp = Services;
  Opts.Arp = Services;
  // Keeps the low five bits, 0 to 31. Addresses ending in 0x01 and 0x21 both give device 1, but
  // their device paths still differ in the MAC node.
  Opts.PciDevice = Address[5] & 0x1F;  // a PCI device number
  Opts.Name = "nic-" + MacText(Address);
  std::unique_ptr<Controller> C;
  EFI_STATUS Status = Controller::Create(Fw, &Seg, Opts, &C);
  if (Status != EFI_SUCCESS) {
    Fw.Fail("hostfw::net: cannot build the controller " + MacText(Address) + ": status " + std::to_string(Status));
    return nullptr;
  }
  return C;
}

}  // namespace hostfw::net
