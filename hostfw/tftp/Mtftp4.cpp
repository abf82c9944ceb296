/*
 * Serves MTFTP4 children on a network controller and carries out their TFTP reads over its own
 * small UDP layer, built from MNP and ARP children. Install puts a service binding on the
 * controller, CreateChild makes a child, and a successful Configure gives that child a UdpLink;
 * GetInfo and ReadFile need one. Both run synchronously: they send the request, then poll the
 * firmware until an answer or a deadline, with the child marked busy so that callbacks cannot
 * start a second transfer on it. Counters, fault settings and the port sequence are shared by the
 * children through the service's Impl.
 */
#include "hostfw/tftp/Mtftp4.h"

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "hostfw/TplScope.h"
#include "hostfw/tftp/Udp.h"
#include "uefi/Arp.h"
#include "uefi/ManagedNetwork.h"

namespace hostfw::tftp {

namespace {

constexpr uint32_t kChildMagic = 0x5446544D;  // "MTFT"
constexpr uint32_t kSbMagic = 0x42535446;  // "FTSB"
constexpr size_t kBlockSize = 512;  // RFC 1350's, unless "blksize" says otherwise
constexpr uint64_t kMinBlockSize = 8, kMaxBlockSize = 65464;  // RFC 2348
constexpr uint16_t kFirstLocalPort = 49152;
// Polls without moving the clock before a wait lets time pass: a lockstep
// exchange on the virtual segment completes within these.
constexpr int kSpinsPerStep = 8;
constexpr Ticks kVirtualStep = 10000;  // 1 ms
constexpr Ticks kRealTimeStep = 200;  // 20 us
// In real time, how long polling goes on before the wait sleeps: a sleep
// costs the host's timer slack (tens of microseconds), more than a round
// trip on a local link, so the next packet is polled for first.
constexpr Ticks kRealTimeSpin = 2000;  // 200 us

// Writable arrays with static storage, because GetModeData gives callers non-const pointers to
// these names and they must outlive the call.
uint8_t kTsizeName[] = "tsize";
uint8_t kBlksizeName[] = "blksize";
uint8_t kWindowsizeName[] = "windowsize";

using net::Ipv4;
using net::Mac;

Ipv4 ToIp(const EFI_IPv4_ADDRESS &A) { return {A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]}; }
uint32_t Key(const Ipv4 &A) { return (uint32_t(A[0]) << 24) | (uint32_t(A[1]) << 16) | (uint32_t(A[2]) << 8) | A[3]; }

// A UDP endpoint on the controller: one MNP child for IPv4 frames and one
// ARP child that answers for the station address and resolves next hops.
class UdpLink {
 public:
  explicit UdpLink(Firmware &Fw) : Fw(Fw), Bs(Fw.BootServices()) {}
  ~UdpLink() { Close(); }

