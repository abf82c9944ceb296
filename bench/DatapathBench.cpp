// The IPv4 datapath of the product against lwIP, in one run, interleaved.
//
// Ravonet runs on the bench firmware: pool allocation straight to malloc,
// lean TPL, events and deferred calls (bench/BenchFirmware.h), and a link
// that completes a transmit at once and hands prebuilt frames to receive
// (bench/BenchLink.h). The simulator only provides the protocol database
// and driver model for the setup; nothing on the measured path goes through
// it. lwIP runs in two builds with a no-op interface (bench/LwipPeer.h): as
// a firmware builds it, the peer of the ratios, and Debian's desktop
// library for reference; the floor (bench/DatapathFloor.h) is the limit.
//
// All carry the same UDP datagrams at the IPv4 layer, UDP on neither side:
// the product as an IPv4 child whose payload is the UDP header and data
// (two fragments, as a UDP layer hands them down), lwIP through a raw pcb
// for protocol 17 with the same two pieces as reference pbufs.
// Reported per datagram: nanoseconds (median of the rounds), allocation
// attempts (product: pool allocations, events created and deferred calls
// queued; lwIP: its pool and heap allocations) and payload bytes copied
// (product: CopyMem reading the user's buffer or a received frame, counted
// through a link-time wrap; lwIP: its copies out of the same memory, the
// desktop build's pbuf copy functions).
//
// --count N runs every case's chosen --side N times once, in a function of
// its own (CountedRun), for an instruction count under callgrind
// (bench/datapath-instructions).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFirmware.h"
#include "bench/BenchLink.h"
#include "bench/DatapathFloor.h"
#include "bench/LwipPeer.h"
#include "hostfw/Firmware.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/netstack/NetworkStack.h"
#include "ravonet/Ip4Driver.h"
#include "runtime/ByteOrder.h"
#include "uefi/Dpc.h"
#include "uefi/Ip4.h"
#include "uefi/Udp4.h"

namespace {

constexpr uint32_t kStation = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kPeer = 0x0A000009;     // 10.0.0.9
constexpr uint16_t kPort = 7000;
constexpr uint32_t kMtu = 1500;
constexpr uint32_t kPiece = 1480;  // IPv4 payload per full fragment
constexpr uint8_t kStationMac[6] = {0x02, 0, 0, 0, 0x10, 1};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0x20, 9};

// ---- Payload-copy accounting of the product ---------------------------------

struct Range {
  const uint8_t *Begin;
  const uint8_t *End;
};
std::vector<Range> PayloadMemory;
bool CountCopies = false;
uint64_t PayloadCopied = 0;

}  // namespace

extern "C" VOID *__real__Z7CopyMemPvPKvm(VOID *Destination, const VOID *Source, UINTN Length);
extern "C" VOID *__wrap__Z7CopyMemPvPKvm(VOID *Destination, const VOID *Source, UINTN Length) {
  if (CountCopies) {
    const auto *From = static_cast<const uint8_t *>(Source);
    for (const Range &R : PayloadMemory) {
      if (From < R.End && From + Length > R.Begin) {
        PayloadCopied += (uint64_t)(std::min(From + Length, R.End) - std::max(From, R.Begin));
      }
    }
  }
  return __real__Z7CopyMemPvPKvm(Destination, Source, Length);
}

namespace {

// ---- Datagrams --------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = (uint8_t)(Index * 7 + Seed);
  }
  return Bytes;
}

// A UDP datagram from the peer to the station carrying Payload: without a
// checksum, or (Checksum) with it.
std::vector<uint8_t> UdpDatagram(const std::vector<uint8_t> &Payload, bool Checksum) {
  std::vector<uint8_t> Out(8 + Payload.size());
  uint16_t Length = (uint16_t)Out.size();
  StoreBe16(&Out[0], kPort);
  StoreBe16(&Out[2], kPort);
  StoreBe16(&Out[4], Length);
  std::copy(Payload.begin(), Payload.end(), Out.begin() + 8);
  if (Checksum) {
    uint32_t Sum = (kPeer >> 16) + (kPeer & 0xFFFF) + (kStation >> 16) + (kStation & 0xFFFF) + 17 + Length;
    for (size_t Index = 0; Index < Out.size(); Index += 2) {
      Sum += (uint32_t)(Out[Index] << 8 | (Index + 1 < Out.size() ? Out[Index + 1] : 0));
    }
    while (Sum > 0xFFFF) {
      Sum = (Sum & 0xFFFF) + (Sum >> 16);
    }
    uint16_t Value = (uint16_t)~Sum;
    Value = Value == 0 ? 0xFFFF : Value;  // 0 would mean no checksum
    StoreBe16(&Out[6], Value);
  }
  return Out;
}

