// A world for the UDP4 driver: a firmware with Ravonet and NetworkStack
// loaded as images, one segment, simulated controllers that both drivers
// bind to through the driver model, scripted peers, and helpers for UDP
// children, tokens and frames. Used by the UDP4 tests, the peer tests and
// the fuzz target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Frame.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "hostfw/netstack/NetworkStack.h"
#include "udp4/Udp4Service.h"
#include "uefi/Ip4Config2.h"
#include "uefi/Udp4.h"

// Declared at global scope, outside udp4world, so the World constructor can name it as the entry
// point of the image it registers.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace udp4world {

using hostfw::net::Frame;
using hostfw::net::Ipv4;
using hostfw::net::Mac;

inline EFI_IPv4_ADDRESS Addr(const Ipv4 &A) {
  EFI_IPv4_ADDRESS E;
  std::memcpy(E.Addr, A.data(), 4);
  return E;
}

inline Ipv4 Wire(const EFI_IPv4_ADDRESS &E) { return {E.Addr[0], E.Addr[1], E.Addr[2], E.Addr[3]}; }

// A completion token whose event counts its notifications.
struct Token {
  EFI_UDP4_COMPLETION_TOKEN T{};
  // Counts up over the token's whole life. Nothing here resets it, so a token posted a second time
  // is already Done() from its first completion.
  int Signals = 0;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }
  explicit Token(EFI_BOOT_SERVICES *Bs) {
    // The event keeps a raw pointer to this object as its context, so a Token must stay at one
    // address while the event exists. If creation fails, Event is null and the destructor has
    // nothing to close.
    if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &T.Event) != EFI_SUCCESS) {
      T.Event = nullptr;
    }
  }
  ~Token() {
    // A token may be destroyed after the firmware is gone. Asking HasActive() first avoids
    // reaching for boot services that no longer exist.
    if (T.Event != nullptr && hostfw::Firmware::HasActive()) {
      hostfw::Firmware::Active().BootServices()->CloseEvent(T.Event);
    }
  }
  // A copy would share the event, close it twice and never be counted, since Notify goes to the
  // original. Deleting the copy operations also suppresses the implicit moves.
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;
  bool Done() const { return Signals > 0; }
};

// Transmit data with room for 8 fragments over owned bytes.
struct TxBuffer {
  EFI_UDP4_TRANSMIT_DATA Tx{};
  // Tx ends in a fragment table of one entry. These seven must directly follow it, because a
  // driver indexes FragmentTable[1] and up straight past the end of Tx.
  EFI_UDP4_FRAGMENT_DATA More[7]{};
  EFI_UDP4_SESSION_DATA Session{};
  EFI_IPv4_ADDRESS Gateway{};
  // The fragment descriptors point into this vector and Tx.UdpSessionData into this object, so a
  // copied TxBuffer still refers to the original's memory. Keep the object alive and unchanged
  // until the transmit completes.
  std::vector<uint8_t> Bytes;