  // Looks up both service bindings before it creates anything, so the first two failures can
  // return directly; later ones go through Fail, which undoes the partial setup. On success one
  // receive is already posted, so frames can arrive before the first Wait.
  EFI_STATUS Open(EFI_HANDLE Controller, const Ipv4 &StationIp, const Ipv4 &Mask, const Ipv4 &GatewayIp) {
    Ctrl = Controller;
    Station = StationIp;
    SubnetMask = Mask;
    Gateway = GatewayIp;
    EFI_STATUS Status = Bs->HandleProtocol(Ctrl, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           reinterpret_cast<VOID **>(&MnpSb));
    if (Status != EFI_SUCCESS) return Status;
    Status = Bs->HandleProtocol(Ctrl, &gEfiArpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ArpSb));
    if (Status != EFI_SUCCESS) return Status;
    Status = MnpSb->CreateChild(MnpSb, &MnpHandle);
    if (Status != EFI_SUCCESS) return Fail(Status);
    Status = Bs->HandleProtocol(MnpHandle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
    if (Status != EFI_SUCCESS) return Fail(Status);
    // The filter limits this MNP child to IPv4 frames. Broadcast is accepted as well as unicast
    // because Reap also takes datagrams sent to 255.255.255.255.
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    Config.ProtocolTypeFilter = net::kEtherTypeIpv4;
    Config.EnableUnicastReceive = TRUE;
    Config.EnableBroadcastReceive = TRUE;
    Status = Mnp->Configure(Mnp, &Config);
    if (Status != EFI_SUCCESS) return Fail(Status);
    Status = ArpSb->CreateChild(ArpSb, &ArpHandle);
    if (Status != EFI_SUCCESS) return Fail(Status);
    Status = Bs->HandleProtocol(ArpHandle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp));
    if (Status != EFI_SUCCESS) return Fail(Status);
    EFI_ARP_CONFIG_DATA ArpConfig{};
    ArpConfig.SwAddressType = net::kEtherTypeIpv4;
    ArpConfig.SwAddressLength = 4;
    ArpConfig.StationAddress = Station.data();
    Status = Arp->Configure(Arp, &ArpConfig);
    if (Status != EFI_SUCCESS) return Fail(Status);
    // The event has no notify function: completion is noticed by Reap, which looks at the token's
    // Status on its next turn.
    Status = Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &RxToken.Event);
    if (Status != EFI_SUCCESS) return Fail(Status);
    return PostReceive();
  }

  // Tears down in dependency order: outstanding tokens are cancelled and reaped while their events
  // and the MNP child still exist, then the events are closed, then the children destroyed.
  // Pointers are cleared on the way, so a second call, such as the destructor's after an explicit
  // Close, finds nothing left to release.
  void Close() {
    if (Mnp != nullptr) {
      (void)Mnp->Cancel(Mnp, nullptr);  // completes the posted receive and pending sends
      Reap();
    }
    for (auto &T : Pending) {
      Bs->CloseEvent(T->Token.Event);
    }
    Pending.clear();
    if (RxToken.Event != nullptr) {
      Bs->CloseEvent(RxToken.Event);
      RxToken.Event = nullptr;
    }
    if (ArpHandle != nullptr) {
      (void)ArpSb->DestroyChild(ArpSb, ArpHandle);
      ArpHandle = nullptr;
      Arp = nullptr;
    }
    if (MnpHandle != nullptr) {
      (void)MnpSb->DestroyChild(MnpSb, MnpHandle);
      MnpHandle = nullptr;
      Mnp = nullptr;
    }
    Inbox.clear();
    RxPosted = false;
  }

  // Request calls this first, so that datagrams queued during an earlier exchange are not taken
  // for the answer to a new one. It empties just the parsed queue; the posted receive stays as it
  // is.
  void DropQueued() { Inbox.clear(); }

  // One step of a wait: a poll, or after enough of them the clock moves on
  // (virtual time) or the host sleeps (real time). Spins counts the polls
  // since the clock last moved.
  void Idle(int &Spins) {
    // A count of 0 marks the start of a polling round, which gets a fresh 200 us allowance in real
    // time.
    if (Spins == 0) {
      SpinUntil = Fw.Now() + kRealTimeSpin;
    }
    // Real time limits the round by the clock, virtual time by the number of polls, since the
    // virtual clock does not have to move while polling. In virtual time Spins 0 to 7 poll and 8
    // moves the clock by 1 ms, so a silent one-second wait takes about 1000 rounds.
    if (Fw.RealTime() ? Fw.Now() < SpinUntil : Spins < kSpinsPerStep) {
      (void)Mnp->Poll(Mnp);  // as a platform TFTP driver polls while it waits
      Fw.Poll();
      return;
    }
    Spins = -1;  // the caller's loop counts it back to 0
    Fw.AdvanceTicks(Fw.RealTime() ? kRealTimeStep : kVirtualStep);
  }

  // Sends Data from SourcePort to To:DestinationPort; the next hop is
  // resolved by ARP until Deadline. EFI_TIMEOUT when it cannot be.
  EFI_STATUS Send(const Ipv4 &To, uint16_t SourcePort, uint16_t DestinationPort, const std::vector<uint8_t> &Data,
                  Ticks Deadline) {
    // Deadline bounds just the address resolution. After that the frame is handed to MNP and the
    // method returns without waiting for it to leave; Flush is there for callers that must know it
    // has.
    Mac Hop{};
    EFI_STATUS Status = Resolve(To, Deadline, &Hop);
    if (Status != EFI_SUCCESS) return Status;
    // Tokens and their events are reused: the firmware keeps every event
    // it ever made, so one per packet would slow every later poll.
    PendingSend *T = nullptr;
    for (auto &Slot : Pending) {
      if (!Slot->InFlight) {
        T = Slot.get();
        break;
      }
    }
    if (T == nullptr) {
      auto Slot = std::make_unique<PendingSend>();
      Status = Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Slot->Token.Event);
      if (Status != EFI_SUCCESS) return Status;
      T = Slot.get();
      Pending.push_back(std::move(Slot));
    }
    // MNP keeps pointers to these buffers until the token completes, so they live in the slot and
    // not on the stack. A slot is refilled only once Reap has cleared its InFlight flag.
    T->Bytes = net::BuildIpv4Udp(Station, To, SourcePort, DestinationPort, Data);
    std::memset(&T->Destination, 0, sizeof(T->Destination));
    std::memcpy(T->Destination.Addr, Hop.data(), 6);
    // The header length stays zero, which tells MNP to build the media header itself from the
    // destination address and protocol type given here.
    T->Tx = {};
    T->Tx.DestinationAddress = &T->Destination;
    T->Tx.ProtocolType = net::kEtherTypeIpv4;
    T->Tx.DataLength = static_cast<UINT32>(T->Bytes.size());
    T->Tx.FragmentCount = 1;
    T->Tx.FragmentTable[0].FragmentLength = static_cast<UINT32>(T->Bytes.size());
    T->Tx.FragmentTable[0].FragmentBuffer = T->Bytes.data();
    T->Token.Packet.TxData = &T->Tx;
    // EFI_NOT_READY is the marker for "still pending" that Reap tests. It has to be set before
    // Transmit, because the send may complete inside that call and a later store would wipe out
    // the result.
    T->Token.Status = EFI_NOT_READY;
    Status = Mnp->Transmit(Mnp, &T->Token);
    if (Status != EFI_SUCCESS) return Status;
    // Set only after MNP has accepted the token; a refused slot stays free and the next Send can
    // use it.
    T->InFlight = true;
    return EFI_SUCCESS;
  }

  // Waits until every send has left (bounded by Deadline), so that a last
  // acknowledgement is on the wire before the link closes.
  void Flush(Ticks Deadline) {
    // Reap comes before the deadline test, so a send that has completed is seen even when the
    // deadline has already passed.
    for (int Spins = 0;; Spins++) {
      Reap();
      bool Busy = false;
      for (auto &Slot : Pending) Busy = Busy || Slot->InFlight;
      if (!Busy || Fw.Now() >= Deadline) return;
      Idle(Spins);
    }
  }

  // The next datagram to LocalPort from From, waiting until Deadline.
  bool Wait(uint16_t LocalPort, const Ipv4 &From, Ticks Deadline, UdpDatagram *Out) {
    // Queued datagrams are examined before the clock, so even an expired deadline returns one that
    // has already arrived.
    for (int Spins = 0;; Spins++) {
      Reap();
      while (!Inbox.empty()) {
        UdpDatagram D = std::move(Inbox.front());
        Inbox.pop_front();
        // A datagram that does not match is dropped, not kept for a later call. The source port is
        // left to the caller: the server answers a request from a port of its own choosing, which
        // is unknown until the first reply, and Download compares it from then on.
        if (D.DestinationPort == LocalPort && D.Source == From) {
          *Out = std::move(D);
          return true;
        }
      }
      if (Fw.Now() >= Deadline) return false;
      Idle(Spins);
    }
  }

 private:
  // Everything one transmission needs until MNP completes it. The token points to Tx, and Tx
  // points to Destination and Bytes, so a slot must not be moved or copied while in flight.
  struct PendingSend {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
    EFI_MAC_ADDRESS Destination{};
    std::vector<uint8_t> Bytes;
    bool InFlight = false;
  };

  EFI_STATUS Fail(EFI_STATUS Status) {
    Close();
    return Status;
  }

  // Rearms the single receive token. As in Send, the status marker is set before the call so that
  // an immediate completion is not overwritten. RxPosted tells Reap whether the token's status
  // means anything.
  EFI_STATUS PostReceive() {
    RxToken.Status = EFI_NOT_READY;
    RxToken.Packet.RxData = nullptr;
    EFI_STATUS Status = Mnp->Receive(Mnp, &RxToken);
    RxPosted = Status == EFI_SUCCESS;
    return Status;
  }

  bool OnLink(const Ipv4 &To) const {
    for (int I = 0; I < 4; I++) {
      if ((To[I] & SubnetMask[I]) != (Station[I] & SubnetMask[I])) return false;
    }
    return true;
  }

  EFI_STATUS Resolve(const Ipv4 &To, Ticks Deadline, Mac *Hop) {
    if (To == Ipv4{255, 255, 255, 255}) {
      *Hop = net::kBroadcastMac;
      return EFI_SUCCESS;
    }
    Ipv4 Next = To;
    if (!OnLink(To)) {
      // Waiting would not help without a route, so this is reported at once. Request retries after
      // EFI_TIMEOUT but returns this status straight away.
      if (Gateway == Ipv4{}) return EFI_NO_MAPPING;
      Next = Gateway;
    }
    // Entries last as long as the link, with no expiry; Reap refreshes them from received frames.
    // Reconfiguring the child makes a new link with an empty table.
    auto It = Learned.find(Key(Next));
    if (It != Learned.end()) {
      *Hop = It->second;
      return EFI_SUCCESS;
    }
    // Repeats the ARP request without an event and treats a status other than success as "not
    // yet", until the deadline. The first request is made before the clock is checked, so at least
    // one attempt takes place.
    for (int Spins = 0;; Spins++) {
      EFI_MAC_ADDRESS Hw{};
      EFI_STATUS Status = Arp->Request(Arp, Next.data(), nullptr, Hw.Addr);
      if (Status == EFI_SUCCESS) {
        std::memcpy(Hop->data(), Hw.Addr, 6);
        Learned[Key(Next)] = *Hop;
        return EFI_SUCCESS;
      }
      if (Fw.Now() >= Deadline) return EFI_TIMEOUT;
      Idle(Spins);
    }
  }

  // Finishes completed sends and takes the received frame, if any.
  void Reap() {
    for (auto &Slot : Pending) {
      if (Slot->InFlight && Slot->Token.Status != EFI_NOT_READY) Slot->InFlight = false;
    }
    // Handles at most one received frame per call, because there is just one receive token. The
    // wait loops call this on each turn, so further frames follow on later turns.
    if (!RxPosted || RxToken.Status == EFI_NOT_READY) return;
    RxPosted = false;
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = RxToken.Packet.RxData;
    if (RxToken.Status == EFI_SUCCESS && Rx != nullptr) {
      auto D = ParseIpv4Udp(static_cast<const uint8_t *>(Rx->PacketData), Rx->DataLength);
      if (D && (D->Destination == Station || D->Destination == Ipv4{255, 255, 255, 255})) {
        // The sender's MAC is learned only for sources on the link. For a remote source the frame
        // carries the router's MAC, which must not be recorded as that host's own.
        if (OnLink(D->Source) && Rx->SourceAddress != nullptr) {
          Mac From;
          std::memcpy(From.data(), Rx->SourceAddress, 6);
          Learned[Key(D->Source)] = From;
        }
        Inbox.push_back(std::move(*D));
      }
      // Gives the receive buffer back to MNP. This must come after parsing and after reading the
      // source MAC, since PacketData and SourceAddress point into that buffer.
      Bs->SignalEvent(Rx->RecycleEvent);
    }
    // An aborted receive was cancelled, as Close does, so it is not posted again.
    if (RxToken.Status != EFI_ABORTED) {
      (void)PostReceive();
    }
  }

  Firmware &Fw;
  EFI_BOOT_SERVICES *Bs;
  EFI_HANDLE Ctrl = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *MnpSb = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *ArpSb = nullptr;
  EFI_HANDLE MnpHandle = nullptr;
  EFI_HANDLE ArpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  Ipv4 Station{}, SubnetMask{}, Gateway{};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{};
  bool RxPosted = false;
  // Held by pointer so that growing the vector leaves the slots where they are; MNP has the
  // addresses of their tokens.
  std::vector<std::unique_ptr<PendingSend>> Pending;
  std::deque<UdpDatagram> Inbox;
  // Next-hop MAC addresses by Key of the IPv4 address, filled from ARP answers and from frames
  // received on the link.
  std::map<uint32_t, Mac> Learned;
  Ticks SpinUntil = 0;
};