// The IPv4 fragments (header included) of Udp from the peer to the station.
std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t> &Udp, uint16_t Id) {
  std::vector<std::vector<uint8_t>> Out;
  for (size_t Offset = 0; Offset < Udp.size(); Offset += kPiece) {
    size_t Len = std::min<size_t>(kPiece, Udp.size() - Offset);
    std::vector<uint8_t> F(20 + Len);
    uint16_t Total = (uint16_t)F.size();
    uint16_t Flags = (uint16_t)((Offset / 8) | (Offset + Len < Udp.size() ? 0x2000 : 0));
    F[0] = 0x45;
    StoreBe16(&F[2], Total);
    StoreBe16(&F[4], Id);
    StoreBe16(&F[6], Flags);
    F[8] = 64;
    F[9] = 17;
    StoreBe32(&F[12], kPeer);
    StoreBe32(&F[16], kStation);
    uint32_t Sum = 0;
    for (int Word = 0; Word < 20; Word += 2) {
      Sum += LoadBe16(&F[Word]);
    }
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
    StoreBe16(&F[10], (uint16_t)~Sum);
    std::copy(Udp.begin() + (long)Offset, Udp.begin() + (long)(Offset + Len), F.begin() + 20);
    Out.push_back(std::move(F));
  }
  return Out;
}

// ---- The product on the bench firmware --------------------------------------

template <typename CompletionToken>
struct TokenOf {
  CompletionToken T{};
  uint64_t Signals = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<TokenOf *>(Context)->Signals++; }
};
using Token = TokenOf<EFI_IP4_COMPLETION_TOKEN>;
using UdpToken = TokenOf<EFI_UDP4_COMPLETION_TOKEN>;

