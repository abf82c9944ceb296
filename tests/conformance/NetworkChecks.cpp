// The simple network protocol of the first network controller: states,
// receive filters, station address, transmit, and what Receive and
// GetStatus answer with nothing queued.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "tests/conformance/Conformance.h"
#include "uefi/SimpleNetwork.h"

namespace conformance {

namespace {

// Any value outside the three known states falls to the default, so a state the driver makes up is
// still printed. The strings are literals, so callers can keep the pointer.
const char *StateName(UINT32 State) {
  switch (State) {
    case EfiSimpleNetworkStopped:
      return "stopped";
    case EfiSimpleNetworkStarted:
      return "started";
    case EfiSimpleNetworkInitialized:
      return "initialized";
    default:
      return "unknown";
  }
}

// Receive and GetStatus in the current state.
void ObserveCalls(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, const char *Key) {
  // 1600 bytes hold more than a full untagged Ethernet frame of 1514, so a short buffer should not
  // be what makes Receive fail here.
  UINT8 Frame[1600];
  UINTN Size = sizeof(Frame);
  // The header size, addresses and protocol are optional results, so null is passed for them. A
  // frame that did arrive would be taken off the queue and dropped.
  EFI_STATUS Receive = Snp->Receive(Snp, nullptr, &Size, Frame, nullptr, nullptr, nullptr);
  UINT32 Interrupts = 0;
  VOID *Tx = nullptr;
  EFI_STATUS Status = Snp->GetStatus(Snp, &Interrupts, &Tx);
  // The caller passes the key because the same pair of calls is reported once for the stopped
  // state and once for the started state.
  Observe(Key, "receive %a, status %a", StatusName(Receive), StatusName(Status));
}

// What the observations share: the controller, and the answers of the
// stopped and started states that the filter and station-address lines
// report beside the initialized ones.
struct NetworkState {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  // Points at the driver's live mode data, so a field read after a call shows that call's effect.
  // A value needed later has to be copied out before the next call.
  EFI_SIMPLE_NETWORK_MODE *Mode;
  // The four answers below are filled in by ObserveStopped and ObserveStartAndInitialize and
  // printed by ObserveFilters and ObserveStationAddress. They start as zero, which is EFI_SUCCESS,
  // so printing them before those steps ran would read as success.
  EFI_STATUS FiltersStopped;
  EFI_STATUS StationStopped;
  EFI_STATUS FiltersStarted;
  EFI_STATUS StationStarted;
};

// An IPv4 group's multicast address (01:00:5e:01:00:01).
EFI_MAC_ADDRESS GroupAddress() {
  // The braces zero the whole address, and bytes 3 and 4 are not set afterwards, so the result is
  // 01:00:5e:00:00:01.
  EFI_MAC_ADDRESS Group{};
  Group.Addr[0] = 0x01;
  Group.Addr[1] = 0x00;
  Group.Addr[2] = 0x5E;
  Group.Addr[5] = 0x01;
  return Group;
}

// Reads only the mode data and calls nothing on the protocol, so it works in whatever state the
// firmware left the interface. It runs before the steps that change that state.
void ObserveMode(NetworkState &S) {
  static const UINT8 kOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const UINT8 kZeros[6] = {};
  EFI_SIMPLE_NETWORK_MODE *Mode = S.Mode;
  Observe("snp.mode", "address size %u, header %u, payload %u, interface type %u, media present supported %a",
          Mode->HwAddressSize, Mode->MediaHeaderSize, Mode->MaxPacketSize,
          static_cast<unsigned>(Mode->IfType), Mode->MediaPresentSupported ? "yes" : "no");
  // EFI_MAC_ADDRESS is a 32-byte field, of which an Ethernet address uses the first 6, so only
  // those are compared.
  Observe("snp.mode-addresses", "broadcast %a, permanent %a, current %a",
          CompareMem(Mode->BroadcastAddress.Addr, kOnes, 6) == 0 ? "all ones" : "other",
          CompareMem(Mode->PermanentAddress.Addr, kZeros, 6) == 0 ? "zero" : "set",
          CompareMem(&Mode->CurrentAddress, &Mode->PermanentAddress, 6) == 0 ? "the permanent address"
                                                                             : "another");
}

// From whatever state the firmware left it in, down to stopped, and what
// the stopped state refuses.
void ObserveStopped(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  // Two separate tests rather than an else: Shutdown takes an initialized interface to started,
  // and the second test reads the state again and then stops it.
  if (S.Mode->State == EfiSimpleNetworkInitialized) {
    Snp->Shutdown(Snp);
  }
  if (S.Mode->State == EfiSimpleNetworkStarted) {
    Snp->Stop(Snp);
  }
  Observe("snp.brought-down", "%a", StateName(S.Mode->State));
  ObserveCalls(Snp, "snp.stopped-calls");
  // Asking for the address already in use, and below for no filter change at all, means that a
  // driver accepting the call in this state would alter nothing.
  EFI_MAC_ADDRESS Same = S.Mode->CurrentAddress;
  S.FiltersStopped = Snp->ReceiveFilters(Snp, 0, 0, FALSE, 0, nullptr);
  S.StationStopped = Snp->StationAddress(Snp, FALSE, &Same);
  // All three need a state beyond stopped. The state printed with them shows where the interface
  // ended up after the whole sequence.
  EFI_STATUS InitStopped = Snp->Initialize(Snp, 0, 0);
  EFI_STATUS ShutdownStopped = Snp->Shutdown(Snp);
  EFI_STATUS StopStopped = Snp->Stop(Snp);
  Observe("snp.stopped-transitions", "initialize %a, shutdown %a, stop %a, state %a", StatusName(InitStopped),
          StatusName(ShutdownStopped), StatusName(StopStopped), StateName(S.Mode->State));
}

// Leaves the interface initialized, which the steps from ObserveIdle to ObserveTransmit rely on. A
// failure is only reported, so those steps would still run and print the answers of the state
// reached.
void ObserveStartAndInitialize(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  EFI_STATUS Start = Snp->Start(Snp);
  // Copied before the second Start, so that it shows the effect of the first call alone.
  UINT32 AfterStart = S.Mode->State;
  EFI_STATUS StartAgain = Snp->Start(Snp);
  Observe("snp.start", "%a to %a, again %a", StatusName(Start), StateName(AfterStart),
          StatusName(StartAgain));
  ObserveCalls(Snp, "snp.started-calls");
  EFI_MAC_ADDRESS Same = S.Mode->CurrentAddress;
  S.FiltersStarted = Snp->ReceiveFilters(Snp, 0, 0, FALSE, 0, nullptr);
  S.StationStarted = Snp->StationAddress(Snp, FALSE, &Same);
  // Has to come before Initialize, because here Shutdown is tried on an interface that is started
  // but not yet initialized.
  EFI_STATUS ShutdownStarted = Snp->Shutdown(Snp);
  // The two zeros ask for no extra receive or transmit buffer space.
  EFI_STATUS Initialize = Snp->Initialize(Snp, 0, 0);
  UINT32 AfterInitialize = S.Mode->State;
  Observe("snp.initialize", "shutdown before %a; %a to %a", StatusName(ShutdownStarted),
          StatusName(Initialize), StateName(AfterInitialize));
}

// Initialized with nothing queued.
void ObserveIdle(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  UINT8 Frame[1600];
  UINTN Size = sizeof(Frame);
  UINTN Header = 99;
  EFI_STATUS Empty = Snp->Receive(Snp, &Header, &Size, Frame, nullptr, nullptr, nullptr);
  // Saved because Size is reused below. It still equals 1600 if Receive left it alone when it had
  // nothing to deliver.
  UINTN EmptySize = Size;
  EFI_STATUS NoSize = Snp->Receive(Snp, nullptr, nullptr, Frame, nullptr, nullptr, nullptr);
  // Restored in case the earlier call wrote to it, so that the missing buffer is the only thing
  // wrong with the next call.
  Size = sizeof(Frame);
  EFI_STATUS NoBuffer = Snp->Receive(Snp, nullptr, &Size, nullptr, nullptr, nullptr, nullptr);
  Observe("snp.receive-empty", "%a (size %a), no size %a, no buffer %a", StatusName(Empty),
          EmptySize == sizeof(Frame) ? "kept" : "changed", StatusName(NoSize), StatusName(NoBuffer));
  // Both results start with values an idle interface should not return: every interrupt bit set
  // and a non-null pointer. A clear transmit bit and a null buffer therefore prove that GetStatus
  // wrote them.
  UINT32 Interrupts = 0xFFFFFFFF;
  VOID *Tx = &Size;
  EFI_STATUS Status = Snp->GetStatus(Snp, &Interrupts, &Tx);
  EFI_STATUS StatusNothing = Snp->GetStatus(Snp, nullptr, nullptr);
  Observe("snp.status-idle", "%a, %a, no transmit buffer %a; neither asked %a", StatusName(Status),
          (Interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT) == 0 ? "no transmit interrupt"
                                                                    : "a transmit interrupt",
          Tx == nullptr ? "null" : "not null", StatusName(StatusNothing));
}

// Filters within the mask.
void ObserveFilters(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  UINT32 Mask = S.Mode->ReceiveFilterMask;
  UINT32 Basic = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
  Observe("snp.filter-mask", "unicast %a, broadcast %a, multicast %a",
          (Mask & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) ? "yes" : "no",
          (Mask & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) ? "yes" : "no",
          (Mask & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) ? "yes" : "no");
  // Unicast is 0x01 and broadcast 0x04, so Basic is 0x05. Disabling broadcast next should leave
  // 0x01, and the setting is copied after each call because both change the same live field.
  EFI_STATUS Enable = Snp->ReceiveFilters(Snp, Basic, 0, FALSE, 0, nullptr);
  UINT32 Setting = S.Mode->ReceiveFilterSetting;
  EFI_STATUS Disable = Snp->ReceiveFilters(Snp, 0, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, FALSE, 0, nullptr);
  UINT32 AfterDisable = S.Mode->ReceiveFilterSetting;
  // 0x80 lies outside the defined receive filter bits, which run from 0x01 to 0x10.
  EFI_STATUS Unknown = Snp->ReceiveFilters(Snp, 0x80, 0, FALSE, 0, nullptr);
  EFI_MAC_ADDRESS Groups[2] = {GroupAddress(), GroupAddress()};
  // The lowest bit of the first byte marks a group address, and 0x02 has it clear. The first entry
  // stays valid, so a refusal has to come from checking the second one.
  Groups[1].Addr[0] = 0x02;  // not a multicast address
  EFI_STATUS NotMulticast =
      Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, Groups);
  EFI_STATUS NoList = Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, nullptr);
  Observe("snp.filters",
          "stopped %a, started %a; enable %a (%a), disable %a (%a), unknown bit %a, non-multicast "
          "group %a, no group list %a",
          StatusName(S.FiltersStopped), StatusName(S.FiltersStarted), StatusName(Enable),
          (Setting & Basic) == Basic ? "both set" : "not set", StatusName(Disable),
          (AfterDisable & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) == 0 ? "cleared" : "still set",
          StatusName(Unknown), StatusName(NotMulticast), StatusName(NoList));
}