  // Data cut into Pieces fragments of about equal size; no fragment for
  // an empty datagram.
  void Set(std::vector<uint8_t> Data, unsigned Pieces = 1) {
    Bytes = std::move(Data);
    Tx.DataLength = static_cast<UINT32>(Bytes.size());
    // The limit by byte count keeps a fragment from being empty: 3 bytes asked for in 5 pieces
    // become 3 fragments, and 0 pieces become 1.
    Pieces = Bytes.empty() ? 0 : std::max(1u, std::min<unsigned>(Pieces, static_cast<unsigned>(Bytes.size())));
    Tx.FragmentCount = Pieces;
    size_t Offset = 0;
    for (unsigned Index = 0; Index < Pieces; Index++) {
      // The last fragment takes what the division leaves over: 10 bytes in 3 pieces are cut as 3,
      // 3 and 4.
      size_t Len = Index + 1 == Pieces ? Bytes.size() - Offset : Bytes.size() / Pieces;
      Fragment(Index).FragmentLength = static_cast<UINT32>(Len);
      Fragment(Index).FragmentBuffer = Bytes.data() + Offset;
      Offset += Len;
    }
  }
  // Sends to To:Port (source from the configuration unless given).
  void SetSession(const Ipv4 &To, uint16_t Port, const Ipv4 &From = {}, uint16_t FromPort = 0) {
    Session.DestinationAddress = Addr(To);
    Session.DestinationPort = Port;
    Session.SourceAddress = Addr(From);
    Session.SourcePort = FromPort;
    // Until this is called the pointer is null, and the datagram goes to the remote address and
    // port the child was configured with. Ports are in host order here, as UEFI has them.
    Tx.UdpSessionData = &Session;
  }
  EFI_UDP4_FRAGMENT_DATA &Fragment(unsigned Index) { return Index == 0 ? Tx.FragmentTable[0] : More[Index - 1]; }
};
// Fails the build if padding ever separates More from the table in Tx, which would make Fragment()
// and a driver disagree on where entry 1 lies.
static_assert(offsetof(TxBuffer, More) ==
              offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_UDP4_FRAGMENT_DATA));

// Deterministic bytes for datagram Seed.
inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  // The multiplier spreads neighbouring seeds apart, and the + 1 starts seed 0 from state 1. Size
  // plays no part, so a shorter pattern is a prefix of a longer one with the same seed.
  uint32_t State = Seed * 2654435761u + 1;
  for (size_t Index = 0; Index < Size; Index++) {
    State = State * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of a generator modulo 2^32 repeat after very short
    // periods. Seed 0 gives 0xC6 as its first byte.
    Bytes[Index] = static_cast<uint8_t>(State >> 16);
  }
  return Bytes;
}

// The payload of a completed receive, concatenated.
inline std::vector<uint8_t> DataOf(const EFI_UDP4_RECEIVE_DATA *RxData) {
  // The result is a copy and outlives the receive buffers. Call this before World::Recycle, which
  // hands the buffers back and clears RxData.
  std::vector<uint8_t> Bytes;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const auto *From = static_cast<const uint8_t *>(RxData->FragmentTable[Index].FragmentBuffer);
    Bytes.insert(Bytes.end(), From, From + RxData->FragmentTable[Index].FragmentLength);
  }
  return Bytes;
}

// The Internet checksum of the pseudo header and a UDP datagram, computed
// here independently of the driver: 0 for a datagram whose checksum holds.
inline uint16_t UdpSumCheck(const Ipv4 &Source, const Ipv4 &Destination, const uint8_t *Udp, size_t Length) {
  // Length enters the sum here for the pseudo header and again through the UDP header's own field.
  // Over a datagram whose checksum field is zero the result is the value to store, which is how
  // BuildUdp uses it.
  uint32_t Sum = (Source[0] << 8 | Source[1]) + (Source[2] << 8 | Source[3]) + (Destination[0] << 8 | Destination[1]) +
                 (Destination[2] << 8 | Destination[3]) + 17 + static_cast<uint32_t>(Length);
  for (size_t Index = 0; Index < Length; Index += 2) {
    // An odd last byte is the high half of a word padded with zero: 01 02 03 sums as 0x0102 +
    // 0x0300 = 0x0402.
    Sum += static_cast<uint32_t>(Udp[Index] << 8) | (Index + 1 < Length ? Udp[Index + 1] : 0);
  }
  // One fold can carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then 0 + 1 =
  // 1.
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<uint16_t>(~Sum);
}

// An IPv4 packet in a frame, header fields read as the wire has them.
struct Ip4View {
  uint8_t Tos = 0;
  uint16_t Total = 0;
  uint16_t Id = 0;
  uint16_t Fragment = 0;  // flags and offset
  uint8_t Ttl = 0;
  uint8_t Protocol = 0;
  Ipv4 Source{};
  Ipv4 Destination{};
  std::vector<uint8_t> Payload;  // after the header, up to Total
};