class Product {
 public:
  bool Setup() {
    hostfw::Options Opts;
    Opts.BacktraceDepth = 0;
    Fw = std::make_unique<hostfw::Firmware>(Opts);
    Fw->SetFailureHandler([this](const std::string &Message) { Failures.push_back(Message); });
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Bs = Fw->BootServices();
    BenchFirmwareOverlay(Bs);
    if (!ReplaceDpc()) {
      return Fail("cannot install the bench DPC service");
    }
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    if (Fw->LoadImageByName("Ravonet", &Image) != EFI_SUCCESS || Bs->StartImage(Image, nullptr, nullptr) != EFI_SUCCESS) {
      return Fail("the driver did not start");
    }
    LinkDevice = std::make_unique<bench::Link>(kStationMac, kPeerMac, kMtu);
    if (LinkDevice->Install(Bs) != EFI_SUCCESS) {
      return Fail("cannot install the link");
    }
    EFI_HANDLE Drivers[] = {Image, nullptr};
    if (Bs->ConnectController(LinkDevice->Controller(), Drivers, nullptr, FALSE) != EFI_SUCCESS) {
      return Fail("the driver did not bind the link");
    }
    if (Bs->OpenProtocol(LinkDevice->Controller(), &gEfiIp4ServiceBindingProtocolGuid,
                         reinterpret_cast<VOID **>(&Binding), Image, LinkDevice->Controller(),
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
        Binding->CreateChild(Binding, &Child) != EFI_SUCCESS ||
        Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)) != EFI_SUCCESS) {
      return Fail("no IPv4 child");
    }
    Config.DefaultProtocol = 17;
    Config.AcceptIcmpErrors = TRUE;
    Config.StationAddress = Net(kStation);
    Config.SubnetMask = Net(0xFFFFFF00u);
    Config.TimeToLive = 64;
    if (Ip4->Configure(Ip4, &Config) != EFI_SUCCESS) {
      return Fail("the child did not take its address");
    }
    for (Token *T : {&Tx, &Rx}) {
      if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Token::Notify, T, &T->T.Event) != EFI_SUCCESS) {
        return Fail("no token event");
      }
    }
    // Our UDP4 driver over the same service, from the network-stack image.
    EFI_SERVICE_BINDING_PROTOCOL *UdpBinding = nullptr;
    if (hostfw::StartNetworkStack(*Fw, &Stack) != EFI_SUCCESS ||
        Bs->OpenProtocol(LinkDevice->Controller(), &gEfiUdp4ServiceBindingProtocolGuid,
                         reinterpret_cast<VOID **>(&UdpBinding), Image, LinkDevice->Controller(),
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
        UdpBinding->CreateChild(UdpBinding, &UdpChild) != EFI_SUCCESS ||
        Bs->HandleProtocol(UdpChild, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp4)) != EFI_SUCCESS) {
      return Fail("no UDP4 child");
    }
    UdpConfig.StationAddress = Net(kStation);
    UdpConfig.SubnetMask = Net(0xFFFFFF00u);
    UdpConfig.StationPort = kPort;
    UdpConfig.RemoteAddress = Net(kPeer);
    UdpConfig.RemotePort = kPort;
    UdpConfig.TimeToLive = 64;
    for (UdpToken *T : {&UTx, &URx}) {
      if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UdpToken::Notify, T, &T->T.Event) != EFI_SUCCESS) {
        return Fail("no token event");
      }
    }
    return true;
  }

  // One child configured at a time, so that a datagram reaches only the
  // child the case measures: the IPv4 child, or (Udp) the UDP4 child.
  bool Use(bool Udp) {
    if (Udp == UdpInUse) {
      return true;
    }
    bool Done = Udp ? Ip4->Configure(Ip4, nullptr) == EFI_SUCCESS && Udp4->Configure(Udp4, &UdpConfig) == EFI_SUCCESS
                    : Udp4->Configure(Udp4, nullptr) == EFI_SUCCESS && Ip4->Configure(Ip4, &Config) == EFI_SUCCESS;
    UdpInUse = Udp;
    return Done;
  }

  void Teardown() {
    if (Bs == nullptr) {
      return;
    }
    for (Token *T : {&Tx, &Rx}) {
      if (T->T.Event != nullptr) {
        (void)Bs->CloseEvent(T->T.Event);
      }
    }
    for (UdpToken *T : {&UTx, &URx}) {
      if (T->T.Event != nullptr) {
        (void)Bs->CloseEvent(T->T.Event);
      }
    }
    if (Stack != nullptr) {
      (void)Bs->UnloadImage(Stack);
    }
    if (Child != nullptr) {
      (void)Binding->DestroyChild(Binding, Child);
    }
    if (Image != nullptr) {
      (void)Bs->UnloadImage(Image);
    }
    if (LinkDevice != nullptr) {
      LinkDevice->Uninstall();
    }
    LinkDevice.reset();
    for (const std::string &M : Failures) {
      std::fprintf(stderr, "firmware: %s\n", M.c_str());
    }
    // The simulator's accounting saw only part of the pool (the product's
    // blocks came from malloc), so its records are not released: the
    // process ends here.
    (void)Hii.release();
    (void)Fw.release();
    Bs = nullptr;
  }

  // Transmit Udp (header and data in two fragments, as a UDP layer hands
  // them) to the peer.
  void PrepareTransmit(const std::vector<uint8_t> &Udp) {
    TxUdp = Udp;
    TxData = {};
    TxData.Data.DestinationAddress = Net(kPeer);
    TxData.Data.TotalDataLength = (UINT32)TxUdp.size();
    TxData.Data.FragmentCount = 2;
    TxData.Data.FragmentTable[0] = {8, TxUdp.data()};
    TxData.More = {(UINT32)(TxUdp.size() - 8), TxUdp.data() + 8};
    Tx.T.Packet.TxData = &TxData.Data;
    PayloadMemory = {{TxUdp.data(), TxUdp.data() + TxUdp.size()}};
  }

  // Transmits the prepared token through a child (IPv4 or UDP4) and polls:
  // true when it completed once, successfully.
  template <typename Protocol, typename TokenType>
  static bool Sent(Protocol *Child, TokenType &T) {
    uint64_t Before = T.Signals;
    if (Child->Transmit(Child, &T.T) != EFI_SUCCESS) {
      return false;
    }
    (void)Child->Poll(Child);
    return T.Signals == Before + 1 && T.T.Status == EFI_SUCCESS;
  }

  bool Transmit() { return Sent(Ip4, Tx); }

  // The link's frames for Datagram are made once and offered again each time.
  void PrepareReceive(const std::vector<std::vector<uint8_t>> &Datagram) {
    std::vector<bench::LinkFrame *> &Made = FramesOf[&Datagram];
    if (Made.empty()) {
      for (const std::vector<uint8_t> &Bytes : Datagram) {
        Made.push_back(LinkDevice->MakeFrame(Bytes));
      }
    }
    Frames = Made;
    Headers.clear();
    PayloadMemory.clear();
    RxExpected = 0;
    for (const std::vector<uint8_t> &Bytes : Datagram) {
      Headers.emplace_back(Bytes.begin(), Bytes.begin() + 20);
      RxExpected += (UINT32)Bytes.size() - 20;
    }
    for (bench::LinkFrame *F : Frames) {
      PayloadMemory.push_back({F->Bytes.data() + 20, F->Bytes.data() + F->Bytes.size()});
    }
  }

  // Posts the receive token, hands the frames to the link and polls: the
  // received data, or null when the datagram did not arrive.
  template <typename Protocol, typename TokenType>
  auto Received(Protocol *Child, TokenType &T) -> decltype(T.T.Packet.RxData) {
    uint64_t Before = T.Signals;
    if (Child->Receive(Child, &T.T) != EFI_SUCCESS || !OfferFrames()) {
      return nullptr;
    }
    (void)Child->Poll(Child);
    if (T.Signals != Before + 1 || T.T.Status != EFI_SUCCESS) {
      return nullptr;
    }
    return T.T.Packet.RxData;
  }

  EFI_IP4_RECEIVE_DATA *Deliver() { return Received(Ip4, Rx); }

  // Hands the prepared frames to the link, each with its header as it came
  // (as a driver's receive buffer holds a fresh frame each time).
  bool OfferFrames() {
    for (size_t Index = 0; Index < Frames.size(); Index++) {
      std::memcpy(Frames[Index]->Bytes.data(), Headers[Index].data(), 20);
      if (!LinkDevice->Offer(Frames[Index])) {
        return false;
      }
    }
    return true;
  }

  // A delivery (IPv4 or UDP4 receive data) of Expected bytes, given back.
  template <typename ReceiveData>
  bool Recycled(ReceiveData *Data, UINT32 Expected) {
    if (Data == nullptr) {
      return false;
    }
    bool Whole = Data->DataLength == Expected;
    (void)Bs->SignalEvent(Data->RecycleSignal);
    return Whole;
  }

  // A delivery's bytes in order, the delivery given back; with every
  // frame back with the link, or nothing.
  template <typename ReceiveData>
  std::vector<uint8_t> Contents(ReceiveData *Data) {
    std::vector<uint8_t> Got;
    if (Data == nullptr) {
      return Got;
    }
    for (UINT32 Index = 0; Index < Data->FragmentCount; Index++) {
      const auto *Bytes = static_cast<const uint8_t *>(Data->FragmentTable[Index].FragmentBuffer);
      Got.insert(Got.end(), Bytes, Bytes + Data->FragmentTable[Index].FragmentLength);
    }
    (void)Bs->SignalEvent(Data->RecycleSignal);
    return LinkDevice->FramesOut() == 0 ? Got : std::vector<uint8_t>();
  }

  bool Receive() { return Recycled(Deliver(), RxExpected); }

  // Every frame is back with the link, every datagram's data intact.
  bool CheckReceived(const std::vector<uint8_t> &Udp) { return Contents(Deliver()) == Udp; }

  // Transmit Payload through the UDP4 child to its configured remote.
  void PrepareUdpTransmit(const std::vector<uint8_t> &Payload) {
    UdpPayload = Payload;
    UTxData = {};
    UTxData.DataLength = (UINT32)UdpPayload.size();
    UTxData.FragmentCount = 1;
    UTxData.FragmentTable[0] = {(UINT32)UdpPayload.size(), UdpPayload.data()};
    UTx.T.Packet.TxData = &UTxData;
    PayloadMemory = {{UdpPayload.data(), UdpPayload.data() + UdpPayload.size()}};
  }

  bool UdpTransmit() { return Sent(Udp4, UTx); }

  EFI_UDP4_RECEIVE_DATA *UdpDeliver() { return Received(Udp4, URx); }

  bool UdpReceive() { return Recycled(UdpDeliver(), RxExpected - 8); }

  // The payload of Udp (header and payload) delivered intact.
  bool CheckUdpReceived(const std::vector<uint8_t> &Udp) {
    return Contents(UdpDeliver()) == std::vector<uint8_t>(Udp.begin() + 8, Udp.end());
  }

  bench::Link &LinkOf() { return *LinkDevice; }
  std::vector<std::string> Failures;

 private:
  static EFI_IPv4_ADDRESS Net(uint32_t Host) {
    EFI_IPv4_ADDRESS A;
    for (int Byte = 0; Byte < 4; Byte++) {
      A.Addr[Byte] = (UINT8)(Host >> (24 - 8 * Byte));
    }
    return A;
  }

  bool Fail(const char *What) {
    std::fprintf(stderr, "product setup: %s\n", What);
    for (const std::string &M : Failures) {
      std::fprintf(stderr, "  firmware: %s\n", M.c_str());
    }
    return false;
  }

  // The product finds the bench's DPC service instead of the simulator's.
  bool ReplaceDpc() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (Bs->LocateHandleBuffer(ByProtocol, &gEfiDpcProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count; Index++) {
        VOID *Interface = nullptr;
        if (Bs->HandleProtocol(Handles[Index], &gEfiDpcProtocolGuid, &Interface) == EFI_SUCCESS) {
          (void)Bs->UninstallProtocolInterface(Handles[Index], &gEfiDpcProtocolGuid, Interface);
        }
      }
      (void)Bs->FreePool(Handles);
    }
    EFI_HANDLE Handle = nullptr;
    return Bs->InstallProtocolInterface(&Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, BenchDpc()) ==
           EFI_SUCCESS;
  }

  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;
  std::unique_ptr<bench::Link> LinkDevice;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Image = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_CONFIG_DATA Config{};
  Token Tx;
  Token Rx;
  EFI_HANDLE Stack = nullptr;
  EFI_HANDLE UdpChild = nullptr;
  EFI_UDP4_PROTOCOL *Udp4 = nullptr;
  EFI_UDP4_CONFIG_DATA UdpConfig{};
  bool UdpInUse = false;
  UdpToken UTx;
  UdpToken URx;
  EFI_UDP4_TRANSMIT_DATA UTxData{};
  std::vector<uint8_t> UdpPayload;
  struct {
    EFI_IP4_TRANSMIT_DATA Data;
    EFI_IP4_FRAGMENT_DATA More;
  } TxData{};
  std::vector<uint8_t> TxUdp;
  std::map<const void *, std::vector<bench::LinkFrame *>> FramesOf;
  std::vector<bench::LinkFrame *> Frames;
  std::vector<std::vector<uint8_t>> Headers;
  UINT32 RxExpected = 0;
};

