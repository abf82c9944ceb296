// The managed network service: service binding, children and their
// protocol functions, frame delivery and transmit completion.
#include <algorithm>
#include <cstring>

#include "hostfw/net/ControllerImpl.h"

namespace hostfw::net {

namespace {

using Impl = Controller::Impl;

MnpChild *ChildOf(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  // The cast relies on the protocol being at the very start of MnpChildIf. The magic then tells
  // one of these children from another instance of the protocol.
  auto *If = reinterpret_cast<MnpChildIf *>(This);
  return If->Magic == kMnpMagic ? If->Self : nullptr;
}

Impl *SbOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *If = reinterpret_cast<ServiceBindingIf *>(This);
  return If->Magic == kSbMagic ? If->Owner : nullptr;
}

// Tokens are compared by address across the transmit queue and the posted receives of every child,
// so one token cannot be pending twice, not even in different directions.
bool TokenBusy(Impl *I, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  for (const auto &T : I->TxQueue) {
    if (T.Token == Token) return true;
  }
  for (const auto &C : I->MnpChildren) {
    for (const auto &R : C->Receives) {
      if (R.Token == Token) return true;
    }
  }
  return false;
}

void Complete(Impl *I, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  // At TPL_NOTIFY the consumer's notification waits until Guard restores the level, but may run
  // right then. Callers therefore take the token off its queue first and do not touch it
  // afterwards.
  TplScope Guard(I->Bs, TPL_NOTIFY);
  // The status has to be in place before the signal, since the notification reads it.
  Token->Status = Status;
  I->Bs->SignalEvent(Token->Event);
}

// The consumer is done with a delivered frame.
VOID EFIAPI RecycleNotify(EFI_EVENT Event, VOID *Context) {
  auto *B = static_cast<RxBuffer *>(Context);
  Impl *I = B->Owner;
  I->Bs->CloseEvent(Event);
  // Erasing the entry frees the buffer with its receive data and frame bytes, so the consumer must
  // signal the recycle event only when it no longer needs them.
  I->Delivered.erase(B);
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                 EFI_SIMPLE_NETWORK_MODE *SnpMode) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(C->Owner->Bs, TPL_CALLBACK);
  if (Config != nullptr && C->Configured) {
    *Config = C->Config;
  }
  // The mode is filled in even for an unconfigured child, although the call then returns
  // EFI_NOT_STARTED and leaves Config alone.
  if (SnpMode != nullptr) {
    *SnpMode = C->Owner->Mode;
  }
  return C->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, const EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(C->Owner->Bs, TPL_CALLBACK);
  if (Config == nullptr) {
    // A null configuration is the reset: pending tokens complete with EFI_ABORTED before this
    // returns.
    C->Owner->MnpResetChild(C, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  // A second Configure keeps posted tokens. Queued frames go only if the new configuration asks
  // for it; the ones kept were accepted under the old filters.
  if (C->Configured && Config->FlushQueuesOnReset) {
    C->Received.clear();
  }
  C->Config = *Config;
  C->Configured = true;
  // Groups joined earlier do not come back when multicast is enabled again; the consumer has to
  // rejoin.
  if (!Config->EnableMulticastReceive) {
    C->Groups.clear();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, const EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *MacOut) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr || Ip == nullptr || MacOut == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(C->Owner->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (Ipv6Flag) {
    if (Ip->v6.Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
    // Only six bytes are written below, so the rest of the larger EFI_MAC_ADDRESS is cleared
    // first.
    std::memset(MacOut, 0, sizeof(*MacOut));
    // An IPv6 group maps to 33:33 plus its last four bytes: ff02::1:2 gives 33:33:00:01:00:02.
    UINT8 M[6] = {0x33, 0x33, Ip->v6.Addr[12], Ip->v6.Addr[13], Ip->v6.Addr[14], Ip->v6.Addr[15]};
    std::memcpy(MacOut->Addr, M, 6);
    return EFI_SUCCESS;
  }
  // IPv4 groups have a first byte from 0xE0 to 0xEF, that is 224 to 239.
  if ((Ip->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  std::memset(MacOut, 0, sizeof(*MacOut));
  Mac M = MulticastMacOf({Ip->v4.Addr[0], Ip->v4.Addr[1], Ip->v4.Addr[2], Ip->v4.Addr[3]});
  std::memcpy(MacOut->Addr, M.data(), 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_MAC_ADDRESS *Address) {
  MnpChild *C = ChildOf(This);
  // A null address is valid only for leaving, where it means all groups. A given address must have
  // the group bit set in its first byte.
  if (C == nullptr || (JoinFlag && Address == nullptr) || (Address != nullptr && (Address->Addr[0] & 1) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  TplScope Guard(C->Owner->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (Address == nullptr) {
    C->Groups.clear();  // leave every group
    return EFI_SUCCESS;
  }
  Mac M;
  std::copy(Address->Addr, Address->Addr + 6, M.begin());
  auto It = std::find(C->Groups.begin(), C->Groups.end(), M);
  if (JoinFlag) {
    if (It != C->Groups.end()) return EFI_ALREADY_STARTED;
    if (C->Groups.size() >= kMaxGroupsPerChild) return EFI_OUT_OF_RESOURCES;
    C->Groups.push_back(M);
    return EFI_SUCCESS;
  }
  if (It == C->Groups.end()) return EFI_NOT_FOUND;
  C->Groups.erase(It);
  return EFI_SUCCESS;
}

// Checks and queues only; MnpCompleteTransmits builds the frame later. Parameter errors are
// reported before the state is looked at, so a bad token gets EFI_INVALID_PARAMETER even on an
// unconfigured child.
EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // With HeaderLength 0 the service builds the header and needs a destination. Otherwise the
  // fragments start with a finished header, which must have the media's size.
  if (Tx->HeaderLength == 0 ? Tx->DestinationAddress == nullptr : Tx->HeaderLength != I->Mode.MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  // The 64-bit sum cannot wrap, however large the 32-bit fragment lengths are.
  uint64_t Total = 0;
  for (UINT16 N = 0; N < Tx->FragmentCount; N++) {
    if (Tx->FragmentTable[N].FragmentLength == 0 || Tx->FragmentTable[N].FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Tx->FragmentTable[N].FragmentLength;
  }
  // The fragments must cover header and data exactly: HeaderLength 14 with DataLength 100 needs
  // 114 bytes in all.
  if (Total != uint64_t(Tx->HeaderLength) + Tx->DataLength) return EFI_INVALID_PARAMETER;
  // A VLAN tag takes four bytes of the link's payload.
  uint32_t Room = I->Mode.MaxPacketSize - (I->Opts.VlanId != 0 ? kVlanTagSize : 0);
  // With a packet size of 1500 a VLAN controller accepts at most 1496 data bytes.
  if (Tx->DataLength > Room) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenBusy(I, Token)) return EFI_ACCESS_DENIED;
  I->TxQueue.push_back({C, Token});
  I->ArmWake();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenBusy(I, Token)) return EFI_ACCESS_DENIED;
  auto B = std::make_unique<RxBuffer>();
  B->Owner = I;
  // The recycle event is made when the token is posted, so delivery has no event left to create.
  // If it cannot be made, the token is not queued.
  EFI_STATUS Status = I->Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, B.get(), &B->Recycle);
  if (Status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  C->Receives.push_back({Token, std::move(B)});
  // Frames may already be waiting, so the token can be complete by the time this returns.
  I->MnpServeChild(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  bool Found = false;
  // Each pass searches again from the start, because the erase, and whatever the signalled
  // consumer does, can invalidate iterators. Transmits go first, then receives.
  for (;;) {
    auto Tx = std::find_if(I->TxQueue.begin(), I->TxQueue.end(), [&](const PendingTransmit &T) {
      return T.Child == C && (Token == nullptr || T.Token == Token);
    });
    if (Tx != I->TxQueue.end()) {
      auto *T = Tx->Token;
      I->TxQueue.erase(Tx);
      Complete(I, T, EFI_ABORTED);
      Found = true;
      continue;
    }
    auto Rx = std::find_if(C->Receives.begin(), C->Receives.end(),
                           [&](const PostedReceive &R) { return Token == nullptr || R.Token == Token; });
    if (Rx != C->Receives.end()) {
      PostedReceive R = std::move(*Rx);
      C->Receives.erase(Rx);
      // This buffer never reached the consumer, so nobody will signal its event. It is closed here
      // and the buffer is freed when R goes out of scope.
      I->Bs->CloseEvent(R.Buffer->Recycle);
      R.Token->Packet.RxData = nullptr;
      Complete(I, R.Token, EFI_ABORTED);
      Found = true;
      continue;
    }
    break;
  }
  // Cancelling everything succeeds even with nothing pending, while a named token must be found.
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MnpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  TplScope Guard(C->Owner->Bs, TPL_CALLBACK);
  // EFI_NOT_READY tells the consumer that this poll found no work.
  return C->Owner->Poll() ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  auto C = std::make_unique<MnpChild>();
  C->Owner = I;
  C->If.Magic = kMnpMagic;
  // The child lives on the heap, so this pointer and the installed interface stay valid when its
  // owner moves into the list.
  C->If.Self = C.get();
  auto &P = C->If.Protocol;
  P.GetModeData = MnpGetModeData;
  P.Configure = MnpConfigure;
  P.McastIpToMac = MnpMcastIpToMac;
  P.Groups = MnpGroups;
  P.Transmit = MnpTransmit;
  P.Receive = MnpReceive;
  P.Cancel = MnpCancel;
  P.Poll = MnpPoll;
  // With a null handle the boot services make a new one; otherwise the protocol is added to the
  // given handle. The caller's variable changes only on success.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      I->Bs->InstallProtocolInterface(&Handle, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (Status != EFI_SUCCESS) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  I->MnpChildren.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The uninstall runs at the caller's level: it may stop the driver above.
  for (auto &C : I->MnpChildren) {
    if (C->Handle == ChildHandle) {
      // Returning at once matters, since MnpDestroy removes the element this loop stands on.
      return I->MnpDestroy(C.get());
    }
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

// Fills in the service binding without installing it. The magic and owner are what SbOwner needs
// to get from the protocol pointer back to this controller.
void Controller::Impl::InitMnp() {
  MnpSb.Protocol.CreateChild = MnpCreateChild;
  MnpSb.Protocol.DestroyChild = MnpDestroyChild;
  MnpSb.Magic = kSbMagic;
  MnpSb.Owner = this;
}

EFI_STATUS Controller::Impl::MnpDestroy(MnpChild *C) {
  if (C->Destroying) {
    return EFI_SUCCESS;  // a driver stopping inside our uninstall destroys it again
  }
  // Set before the uninstall, which can come back here through the driver's stop. The nested call
  // then reports success and leaves the work to this one.
  C->Destroying = true;
  // Uninstalling stops the driver that opened the protocol by driver; if
  // it refuses, the child stays as it was.
  EFI_STATUS Status = Bs->UninstallProtocolInterface(C->Handle, &gEfiManagedNetworkProtocolGuid, &C->If.Protocol);
  if (Status != EFI_SUCCESS) {
    C->Destroying = false;
    return Status;
  }
  TplScope Guard(Bs, TPL_CALLBACK);
  // Queued transmits hold a bare pointer to the child, so they must be gone before it is freed.
  // Tokens the stopped driver left behind complete here.
  MnpResetChild(C, EFI_ABORTED);
  C->If.Magic = 0;
  // Frees the child; C must not be used after this line.
  MnpChildren.remove_if([C](const std::unique_ptr<MnpChild> &P) { return P.get() == C; });
  return EFI_SUCCESS;
}

// Back to unconfigured: tokens complete with TokenStatus, queued frames and
// groups go.
void Controller::Impl::MnpResetChild(MnpChild *C, EFI_STATUS TokenStatus) {
  for (;;) {
    auto Tx = std::find_if(TxQueue.begin(), TxQueue.end(), [C](const PendingTransmit &T) { return T.Child == C; });
    if (Tx == TxQueue.end()) break;
    auto *Token = Tx->Token;
    // Removed before it is completed, so the consumer finds the token free for use when notified.
    TxQueue.erase(Tx);
    Complete(this, Token, TokenStatus);
  }
  while (!C->Receives.empty()) {
    PostedReceive R = std::move(C->Receives.front());
    C->Receives.pop_front();
    Bs->CloseEvent(R.Buffer->Recycle);
    // Shows the consumer that no frame came with this completion.
    R.Token->Packet.RxData = nullptr;
    Complete(this, R.Token, TokenStatus);
  }
  // Only undelivered frames are dropped. Those the consumer already holds stay in Delivered until
  // it recycles them or MnpFreeAllBuffers runs.
  C->Received.clear();
  C->Groups.clear();
  C->Configured = false;
  C->Config = {};
}

bool Controller::Impl::MnpWantsPromiscuous() const {
  for (const auto &C : MnpChildren) {
    // A child that is not configured has no say, whatever its stored flags.
    if (C->Configured && C->Config.EnablePromiscuousReceive) return true;
  }
  return false;
}

// Classifies the frame once and queues it on every child that accepts it.
void Controller::Impl::MnpDeliver(const std::vector<uint8_t> &Bytes) {
  Frame F{Bytes};
  Mac Dst = F.Destination();
  bool Broadcast = F.IsBroadcast();
  bool Multicast = F.IsMulticast();
  bool Unicast = !Broadcast && !Multicast && Dst == Station();
  // Exactly one of the four classes holds; this one is a unicast frame for another station. A
  // group frame that a promiscuous child takes without having joined is still flagged as
  // multicast.
  bool Promiscuous = !Broadcast && !Multicast && !Unicast;
  bool Taken = false;
  std::vector<MnpChild *> Serve;
  for (auto &Owned : MnpChildren) {
    MnpChild *C = Owned.get();
    if (!C->Configured) continue;
    const auto &Cfg = C->Config;
    // Filter 0 takes every type. The comparison uses the type after any tag, so a filter of 0x0806
    // turns IPv4 away.
    if (Cfg.ProtocolTypeFilter != 0 && Cfg.ProtocolTypeFilter != F.EtherType()) continue;
    // Broadcast needs its own flag and no group entry. Multicast needs both the flag and a joined
    // group, while promiscuous mode overrides all of these but not the type filter.
    bool Accept = (Unicast && Cfg.EnableUnicastReceive) || (Broadcast && Cfg.EnableBroadcastReceive) ||
                  (Multicast && Cfg.EnableMulticastReceive &&
                   std::find(C->Groups.begin(), C->Groups.end(), Dst) != C->Groups.end()) ||
                  Cfg.EnablePromiscuousReceive;
    if (!Accept) continue;
    if (C->Received.size() >= kChildQueueLimit) {
      // A full queue loses its oldest frame and keeps the new one.
      C->Received.pop_front();
      Stats.RxDroppedFrames++;
    }
    C->Received.push_back({Bytes, Broadcast, Multicast, Promiscuous, Fw.Now()});
    // Serving waits until the loop is over, because a completion may change MnpChildren while it
    // is being walked.
    Serve.push_back(C);
    Taken = true;
  }
  // An ARP frame that no child took is not counted as unsupported.
  if (!Taken && F.EtherType() != kEtherTypeArp) {
    Stats.UnsupportedProtocol++;
  }
  for (MnpChild *C : Serve) {
    // A completion may destroy children; serve only those still here.
    bool Live = std::any_of(MnpChildren.begin(), MnpChildren.end(), [C](const auto &P) { return P.get() == C; });
    if (Live) MnpServeChild(C);
  }
}

// Pairs queued frames with posted receive tokens, one frame per token.
bool Controller::Impl::MnpServeChild(MnpChild *C) {
  bool Work = false;
  // Stops when either side runs out; the remaining frames or tokens wait for the next call.
  while (!C->Receives.empty() && !C->Received.empty()) {
    QueuedFrame Q = std::move(C->Received.front());
    C->Received.pop_front();
    UINT32 Timeout = C->Config.ReceivedQueueTimeoutValue;  // microseconds
    // Age is checked only when a token is there to be served. A timeout of 1000 microseconds
    // allows 10000 units of Fw.Now(), and a frame exactly that old still passes.
    if (Timeout != 0 && Fw.Now() - Q.Arrived > Ticks(Timeout) * 10) {
      Stats.RxDroppedFrames++;
      // The token has not been taken yet, so an expired frame costs the consumer nothing and the
      // next frame is tried.
      continue;
    }
    PostedReceive R = std::move(C->Receives.front());
    C->Receives.pop_front();
    RxBuffer *B = R.Buffer.get();
    // The bytes must reach their final place before the addresses below are taken, as these point
    // into this vector.
    B->Bytes = std::move(Q.Bytes);
    auto &D = B->RxData;
    if (C->Config.EnableReceiveTimestamps) {
      (void)Fw.RuntimeServices()->GetTime(&D.Timestamp, nullptr);
    }
    D.RecycleEvent = B->Recycle;
    D.PacketLength = static_cast<UINT32>(B->Bytes.size());
    D.HeaderLength = kEthernetHeaderSize;
    D.AddressLength = 6;
    // Queued frames must hold at least the 14-byte header, or this wraps. A 60-byte frame gives 46
    // data bytes, padding included.
    D.DataLength = D.PacketLength - kEthernetHeaderSize;
    D.BroadcastFlag = Q.Broadcast;
    D.MulticastFlag = Q.Multicast;
    D.PromiscuousFlag = Q.Promiscuous;
    D.ProtocolType = static_cast<UINT16>(B->Bytes[12] << 8 | B->Bytes[13]);
    D.DestinationAddress = B->Bytes.data();
    D.SourceAddress = B->Bytes.data() + 6;
    D.MediaHeader = B->Bytes.data();
    D.PacketData = B->Bytes.data() + kEthernetHeaderSize;
    RxBuffer *Raw = B;
    // Ownership passes to Delivered before the signal: the consumer may recycle at once, and
    // RecycleNotify frees the buffer by finding it there.
    Delivered.emplace(B, std::move(R.Buffer));
    R.Token->Packet.RxData = &Raw->RxData;
    Complete(this, R.Token, EFI_SUCCESS);
    Work = true;
  }
  return Work;
}

// Puts queued frames on the wire and completes their tokens.
bool Controller::Impl::MnpCompleteTransmits() {
  bool Work = false;
  while (!TxQueue.empty()) {
    // Taken off the queue first, so the token no longer counts as busy when its completion is
    // signalled.
    PendingTransmit T = TxQueue.front();
    TxQueue.pop_front();
    // The fragments are read only now, as a device would by DMA: the
    // consumer must keep them until the token completes.
    const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = T.Token->Packet.TxData;
    std::vector<uint8_t> Bytes;
    if (Tx->HeaderLength == 0) {
      Bytes.insert(Bytes.end(), Tx->DestinationAddress->Addr, Tx->DestinationAddress->Addr + 6);
      // Without a source address the frame carries the current station address, read now and not
      // when it was queued.
      const UINT8 *Src = Tx->SourceAddress != nullptr ? Tx->SourceAddress->Addr : Mode.CurrentAddress.Addr;
      Bytes.insert(Bytes.end(), Src, Src + 6);
      Bytes.push_back(static_cast<uint8_t>(Tx->ProtocolType >> 8));
      Bytes.push_back(static_cast<uint8_t>(Tx->ProtocolType));
    }
    // When HeaderLength is not zero, the first bytes copied here are the consumer's own media
    // header.
    for (UINT16 N = 0; N < Tx->FragmentCount; N++) {
      auto *Data = static_cast<const uint8_t *>(Tx->FragmentTable[N].FragmentBuffer);
      Bytes.insert(Bytes.end(), Data, Data + Tx->FragmentTable[N].FragmentLength);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    // The state may have changed since the token was queued. Without an initialized network or a
    // medium the frame is discarded, but its token still completes, with the error. Only the
    // missing medium counts as a dropped frame.
    if (Mode.State != EfiSimpleNetworkInitialized) {
      Status = EFI_NOT_STARTED;
    } else if (!Mode.MediaPresent) {
      Status = EFI_NO_MEDIA;
      Stats.TxDroppedFrames++;
    } else {
      SendFrame(std::move(Bytes), true);
    }
    Complete(this, T.Token, Status);
    Work = true;
  }
  return Work;
}

void Controller::Impl::MnpFreeAllBuffers() {
  for (auto &Entry : Delivered) {
    if (Entry.second->Recycle != nullptr) {
      // The event's context is the buffer itself, so each event is closed before the buffers go.
      // Receive data still held by consumers becomes invalid here.
      Bs->CloseEvent(Entry.second->Recycle);
    }
  }
  Delivered.clear();
}

}  // namespace hostfw::net