inline std::optional<Ip4View> ParseIp4(const Frame &F) {
  if (!F.Valid() || F.EtherType() != hostfw::net::kEtherTypeIpv4) {
    return std::nullopt;
  }
  std::vector<uint8_t> P = F.Payload();
  // The fixed header is 20 bytes, so this check keeps the reads below, up to P[19], inside the
  // payload.
  if (P.size() < 20 || (P[0] >> 4) != 4) {
    return std::nullopt;
  }
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it larger.
  size_t HeaderLength = (P[0] & 0x0F) * 4u;
  Ip4View V;
  V.Tos = P[1];
  V.Total = static_cast<uint16_t>(P[2] << 8 | P[3]);
  V.Id = static_cast<uint16_t>(P[4] << 8 | P[5]);
  V.Fragment = static_cast<uint16_t>(P[6] << 8 | P[7]);
  V.Ttl = P[8];
  V.Protocol = P[9];
  std::copy(P.begin() + 12, P.begin() + 16, V.Source.begin());
  std::copy(P.begin() + 16, P.begin() + 20, V.Destination.begin());
  // Total, not the frame size, ends the payload. A 29-byte packet padded to Ethernet's 46-byte
  // minimum loses its 17 padding bytes here. A Total beyond the frame is refused, as the copy
  // would run past P.
  if (V.Total < HeaderLength || V.Total > P.size()) {
    return std::nullopt;
  }
  V.Payload.assign(P.begin() + HeaderLength, P.begin() + V.Total);
  return V;
}

// The UDP datagrams a peer received (reassembled by IPv4 identification),
// with their payload and whether their checksum holds.
struct UdpView {
  Ipv4 Source{};
  Ipv4 Destination{};
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  uint16_t Checksum = 0;
  // False also for a zero checksum, which in IPv4 means the sender computed none. Check Checksum
  // itself to tell the two cases apart.
  bool ChecksumGood = false;
  uint8_t Ttl = 0;
  uint8_t Tos = 0;
  bool DontFragment = false;
  // How many IPv4 frames went into the datagram: 1 when unfragmented. A repeated fragment is
  // counted again.
  size_t Frames = 0;
  std::vector<uint8_t> Data;
};