// ---- The measurement --------------------------------------------------------

using Clock = std::chrono::steady_clock;

enum SideKind { SideRavonet, SideFirmware, SideDesktop, SideFloor, kSides };
const char *const kSideNames[kSides] = {"ravonet", "lwip-firmware", "lwip-desktop", "floor"};

struct Side {
  std::vector<double> RoundNs;  // per datagram, one entry per round
  double Allocations = 0;       // per datagram
  double Pool = 0, Events = 0, Deferred = 0;  // the product's, per datagram
  double Copied = 0;            // per datagram
  double Frames = 0;            // per datagram
  bool Runs = true;
  bool Failed = false;
  double Median() const {
    if (RoundNs.empty()) {
      return 0;
    }
    std::vector<double> Sorted = RoundNs;
    std::sort(Sorted.begin(), Sorted.end());
    return Sorted[Sorted.size() / 2];
  }
};

// The frames of one receive case as one lwIP build gets them: copies of its
// own, since lwIP's reassembly writes into the headers.
struct PeerFrames {
  std::vector<std::vector<uint8_t>> Bytes;
  std::vector<lwippeer::Frame> Table;
};

struct Case {
  Case(std::string N, bool U, bool T, size_t P, bool D, uint64_t I)
      : Name(std::move(N)), Udp(U), Transmit(T), Payload(P), DesktopRuns(D), Iterations(I) {}
  std::string Name;
  bool Udp;  // through the UDP layers (our UDP4, lwIP's UDP), checksums on; else the IPv4 layer alone
  bool Transmit;
  size_t Payload;       // UDP payload bytes
  bool DesktopRuns;     // the desktop build can carry it
  uint64_t Iterations;  // per round
  Side Sides[kSides];
  std::vector<uint8_t> UdpBytes;  // the UDP header and payload
  std::vector<std::vector<uint8_t>> Datagram;
  PeerFrames Peer[2];  // firmware, desktop
  std::vector<const uint8_t *> FloorFrames;
  std::vector<uint32_t> FloorLengths;
};