struct Child;

// What the caller's protocol pointer really points to. ChildOf casts it back and compares Magic
// before using Self, which works only while Protocol is at offset zero.
struct ChildIf {
  EFI_MTFTP4_PROTOCOL Protocol;  // first: the interface leads back here
  uint32_t Magic;
  Child *Self;
};

// One MTFTP4 instance. The firmware holds the address of If.Protocol and If.Self points back here,
// so a Child must stay at one address from CreateChild to DestroyChild. Link is set exactly while
// Configured is true. Busy covers a running GetInfo or ReadFile, during which polling or
// CheckPacket can call back into the protocol; Configure and DestroyChild refuse then, as they
// would pull the link from under the transfer.
struct Child {
  ChildIf If{};
  Mtftp4Service::Impl *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Busy = false;
  EFI_MTFTP4_CONFIG_DATA Config{};
  std::unique_ptr<UdpLink> Link;
  std::vector<uint8_t *> Supported;  // what GetModeData handed out
};

struct SbIf {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  uint32_t Magic;
  Mtftp4Service::Impl *Owner;
};

// The addresses and limits of one request: the configuration with the
// token's override applied.
struct Target {
  Ipv4 Server{};
  uint16_t Port = kTftpServerPort;
  uint16_t Tries = kDefaultTryCount;
  Ticks Timeout = kDefaultTimeoutSeconds * kTicksPerSecond;
};

}  // namespace

// State shared by the service's children. Faults and Service point into the owning Mtftp4Service
// and are read at call time, so changes to its faults or offers apply to the next call, also on
// children that already exist.
struct Mtftp4Service::Impl {
  Firmware &Fw;
  net::Controller &Ctrl;
  SbIf Sb{};
  std::list<std::unique_ptr<Child>> Children;
  uint16_t NextPort = kFirstLocalPort;
  uint64_t Created = 0, GetInfos = 0, ReadFiles = 0, Checked = 0, Requests = 0;
  uint64_t BlockSize = 0, WindowSize = 0;  // of the latest download
  Mtftp4Faults *Faults = nullptr;
  Mtftp4Service *Service = nullptr;

  Impl(Firmware &Fw, net::Controller &Ctrl) : Fw(Fw), Ctrl(Ctrl) {}

  // A configured local port is used as it is. Otherwise each request gets the next port from 49152
  // to 65535 and then starts over, so a late packet of the previous transfer is addressed to a
  // different port and Wait drops it.
  uint16_t TakePort(const Child &C) {
    if (C.Config.LocalPort != 0) return C.Config.LocalPort;
    uint16_t Port = NextPort;
    NextPort = NextPort == 65535 ? kFirstLocalPort : static_cast<uint16_t>(NextPort + 1);
    return Port;
  }
};