// Keeps no state between calls: each call reassembles the whole list afresh. Datagrams come out in
// the order they were completed, and those still lacking a fragment at the end are left out.
inline std::vector<UdpView> UdpDatagrams(const std::deque<Frame> &Frames) {
  struct Partial {
    Ip4View First;
    std::vector<uint8_t> Bytes;
    // One flag per byte of Bytes, so gaps are noticed whatever order the fragments arrive in.
    std::vector<bool> Have;
    size_t Frames = 0;
    // SIZE_MAX means the final fragment has not been seen, so the length is still unknown.
    size_t Total = SIZE_MAX;
  };
  std::vector<std::pair<uint32_t, Partial>> Open;
  std::vector<UdpView> Out;
  for (const Frame &F : Frames) {
    std::optional<Ip4View> V = ParseIp4(F);
    if (!V || V->Protocol != 17) {
      continue;
    }
    uint32_t Key = static_cast<uint32_t>(V->Id) << 16 | V->Source[3];
    auto It = std::find_if(Open.begin(), Open.end(), [&](const auto &E) { return E.first == Key; });
    if (It == Open.end()) {
      Open.push_back({Key, Partial{}});
      // push_back may reallocate Open, so the iterator from find_if is replaced and not reused.
      It = Open.end() - 1;
    }
    Partial &P = It->second;
    // The low 13 bits count units of 8 bytes: 185 means byte offset 1480.
    size_t Offset = (V->Fragment & 0x1FFF) * 8u;
    // Addresses, TTL, TOS and flags are reported from the fragment at offset 0, even if it arrives
    // last.
    if (Offset == 0) {
      P.First = *V;
    }
    if (P.Bytes.size() < Offset + V->Payload.size()) {
      P.Bytes.resize(Offset + V->Payload.size());
      P.Have.resize(Offset + V->Payload.size());
    }
    std::copy(V->Payload.begin(), V->Payload.end(), P.Bytes.begin() + Offset);
    std::fill(P.Have.begin() + Offset, P.Have.begin() + Offset + V->Payload.size(), true);
    P.Frames++;
    // With the more-fragments bit clear this is the last fragment, or the only one, and its end is
    // the datagram's length.
    if ((V->Fragment & 0x2000) == 0) {
      P.Total = Offset + V->Payload.size();
    }
    // Complete only when the end is known and no byte is missing. The minimum of 8 keeps the
    // header reads below in bounds.
    if (P.Total != SIZE_MAX && P.Bytes.size() == P.Total &&
        std::all_of(P.Have.begin(), P.Have.end(), [](bool B) { return B; }) && P.Total >= 8) {
      UdpView U;
      U.Source = P.First.Source;
      U.Destination = P.First.Destination;
      U.SourcePort = static_cast<uint16_t>(P.Bytes[0] << 8 | P.Bytes[1]);
      U.DestinationPort = static_cast<uint16_t>(P.Bytes[2] << 8 | P.Bytes[3]);
      size_t Length = static_cast<size_t>(P.Bytes[4] << 8 | P.Bytes[5]);
      U.Checksum = static_cast<uint16_t>(P.Bytes[6] << 8 | P.Bytes[7]);
      // The length comparison must stay first: it stops UdpSumCheck from reading past Bytes when
      // the UDP length field claims more than arrived.
      U.ChecksumGood = Length == P.Total && U.Checksum != 0 &&
                       UdpSumCheck(U.Source, U.Destination, P.Bytes.data(), Length) == 0;
      U.Ttl = P.First.Ttl;
      U.Tos = P.First.Tos;
      U.DontFragment = (P.First.Fragment & 0x4000) != 0;
      U.Frames = P.Frames;
      U.Data.assign(P.Bytes.begin() + 8, P.Bytes.end());
      Out.push_back(std::move(U));
      // Frees the key, so a later datagram with the same identification starts afresh. P refers
      // into this entry and must not be used afterwards, which is why the erase comes last.
      Open.erase(It);
    }
  }
  return Out;
}