struct Peers {
  const lwippeer::Ops *Build[2];  // firmware, desktop
};

bool PeerOnce(const lwippeer::Ops *Peer, PeerFrames &F, Case &C) {
  if (C.Transmit) {
    return C.Udp ? Peer->TransmitUdp(C.UdpBytes.data() + 8, (uint16_t)(C.UdpBytes.size() - 8), kPeer, kPort)
                 : Peer->TransmitIp(C.UdpBytes.data(), (uint16_t)C.UdpBytes.size(), kPeer);
  }
  for (size_t Index = 0; Index < F.Bytes.size(); Index++) {
    std::memcpy(F.Bytes[Index].data(), C.Datagram[Index].data(), 20);
  }
  return Peer->Receive(F.Table.data(), F.Table.size(), !C.Udp) == C.UdpBytes.size() - (C.Udp ? 8 : 0);
}

bool FloorOnce(dpfloor::State &S, Case &C) {
  if (C.Transmit) {
    return dpfloor::Transmit(&S, C.UdpBytes.data(), (uint32_t)C.UdpBytes.size(), kMtu, C.Udp) > 0;
  }
  for (size_t Index = 0; Index < C.Datagram.size(); Index++) {
    std::memcpy(const_cast<uint8_t *>(C.FloorFrames[Index]), C.Datagram[Index].data(), 20);
  }
  return dpfloor::Receive(&S, C.FloorFrames.data(), C.FloorLengths.data(), C.FloorFrames.size(), C.Udp) ==
         C.UdpBytes.size();
}

// The measured loops, one function per side (callgrind's collection is
// switched on inside them).
__attribute__((noinline)) bool MeasureRavonet(Product &P, Case &C, uint64_t N) {
  for (uint64_t Index = 0; Index < N; Index++) {
    if (!(C.Udp ? (C.Transmit ? P.UdpTransmit() : P.UdpReceive()) : (C.Transmit ? P.Transmit() : P.Receive()))) {
      return false;
    }
  }
  return true;
}

__attribute__((noinline)) bool MeasureLwipFirmware(const lwippeer::Ops *Peer, Case &C, uint64_t N) {
  for (uint64_t Index = 0; Index < N; Index++) {
    if (!PeerOnce(Peer, C.Peer[0], C)) {
      return false;
    }
  }
  return true;
}

__attribute__((noinline)) bool MeasureLwipDesktop(const lwippeer::Ops *Peer, Case &C, uint64_t N) {
  for (uint64_t Index = 0; Index < N; Index++) {
    if (!PeerOnce(Peer, C.Peer[1], C)) {
      return false;
    }
  }
  return true;
}

__attribute__((noinline)) bool MeasureFloor(dpfloor::State &S, Case &C, uint64_t N) {
  for (uint64_t Index = 0; Index < N; Index++) {
    if (!FloorOnce(S, C)) {
      return false;
    }
  }
  return true;
}

struct Runner;
bool CountedRun(Runner &R, SideKind Kind, Case &C, uint64_t N);

