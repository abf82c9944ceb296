// The ARP service: service binding, children, the shared cache with
// time-outs, resolution with retries, and answers for station addresses.
#include <algorithm>
#include <cstring>

#include "hostfw/net/ControllerImpl.h"

namespace hostfw::net {

namespace {

using Impl = Controller::Impl;

// Packed record length used by ArpFind: the fixed header, then a 4-byte IPv4 address and a 6-byte
// MAC with no padding between them.
constexpr size_t kFindEntryLength = sizeof(EFI_ARP_FIND_DATA) + 4 + 6;

// Gets back from the protocol pointer a caller holds to the child. The cast needs the protocol to
// sit at the start of ArpChildIf. Null or a wrong magic yields null, which the service functions
// answer with EFI_INVALID_PARAMETER.
ArpChild *ChildOf(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *If = reinterpret_cast<ArpChildIf *>(This);
  return If->Magic == kArpMagic ? If->Self : nullptr;
}

// Same way back as ChildOf, here from the service binding record that InitArp fills in to the
// controller.
Impl *SbOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *If = reinterpret_cast<ServiceBindingIf *>(This);
  return If->Magic == kSbMagic ? If->Owner : nullptr;
}

// Copies bytewise, so the caller's pointer needs no alignment and the octets stay in network
// order. P must point at four readable bytes; null is for callers to sort out.
Ipv4 ToIp(const VOID *P) {
  Ipv4 A;
  std::memcpy(A.data(), P, 4);
  return A;
}

// Turns a cache key back into an address, first octet in the top byte: 0xC0A80001 becomes
// 192.168.0.1.
Ipv4 FromKey(uint32_t K) {
  return {uint8_t(K >> 24), uint8_t(K >> 16), uint8_t(K >> 8), uint8_t(K)};
}

// EthDst and TargetMac are separate because a request is broadcast on the wire while its ARP
// target field is still zero; a reply uses the asker's MAC for both.
void SendArp(Impl *I, uint16_t Op, const Mac &EthDst, const Ipv4 &SenderIp, const Mac &TargetMac,
             const Ipv4 &TargetIp) {
  if (!I->LinkUp()) {
    return;  // no carrier: the frame goes nowhere
  }
  ArpPacket P;
  P.Operation = Op;
  P.SenderMac = I->Station();
  P.SenderIp = SenderIp;
  P.TargetMac = TargetMac;
  P.TargetIp = TargetIp;
  I->SendFrame(BuildEthernet(EthDst, I->Station(), kEtherTypeArp, BuildArp(P)), true);
}

// First tries and retries both pass here. The counter goes up before SendArp looks at the link, so
// requests dropped without carrier are counted too.
void SendRequest(Impl *I, ArpResolution &R) {
  I->ArpRequests++;
  SendArp(I, kArpOpRequest, kBroadcastMac, R.Sender, kZeroMac, R.Target);
}

// Fills and signals every waiter of a finished resolution. Hw null: the
// resolution failed and the callers' buffers stay untouched.
void Finish(Impl *I, std::list<ArpResolution>::iterator It, const Mac *Hw) {
  // The waiters are moved out and the resolution erased before any event is signalled, so a notify
  // function that calls back into the service no longer finds this resolution. The iterator is
  // dead from here on.
  std::vector<ArpWaiter> Waiters = std::move(It->Waiters);
  I->Resolutions.erase(It);
  for (const ArpWaiter &W : Waiters) {
    if (W.Event == nullptr) {
      continue;
    }
    if (Hw != nullptr) {
      // The address must be in the caller's buffer before the signal, since the notify function
      // may read it at once.
      std::memcpy(W.HwAddress, Hw->data(), 6);
    }
    I->Bs->SignalEvent(W.Event);
  }
}

// Records a mapping heard on the wire and completes a resolution waiting for that address.
void Learn(Impl *I, const Ipv4 &Address, const Mac &Hw, Ticks Timeout) {
  ArpEntry &E = I->ArpCache[Key(Address)];
  // Expires 0 marks a static entry. The lookup by index creates a missing entry, so the zero-MAC
  // test tells such a blank one from a real static mapping.
  if (E.Expires == 0 && !E.Deny && E.Hw != kZeroMac) {
    return;  // static entries are not overwritten by the wire
  }
  E.Hw = Hw;
  E.Deny = false;
  E.Expires = I->Fw.Now() + Timeout;
  auto It = std::find_if(I->Resolutions.begin(), I->Resolutions.end(),
                         [&](const ArpResolution &R) { return R.Target == Address; });
  if (It != I->Resolutions.end()) {
    Finish(I, It, &Hw);
  }
}

// The cache entry for Address, dropping it when it has expired.
ArpEntry *Lookup(Impl *I, const Ipv4 &Address) {
  auto It = I->ArpCache.find(Key(Address));
  if (It == I->ArpCache.end()) {
    return nullptr;
  }
  // Expiry is checked on access rather than by ArpTick. An entry stored at tick 100 with time-out
  // 50 is gone at tick 150 itself, not one later.
  if (It->second.Expires != 0 && It->second.Expires <= I->Fw.Now()) {
    I->ArpCache.erase(It);
    return nullptr;
  }
  return &It->second;
}

bool DeniedHw(Impl *I, const Mac &Hw) {
  for (const auto &Entry : I->ArpCache) {
    if (Entry.second.DenyByHw && Entry.second.Hw == Hw) return true;
  }
  return false;
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, const EFI_ARP_CONFIG_DATA *Config) {
  ArpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  // Address types up to 1500 are refused as invalid because that range holds Ethernet frame
  // lengths, not EtherTypes. A plausible type other than IPv4 gets EFI_UNSUPPORTED below instead.
  if (Config != nullptr &&
      (Config->SwAddressLength == 0 || Config->StationAddress == nullptr || Config->SwAddressType <= 1500)) {
    return EFI_INVALID_PARAMETER;
  }
  Impl *I = C->Owner;
  // Raises the task priority for the rest of the function, so callbacks at this level can't change
  // the cache or the resolutions midway. Their notifications run once the level drops again.
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (Config == nullptr) {
    I->ArpCancelChild(C);
    C->Configured = false;
    return EFI_SUCCESS;
  }
  if (Config->SwAddressType != kEtherTypeIpv4 || Config->SwAddressLength != 4) {
    return EFI_UNSUPPORTED;  // this service resolves IPv4 only
  }
  Ipv4 Station = ToIp(Config->StationAddress);
  // Configuring again with the same address is allowed and replaces the time-outs and retry count.
  if (C->Configured && Station != C->Station) {
    return EFI_ACCESS_DENIED;  // unconfigure first to change the address
  }
  C->Station = Station;
  // Zero selects the default in these three fields, also on a repeated call; it does not keep the
  // earlier value.
  C->EntryTimeout = Config->EntryTimeOut != 0 ? Config->EntryTimeOut : kArpDefaultEntryTimeout;
  C->RetryTimeout = Config->RetryTimeOut != 0 ? Config->RetryTimeOut : kArpDefaultRetryTimeout;
  C->RetryCount = Config->RetryCount != 0 ? Config->RetryCount : kArpDefaultRetryCount;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, const VOID *Sw, const VOID *Hw, UINT32 Timeout,
                         BOOLEAN Overwrite) {
  ArpChild *C = ChildOf(This);
  // A normal entry needs both addresses. A deny entry needs exactly one: the comparison is true,
  // and the call refused, when both or neither are given.
  if (C == nullptr || (!DenyFlag && (Sw == nullptr || Hw == nullptr)) ||
      (DenyFlag && (Sw == nullptr) == (Hw == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  // Time-out 0 makes the entry static; otherwise the relative time becomes an absolute tick.
  Ticks Expires = Timeout == 0 ? 0 : I->Fw.Now() + Timeout;
  if (DenyFlag && Sw == nullptr) {
    Mac M;
    std::memcpy(M.data(), Hw, 6);
    // Deny by hardware address: kept under a key no IPv4 address uses
    // (class E broadcast range).
    uint32_t K = 0xFFFF0000u | (uint32_t(M[4]) << 8 | M[5]);
    for (const auto &Entry : I->ArpCache) {
      if (Entry.second.DenyByHw && Entry.second.Hw == M && !Overwrite) return EFI_ACCESS_DENIED;
    }
    // The last two MAC bytes form the low half of the key: a MAC ending in AB:CD is stored under
    // 0xFFFFABCD. DenyByHw tells other code that this key is no IPv4 address.
    I->ArpCache[K] = ArpEntry{M, true, true, Expires};
    return EFI_SUCCESS;
  }
  Ipv4 A = ToIp(Sw);
  // Lookup drops an expired entry first, so a stale mapping doesn't block an add without
  // Overwrite.
  if (Lookup(I, A) != nullptr && !Overwrite) return EFI_ACCESS_DENIED;
  ArpEntry E;
  E.Deny = DenyFlag;
  if (Hw != nullptr) std::memcpy(E.Hw.data(), Hw, 6);
  E.Expires = Expires;
  I->ArpCache[Key(A)] = E;
  if (!DenyFlag) {
    // A mapping added by hand also answers requests already waiting for this address, without a
    // reply from the wire.
    auto It = std::find_if(I->Resolutions.begin(), I->Resolutions.end(),
                           [&](const ArpResolution &R) { return R.Target == A; });
    if (It != I->Resolutions.end()) Finish(I, It, &E.Hw);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *Address, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  ArpChild *C = ChildOf(This);
  // The call must ask for something: at least one output, or a refresh.
  if (C == nullptr || (EntryLength == nullptr && EntryCount == nullptr && Entries == nullptr && !Refresh)) {
    return EFI_INVALID_PARAMETER;
  }
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  std::vector<std::pair<Ipv4, ArpEntry *>> Match;
  std::vector<uint32_t> Keys;
  // Keys are copied first because Lookup may erase an expired entry, which would break a direct
  // walk over the map.
  for (auto &Entry : I->ArpCache) Keys.push_back(Entry.first);
  for (uint32_t K : Keys) {
    auto It = I->ArpCache.find(K);
    if (It->second.DenyByHw) continue;
    ArpEntry *E = Lookup(I, FromKey(K));
    if (E == nullptr) continue;
    if (Address != nullptr &&
        (BySwAddress ? std::memcmp(Address, FromKey(K).data(), 4) != 0 : std::memcmp(Address, E->Hw.data(), 6) != 0)) {
      continue;
    }
    // Keeping pointers into the map works because erasing one map entry leaves the others in
    // place, and each later Lookup can erase just its own key.
    Match.push_back({FromKey(K), E});
  }
  if (Match.empty()) return EFI_NOT_FOUND;
  if (Refresh) {
    for (auto &M : Match) {
      // Static entries keep Expires 0; giving them a deadline would turn them into dynamic ones.
      // The new lifetime is the calling child's.
      if (M.second->Expires != 0) M.second->Expires = I->Fw.Now() + C->EntryTimeout;
    }
  }
  if (EntryLength != nullptr) *EntryLength = kFindEntryLength;
  if (EntryCount != nullptr) *EntryCount = static_cast<UINT32>(Match.size());
  if (Entries != nullptr) {
    VOID *Buffer = nullptr;
    // One pool block holds all records back to back; the caller owns it and frees it with
    // FreePool.
    if (I->Bs->AllocatePool(EfiBootServicesData, Match.size() * kFindEntryLength, &Buffer) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Out = static_cast<UINT8 *>(Buffer);
    for (auto &M : Match) {
      EFI_ARP_FIND_DATA D{};
      D.Size = kFindEntryLength;
      D.DenyFlag = M.second->Deny;
      D.StaticFlag = M.second->Expires == 0;
      D.HwAddressType = 1;
      D.SwAddressType = kEtherTypeIpv4;
      D.HwAddressLength = 6;
      D.SwAddressLength = 4;
      // The header is built locally and copied because records after the first may be unaligned:
      // with a 12-byte header the stride is 22, so the second record starts at offset 22.
      std::memcpy(Out, &D, sizeof(D));
      std::memcpy(Out + sizeof(D), M.first.data(), 4);
      std::memcpy(Out + sizeof(D) + 4, M.second->Hw.data(), 6);
      Out += kFindEntryLength;
    }
    *Entries = static_cast<EFI_ARP_FIND_DATA *>(Buffer);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *Address) {
  ArpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  size_t Before = I->ArpCache.size();
  // A null address removes every entry, static and deny ones included. By protocol address,
  // hardware denials are passed over since their key is artificial; by MAC they match like the
  // rest.
  std::erase_if(I->ArpCache, [&](const auto &Entry) {
    if (Address == nullptr) return true;
    return BySwAddress ? std::memcmp(Address, FromKey(Entry.first).data(), 4) == 0 && !Entry.second.DenyByHw
                       : std::memcmp(Address, Entry.second.Hw.data(), 6) == 0;
  });
  return I->ArpCache.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  ArpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  size_t Before = I->ArpCache.size();
  // Drops each entry that has a deadline, reached or not; static ones stay. The size comparison
  // then tells whether anything went.
  std::erase_if(I->ArpCache, [](const auto &Entry) { return Entry.second.Expires != 0; });
  return I->ArpCache.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Tries the answers that need no traffic first: broadcast, multicast, then the cache. Otherwise it
// joins or starts a resolution and returns EFI_NOT_READY; TargetHw must then stay valid until the
// event is signalled.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, const VOID *TargetSw, EFI_EVENT ResolvedEvent, VOID *TargetHw) {
  ArpChild *C = ChildOf(This);
  if (C == nullptr || TargetHw == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  auto Answer = [&](const Mac &Hw) {
    std::memcpy(TargetHw, Hw.data(), 6);
    if (ResolvedEvent != nullptr) I->Bs->SignalEvent(ResolvedEvent);
    return EFI_SUCCESS;
  };
  Ipv4 Target = TargetSw == nullptr ? Ipv4{255, 255, 255, 255} : ToIp(TargetSw);
  if (Target == Ipv4{255, 255, 255, 255}) return Answer(kBroadcastMac);
  // The top four bits 1110 cover 224 to 239: 239 is 0xEF, masked to 0xE0. The MAC is computed from
  // the address, so no request is sent.
  if ((Target[0] & 0xF0) == 0xE0) return Answer(MulticastMacOf(Target));
  if (Target == Ipv4{0, 0, 0, 0}) return EFI_INVALID_PARAMETER;
  if (ArpEntry *E = Lookup(I, Target)) {
    if (E->Deny) return EFI_ACCESS_DENIED;
    return Answer(E->Hw);
  }
  auto It = std::find_if(I->Resolutions.begin(), I->Resolutions.end(),
                         [&](const ArpResolution &R) { return R.Target == Target; });
  // There is one resolution per target. Later callers join it, so the first caller's station,
  // retry count and time-outs apply and no extra request goes out.
  if (It == I->Resolutions.end()) {
    ArpResolution R;
    R.Target = Target;
    R.Sender = C->Station;
    R.RetriesLeft = C->RetryCount;
    R.RetryTimeout = C->RetryTimeout;
    R.EntryTimeout = C->EntryTimeout;
    // The first request doesn't use up a retry. With RetryCount 2 and time-out T, requests leave
    // at 0, T and 2T, and ArpTick reports failure at 3T.
    R.NextTry = I->Fw.Now() + R.RetryTimeout;
    I->Resolutions.push_back(R);
    It = std::prev(I->Resolutions.end());
    SendRequest(I, *It);
    I->ArmWake();
  }
  // Without an event nobody is queued, but the resolution still runs and fills the cache, so
  // asking again later can succeed.
  if (ResolvedEvent != nullptr) {
    It->Waiters.push_back({C, ResolvedEvent, TargetHw});
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, const VOID *TargetSw, EFI_EVENT ResolvedEvent) {
  ArpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Impl *I = C->Owner;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  std::vector<EFI_EVENT> Signal;
  for (auto &R : I->Resolutions) {
    if (TargetSw != nullptr && std::memcmp(TargetSw, R.Target.data(), 4) != 0) continue;
    // Takes out this child's waiters alone; a null event matches each of them, and a null target
    // matches each resolution.
    std::erase_if(R.Waiters, [&](const ArpWaiter &W) {
      bool Pick = W.Child == C && W.Event != nullptr && (ResolvedEvent == nullptr || W.Event == ResolvedEvent);
      if (Pick) Signal.push_back(W.Event);
      return Pick;
    });
  }
  // Resolutions nobody waits for any more keep running: their answer
  // still fills the cache.
  for (EFI_EVENT E : Signal) {
    // Signalled after the walk, since a notify function may call back and change the lists being
    // walked.
    I->Bs->SignalEvent(E);
  }
  return Signal.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplScope Guard(I->Bs, TPL_CALLBACK);
  auto C = std::make_unique<ArpChild>();
  C->Owner = I;
  C->If.Magic = kArpMagic;
  C->If.Self = C.get();
  auto &P = C->If.Protocol;
  P.Configure = ArpConfigure;
  P.Add = ArpAdd;
  P.Find = ArpFind;
  P.Delete = ArpDelete;
  P.Flush = ArpFlush;
  P.Request = ArpRequest;
  P.Cancel = ArpCancel;
  // Works on a copy, so the caller's handle is unchanged on failure. A null handle asks the
  // firmware to create a new one.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = I->Bs->InstallProtocolInterface(&Handle, &gEfiArpProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  // The child is not in the list yet, so returning here frees it.
  if (Status != EFI_SUCCESS) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  I->ArpChildren.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The uninstall runs at the caller's level: it may stop the driver above.
  for (auto &C : I->ArpChildren) {
    if (C->Handle == ChildHandle) {
      // Returns straight from the loop: ArpDestroy removes the element, and stepping on from it
      // would be invalid.
      return I->ArpDestroy(C.get());
    }
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

void Controller::Impl::InitArp() {
  ArpSb.Protocol.CreateChild = ArpCreateChild;
  ArpSb.Protocol.DestroyChild = ArpDestroyChild;
  ArpSb.Magic = kSbMagic;
  ArpSb.Owner = this;
}

EFI_STATUS Controller::Impl::ArpDestroy(ArpChild *C) {
  // Uninstalling can stop the driver above, which may in turn destroy this same child. That nested
  // call ends here with success, and the outer one finishes the work.
  if (C->Destroying) {
    return EFI_SUCCESS;
  }
  C->Destroying = true;
  EFI_STATUS Status = Bs->UninstallProtocolInterface(C->Handle, &gEfiArpProtocolGuid, &C->If.Protocol);
  if (Status != EFI_SUCCESS) {
    // The uninstall was refused, so the child stays in use and a later destroy must be able to try
    // again.
    C->Destroying = false;
    return Status;
  }
  TplScope Guard(Bs, TPL_CALLBACK);
  // Waiters hold plain pointers to the child, so they must be gone before the list frees it below.
  ArpCancelChild(C);
  C->If.Magic = 0;
  ArpChildren.remove_if([C](const std::unique_ptr<ArpChild> &P) { return P.get() == C; });
  return EFI_SUCCESS;
}

// Ends the child's requests: their events are signalled, buffers untouched.
void Controller::Impl::ArpCancelChild(ArpChild *C) {
  std::vector<EFI_EVENT> Signal;
  for (auto &R : Resolutions) {
    std::erase_if(R.Waiters, [&](const ArpWaiter &W) {
      // Drops the child's waiters for all targets; the resolutions themselves go on and can still
      // fill the cache.
      if (W.Child != C) return false;
      if (W.Event != nullptr) Signal.push_back(W.Event);
      return true;
    });
  }
  for (auto &R : Resolutions) {
    if (R.Sender == C->Station && !ArpIsStation(R.Sender)) {
      // Another station of this service asks from now on, if any.
      for (const auto &Other : ArpChildren) {
        if (Other.get() != C && Other->Configured) {
          R.Sender = Other->Station;
          break;
        }
      }
    }
  }
  for (EFI_EVENT E : Signal) {
    Bs->SignalEvent(E);
  }
}

bool Controller::Impl::ArpIsStation(const Ipv4 &Address) const {
  for (const auto &C : ArpChildren) {
    // An unconfigured child keeps its old Station value, so the Configured test is what stops it
    // from being answered for.
    if (C->Configured && C->Station == Address) return true;
  }
  return false;
}

void Controller::Impl::ArpReceive(const Frame &F) {
  std::optional<ArpPacket> P = ParseArp(F);
  if (!P || (P->Operation != kArpOpRequest && P->Operation != kArpOpReply)) {
    return;
  }
  // Ignores our own frames, denied senders and group addresses as sender. The lowest bit of the
  // first octet marks a group: 0x01 has it set, 0x52 does not.
  if (P->SenderMac == Station() || (P->SenderMac[0] & 1) != 0 || DeniedHw(this, P->SenderMac)) {
    return;
  }
  bool Probe = P->SenderIp == Ipv4{0, 0, 0, 0};
  ArpEntry *E = Probe ? nullptr : Lookup(this, P->SenderIp);
  // A denied protocol address is neither learned nor answered.
  if (E != nullptr && E->Deny) {
    return;
  }
  Ticks Timeout = kArpDefaultEntryTimeout;
  for (const auto &C : ArpChildren) {
    // The lifetime comes from the child that was addressed; if several share the station address,
    // the last in the list decides.
    if (C->Configured && C->Station == P->TargetIp) Timeout = C->EntryTimeout;
  }
  bool Pending = std::any_of(Resolutions.begin(), Resolutions.end(),
                             [&](const ArpResolution &R) { return R.Target == P->SenderIp; });
  // Merge what the sender tells about itself when we know it, wait for it
  // or are its target.
  if (!Probe && (E != nullptr || Pending || ArpIsStation(P->TargetIp))) {
    Learn(this, P->SenderIp, P->SenderMac, Timeout);
  }
  if (P->Operation == kArpOpRequest && ArpIsStation(P->TargetIp)) {
    SendArp(this, kArpOpReply, P->SenderMac, P->TargetIp, P->SenderMac, P->SenderIp);
  }
}

// Retries and failures of outstanding resolutions.
bool Controller::Impl::ArpTick() {
  bool Work = false;
  Ticks Now = Fw.Now();
  for (auto It = Resolutions.begin(); It != Resolutions.end();) {
    // Taken before the work because Finish erases the current element.
    auto Next = std::next(It);
    if (It->NextTry <= Now) {
      if (It->RetriesLeft == 0) {
        Finish(this, It, nullptr);
      } else {
        It->RetriesLeft--;
        // Counted from now, not from the missed deadline, so a late tick doesn't cause a burst of
        // catch-up requests.
        It->NextTry = Now + It->RetryTimeout;
        SendRequest(this, *It);
      }
      Work = true;
    }
    It = Next;
  }
  return Work;
}

// Earliest retry or failure time of the outstanding resolutions, or 0 when there are none.
// Deadlines 300, 120 and 200 give 120.
Ticks Controller::Impl::ArpNextDeadline() const {
  Ticks Next = 0;
  for (const auto &R : Resolutions) {
    if (Next == 0 || R.NextTry < Next) Next = R.NextTry;
  }
  return Next;
}

}  // namespace hostfw::net