// An IPv4 datagram built by hand around a payload (network order, header
// checksum filled).
inline std::vector<uint8_t> BuildIp4(const Ipv4 &Source, const Ipv4 &Destination, uint8_t Protocol,
                                     const std::vector<uint8_t> &Payload, uint16_t Fragment = 0,
                                     uint16_t Id = 0x4321) {
  // The bytes start at zero, and the checksum field must still be zero when the sum is taken.
  // Fragment is the raw header field: 0x2000 is a first fragment with more to come, 0x00B9 a last
  // one at offset 1480.
  std::vector<uint8_t> B(20);
  B[0] = 0x45;
  // The 16-bit field holds totals up to 65535, so Payload can have at most 65515 bytes.
  uint16_t Total = static_cast<uint16_t>(20 + Payload.size());
  B[2] = static_cast<uint8_t>(Total >> 8);
  B[3] = static_cast<uint8_t>(Total);
  B[4] = static_cast<uint8_t>(Id >> 8);
  B[5] = static_cast<uint8_t>(Id);
  B[6] = static_cast<uint8_t>(Fragment >> 8);
  B[7] = static_cast<uint8_t>(Fragment);
  B[8] = 64;
  B[9] = Protocol;
  std::copy(Source.begin(), Source.end(), B.begin() + 12);
  std::copy(Destination.begin(), Destination.end(), B.begin() + 16);
  uint16_t Sum = hostfw::net::InternetChecksum(B.data(), 20);
  B[10] = static_cast<uint8_t>(Sum >> 8);
  B[11] = static_cast<uint8_t>(Sum);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

// A UDP datagram (header and payload) with its checksum, or with Checksum
// as given when it is not -1.
inline std::vector<uint8_t> BuildUdp(const Ipv4 &Source, const Ipv4 &Destination, uint16_t SourcePort,
                                     uint16_t DestinationPort, const std::vector<uint8_t> &Data,
                                     int Checksum = -1, int LengthField = -1) {
  std::vector<uint8_t> U(8);
  // LengthField lets a test claim a length that differs from the real one. The computed checksum
  // then covers the claimed field, while the pseudo header uses the real size.
  uint16_t Length = static_cast<uint16_t>(LengthField >= 0 ? LengthField : 8 + Data.size());
  U[0] = static_cast<uint8_t>(SourcePort >> 8);
  U[1] = static_cast<uint8_t>(SourcePort);
  U[2] = static_cast<uint8_t>(DestinationPort >> 8);
  U[3] = static_cast<uint8_t>(DestinationPort);
  U[4] = static_cast<uint8_t>(Length >> 8);
  U[5] = static_cast<uint8_t>(Length);
  U.insert(U.end(), Data.begin(), Data.end());
  uint16_t Sum = static_cast<uint16_t>(Checksum);
  if (Checksum < 0) {
    // Taken while U[6] and U[7] are still zero. A result of 0 is sent as 0xFFFF, since 0 on the
    // wire means no checksum; both are zero in one's complement, so the datagram still verifies.
    // Passing Checksum = 0 builds a datagram without one.
    Sum = UdpSumCheck(Source, Destination, U.data(), U.size());
    Sum = Sum == 0 ? 0xFFFF : Sum;
  }
  U[6] = static_cast<uint8_t>(Sum >> 8);
  U[7] = static_cast<uint8_t>(Sum);
  return U;
}

inline EFI_UDP4_CONFIG_DATA FixedConfig(const Ipv4 &Station, uint16_t Port, const Ipv4 &Mask = {255, 255, 255, 0}) {
  // Fields not set below stay zero: no default address, so the station address and mask apply, no
  // remote end, no accept flags and no timeouts.
  EFI_UDP4_CONFIG_DATA Config{};
  Config.StationAddress = Addr(Station);
  Config.SubnetMask = Addr(Mask);
  Config.StationPort = Port;
  Config.TimeToLive = 64;
  return Config;
}

struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_UDP4_PROTOCOL *Udp4 = nullptr;
  // Steps from the protocol pointer to the driver's record around it, so it needs a non-null Udp4
  // of a child that still exists.
  Udp4Child *Record() const { return UDP4_CHILD_FROM_PROTOCOL(Udp4); }
};

struct Host {
  hostfw::net::Controller *Nic = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;  // UDP4
  Udp4Service *Service() const { return UDP4_SERVICE_FROM_BINDING(Binding); }
  Ipv4 Ip{};  // the address tests give its children by default
};