struct Runner {
  Product &Ours;
  Peers &Lwip;
  dpfloor::State &Floor;

  bool Prepare(Case &C) {
    if (!Ours.Use(C.Udp)) {
      std::fprintf(stderr, "%s: the product's child for it did not take its configuration\n", C.Name.c_str());
      return false;
    }
    if (C.Transmit && C.Udp) {
      Ours.PrepareUdpTransmit(std::vector<uint8_t>(C.UdpBytes.begin() + 8, C.UdpBytes.end()));
    } else if (C.Transmit) {
      Ours.PrepareTransmit(C.UdpBytes);
    } else {
      Ours.PrepareReceive(C.Datagram);
    }
    return true;
  }

  bool Run(SideKind Kind, Case &C, uint64_t N) {
    switch (Kind) {
      case SideRavonet:
        return MeasureRavonet(Ours, C, N);
      case SideFirmware:
        return MeasureLwipFirmware(Lwip.Build[0], C, N);
      case SideDesktop:
        return MeasureLwipDesktop(Lwip.Build[1], C, N);
      default:
        return MeasureFloor(Floor, C, N);
    }
  }

  double TimeNs(SideKind Kind, Case &C) {
    Clock::time_point Start = Clock::now();
    if (!Run(Kind, C, C.Iterations)) {
      C.Sides[Kind].Failed = true;
    }
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count() /
           (double)C.Iterations;
  }
};

// The runs of --count, apart from the checks' and warm-up's runs of the
// same loops, so that callgrind can collect these alone.
__attribute__((noinline)) bool CountedRun(Runner &R, SideKind Kind, Case &C, uint64_t N) { return R.Run(Kind, C, N); }

void SetupCase(Case &C, uint16_t Id, Peers &Lwip) {
  C.UdpBytes = UdpDatagram(Pattern(C.Payload, (uint8_t)Id), C.Udp);
  C.Sides[SideDesktop].Runs = C.DesktopRuns;
  if (C.Transmit) {
    return;
  }
  C.Datagram = Fragments(C.UdpBytes, Id);
  for (int Build = 0; Build < 2; Build++) {
    PeerFrames &F = C.Peer[Build];
    F.Bytes = C.Datagram;
    for (std::vector<uint8_t> &Bytes : F.Bytes) {
      F.Table.push_back({Bytes.data(), (uint16_t)Bytes.size()});
    }
  }
  // The floor reads the firmware build's copies, restored the same way.
  for (std::vector<uint8_t> &Bytes : C.Peer[0].Bytes) {
    C.FloorFrames.push_back(Bytes.data());
    C.FloorLengths.push_back((uint32_t)Bytes.size());
  }
}

// Checks first, outside the timing: the datagrams arrive whole and right,
// the frames go out in the expected number, and the counters per datagram.
bool CheckAndCount(Runner &R, Case &C) {
  constexpr uint64_t kCounted = 64;
  if (!R.Prepare(C)) {
    return false;
  }
  if (!C.Transmit && !(C.Udp ? R.Ours.CheckUdpReceived(C.UdpBytes) : R.Ours.CheckReceived(C.UdpBytes))) {
    std::fprintf(stderr, "%s: the product delivered something else\n", C.Name.c_str());
    return false;
  }
  // Warm: free lists hold what a datagram of this size needs.
  for (int Kind = 0; Kind < kSides; Kind++) {
    if (C.Sides[Kind].Runs && !R.Run((SideKind)Kind, C, 4)) {
      std::fprintf(stderr, "%s: a warm-up datagram failed (%s)\n", C.Name.c_str(), kSideNames[Kind]);
      return false;
    }
  }
  BenchCounts Before = BenchFirmwareCounts();
  uint64_t Sent = R.Ours.LinkOf().FramesSent();
  PayloadCopied = 0;
  CountCopies = true;
  bool Done = R.Run(SideRavonet, C, kCounted);
  CountCopies = false;
  if (!Done) {
    std::fprintf(stderr, "%s: the product failed\n", C.Name.c_str());
    return false;
  }
  Side &Ours = C.Sides[SideRavonet];
  Ours.Allocations = (double)(BenchFirmwareCounts().All() - Before.All()) / kCounted;
  Ours.Pool = (double)(BenchFirmwareCounts().Pool - Before.Pool) / kCounted;
  Ours.Events = (double)(BenchFirmwareCounts().Events - Before.Events) / kCounted;
  Ours.Deferred = (double)(BenchFirmwareCounts().Deferred - Before.Deferred) / kCounted;
  Ours.Copied = (double)PayloadCopied / kCounted;
  Ours.Frames = C.Transmit ? (double)(R.Ours.LinkOf().FramesSent() - Sent) / kCounted : (double)C.Datagram.size();
  for (int Build = 0; Build < 2; Build++) {
    SideKind Kind = Build == 0 ? SideFirmware : SideDesktop;
    if (!C.Sides[Kind].Runs) {
      continue;
    }
    const lwippeer::Ops *Peer = R.Lwip.Build[Build];
    if (C.Transmit) {
      Peer->CountCopiesFrom(C.UdpBytes.data() + (C.Udp ? 8 : 0), C.UdpBytes.data() + C.UdpBytes.size());
    } else {
      for (const lwippeer::Frame &F : C.Peer[Build].Table) {
        Peer->CountCopiesFrom(F.Bytes + 20, F.Bytes + F.Length);
      }
    }
    uint64_t Allocs = Peer->Allocations();
    uint64_t Copied = Peer->BytesCopied();
    uint64_t Out = Peer->FramesSent();
    Done = R.Run(Kind, C, kCounted);
    Peer->ForgetCopySources();
    if (!Done) {
      std::fprintf(stderr, "%s: lwIP's %s build failed\n", C.Name.c_str(), Peer->Build);
      return false;
    }
    C.Sides[Kind].Allocations = (double)(Peer->Allocations() - Allocs) / kCounted;
    C.Sides[Kind].Copied = (double)(Peer->BytesCopied() - Copied) / kCounted;
    C.Sides[Kind].Frames =
        C.Transmit ? (double)(Peer->FramesSent() - Out) / kCounted : (double)C.Datagram.size();
    if (C.Sides[Kind].Frames != Ours.Frames) {
      std::fprintf(stderr, "%s: lwIP's %s build sent %.1f frames per datagram, the product %.1f\n", C.Name.c_str(),
                   Peer->Build, C.Sides[Kind].Frames, Ours.Frames);
      return false;
    }
  }
  return true;
}