void ObserveStationAddress(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  EFI_SIMPLE_NETWORK_MODE *Mode = S.Mode;
  EFI_MAC_ADDRESS Station = Mode->PermanentAddress;
  // Flipping one bit of the last byte gives an address that differs from the permanent one, and
  // leaves the first byte, with its group bit, as it was.
  Station.Addr[5] ^= 0x01;
  EFI_STATUS Change = Snp->StationAddress(Snp, FALSE, &Station);
  bool Changed = CompareMem(&Mode->CurrentAddress, &Station, 6) == 0;
  // With reset set to TRUE the new address is not used, so null is allowed.
  EFI_STATUS Reset = Snp->StationAddress(Snp, TRUE, nullptr);
  // This is also true when the change above never took effect, so it means something only together
  // with Changed.
  bool Restored = CompareMem(&Mode->CurrentAddress, &Mode->PermanentAddress, 6) == 0;
  EFI_MAC_ADDRESS Group = GroupAddress();
  EFI_STATUS ToMulticast = Snp->StationAddress(Snp, FALSE, &Group);
  EFI_STATUS NoAddress = Snp->StationAddress(Snp, FALSE, nullptr);
  Observe("snp.station-address",
          "stopped %a, started %a; changeable %a; set %a (%a), reset %a (%a), multicast %a, "
          "none %a",
          StatusName(S.StationStopped), StatusName(S.StationStarted),
          Mode->MacAddressChangeable ? "yes" : "no", StatusName(Change),
          Changed ? "current changed" : "unchanged", StatusName(Reset),
          Restored ? "permanent again" : "not restored", StatusName(ToMulticast), StatusName(NoAddress));
}