class World {
 public:
  explicit World(size_t HostCount = 1, uint32_t Mtu = 1500, hostfw::Options Opts = hostfw::Options()) {
    Fw = std::make_unique<hostfw::Firmware>(Opts);
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "udp4");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    // The steps depend on each other and stop at the first failure, leaving Ok false. Tests should
    // check Ok before they use Hosts, which may be empty or short.
    Ok = Fw->LoadImageByName("Ravonet", &RavonetImage) == EFI_SUCCESS &&
         BS()->StartImage(RavonetImage, nullptr, nullptr) == EFI_SUCCESS &&
         hostfw::StartNetworkStack(*Fw, &StackImage) == EFI_SUCCESS;
    for (size_t Index = 0; Ok && Index < HostCount; Index++) {
      Ok = AddHost(Mtu) != nullptr;
    }
  }
  ~World() { Shutdown(); }

  // Destroys the children and unloads both drivers; the firmware stays for
  // the leak check. StackUnloaded and RavonetUnloaded keep the statuses.
  void Shutdown() {
    for (Child &C : Children) {
      // Skips a child whose handle the firmware no longer knows, since Record() would then read a
      // freed record.
      if (C.Handle == nullptr || !Fw->IsHandle(C.Handle)) {
        continue;
      }
      // A Child does not note its host, so the host is found by comparing services. The pointer is
      // read once, before DestroyChild, because the loop goes on comparing after the record is
      // gone.
      Udp4Service *Service = C.Record()->Service;
      for (Host &H : Hosts) {
        if (Service == H.Service()) {
          (void)H.Binding->DestroyChild(H.Binding, C.Handle);
        }
      }
    }
    Children.clear();
    // Tokens go after the children, because a child may hold a posted token until it is destroyed.
    Tokens.clear();
    Peers.clear();
    // The stack sits above Ravonet, so it is unloaded first, in reverse of the start order.
    // Clearing each handle makes a second Shutdown, from the destructor, harmless.
    if (StackImage != nullptr) {
      StackUnloaded = BS()->UnloadImage(StackImage);
      StackImage = nullptr;
    }
    if (RavonetImage != nullptr) {
      RavonetUnloaded = BS()->UnloadImage(RavonetImage);
      RavonetImage = nullptr;
    }
    // Controllers were made on the segment and go before it. Hosts is not cleared, so its Nic and
    // Binding pointers must not be used from here on.
    Nics.clear();
    Seg.reset();
    Hii.reset();
  }

  Host *AddHost(uint32_t Mtu) {
    uint8_t Index = static_cast<uint8_t>(Nics.size() + 1);
    Nics.push_back(hostfw::net::MakeController(*Fw, *Seg, Mac{0x02, 0, 0, 0, 0x30, Index}, Mtu));
    // Recursive, as a board's boot manager connects: Ravonet binds, then
    // UDP4 above it.
    if (BS()->ConnectController(Nics.back()->Handle(), nullptr, nullptr, TRUE) != EFI_SUCCESS) {
      return nullptr;
    }
    VOID *Binding = nullptr;
    if (BS()->HandleProtocol(Nics.back()->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Binding) != EFI_SUCCESS) {
      return nullptr;
    }
    Hosts.push_back(Host{Nics.back().get(), static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding),
                         Ipv4{10, 0, 0, static_cast<uint8_t>(Index + 1)}});
    // Points into a vector, so a further AddHost may invalidate it. Keep the index instead.
    return &Hosts.back();
  }

  // A new child of host Index; a null Udp4 when CreateChild failed.
  Child NewChild(size_t Index = 0) {
    Child C;
    EFI_SERVICE_BINDING_PROTOCOL *Binding = Hosts[Index].Binding;
    if (Binding->CreateChild(Binding, &C.Handle) != EFI_SUCCESS ||
        BS()->HandleProtocol(C.Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&C.Udp4)) != EFI_SUCCESS) {
      return Child{};
    }
    // Recorded so that Shutdown can destroy it; the caller's copy names the same child.
    Children.push_back(C);
    return C;
  }

  // Index must be the host that created C. On failure C and its record stay as they were, so
  // Shutdown tries again.
  EFI_STATUS DestroyChild(Child &C, size_t Index = 0) {
    EFI_STATUS Status = Hosts[Index].Binding->DestroyChild(Hosts[Index].Binding, C.Handle);
    if (Status == EFI_SUCCESS) {
      Children.erase(std::remove_if(Children.begin(), Children.end(),
                                    [&](const Child &Other) { return Other.Handle == C.Handle; }),
                     Children.end());
      C = Child{};
    }
    return Status;
  }

  // A child of host Index configured with Config (default: the host's
  // address, Port); a null Udp4 when Configure failed.
  Child Configured(size_t Index, uint16_t Port, EFI_UDP4_CONFIG_DATA *Config = nullptr) {
    Child C = NewChild(Index);
    if (C.Udp4 == nullptr) {
      return C;
    }
    // Port counts only when Config is null; otherwise the port comes from Config. The driver gets
    // a local copy.
    EFI_UDP4_CONFIG_DATA Data = Config != nullptr ? *Config : FixedConfig(Hosts[Index].Ip, Port);
    // A child that fails to configure stays in Children, so Shutdown still destroys it.
    if (C.Udp4->Configure(C.Udp4, &Data) != EFI_SUCCESS) {
      return Child{};
    }
    return C;
  }

  Token *NewToken() {
    // Held by pointer, so growth of the vector does not move a Token whose address its event and
    // the driver have. It is valid until Shutdown.
    Tokens.push_back(std::make_unique<Token>(BS()));
    return Tokens.back().get();
  }

  // Posts a receive on C.
  Token *PostReceive(const Child &C, EFI_STATUS *Status = nullptr) {
    Token *T = NewToken();
    // The token is returned even when Receive refuses it, so pass Status to tell a refusal from a
    // receive still pending.
    EFI_STATUS Result = C.Udp4->Receive(C.Udp4, &T->T);
    if (Status != nullptr) {
      *Status = Result;
    }
    return T;
  }

  // Hands a completed receive back.
  void Recycle(Token *T) {
    // Only a successful receive carries data to return. Clearing RxData afterwards makes a second
    // call do nothing, where it would otherwise signal an event already given back.
    if (T->T.Status == EFI_SUCCESS && T->T.Packet.RxData != nullptr) {
      BS()->SignalEvent(T->T.Packet.RxData->RecycleSignal);
      T->T.Packet.RxData = nullptr;
    }
  }

  hostfw::net::Peer *AddPeer(const Ipv4 &Ip, uint8_t MacLast = 0x99) {
    // The fifth octet is 0x40 where controllers have 0x30, so the two never clash. Several peers
    // on the segment need different MacLast values.
    Peers.push_back(std::make_unique<hostfw::net::Peer>(*Seg, Mac{0x02, 0, 0, 0, 0x40, MacLast}, Ip));
    return Peers.back().get();
  }

  // Advances virtual time in Step until Done holds or Limit has passed.
  bool RunUntil(const std::function<bool()> &Done, std::chrono::milliseconds Limit = std::chrono::seconds(5),
                std::chrono::microseconds Step = std::chrono::milliseconds(1)) {
    auto Spent = std::chrono::microseconds(0);
    // Done is tested before the limit, so a condition met by the last step still counts, and a
    // zero Limit tests it once. Step must be positive or the loop cannot end.
    while (!Done()) {
      if (Spent >= Limit) {
        return false;
      }
      Fw->Advance(Step);
      Spent += Step;
    }
    return true;
  }
  void Run(std::chrono::milliseconds Time) { Fw->Advance(Time); }

  // The static default address through the controller's Config2.
  EFI_STATUS SetStaticAddress(size_t Index, const Ipv4 &Address, const Ipv4 &Mask) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = BS()->HandleProtocol(Hosts[Index].Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Interface);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    auto *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    // The policy comes first, because UEFI accepts a manual address only under the static policy.
    Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Addr(Address), Addr(Mask)};
    // UEFI allows EFI_NOT_READY here while the address is still being set up. The status is passed
    // on, so a caller may have to run time before using the address.
    return Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  }

  EFI_BOOT_SERVICES *BS() { return Fw->BootServices(); }

  // Declared first and so destroyed last, after the members that were built on it.
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;  // Ravonet's form needs the platform's HII services
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::vector<std::unique_ptr<hostfw::net::Controller>> Nics;
  std::vector<std::unique_ptr<hostfw::net::Peer>> Peers;
  std::vector<Host> Hosts;
  std::vector<Child> Children;
  std::vector<std::unique_ptr<Token>> Tokens;
  EFI_HANDLE RavonetImage = nullptr;
  EFI_HANDLE StackImage = nullptr;
  bool Ok = false;
  // Also EFI_SUCCESS before Shutdown and when the image was never loaded, so look at it only after
  // Shutdown in a world whose Ok was true.
  EFI_STATUS StackUnloaded = EFI_SUCCESS;
  EFI_STATUS RavonetUnloaded = EFI_SUCCESS;
};

}  // namespace udp4world