std::string Format(const char *Spec, double Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), Spec, Value);
  return Text;
}

void PrintTable(std::vector<Case> &Cases, int Rounds, const Peers &Lwip) {
  std::printf("Datapath per datagram: Ravonet (and our UDP4 above it) on the bench firmware, lwIP %s as a\n"
              "firmware builds it (the ratio's peer), Debian's desktop liblwip (reference), and the floor of the work;\n"
              "IPv4 rows: UDP on neither side; UDP rows: UDP on both, checksums computed and checked\n",
              Lwip.Build[0]->Version());
  std::printf("median of %d interleaved rounds; allocs = allocation attempts; copied = payload bytes copied\n\n",
              Rounds);
  std::printf("%-26s %6s %9s %9s %7s %9s %7s %9s %13s %11s %13s\n", "case", "frames", "Ravonet", "lwIP fw",
              "ratio", "lwIP dsk", "ratio", "floor", "allocs R/fw", "copied R/fw", "R pool/ev/dpc");
  std::printf("%-26s %6s %9s %9s %7s %9s %7s %9s\n", "", "", "ns", "ns", "R/fw", "ns", "R/dsk", "ns");
  for (Case &C : Cases) {
    Side &Ours = C.Sides[SideRavonet];
    Side &Fw = C.Sides[SideFirmware];
    Side &Desk = C.Sides[SideDesktop];
    std::string DeskNs = "-", DeskRatio = "-";
    if (Desk.Runs) {
      DeskNs = Format("%.0f", Desk.Median());
      DeskRatio = Format("%.2fx", Ours.Median() / Desk.Median());
    }
    char Allocs[40], Copied[40], Split[48];
    std::snprintf(Allocs, sizeof(Allocs), "%.1f / %.1f", Ours.Allocations, Fw.Allocations);
    std::snprintf(Copied, sizeof(Copied), "%.0f / %.0f", Ours.Copied, Fw.Copied);
    std::snprintf(Split, sizeof(Split), "%.1f/%.1f/%.1f", Ours.Pool, Ours.Events, Ours.Deferred);
    std::printf("%-26s %6.0f %9.0f %9.0f %6.2fx %9s %7s %9.0f %13s %11s %13s\n", C.Name.c_str(), Ours.Frames,
                Ours.Median(), Fw.Median(), Ours.Median() / Fw.Median(), DeskNs.c_str(), DeskRatio.c_str(),
                C.Sides[SideFloor].Median(), Allocs, Copied, Split);
  }
  std::printf("\nRavonet allocs: pool allocations + events created + deferred calls queued; lwIP: pool and heap\n"
              "allocations. The desktop build reassembles at most 10 fragments (IP_REASS_MAX_PBUFS).\n");
}

}  // namespace