namespace {

Child *ChildOf(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *If = reinterpret_cast<ChildIf *>(This);
  return If->Magic == kChildMagic ? If->Self : nullptr;
}

Mtftp4Service::Impl *SbOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *If = reinterpret_cast<SbIf *>(This);
  return If->Magic == kSbMagic ? If->Owner : nullptr;
}

bool IsUnicast(const Ipv4 &A) {
  return A != Ipv4{} && A != Ipv4{255, 255, 255, 255} && A[0] < 224 && A[0] != 127;
}

bool IsValidMask(const Ipv4 &M) {
  uint32_t V = Key(M);
  return V != 0 && ((~V + 1) & ~V) == 0;  // ones then zeros
}

// A zero field means "not given" at both levels: the override wins over the configuration, which
// wins over the defaults in Target. Timeouts arrive in seconds and are kept in ticks.
Target TargetOf(const Child &C, const EFI_MTFTP4_OVERRIDE_DATA *Override) {
  Target T;
  T.Server = ToIp(C.Config.ServerIp);
  if (C.Config.InitialServerPort != 0) T.Port = C.Config.InitialServerPort;
  if (C.Config.TryCount != 0) T.Tries = C.Config.TryCount;
  if (C.Config.TimeoutValue != 0) T.Timeout = Ticks(C.Config.TimeoutValue) * kTicksPerSecond;
  if (Override != nullptr) {
    if (ToIp(Override->ServerIp) != Ipv4{}) T.Server = ToIp(Override->ServerIp);
    if (Override->ServerPort != 0) T.Port = Override->ServerPort;
    if (Override->TryCount != 0) T.Tries = Override->TryCount;
    if (Override->TimeoutValue != 0) T.Timeout = Ticks(Override->TimeoutValue) * kTicksPerSecond;
  }
  return T;
}

std::vector<uint8_t> ReadRequest(const UINT8 *Filename, const UINT8 *Mode, UINT32 OptionCount,
                                 const EFI_MTFTP4_OPTION *Options) {
  std::vector<uint8_t> P;
  Put16(P, EFI_MTFTP4_OPCODE_RRQ);
  PutString(P, reinterpret_cast<const char *>(Filename));
  PutString(P, Mode != nullptr ? reinterpret_cast<const char *>(Mode) : "octet");
  for (UINT32 N = 0; N < OptionCount; N++) {
    PutString(P, reinterpret_cast<const char *>(Options[N].OptionStr));
    PutString(P, reinterpret_cast<const char *>(Options[N].ValueStr));
  }
  return P;
}

// Has to run before the other option helpers, which dereference the strings without checking them.
// A null list is accepted when the count is zero.
bool OptionsValid(UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options) {
  if (OptionCount != 0 && Options == nullptr) return false;
  for (UINT32 N = 0; N < OptionCount; N++) {
    if (Options[N].OptionStr == nullptr || Options[N].ValueStr == nullptr) return false;
  }
  return true;
}

// The options a child may ask for: "tsize" always, the others as offered.
std::vector<uint8_t *> SupportedOptions(const Mtftp4Offers &Offers) {
  std::vector<uint8_t *> Names = {kTsizeName};
  if (Offers.BlockSize) Names.push_back(kBlksizeName);
  if (Offers.WindowSize) Names.push_back(kWindowsizeName);
  return Names;
}

// Names are compared without regard to case, as TFTP options are. A single unknown name rejects
// the whole request, before anything is sent.
bool OptionsSupported(const Mtftp4Offers &Offers, UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options) {
  std::vector<uint8_t *> Names = SupportedOptions(Offers);
  for (UINT32 N = 0; N < OptionCount; N++) {
    bool Known = false;
    for (uint8_t *Name : Names) {
      Known = Known || strcasecmp(reinterpret_cast<const char *>(Options[N].OptionStr),
                                  reinterpret_cast<const char *>(Name)) == 0;
    }
    if (!Known) return false;
  }
  return true;
}

// A requested block size or window the protocol cannot carry is no request.
bool OptionValuesValid(UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options);

// The value the request asked for an option; 0 when it did not ask.
uint64_t RequestedValue(UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options, const char *Name) {
  // The first matching option wins. Text that does not start with a number converts to 0, so the
  // result cannot tell a bad or zero value from an option that was not asked for.
  for (UINT32 N = 0; N < OptionCount; N++) {
    if (strcasecmp(reinterpret_cast<const char *>(Options[N].OptionStr), Name) == 0) {
      return std::strtoull(reinterpret_cast<const char *>(Options[N].ValueStr), nullptr, 10);
    }
  }
  return 0;
}

bool OptionValuesValid(UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options) {
  uint64_t Block = RequestedValue(OptionCount, Options, "blksize");
  uint64_t Window = RequestedValue(OptionCount, Options, "windowsize");
  // Presence is tracked separately because RequestedValue returns 0 in both cases. A "blksize" of
  // "0" or "4" is rejected for being under 8, while a request with no "blksize" at all passes.
  bool AskedBlock = false, AskedWindow = false;
  for (UINT32 N = 0; N < OptionCount; N++) {
    AskedBlock = AskedBlock || strcasecmp(reinterpret_cast<const char *>(Options[N].OptionStr), "blksize") == 0;
    AskedWindow = AskedWindow || strcasecmp(reinterpret_cast<const char *>(Options[N].OptionStr), "windowsize") == 0;
  }
  return (!AskedBlock || (Block >= kMinBlockSize && Block <= kMaxBlockSize)) &&
         (!AskedWindow || (Window >= 1 && Window <= 65535));
}

// Option name/value pairs of an OACK packet; false when malformed.
bool OackOptions(const uint8_t *Packet, size_t Length, std::vector<std::pair<size_t, size_t>> *Pairs) {
  // Records offsets of names and values, and insists that both strings end inside the packet, so
  // callers can use them as C strings. For opcode 6, "tsize", "1024" (13 bytes with the
  // terminators) the pair is (2, 8) and the walk ends at 13. A bare opcode is well formed and
  // gives no pairs. After a false return Pairs may still hold the entries found before the bad
  // one.
  if (Length < 2 || ((Packet[0] << 8) | Packet[1]) != EFI_MTFTP4_OPCODE_OACK) return false;
  size_t At = 2;
  while (At < Length) {
    const void *NameEnd = std::memchr(Packet + At, 0, Length - At);
    if (NameEnd == nullptr) return false;
    size_t ValueAt = static_cast<size_t>(static_cast<const uint8_t *>(NameEnd) - Packet) + 1;
    if (ValueAt >= Length) return false;
    const void *ValueEnd = std::memchr(Packet + ValueAt, 0, Length - ValueAt);
    if (ValueEnd == nullptr) return false;
    Pairs->push_back({At, ValueAt});
    At = static_cast<size_t>(static_cast<const uint8_t *>(ValueEnd) - Packet) + 1;
  }
  return true;
}