void ObserveMulticastMapping(NetworkState &S) {
  EFI_IP_ADDRESS Ip{};
  Ip.v4.Addr[0] = 239;
  Ip.v4.Addr[1] = 129;
  Ip.v4.Addr[2] = 2;
  Ip.v4.Addr[3] = 3;
  EFI_MAC_ADDRESS Mapped{};
  EFI_STATUS Map = S.Snp->MCastIpToMac(S.Snp, FALSE, &Ip, &Mapped);
  const UINT8 kWanted[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  bool Mapping = CompareMem(Mapped.Addr, kWanted, 6) == 0;
  Ip.v4.Addr[0] = 10;
  EFI_STATUS MapUnicast = S.Snp->MCastIpToMac(S.Snp, FALSE, &Ip, &Mapped);
  Observe("snp.mcast-ip-to-mac", "%a (%a), unicast address %a", StatusName(Map),
          Mapping ? "01:00:5e and the low 23 bits" : "other", StatusName(MapUnicast));
}

// A frame to nobody: sent, and its buffer comes back through GetStatus.
void ObserveTransmit(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  // 60 bytes is the shortest Ethernet frame without its checksum. The driver writes the header
  // into the front of this buffer, since a header size is passed.
  UINT8 Out[60] = {};
  UINT16 Protocol = 0x88B5;  // local experimental EtherType
  EFI_MAC_ADDRESS Destination = S.Mode->CurrentAddress;
  // 0x02 makes the destination a locally administered unicast address. The flipped bit in the last
  // byte keeps it different from the station's own address even if that also starts with 0x02.
  Destination.Addr[0] = 0x02;
  Destination.Addr[5] ^= 0x80;
  EFI_STATUS Sent =
      Snp->Transmit(Snp, S.Mode->MediaHeaderSize, sizeof(Out), Out, nullptr, &Destination, &Protocol);
  VOID *Recycled = nullptr;
  // Transmit only queues the frame, and GetStatus hands the buffer's address back once the driver
  // is done with it. Polling ends at the first buffer returned or after 100 rounds, and is skipped
  // when the send failed.
  for (int Round = 0; Round < 100 && !EFI_ERROR(Sent) && Recycled == nullptr; Round++) {
    Snp->GetStatus(Snp, nullptr, &Recycled);
    if (Recycled == nullptr) {
      Sleep(1000);
    }
  }
  // A header size must be zero or exactly MediaHeaderSize, which is 14 on Ethernet, so 5 is
  // neither.
  EFI_STATUS BadHeader = Snp->Transmit(Snp, 5, sizeof(Out), Out, nullptr, &Destination, &Protocol);
  // Header size zero says the caller has built the header itself, so no destination or protocol is
  // needed, but 4 bytes cannot hold one.
  EFI_STATUS Short = Snp->Transmit(Snp, 0, 4, Out, nullptr, nullptr, nullptr);
  Observe("snp.transmit", "%a, buffer %a; wrong header size %a, shorter than a header %a", StatusName(Sent),
          Recycled == Out ? "recycled" : "not recycled", StatusName(BadHeader), StatusName(Short));
}

// Each state is copied right after its call, before the next one can change it. The interface ends
// up stopped if the calls succeed, whatever state it was found in.
void ObserveDown(NetworkState &S) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = S.Snp;
  EFI_STATUS Shutdown = Snp->Shutdown(Snp);
  UINT32 AfterShutdown = S.Mode->State;
  EFI_STATUS Stop = Snp->Stop(Snp);
  UINT32 AfterStop = S.Mode->State;
  EFI_STATUS StopAgain = Snp->Stop(Snp);
  Observe("snp.down", "shutdown %a to %a, stop %a to %a, stop again %a", StatusName(Shutdown),
          StateName(AfterShutdown), StatusName(Stop), StateName(AfterStop), StatusName(StopAgain));
}

// In this order: stopped, started, initialized, then down again.
constexpr void (*kNetworkObservations[])(NetworkState &) = {
    ObserveMode,           ObserveStopped,          ObserveStartAndInitialize, ObserveIdle, ObserveFilters,
    ObserveStationAddress, ObserveMulticastMapping, ObserveTransmit,           ObserveDown,
};

}  // namespace

void CheckNetwork() {
  NetworkState S{};
  // Without a controller a single "no" line is reported and none of the other steps run.
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiSimpleNetworkProtocolGuid, nullptr, reinterpret_cast<VOID **>(&S.Snp)))) {
    Observe("snp.present", "no");
    return;
  }
  // Has to be set before the loop, since the first step already reads through it.
  S.Mode = S.Snp->Mode;
  Observe("snp.present", "yes");
  for (auto Observation : kNetworkObservations) {
    Observation(S);
  }
}

}  // namespace conformance