int main(int argc, char **argv) {
  int Rounds = 15;
  double Scale = 1.0;
  const char *Only = nullptr;
  uint64_t Count = 0;
  int CountSide = -1;
  bool List = false;
  for (int Index = 1; Index < argc; Index++) {
    if (std::strcmp(argv[Index], "--list") == 0) {
      List = true;
    } else if (std::strcmp(argv[Index], "--rounds") == 0 && Index + 1 < argc) {
      Rounds = std::max(1, std::atoi(argv[++Index]));
    } else if (std::strcmp(argv[Index], "--scale") == 0 && Index + 1 < argc) {
      Scale = std::max(0.001, std::atof(argv[++Index]));
    } else if (std::strcmp(argv[Index], "--only") == 0 && Index + 1 < argc) {
      Only = argv[++Index];
    } else if (std::strcmp(argv[Index], "--count") == 0 && Index + 1 < argc) {
      Count = (uint64_t)std::max(1, std::atoi(argv[++Index]));
    } else if (std::strcmp(argv[Index], "--side") == 0 && Index + 1 < argc) {
      const char *Name = argv[++Index];
      for (int Kind = 0; Kind < kSides; Kind++) {
        if (std::strcmp(Name, kSideNames[Kind]) == 0) {
          CountSide = Kind;
        }
      }
      if (CountSide < 0) {
        std::fprintf(stderr, "--side: one of ravonet, lwip-firmware, lwip-desktop, floor\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--scale F] [--only TEXT] [--count N --side SIDE] [--list]\n",
                   argv[0]);
      return 2;
    }
  }
  if ((Count > 0) != (CountSide >= 0)) {
    std::fprintf(stderr, "--count and --side go together\n");
    return 2;
  }

  std::vector<Case> Cases;
  auto Add = [&](const char *Name, bool Udp, bool Transmit, size_t Payload, bool DesktopRuns, uint64_t Iterations) {
    Cases.emplace_back(Name, Udp, Transmit, Payload, DesktopRuns, Iterations);
  };
  Add("transmit 1472", false, true, 1472, true, 20000);
  Add("transmit 65507 (45 frames)", false, true, 65507, true, 600);
  Add("receive 1472 whole", false, false, 1472, true, 20000);
  Add("receive 10 fragments", false, false, 10 * kPiece - 8, true, 3000);
  Add("receive 45 fragments", false, false, 65507, false, 500);
  Add("UDP transmit 1472", true, true, 1472, true, 20000);
  Add("UDP transmit 65507", true, true, 65507, true, 300);
  Add("UDP receive 1472", true, false, 1472, true, 20000);
  Add("UDP receive 65507", true, false, 65507, false, 300);
  if (Only != nullptr) {
    // One kind of case alone, for a profile of it: the case of that very
    // name, or every case whose name holds the text.
    bool Exact = std::any_of(Cases.begin(), Cases.end(), [&](const Case &C) { return C.Name == Only; });
    Cases.erase(std::remove_if(Cases.begin(), Cases.end(),
                               [&](const Case &C) {
                                 return Exact ? C.Name != Only : C.Name.find(Only) == std::string::npos;
                               }),
                Cases.end());
    if (Cases.empty()) {
      std::fprintf(stderr, "no case is named like '%s'\n", Only);
      return 2;
    }
  }

  if (List) {
    for (const Case &C : Cases) {
      std::printf("%s\n", C.Name.c_str());
    }
    return 0;
  }

  Peers Lwip = {{LwipFirmwarePeer(), LwipDesktopPeer()}};
  uint16_t Id = 1;
  for (Case &C : Cases) {
    C.Iterations = std::max<uint64_t>(1, (uint64_t)((double)C.Iterations * Scale));
    SetupCase(C, Id++, Lwip);
  }

  Product Ours;
  if (!Ours.Setup()) {
    return 1;
  }
  for (const lwippeer::Ops *Peer : Lwip.Build) {
    if (!Peer->Setup(kStation, kPort)) {
      std::fprintf(stderr, "lwIP's %s build did not come up\n", Peer->Build);
      return 1;
    }
  }
  dpfloor::State Floor;
  Floor.Station = kStation;
  Floor.Peer = kPeer;
  Runner R{Ours, Lwip, Floor};

  for (Case &C : Cases) {
    if (!CheckAndCount(R, C)) {
      return 1;
    }
  }

  if (Count > 0) {
    for (Case &C : Cases) {
      if (!C.Sides[CountSide].Runs) {
        continue;
      }
      if (!R.Prepare(C)) {
        return 1;
      }
      if (!CountedRun(R, (SideKind)CountSide, C, Count)) {
        std::fprintf(stderr, "%s: %s failed\n", C.Name.c_str(), kSideNames[CountSide]);
        return 1;
      }
      std::printf("%s: %s ran %llu datagrams\n", C.Name.c_str(), kSideNames[CountSide], (unsigned long long)Count);
    }
    Ours.Teardown();
    return 0;
  }

  for (int Round = 0; Round < Rounds; Round++) {
    for (Case &C : Cases) {
      if (!R.Prepare(C)) {
        return 1;
      }
      // The sides take turns in a rotating order, so that none always
      // follows another.
      for (int Turn = 0; Turn < kSides; Turn++) {
        SideKind Kind = (SideKind)((Turn + Round) % kSides);
        if (C.Sides[Kind].Runs) {
          C.Sides[Kind].RoundNs.push_back(R.TimeNs(Kind, C));
        }
      }
    }
  }

  PrintTable(Cases, Rounds, Lwip);
  Ours.Teardown();
  for (const Case &C : Cases) {
    for (const Side &S : C.Sides) {
      if (S.Failed) {
        std::fprintf(stderr, "%s: a datagram failed during the timing\n", C.Name.c_str());
        return 1;
      }
    }
  }
  return 0;
}
