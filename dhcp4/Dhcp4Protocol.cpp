/*
 * Serves the calls a consumer makes on its DHCP4 child and turns them into work on the one service
 * record behind it. InstanceOf maps This to its instance, and the functions that touch the service
 * then do so at TPL_CALLBACK. Configure checks and deep-copies the caller's data before the copy
 * replaces the service's own, and it makes the child active. Start and RenewRebind share
 * RunExchange, which marks IoStatus as EFI_ALREADY_STARTED until the exchange has a result, and
 * blocks in WaitForExchange when the caller gave no event. Build and Parse work on the caller's
 * packets alone and leave the service untouched.
 */
#include "dhcp4/Dhcp4Protocol.h"

#include "dhcp4/Dhcp4Client.h"
#include "dhcp4/Dhcp4Io.h"
#include "dhcp4/Dhcp4Option.h"
#include "dhcp4/Dhcp4TransmitReceive.h"
#include "netlib/LinkAddress.h"
#include "netlib/NetAddress.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"
#include "uefi/SimpleNetwork.h"

namespace {

// The service's copy of a configuration.
struct ConfigCopy {
  // The timeout and option pointers inside Config refer to the arrays held below, and are null
  // where the matching count is 0.
  EFI_DHCP4_CONFIG_DATA Config;
  UINT32 *DiscoverTimeouts;
  UINT32 *RequestTimeouts;
  UINT8 *Options;
  UINT32 OptionBytes;
  // Entries point into Options, so they are never freed one by one.
  EFI_DHCP4_PACKET_OPTION **OptionList;
};

// Steps back from the Protocol member to the record around it; the signature tells a child of this
// driver from another pointer, but reading it needs This to point at readable memory.
Dhcp4Instance *InstanceOf(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(This);
  return Instance->Signature == kDhcp4InstanceSignature ? Instance : nullptr;
}

BOOLEAN ClientWritesOption(UINT8 Code) {
  return Code == DHCP4_TAG_PAD || Code == DHCP4_TAG_EOP || Code == DHCP4_TAG_REQUEST_IP ||
         Code == DHCP4_TAG_OVERLOAD || Code == DHCP4_TAG_MSG_TYPE || Code == DHCP4_TAG_SERVER_ID;
}

// A count of 0 is sound whatever the pointer is. The count is tested first, so the loop reads at
// most kDhcp4MaxTries entries: {4, 3600} passes, {4, 0} and {3601} do not.
BOOLEAN SoundTries(UINT32 Count, const UINT32 *Timeouts) {
  if (Count > kDhcp4MaxTries || (Count != 0 && Timeouts == nullptr)) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Timeouts[Index] == 0 || Timeouts[Index] > kDhcp4MaxTimeout) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads the caller's data only and changes nothing. CopyConfig relies on what is proved here:
// non-null options and a bounded byte total.
EFI_STATUS CheckConfig(const EFI_DHCP4_CONFIG_DATA *Data) {
  if (!SoundTries(Data->DiscoverTryCount, Data->DiscoverTimeout) ||
      !SoundTries(Data->RequestTryCount, Data->RequestTimeout) ||
      (Data->OptionCount != 0 && Data->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // 64 bits wide because OptionCount is unbounded: 2^32 options of 257 bytes would wrap a UINT32
  // and could pass the limit below.
  UINT64 Bytes = 0;
  for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = Data->OptionList[Index];
    // Comes before Length is read, as pad and end are single bytes with no length behind them.
    if (Option == nullptr || ClientWritesOption(Option->OpCode)) {
      return EFI_INVALID_PARAMETER;
    }
    // Code and length bytes count too: four options with 254 data bytes each make 4 * 256 = 1024,
    // which is just accepted.
    Bytes += 2 + (UINT32)Option->Length;
  }
  if (Bytes > kDhcp4MaxUserOptionBytes) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Client = Ip4AddressToHost(Data->ClientAddress);
  UINT8 First = (UINT8)(Client >> 24);
  if (Client != 0 && (First == 0 || First == 127 || !IsUnicastAddress(Client, 0))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Frees the arrays and clears the record, so no pointer to freed memory stays in it.
VOID FreeCopy(ConfigCopy *Copy) {
  FreePool(Copy->DiscoverTimeouts);
  FreePool(Copy->RequestTimeouts);
  FreePool(Copy->Options);
  FreePool(Copy->OptionList);
  ZeroMem(Copy, sizeof(*Copy));
}

// A deep copy of a checked configuration; the caller's arrays may be the
// service's own (a configuration read back from GetModeData).
EFI_STATUS CopyConfig(const EFI_DHCP4_CONFIG_DATA *Data, ConfigCopy *Copy) {
  ZeroMem(Copy, sizeof(*Copy));
  Copy->Config = *Data;
  // From here each early return frees what was allocated so far; the zeroing above keeps the
  // pointers not yet filled null.
  ScopeGuard Release([&] { FreeCopy(Copy); });
  if (Data->DiscoverTryCount != 0) {
    Copy->DiscoverTimeouts =
        static_cast<UINT32 *>(AllocateCopyPool(Data->DiscoverTryCount * sizeof(UINT32), Data->DiscoverTimeout));
    if (Copy->DiscoverTimeouts == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (Data->RequestTryCount != 0) {
    Copy->RequestTimeouts =
        static_cast<UINT32 *>(AllocateCopyPool(Data->RequestTryCount * sizeof(UINT32), Data->RequestTimeout));
    if (Copy->RequestTimeouts == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (Data->OptionCount != 0) {
    // Cannot wrap: CheckConfig has limited the same sum to kDhcp4MaxUserOptionBytes.
    for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
      Copy->OptionBytes += 2 + Data->OptionList[Index]->Length;
    }
    Copy->Options = static_cast<UINT8 *>(AllocatePool(Copy->OptionBytes));
    Copy->OptionList = static_cast<EFI_DHCP4_PACKET_OPTION **>(
        AllocatePool(Data->OptionCount * sizeof(EFI_DHCP4_PACKET_OPTION *)));
    if (Copy->Options == nullptr || Copy->OptionList == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Options are packed back to back. With data lengths 1 and 4 the block is 3 + 6 = 9 bytes, and
    // the second list entry points at offset 3.
    UINT8 *At = Copy->Options;
    for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Data->OptionList[Index];
      CopyMem(At, Option, 2 + (UINTN)Option->Length);
      Copy->OptionList[Index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(At);
      At += 2 + Option->Length;
    }
  }
  // Config still holds the caller's pointers from the structure copy; they are replaced even when
  // a count is 0, so none of them outlives the call.
  Copy->Config.DiscoverTimeout = Copy->DiscoverTimeouts;
  Copy->Config.RequestTimeout = Copy->RequestTimeouts;
  Copy->Config.OptionList = Copy->OptionList;
  // Ownership of the arrays passes to the caller through Copy.
  Release.Dismiss();
  return EFI_SUCCESS;
}

// Moves the arrays of Copy into the service and frees those it held before. Copy still shows the
// same pointers afterwards, so it must not be freed. An all-zero Copy leaves the service without a
// configuration.
VOID TakeCopy(Dhcp4Service *Service, ConfigCopy *Copy) {
  ConfigCopy Old = {Service->Config, Service->DiscoverTimeouts, Service->RequestTimeouts, Service->UserOptions,
                    Service->UserOptionBytes, Service->UserOptionList};
  Service->Config = Copy->Config;
  Service->DiscoverTimeouts = Copy->DiscoverTimeouts;
  Service->RequestTimeouts = Copy->RequestTimeouts;
  Service->UserOptions = Copy->Options;
  Service->UserOptionBytes = Copy->OptionBytes;
  Service->UserOptionList = Copy->OptionList;
  FreeCopy(&Old);
}

// UEFI has no call to read the current level, but RaiseTPL returns the previous one; it is
// restored at once.
BOOLEAN CanWait() {
  EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  return Current == TPL_APPLICATION;
}

// Answers TRUE only when the network interface can report its media and reports none. With no
// interface found, or no such support, the exchange may go ahead.
BOOLEAN MediaAbsent(const Dhcp4Service *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (FindSnpHandle(Service->Controller, &Snp) == nullptr || Snp == nullptr || Snp->Mode == nullptr) {
    return FALSE;
  }
  return Snp->Mode->MediaPresentSupported && !Snp->Mode->MediaPresent;
}

// The wait of a blocking Start or RenewRebind, at the caller's level (the
// exchange is started and Busy counts the caller).
EFI_STATUS WaitForExchange(Dhcp4Service *Service) {
  Dhcp4Socket *Sockets[] = {&Service->Unbound, &Service->LeaseSocket};
  // Both sockets are passed because an exchange may use either: the one without an address or the
  // one on the lease.
  EFI_STATUS Status = Dhcp4IoWait(Sockets, 2, &Service->IoStatus, EFI_ALREADY_STARTED);
  TplGuard Guard(TPL_CALLBACK);
  Service->Busy--;
  // An error with IoStatus still pending means that the wait failed, not the exchange. If the
  // exchange ended in the meantime, its own result is returned instead.
  if (EFI_ERROR(Status) && Service->IoStatus == EFI_ALREADY_STARTED) {
    // Nothing can run the exchange for a caller that cannot wait: an
    // acquisition ends, a renewal runs on by its own tries.
    if (Service->Exchange == Dhcp4ExchangeAcquire) {
      Dhcp4ClientReset(Service, Dhcp4Init);
    }
    Service->Completion = nullptr;
    // Written after the reset, so the wait's error is what remains. Left pending, it would make
    // StartAllowed and RenewAllowed refuse later calls.
    Service->IoStatus = Status;
    return Status;
  }
  return Service->IoStatus;
}

// Checks of Start at TPL_CALLBACK; EFI_SUCCESS when it may begin.
EFI_STATUS StartAllowed(Dhcp4Instance *Instance) {
  Dhcp4Service *Service = Instance->Service;
  // A child that is not active never starts; the state only picks the error, telling an idle
  // service from one whose lease or exchange belongs to another child.
  if (Service->ActiveChild != Instance) {
    BOOLEAN Idle =
        Service->State == Dhcp4Stopped || Service->State == Dhcp4Init || Service->State == Dhcp4InitReboot;
    return Idle ? EFI_NOT_STARTED : EFI_ALREADY_STARTED;
  }
  if (Service->State == Dhcp4Stopped) {
    return EFI_NOT_STARTED;
  }
  // The state alone does not decide: while IoStatus is pending a second Start is refused even in
  // Dhcp4Init.
  if ((Service->State != Dhcp4Init && Service->State != Dhcp4InitReboot) ||
      Service->IoStatus == EFI_ALREADY_STARTED) {
    return EFI_ALREADY_STARTED;
  }
  // Asked last, so EFI_NO_MEDIA is reported only to a child that could otherwise start.
  return MediaAbsent(Service) ? EFI_NO_MEDIA : EFI_SUCCESS;
}

// States other than Dhcp4Stopped are not judged here; Begin gets to return its own error for them.
EFI_STATUS RenewAllowed(Dhcp4Instance *Instance) {
  Dhcp4Service *Service = Instance->Service;
  if (Service->ActiveChild != Instance || Service->State == Dhcp4Stopped) {
    return EFI_NOT_STARTED;
  }
  // A Start or another RenewRebind still waits for its completion.
  return Service->IoStatus == EFI_ALREADY_STARTED ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr || Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Dhcp4Service *Service = Instance->Service;
  // Cleared first, so a child that is not active sees a zero configuration and an unbound service
  // shows zero addresses and no reply.
  ZeroMem(Mode, sizeof(*Mode));
  Mode->State = Service->State;
  if (Service->ActiveChild == Instance) {
    // A shallow copy: the timeout and option arrays stay the service's, and the next successful
    // Configure or a Stop of the active child frees them.
    Mode->ConfigData = Service->Config;
  }
  CopyMem(Mode->ClientMacAddress.Addr, Service->HwAddress, Service->HwLength);
  if (Service->Bound) {
    Mode->ClientAddress = Ip4AddressFromHost(Service->Lease.ClientAddress);
    Mode->ServerAddress = Ip4AddressFromHost(Service->Lease.ServerId);
    Mode->RouterAddress = Ip4AddressFromHost(Service->Lease.Router);
    Mode->SubnetMask = Ip4AddressFromHost(Service->Lease.SubnetMask);
    Mode->LeaseTime = Service->Lease.LeaseTime;
    // Also the service's own packet, not a copy.
    Mode->ReplyPacket = Service->Reply;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, const EFI_DHCP4_CONFIG_DATA *Data) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Data != nullptr) {
    EFI_STATUS Status = CheckConfig(Data);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  TplGuard Guard(TPL_CALLBACK);
  Dhcp4Service *Service = Instance->Service;
  // Holds for a null configuration too: a child cannot take control away from the active one.
  if (Service->ActiveChild != nullptr && Service->ActiveChild != Instance) {
    return EFI_ACCESS_DENIED;
  }
  EFI_DHCP4_STATE State = Service->State;
  // In the middle of an exchange even the active child is refused; Stop has no such check and ends
  // it in any state.
  if (State != Dhcp4Stopped && State != Dhcp4Init && State != Dhcp4InitReboot && State != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  if (Data == nullptr) {
    if (Service->ActiveChild == Instance) {
      Dhcp4YieldControl(Service);
    }
    return EFI_SUCCESS;
  }
  ConfigCopy Copy;
  // Copied before anything changes, for two reasons: running out of memory leaves the old
  // configuration in force, and Data may point into the arrays that TakeCopy frees.
  EFI_STATUS Status = CopyConfig(Data, &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN Reboot = Ip4AddressToHost(Data->ClientAddress) != 0;
  Dhcp4ClientReset(Service, Reboot ? Dhcp4InitReboot : Dhcp4Init);
  TakeCopy(Service, &Copy);
  Service->ActiveChild = Instance;
  return EFI_SUCCESS;
}

// Start and RenewRebind: Allowed checks and Begin starts the exchange at
// TPL_CALLBACK; without a completion event the caller waits for its end.
template <typename AllowedFn, typename BeginFn>
EFI_STATUS RunExchange(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent, AllowedFn Allowed, BeginFn Begin) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr || (CompletionEvent == nullptr && !CanWait())) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Service *Service = Instance->Service;
  // Raised by hand and not with a guard, because the level must drop again before WaitForExchange
  // runs at the caller's own.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Allowed(Instance);
  if (!EFI_ERROR(Status)) {
    // Kept so that a Begin that fails leaves the previous result. The event and the pending mark
    // are set before Begin, so whatever it starts finds them in place.
    EFI_STATUS Before = Service->IoStatus;
    Service->Completion = CompletionEvent;
    Service->IoStatus = EFI_ALREADY_STARTED;
    Status = Begin(Service);
    if (EFI_ERROR(Status)) {
      Service->Completion = nullptr;
      Service->IoStatus = Before;
    }
  }
  BOOLEAN Wait = !EFI_ERROR(Status) && CompletionEvent == nullptr;
  // Counted before the level drops; otherwise the service could be destroyed between RestoreTPL
  // and the wait.
  Service->Busy += Wait ? 1 : 0;
  gBS->RestoreTPL(Old);
  return Wait ? WaitForExchange(Service) : Status;
}

EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  return RunExchange(This, CompletionEvent, StartAllowed, Dhcp4ClientStart);
}

EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent) {
  // Begin receives only the service, so the lambda carries RebindRequest along by value.
  return RunExchange(This, CompletionEvent, RenewAllowed,
                     [RebindRequest](Dhcp4Service *Service) { return Dhcp4ClientRenewRebind(Service, RebindRequest); });
}

EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Dhcp4Service *Service = Instance->Service;
  // Unlike Stop, which succeeds without effect, this is an error for a child that is not active.
  if (Service->ActiveChild != Instance) {
    return EFI_ACCESS_DENIED;
  }
  return Dhcp4ClientRelease(Service);
}

EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Dhcp4Service *Service = Instance->Service;
  if (Service->ActiveChild == Instance) {
    Dhcp4YieldControl(Service);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket, UINT32 DeleteCount,
                        UINT8 *DeleteList, UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *AppendList[],
                        EFI_DHCP4_PACKET **NewPacket) {
  // An array may be null only when its count is 0.
  if (InstanceOf(This) == nullptr || SeedPacket == nullptr || NewPacket == nullptr ||
      (DeleteCount != 0 && DeleteList == nullptr) || (AppendCount != 0 && AppendList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return Dhcp4BuildPacket(SeedPacket, DeleteCount, DeleteList, AppendCount, AppendList, NewPacket);
}

EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                        EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (InstanceOf(This) == nullptr || Packet == nullptr || OptionCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // PacketOptionList is passed on unchecked, so a caller can enter with a count of 0 to learn how
  // many entries it needs.
  return Dhcp4ParseOptions(Packet, OptionCount, PacketOptionList);
}

}  // namespace

VOID Dhcp4InitializeProtocol(EFI_DHCP4_PROTOCOL *Protocol) {
  Protocol->GetModeData = GetModeData;
  Protocol->Configure = Configure;
  Protocol->Start = Start;
  Protocol->RenewRebind = RenewRebind;
  Protocol->Release = Release;
  Protocol->Stop = Stop;
  Protocol->Build = Build;
  Protocol->TransmitReceive = Dhcp4TransmitReceive;
  Protocol->Parse = Parse;
}

// Must run at TPL_CALLBACK. The reset comes first, so the client code stops while the
// configuration it used still exists; the empty copy then makes TakeCopy free the arrays.
VOID Dhcp4YieldControl(Dhcp4Service *Service) {
  Dhcp4ClientReset(Service, Dhcp4Stopped);
  ConfigCopy None;
  ZeroMem(&None, sizeof(None));
  TakeCopy(Service, &None);
  Service->ActiveChild = nullptr;
}