// The value of option Name in an OACK; 0 when it is not there.
uint64_t OackValue(const std::vector<uint8_t> &Packet, const char *Name) {
  // A malformed OACK gives 0 as well, so it reads as one that grants no options.
  std::vector<std::pair<size_t, size_t>> Pairs;
  if (!OackOptions(Packet.data(), Packet.size(), &Pairs)) return 0;
  for (auto [Option, Value] : Pairs) {
    if (strcasecmp(reinterpret_cast<const char *>(&Packet[Option]), Name) == 0) {
      return std::strtoull(reinterpret_cast<const char *>(&Packet[Value]), nullptr, 10);
    }
  }
  return 0;
}

// Sends the request and waits for the server's first answer, retrying.
EFI_STATUS Request(Child &C, const Target &T, uint16_t LocalPort, const std::vector<uint8_t> &Rrq,
                   UdpDatagram *Reply) {
  Firmware &Fw = C.Owner->Fw;
  C.Link->DropQueued();
  // Each try has one deadline that covers both resolving the address and waiting for the answer,
  // so the call lasts about Tries times Timeout at worst. EFI_TIMEOUT from Send means the next hop
  // did not answer in this try, and another may work; other failures end the request. The reply is
  // returned unexamined and may be a TFTP error.
  for (uint16_t Try = 0; Try < T.Tries; Try++) {
    Ticks Deadline = Fw.Now() + T.Timeout;
    C.Owner->Requests++;
    EFI_STATUS Status = C.Link->Send(T.Server, LocalPort, T.Port, Rrq, Deadline);
    if (Status != EFI_SUCCESS && Status != EFI_TIMEOUT) return Status;
    if (Status == EFI_SUCCESS && C.Link->Wait(LocalPort, T.Server, Deadline, Reply)) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

EFI_STATUS CallCheck(Child &C, EFI_MTFTP4_TOKEN *Token, const std::vector<uint8_t> &Packet) {
  // Counts packets offered for checking, whether or not the token has a callback.
  C.Owner->Checked++;
  if (Token->CheckPacket == nullptr) return EFI_SUCCESS;
  // The packet the callback sees is a copy: it may not keep or change ours.
  std::vector<uint8_t> Copy = Packet;
  TplScope Guard(C.Owner->Fw.BootServices(), TPL_CALLBACK);
  return Token->CheckPacket(&C.If.Protocol, Token, static_cast<UINT16>(Copy.size()),
                            reinterpret_cast<EFI_MTFTP4_PACKET *>(Copy.data()));
}

// The whole download into the token's buffer. With "windowsize" W the
// server sends W blocks per acknowledgement (RFC 7440): the last block of
// each window is acknowledged, and a block out of order (one was lost)
// acknowledges the last one received in order, from which the server
// sends again.
EFI_STATUS Download(Child &C, EFI_MTFTP4_TOKEN *Token) {
  Firmware &Fw = C.Owner->Fw;
  Target T = TargetOf(C, Token->OverrideData);
  uint16_t LocalPort = C.Owner->TakePort(C);
  std::vector<uint8_t> Rrq = ReadRequest(Token->Filename, Token->ModeStr, Token->OptionCount, Token->OptionList);
  UdpDatagram D;
  EFI_STATUS Status = Request(C, T, LocalPort, Rrq, &D);
  if (Status != EFI_SUCCESS) return Status;

  // The port of the first answer identifies the transfer from here on. Acknowledgements go to it,
  // not to the port the request was sent to.
  const uint16_t Tid = D.SourcePort;
  uint8_t *Buffer = static_cast<uint8_t *>(Token->Buffer);
  // Without a buffer there is no room at all, so an announced size above zero ends in
  // EFI_BUFFER_TOO_SMALL with the size filled in. Callers can ask for a file's size this way.
  const uint64_t Room = Buffer != nullptr ? Token->BufferSize : 0;
  const uint64_t AskedBlockSize = RequestedValue(Token->OptionCount, Token->OptionList, "blksize");
  const uint64_t AskedWindow = RequestedValue(Token->OptionCount, Token->OptionList, "windowsize");
  uint64_t BlockSize = kBlockSize;
  uint64_t Window = 1;
  uint64_t InWindow = 0;  // blocks received since the last acknowledgement
  bool Rewound = false;   // a gap was acknowledged: later blocks out of order are dropped
  uint64_t Announced = 0;
  // The wire carries just the low 16 bits, so Next 65536 matches a block numbered 0. Counting in
  // 64 bits keeps the "first block" tests from becoming true again after the rollover.
  uint64_t Next = 1;  // the block wanted, counted past the 16-bit rollover
  uint64_t Received = 0;
  // Empty until the first acknowledgement. That also marks the phase in which an OACK is still
  // accepted and a timeout repeats the request instead.
  std::vector<uint8_t> LastSent;
  uint16_t TriesLeft = T.Tries;
  Ticks Deadline = 0;
  // Each acknowledgement restarts the timeout and restores the full number of tries, so the limit
  // applies to a stretch without progress and not to the whole file.
  auto Reply = [&](const std::vector<uint8_t> &Packet) -> EFI_STATUS {
    LastSent = Packet;
    TriesLeft = T.Tries;
    Deadline = Fw.Now() + T.Timeout;
    return C.Link->Send(T.Server, LocalPort, Tid, Packet, Deadline);
  };
  auto Abort = [&](uint16_t Code, const char *Message) {
    (void)C.Link->Send(T.Server, LocalPort, Tid, TftpError(Code, Message), Fw.Now() + T.Timeout);
  };

  // Each pass handles the datagram in D, beginning with the one Request returned, and then waits
  // at the bottom for the next. Packets that fit no branch are ignored and do not extend the
  // deadline.
  for (;;) {
    if (D.SourcePort != Tid) {
      // Another transfer's server: tell it, and carry on with ours.
      (void)C.Link->Send(D.Source, LocalPort, D.SourcePort,
                         TftpError(EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "unknown transfer"),
                         Fw.Now() + T.Timeout);
    } else if (D.Data.size() >= 2) {
      uint16_t Op = Get16(D.Data, 0);
      // The callback sees the error packet too, but its verdict is dropped because the transfer is
      // over either way. No error is sent back in reply to an error.
      if (Op == EFI_MTFTP4_OPCODE_ERROR && D.Data.size() >= 4) {
        (void)CallCheck(C, Token, D.Data);
        return EFI_TFTP_ERROR;
      }
      // Taken only as the very first step. A repeated OACK after acknowledgement 0 is ignored; if
      // that acknowledgement was lost, the timeout below sends it again.
      if (Op == EFI_MTFTP4_OPCODE_OACK && Next == 1 && LastSent.empty()) {
        Status = CallCheck(C, Token, D.Data);
        if (Status != EFI_SUCCESS) {
          Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "aborted");
          return Status;
        }
        // A server may lower what was asked, never raise it.
        uint64_t OfferedBlock = OackValue(D.Data, "blksize");
        uint64_t OfferedWindow = OackValue(D.Data, "windowsize");
        // An option that was not requested has an asked value of 0, so an offer of it fails as
        // well. With 1468 asked, 1024 is accepted, while 2048 and 4 are refused.
        if ((OfferedBlock != 0 && (OfferedBlock > AskedBlockSize || OfferedBlock < kMinBlockSize)) ||
            (OfferedWindow != 0 && OfferedWindow > AskedWindow)) {
          Abort(EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "option not as asked");
          return EFI_PROTOCOL_ERROR;
        }
        // An option missing from the OACK was not granted, so its TFTP default applies: 512 bytes,
        // one block per acknowledgement.
        BlockSize = OfferedBlock != 0 ? OfferedBlock : kBlockSize;
        Window = OfferedWindow != 0 ? OfferedWindow : 1;
        C.Owner->BlockSize = BlockSize;
        C.Owner->WindowSize = Window;
        Announced = OackValue(D.Data, "tsize");
        // Refuses before the server has sent any data and reports the announced size, so the
        // caller can allocate that much and read again. With room for 1000 bytes and a "tsize" of
        // 5000, BufferSize comes back as 5000.
        if (Announced > Room) {
          Abort(EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
          Token->BufferSize = Announced;
          return EFI_BUFFER_TOO_SMALL;
        }
        // Acknowledging block 0 accepts the options and makes the server start with block 1.
        Status = Reply(TftpAck(0));
        if (Status != EFI_SUCCESS) return Status;
      } else if (Op == EFI_MTFTP4_OPCODE_DATA && D.Data.size() >= 4 && D.Data.size() - 4 <= BlockSize) {
        if (Next == 1 && LastSent.empty()) {
          // DATA straight after the request: the server took no option.
          C.Owner->BlockSize = BlockSize;
          C.Owner->WindowSize = Window;
        }
        uint16_t Block = Get16(D.Data, 2);
        size_t Length = D.Data.size() - 4;
        if (Block == static_cast<uint16_t>(Next)) {
          Status = CallCheck(C, Token, D.Data);
          if (Status != EFI_SUCCESS) {
            Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "aborted");
            return Status;
          }
          // Checked before the copy, so nothing is written past the buffer. Announced was already
          // found to fit, or is 0, so the size reported here is what has arrived including this
          // block: the file is at least that large.
          if (Received + Length > Room) {
            Abort(EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
            Token->BufferSize = std::max(Announced, Received + Length);
            return EFI_BUFFER_TOO_SMALL;
          }
          // A final empty block can arrive when there is no buffer, and memcpy must not be given a
          // null pointer even for zero bytes.
          if (Length != 0) std::memcpy(Buffer + Received, D.Data.data() + 4, Length);
          Received += Length;
          Next++;
          Rewound = false;
          // A block shorter than the block size ends the file, and an empty one counts. A file of
          // 1024 bytes in 512-byte blocks therefore takes three: 512, 512 and 0.
          bool Last = Length < BlockSize;
          // The last block is acknowledged even in the middle of a window. With a window of 4,
          // blocks 1 to 3 just extend the deadline and block 4 is acknowledged.
          if (Last || ++InWindow == Window) {
            InWindow = 0;
            Status = Reply(TftpAck(Block));
            if (Status != EFI_SUCCESS) return Status;
          } else {
            Deadline = Fw.Now() + T.Timeout;  // the window is still coming
            TriesLeft = T.Tries;
          }
          if (Last) {
            Token->BufferSize = Received;
            return EFI_SUCCESS;
          }
        } else if ((Next > 1 || !LastSent.empty()) && !Rewound) {
          // A block again (our acknowledgement was lost) or one past a lost
          // block: acknowledge the last in order, once, and the server
          // goes on from it; the rest of its window is dropped.
          InWindow = 0;
          // Limits this to one acknowledgement per gap. Say the window is 4, block 3 is lost and 4
          // arrives: block 2 is acknowledged, 5 is dropped in silence, and block 3 clears the flag
          // when it comes. Answering each stray block would make the server rewind again and
          // again.
          Rewound = true;
          Status = Reply(TftpAck(static_cast<uint16_t>(Next - 1)));
          if (Status != EFI_SUCCESS) return Status;
        }
      }
    }
    if (LastSent.empty() && Deadline == 0) {
      // Only the request is out so far (the first answer was not usable).
      Deadline = Fw.Now() + T.Timeout;
    }
    while (!C.Link->Wait(LocalPort, T.Server, Deadline, &D)) {
      // T.Tries counts the timeouts allowed in a row. With 3, the first two resend and the third
      // sends an error to the server and gives up.
      if (TriesLeft <= 1) {
        Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "timed out");
        return EFI_TIMEOUT;
      }
      TriesLeft--;
      Deadline = Fw.Now() + T.Timeout;
      // Nothing has been accepted yet, so the request itself is repeated, to the server's request
      // port and not to Tid.
      if (LastSent.empty() && Next == 1) {
        (void)C.Link->Send(T.Server, LocalPort, T.Port, Rrq, Deadline);
      } else {
        // The server will start a new window after the block acknowledged here, so the window
        // state starts over too. The acknowledgement is rebuilt because LastSent may be behind: if
        // 8 was acknowledged and 9 to 11 arrived before the silence, this one says 11.
        InWindow = 0;
        Rewound = false;
        LastSent = TftpAck(static_cast<uint16_t>(Next - 1));
        (void)C.Link->Send(T.Server, LocalPort, Tid, LastSent, Deadline);
      }
    }
  }
}

// ---- Protocol functions ----

EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  Child *C = ChildOf(This);
  if (C == nullptr || ModeData == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(ModeData, 0, sizeof(*ModeData));
  ModeData->ConfigData = C->Config;
  // The list handed out is the child's own storage, so the caller's pointer holds until the next
  // GetModeData on this child or until the child is destroyed.
  C->Supported = SupportedOptions(C->Owner->Service->Offers);
  ModeData->SupportedOptionCount = static_cast<UINT8>(C->Supported.size());
  ModeData->SupportedOptions = C->Supported.data();
  // The structure is filled in even for an unconfigured child; just the status tells the
  // difference.
  return C->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_CONFIG_DATA *Config) {
  Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (C->Busy) return EFI_ACCESS_DENIED;
  // A null configuration resets the child and closes its link. It succeeds on an unconfigured
  // child too.
  if (Config == nullptr) {
    if (C->Link) C->Link->Close();
    C->Link.reset();
    C->Configured = false;
    C->Config = {};
    return EFI_SUCCESS;
  }
  if (C->Configured) return EFI_ACCESS_DENIED;  // reset with a null configuration first
  if (Config->UseDefaultSetting) return EFI_UNSUPPORTED;
  Ipv4 Station = ToIp(Config->StationIp), Mask = ToIp(Config->SubnetMask), Gateway = ToIp(Config->GatewayIp);
  Ipv4 Server = ToIp(Config->ServerIp);
  if (!IsUnicast(Station) || !IsValidMask(Mask) || !IsUnicast(Server)) return EFI_INVALID_PARAMETER;
  // A zero gateway means none. Any other must share the station's subnet, because UdpLink asks for
  // its MAC by ARP directly on the link.
  if (Gateway != Ipv4{}) {
    for (int I = 0; I < 4; I++) {
      if ((Gateway[I] & Mask[I]) != (Station[I] & Mask[I])) return EFI_INVALID_PARAMETER;
    }
  }
  if (C->Owner->Faults->Configure != EFI_SUCCESS) return C->Owner->Faults->Configure;
  // The link stays local until it has opened, so a failure leaves the child unconfigured and free
  // to be configured again.
  auto Link = std::make_unique<UdpLink>(C->Owner->Fw);
  EFI_STATUS Status = Link->Open(C->Owner->Ctrl.Handle(), Station, Mask, Gateway);
  if (Status != EFI_SUCCESS) return Status;
  C->Link = std::move(Link);
  C->Config = *Config;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_OVERRIDE_DATA *Override,
                          const UINT8 *Filename, const UINT8 *ModeStr, UINT8 OptionCount,
                          const EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
  Child *C = ChildOf(This);
  if (C == nullptr || Filename == nullptr || PacketLength == nullptr || !OptionsValid(OptionCount, OptionList) ||
      !OptionValuesValid(OptionCount, OptionList)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!C->Configured) return EFI_NOT_STARTED;
  if (C->Busy) return EFI_ACCESS_DENIED;
  if (!OptionsSupported(C->Owner->Service->Offers, OptionCount, OptionList)) return EFI_UNSUPPORTED;
  C->Owner->GetInfos++;
  // Injected after validation and counting, so a call that fails this way still shows up in
  // GetInfoCalls.
  if (C->Owner->Faults->GetInfo != EFI_SUCCESS) return C->Owner->Faults->GetInfo;
  // Cleared before any traffic, so a failure from here on leaves the caller with null and not a
  // stale pointer.
  if (Packet != nullptr) *Packet = nullptr;
  C->Busy = true;
  Target T = TargetOf(*C, Override);
  uint16_t LocalPort = C->Owner->TakePort(*C);
  UdpDatagram D;
  EFI_STATUS Status = Request(*C, T, LocalPort, ReadRequest(Filename, ModeStr, OptionCount, OptionList), &D);
  if (Status == EFI_SUCCESS) {
    bool IsError = D.Data.size() >= 2 && Get16(D.Data, 0) == EFI_MTFTP4_OPCODE_ERROR;
    if (!IsError) {
      // Only the first answer was wanted: end the server's transfer.
      (void)C->Link->Send(T.Server, LocalPort, D.SourcePort,
                          TftpError(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "information only"),
                          C->Owner->Fw.Now() + T.Timeout);
    }
    // Gives the error packet up to a second to leave, since the caller may reset the child right
    // after this returns.
    C->Link->Flush(C->Owner->Fw.Now() + kTicksPerSecond);
    *PacketLength = static_cast<UINT32>(D.Data.size());
    if (Packet != nullptr) {
      VOID *Copy = nullptr;
      // The copy comes from pool and belongs to the caller, who frees it. The extra byte keeps the
      // size above zero for an empty datagram.
      Status = C->Owner->Fw.BootServices()->AllocatePool(EfiBootServicesData, D.Data.size() + 1, &Copy);
      if (Status == EFI_SUCCESS) {
        std::memcpy(Copy, D.Data.data(), D.Data.size());
        *Packet = static_cast<EFI_MTFTP4_PACKET *>(Copy);
      }
    }
    // A server error still delivers its packet, so the caller can read the code and message. If
    // the allocation failed, that status is kept instead.
    if (Status == EFI_SUCCESS && IsError) Status = EFI_TFTP_ERROR;
  }
  C->Busy = false;
  return Status;
}

EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                               UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  Child *C = ChildOf(This);
  if (C == nullptr || Packet == nullptr || OptionCount == nullptr || PacketLen < 2) return EFI_INVALID_PARAMETER;
  auto *Bytes = reinterpret_cast<uint8_t *>(Packet);
  if (((Bytes[0] << 8) | Bytes[1]) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<size_t, size_t>> Pairs;
  if (!OackOptions(Bytes, PacketLen, &Pairs)) return EFI_PROTOCOL_ERROR;
  if (Pairs.empty()) return EFI_NOT_FOUND;
  *OptionCount = static_cast<UINT32>(Pairs.size());
  // Without a list pointer the call just reports the number of options.
  if (OptionList == nullptr) return EFI_SUCCESS;
  VOID *List = nullptr;
  EFI_STATUS Status =
      C->Owner->Fw.BootServices()->AllocatePool(EfiBootServicesData, Pairs.size() * sizeof(EFI_MTFTP4_OPTION), &List);
  if (Status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // Only this array is allocated, for the caller to free. The strings point into Packet, so the
  // packet has to outlive the list.
  auto *Options = static_cast<EFI_MTFTP4_OPTION *>(List);
  for (size_t N = 0; N < Pairs.size(); N++) {
    Options[N].OptionStr = Bytes + Pairs[N].first;
    Options[N].ValueStr = Bytes + Pairs[N].second;
  }
  *OptionList = Options;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  Child *C = ChildOf(This);
  if (C == nullptr || Token == nullptr || Token->Filename == nullptr ||
      !OptionsValid(Token->OptionCount, Token->OptionList) || !OptionValuesValid(Token->OptionCount, Token->OptionList) ||
      (Token->Buffer == nullptr && Token->BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!C->Configured) return EFI_NOT_STARTED;
  if (C->Busy) return EFI_ACCESS_DENIED;
  if (!OptionsSupported(C->Owner->Service->Offers, Token->OptionCount, Token->OptionList)) return EFI_UNSUPPORTED;
  C->Owner->ReadFiles++;
  if (C->Owner->Faults->ReadFile != EFI_SUCCESS) return C->Owner->Faults->ReadFile;
  // The calls that return above leave the token's Status and Event untouched; from here on both
  // are set, whatever the outcome.
  C->Busy = true;
  EFI_STATUS Status = Download(*C, Token);
  C->Link->Flush(C->Owner->Fw.Now() + kTicksPerSecond);
  // Cleared before the event is signalled, so a notify function can start another request on the
  // same child.
  C->Busy = false;
  Token->Status = Status;
  if (Token->Event != nullptr) C->Owner->Fw.BootServices()->SignalEvent(Token->Event);
  return Status;
}

EFI_STATUS EFIAPI WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL *This) {
  Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  C->Owner->Fw.Poll();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Mtftp4Service::Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (I->Faults->CreateChild != EFI_SUCCESS) return I->Faults->CreateChild;
  auto C = std::make_unique<Child>();
  C->Owner = I;
  C->If.Magic = kChildMagic;
  C->If.Self = C.get();
  auto &P = C->If.Protocol;
  P.GetModeData = GetModeData;
  P.Configure = Configure;
  P.GetInfo = GetInfo;
  P.ParseOptions = ParseOptions;
  P.ReadFile = ReadFile;
  P.WriteFile = WriteFile;
  P.ReadDirectory = ReadDirectory;
  P.Poll = Poll;
  // The handle is both input and output: null asks the firmware for a new handle, while an
  // existing one gets the protocol added. The caller's variable is written only on success.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      I->Fw.BootServices()->InstallProtocolInterface(&Handle, &gEfiMtftp4ProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (Status != EFI_SUCCESS) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  // Moving the owning pointer does not move the Child, so If.Self and the interface already
  // installed stay valid. Had the installation failed, the child would have been freed on return
  // without entering the list.
  I->Children.push_back(std::move(C));
  I->Created++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Mtftp4Service::Impl *I = SbOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto It = I->Children.begin(); It != I->Children.end(); ++It) {
    Child &C = **It;
    if (C.Handle != ChildHandle) continue;
    if (C.Busy) return EFI_ACCESS_DENIED;
    // Uninstalling comes first because it can be refused, and the child must then stay fully
    // usable. Erasing it frees the memory of the interface itself, so that has to come last.
    EFI_STATUS Status =
        I->Fw.BootServices()->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &C.If.Protocol);
    if (Status != EFI_SUCCESS) return Status;  // still opened by someone
    if (C.Link) C.Link->Close();
    I->Children.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

Mtftp4Service::Mtftp4Service() = default;

std::unique_ptr<Mtftp4Service> Mtftp4Service::Install(Firmware &Fw, net::Controller &Ctrl) {
  std::unique_ptr<Mtftp4Service> S(new Mtftp4Service());
  S->P = std::make_unique<Impl>(Fw, Ctrl);
  Impl &I = *S->P;
  // These pointers refer to the heap object that S owns, so they remain valid when the unique_ptr
  // is returned to the caller.
  I.Faults = &S->Faults;
  I.Service = S.get();
  I.Sb.Magic = kSbMagic;
  I.Sb.Owner = &I;
  I.Sb.Protocol.CreateChild = CreateChild;
  I.Sb.Protocol.DestroyChild = DestroyChild;
  EFI_HANDLE Handle = Ctrl.Handle();
  EFI_STATUS Status = Fw.BootServices()->InstallProtocolInterface(&Handle, &gEfiMtftp4ServiceBindingProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &I.Sb.Protocol);
  if (Status != EFI_SUCCESS) {
    Fw.Fail("MTFTP4 service binding could not be installed");
    return nullptr;
  }
  return S;
}

Mtftp4Service::~Mtftp4Service() {
  if (!P) return;
  // Children still alive mean that a user did not destroy them, which is reported as a firmware
  // failure. They are taken down all the same, as their interfaces live in memory about to be
  // freed.
  if (!P->Children.empty()) {
    P->Fw.Fail("MTFTP4 service removed with " + std::to_string(P->Children.size()) + " children alive");
    for (auto &C : P->Children) {
      (void)P->Fw.BootServices()->UninstallProtocolInterface(C->Handle, &gEfiMtftp4ProtocolGuid, &C->If.Protocol);
      if (C->Link) C->Link->Close();
    }
    P->Children.clear();
  }
  (void)P->Fw.BootServices()->UninstallProtocolInterface(P->Ctrl.Handle(), &gEfiMtftp4ServiceBindingProtocolGuid,
                                                         &P->Sb.Protocol);
}

EFI_HANDLE Mtftp4Service::Handle() const { return P->Ctrl.Handle(); }
// Children alive now, whereas ChildrenCreated counts those ever made and does not go down.
size_t Mtftp4Service::ChildCount() const { return P->Children.size(); }
uint64_t Mtftp4Service::ChildrenCreated() const { return P->Created; }
uint64_t Mtftp4Service::GetInfoCalls() const { return P->GetInfos; }
uint64_t Mtftp4Service::ReadFileCalls() const { return P->ReadFiles; }
uint64_t Mtftp4Service::PacketsChecked() const { return P->Checked; }
// One for each try made by Request, counted before the send, so tries that fail at address
// resolution are included.
uint64_t Mtftp4Service::RequestsSent() const { return P->Requests; }
// Like LastWindowSize, 0 until a download has settled its options or received data without them.
uint64_t Mtftp4Service::LastBlockSize() const { return P->BlockSize; }
uint64_t Mtftp4Service::LastWindowSize() const { return P->WindowSize; }

}  // namespace hostfw::tftp
