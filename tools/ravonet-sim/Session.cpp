#include "tools/ravonet-sim/Session.h"

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Bridge.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "tools/ravonet-sim/Wire.h"
#include "uefi/Ip4.h"
#include "uefi/Ip4Config2.h"

// The entry point of the Ravonet image: the only symbol the tool takes
// from the driver. Everything after it goes through the firmware.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace ravosim {

namespace {

using Clock = std::chrono::steady_clock;

// Receive tokens kept posted on the child: enough for a burst of
// datagrams between two polls of the loop.
constexpr size_t kReceiveSlots = 8;
// Echo replies in flight at most; beyond this a datagram is dropped.
constexpr size_t kMaxTransmits = 64;
// Step of the real-time loop: the latency of an echo.
constexpr auto kStep = std::chrono::milliseconds(1);
// How long the stop waits for echo replies still leaving.
constexpr auto kDrainLimit = std::chrono::seconds(1);
// Log lines per drop reason before the rest are only counted.
constexpr uint64_t kLoggedDropsPerReason = 5;

volatile sig_atomic_t gStopSignal = 0;
void OnStopSignal(int Signal) { gStopSignal = Signal; }

const char *StatusName(EFI_STATUS Status) {
  static const std::map<EFI_STATUS, const char *> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_IP_ADDRESS_CONFLICT, "EFI_IP_ADDRESS_CONFLICT"},
  };
  auto It = Names.find(Status);
  if (It != Names.end()) {
    return It->second;
  }
  static thread_local char Text[32];
  std::snprintf(Text, sizeof(Text), "status 0x%llx", static_cast<unsigned long long>(Status));
  return Text;
}

EFI_IPv4_ADDRESS Efi(const Address &A) {
  EFI_IPv4_ADDRESS E;
  std::memcpy(E.Addr, A.data(), 4);
  return E;
}

Address FromEfi(const EFI_IPv4_ADDRESS &E) { return {E.Addr[0], E.Addr[1], E.Addr[2], E.Addr[3]}; }

VOID EFIAPI MarkDone(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// How the run ends; the worst outcome wins.
enum class Outcome { Ok = 0, Unsupported = 1, Failed = 2 };

struct RxSlot {
  EFI_IP4_COMPLETION_TOKEN Token{};
  bool Posted = false;  // the driver holds the token
  bool Done = false;    // set by the token's event
};

struct TxSlot {
  EFI_IP4_COMPLETION_TOKEN Token{};
  EFI_IP4_TRANSMIT_DATA TxData{};
  std::vector<uint8_t> Bytes;  // header and payload; valid until the event
  bool Done = false;
  std::string Peer;  // A.B.C.D:port
  size_t PayloadSize = 0;
};

class Session {
 public:
  explicit Session(const SimOptions &O) : Opts(O), Started(Clock::now()) {}
  int Run();

 private:
  void Log(const std::string &Line);
  void Error(const std::string &Line);
  // Records a failed call; EFI_UNSUPPORTED means the driver lacks the
  // operation. True when Status is a success.
  bool Check(EFI_STATUS Status, const std::string &What);
  void CountDrop(const std::string &Reason, uint64_t N = 1, const std::string &Detail = "");

  bool OpenLink();
  bool StartDriver();
  bool StartHost();
  void Serve();
  void Stop();
  void Report();

  bool PostReceive(RxSlot &Slot);
  void ServeReceives(bool Stopping);
  void Echo(const EFI_IP4_RECEIVE_DATA *RxData);
  void ReapTransmits();
  void WatchCounters();
  void RunFor(Clock::duration Limit, const std::function<bool()> &Done);

  const SimOptions &Opts;
  Clock::time_point Started;
  Outcome Result = Outcome::Ok;
  size_t FirmwareFailures = 0;
  size_t BaselineEvents = 0;

  // Destroyed in reverse order of creation: bridge and controller before
  // their segment, all of them before the firmware.
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;  // the driver's setup form needs them
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  std::unique_ptr<hostfw::net::Bridge> Link;
  std::unique_ptr<WireLog> Wire;
  int TapId = 0;

  EFI_HANDLE Image = nullptr;
  bool Connected = false;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  bool Configured = false;
  Address Station{};

  std::vector<std::unique_ptr<RxSlot>> Receives;
  std::list<std::unique_ptr<TxSlot>> Transmits;

  uint64_t Delivered = 0;
  uint64_t Echoed = 0;
  std::map<std::string, uint64_t> DropCounts;
  uint64_t SeenNicDrops = 0;
  uint64_t SeenBridgeDrops = 0;
};

void Session::Log(const std::string &Line) {
  double T = std::chrono::duration<double>(Clock::now() - Started).count();
  std::printf("[%9.3f] %s\n", T, Line.c_str());
  std::fflush(stdout);
}

void Session::Error(const std::string &Line) {
  std::fflush(stdout);
  std::fprintf(stderr, "ravonet-sim: %s\n", Line.c_str());
  std::fflush(stderr);
}

bool Session::Check(EFI_STATUS Status, const std::string &What) {
  if (!EFI_ERROR(Status)) {
    return true;
  }
  if (Status == EFI_UNSUPPORTED) {
    Error("the driver does not support " + What + " in this build (EFI_UNSUPPORTED)");
    Result = std::max(Result, Outcome::Unsupported);
  } else {
    Error(What + " failed: " + StatusName(Status));
    Result = Outcome::Failed;
  }
  return false;
}

void Session::CountDrop(const std::string &Reason, uint64_t N, const std::string &Detail) {
  uint64_t &Count = DropCounts[Reason];
  uint64_t Before = Count;
  Count += N;
  if (Before < kLoggedDropsPerReason) {
    std::string Line = "drop: " + Reason + (Detail.empty() ? "" : " (" + Detail + ")");
    if (N > 1) {
      Line += " x" + std::to_string(N);
    }
    if (Count >= kLoggedDropsPerReason) {
      Line += "; further drops of this kind are only counted";
    }
    Log(Line);
  }
}

// ---- Set-up ------------------------------------------------------------------

bool Session::OpenLink() {
  hostfw::Options FwOpts;
  FwOpts.RealTime = true;
  Fw = std::make_unique<hostfw::Firmware>(FwOpts);
  // Misuse of the firmware by the driver is reported and fails the run at
  // the end; stopping here would skip the orderly stop.
  Fw->SetFailureHandler([this](const std::string &Message) {
    FirmwareFailures++;
    Error("firmware: " + Message);
  });
  Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
  BaselineEvents = Fw->LiveEvents();

  Seg = std::make_unique<hostfw::net::Segment>(*Fw, "ravonet-sim");
  if (!Opts.PcapFile.empty()) {
    std::string Why;
    if (!Seg->Capture(Opts.PcapFile, &Why)) {
      Error("cannot write the capture " + Opts.PcapFile + ": " + Why);
      return false;
    }
  }

  hostfw::net::ControllerOptions Nc;
  Nc.Address = Opts.Mac;
  Nc.MaxPacketSize = Opts.Mtu;
  Nc.Name = "ravonet-sim";
  if (EFI_ERROR(hostfw::net::Controller::Create(*Fw, Seg.get(), Nc, &Nic)) || Nic == nullptr) {
    Error("cannot build the simulated controller");
    return false;
  }

  std::string Where = Opts.Netns.empty() ? "" : " in network namespace " + Opts.Netns;
  if (!Opts.Netns.empty() && access(("/run/netns/" + Opts.Netns).c_str(), F_OK) != 0) {
    Error("no network namespace " + Opts.Netns + " (see ip netns list)");
    return false;
  }
  if (Opts.Netns.empty() && if_nametoindex(Opts.Interface.c_str()) == 0) {
    Error("no interface " + Opts.Interface + " (see ip link)");
    return false;
  }
  std::string Why;
  Link = hostfw::net::Bridge::Open(*Seg, Opts.Interface, Opts.Netns, &Why);
  if (Link == nullptr) {
    if (Why.find("Operation not permitted") != std::string::npos ||
        Why.find("Permission denied") != std::string::npos) {
      Error("no rights to attach to " + Opts.Interface + Where + ": " + Why +
            " (a packet socket needs CAP_NET_RAW, a namespace CAP_SYS_ADMIN: run as root)");
    } else if (Why.find("no interface") != std::string::npos) {
      Error("no interface " + Opts.Interface + Where + " (" + Why + ")");
    } else {
      Error("cannot attach to " + Opts.Interface + Where + ": " + Why);
    }
    return false;
  }
  Wire = std::make_unique<WireLog>(Opts.Mac, Opts.Station, Opts.Quiet, [this](const std::string &L) { Log(L); });
  TapId = Seg->AddTap([this](const hostfw::net::Port *From, const hostfw::net::Frame &F) {
    Wire->Observe(From == Nic.get(), F);
  });
  Log("link: simulated controller " + MacText(Opts.Mac) + " (MTU " + std::to_string(Opts.Mtu) + ") bridged to " +
      Opts.Interface + Where);
  return true;
}

bool Session::StartDriver() {
  hostfw::ImageDesc Desc;
  Desc.Name = "Ravonet";
  Desc.Entry = DriverEntry;
  Desc.Driver = true;
  EFI_DEVICE_PATH_PROTOCOL *Path = Fw->RegisterImage(Desc);
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (!Check(Bs->LoadImage(FALSE, Fw->CoreImage(), Path, nullptr, 0, &Image), "LoadImage of Ravonet")) {
    Image = nullptr;
    return false;
  }
  if (!Check(Bs->StartImage(Image, nullptr, nullptr), "StartImage of Ravonet")) {
    // A driver whose entry failed is unloaded by the firmware.
    Image = Fw->IsHandle(Image) ? Image : nullptr;
    return false;
  }
  EFI_HANDLE Drivers[] = {Image, nullptr};
  if (!Check(Bs->ConnectController(Nic->Handle(), Drivers, nullptr, TRUE), "ConnectController")) {
    return false;
  }
  Connected = true;
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, &Interface))) {
    Error("Ravonet did not install the IPv4 service binding on the controller");
    Result = Outcome::Failed;
    return false;
  }
  Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  VOID *Config2 = nullptr;
  bool HasConfig2 = !EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Config2));
  Log(std::string("driver: Ravonet started and bound to the controller (IPv4 service binding") +
      (HasConfig2 ? ", Config2" : "") + ")");
  return true;
}

bool Session::StartHost() {
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (!Check(Binding->CreateChild(Binding, &Child), "CreateChild")) {
    Child = nullptr;
    return false;
  }
  VOID *Interface = nullptr;
  if (!Check(Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, &Interface), "HandleProtocol of the IPv4 child")) {
    return false;
  }
  Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);

  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = kProtocolUdp;
  Config.AcceptAnyProtocol = FALSE;
  Config.AcceptIcmpErrors = FALSE;
  Config.AcceptBroadcast = TRUE;
  Config.AcceptPromiscuous = FALSE;
  Config.UseDefaultAddress = FALSE;
  Config.StationAddress = Efi(Opts.Station);
  Config.SubnetMask = Efi(PrefixMask(Opts.Prefix));
  Config.TypeOfService = 0;
  Config.TimeToLive = 64;
  Config.DoNotFragment = FALSE;
  Config.RawData = FALSE;
  Config.ReceiveTimeout = 0;
  Config.TransmitTimeout = 0;
  if (!Check(Ip4->Configure(Ip4, &Config), "Configure of the IPv4 child")) {
    return false;
  }
  Configured = true;
  Station = Opts.Station;

  EFI_IP4_MODE_DATA Mode{};
  if (!EFI_ERROR(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr))) {
    Station = FromEfi(Mode.ConfigData.StationAddress);
    Log("ipv4: child configured as " + AddressText(Station) + "/" + std::to_string(Opts.Prefix) +
        ", largest unfragmented payload " + std::to_string(Mode.MaxPacketSize) + " bytes");
    // The group, route and ICMP tables are the driver's own: not freed.
  }

  if (Opts.Gateway) {
    EFI_IPv4_ADDRESS Zero{};
    EFI_IPv4_ADDRESS Gateway = Efi(*Opts.Gateway);
    if (!Check(Ip4->Routes(Ip4, FALSE, &Zero, &Zero, &Gateway), "Routes (default route)")) {
      return false;
    }
    Log("ipv4: default route through " + AddressText(*Opts.Gateway));
  }
  for (const Address &Group : Opts.Groups) {
    EFI_IPv4_ADDRESS G = Efi(Group);
    if (!Check(Ip4->Groups(Ip4, TRUE, &G), "Groups (join " + AddressText(Group) + ")")) {
      return false;
    }
    Log("igmp: joined " + AddressText(Group));
  }
  for (size_t I = 0; I < kReceiveSlots; I++) {
    auto Slot = std::make_unique<RxSlot>();
    if (!Check(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, &Slot->Done, &Slot->Token.Event),
               "CreateEvent")) {
      return false;
    }
    RxSlot &S = *Slot;
    Receives.push_back(std::move(Slot));
    if (!PostReceive(S)) {
      return false;
    }
  }
  if (!Opts.EchoPorts.empty()) {
    std::string Ports;
    for (uint16_t P : Opts.EchoPorts) {
      Ports += (Ports.empty() ? "" : ", ") + std::to_string(P);
    }
    Log("udp: echo on port" + std::string(Opts.EchoPorts.size() > 1 ? "s " : " ") + Ports);
  }
  return true;
}

bool Session::PostReceive(RxSlot &Slot) {
  Slot.Done = false;
  Slot.Token.Status = EFI_NOT_READY;
  Slot.Token.Packet.RxData = nullptr;
  EFI_STATUS Status = Ip4->Receive(Ip4, &Slot.Token);
  if (EFI_ERROR(Status)) {
    return Check(Status, "Receive");
  }
  Slot.Posted = true;
  return true;
}

// ---- Serving -------------------------------------------------------------------

void Session::ServeReceives(bool Stopping) {
  for (auto &Slot : Receives) {
    if (!Slot->Posted || !Slot->Done) {
      continue;
    }
    Slot->Posted = false;
    EFI_IP4_RECEIVE_DATA *RxData = Slot->Token.Packet.RxData;
    if (Slot->Token.Status == EFI_SUCCESS && RxData != nullptr) {
      Delivered++;
      if (!Stopping) {
        Echo(RxData);
      }
    } else if (Slot->Token.Status != EFI_ABORTED) {
      CountDrop("receive completed with " + std::string(StatusName(Slot->Token.Status)));
    }
    // Delivered data goes back to the driver in every case.
    if (RxData != nullptr) {
      Fw->BootServices()->SignalEvent(RxData->RecycleSignal);
    }
    if (!Stopping) {
      (void)PostReceive(*Slot);
    }
  }
}

void Session::Echo(const EFI_IP4_RECEIVE_DATA *RxData) {
  if (RxData->Header == nullptr || RxData->Header->Protocol != kProtocolUdp) {
    CountDrop("datagram of another protocol on the UDP child");
    return;
  }
  Address From = FromEfi(RxData->Header->SourceAddress);
  Address To = FromEfi(RxData->Header->DestinationAddress);
  std::vector<uint8_t> Data;
  Data.reserve(RxData->DataLength);
  for (UINT32 I = 0; I < RxData->FragmentCount; I++) {
    const auto *Bytes = static_cast<const uint8_t *>(RxData->FragmentTable[I].FragmentBuffer);
    Data.insert(Data.end(), Bytes, Bytes + RxData->FragmentTable[I].FragmentLength);
  }
  if (Data.size() != RxData->DataLength) {
    CountDrop("receive data whose fragments do not add up to its length", 1, AddressText(From));
    return;
  }
  UdpDatagram Udp;
  UdpError Bad = ParseUdp(From, To, Data, &Udp);
  if (Bad != UdpError::None) {
    CountDrop(UdpErrorText(Bad), 1, "from " + AddressText(From));
    return;
  }
  std::string Peer = AddressText(From) + ":" + std::to_string(Udp.SourcePort);
  if (std::find(Opts.EchoPorts.begin(), Opts.EchoPorts.end(), Udp.DestinationPort) == Opts.EchoPorts.end()) {
    CountDrop("udp to a port without echo", 1, Peer + " to port " + std::to_string(Udp.DestinationPort));
    return;
  }
  if (Transmits.size() >= kMaxTransmits) {
    CountDrop("echo replies in flight at the limit", 1, Peer);
    return;
  }
  auto Tx = std::make_unique<TxSlot>();
  if (EFI_ERROR(Fw->BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, &Tx->Done,
                                                &Tx->Token.Event))) {
    CountDrop("no event for an echo reply", 1, Peer);
    return;
  }
  Tx->Bytes = BuildUdp(Station, From, Udp.DestinationPort, Udp.SourcePort, Udp.Payload);
  Tx->Peer = Peer;
  Tx->PayloadSize = Udp.Payload.size();
  Tx->TxData.DestinationAddress = Efi(From);
  Tx->TxData.OverrideData = nullptr;
  Tx->TxData.OptionsLength = 0;
  Tx->TxData.OptionsBuffer = nullptr;
  Tx->TxData.TotalDataLength = UINT32(Tx->Bytes.size());
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = UINT32(Tx->Bytes.size());
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Bytes.data();
  Tx->Token.Status = EFI_NOT_READY;
  Tx->Token.Packet.TxData = &Tx->TxData;
  EFI_STATUS Status = Ip4->Transmit(Ip4, &Tx->Token);
  if (EFI_ERROR(Status)) {
    Fw->BootServices()->CloseEvent(Tx->Token.Event);
    if (Status == EFI_UNSUPPORTED) {
      // Reported once; the datagram is counted as a drop.
      if (Result == Outcome::Ok) {
        (void)Check(Status, "Transmit");
      }
    }
    CountDrop("echo reply refused by Transmit: " + std::string(StatusName(Status)), 1, Peer);
    return;
  }
  Transmits.push_back(std::move(Tx));
}

void Session::ReapTransmits() {
  for (auto It = Transmits.begin(); It != Transmits.end();) {
    TxSlot &Tx = **It;
    if (!Tx.Done) {
      ++It;
      continue;
    }
    if (Tx.Token.Status == EFI_SUCCESS) {
      Echoed++;
      if (!Opts.Quiet) {
        Log("udp: echoed " + std::to_string(Tx.PayloadSize) + " bytes to " + Tx.Peer);
      }
    } else {
      CountDrop("echo reply not sent: " + std::string(StatusName(Tx.Token.Status)), 1, Tx.Peer);
    }
    Fw->BootServices()->CloseEvent(Tx.Token.Event);
    It = Transmits.erase(It);
  }
}

// Drops below the driver: frames the controller did not take (not for this
// station, link down, queue full) and frames the bridge could not pass.
void Session::WatchCounters() {
  if (Nic != nullptr && Nic->FramesDropped() > SeenNicDrops) {
    CountDrop("frames the controller did not accept (not for this station, or its queue was full)",
              Nic->FramesDropped() - SeenNicDrops);
    SeenNicDrops = Nic->FramesDropped();
  }
  if (Link != nullptr && Link->FramesDropped() > SeenBridgeDrops) {
    CountDrop("frames the bridge could not pass (too large, segmented, or the send failed)",
              Link->FramesDropped() - SeenBridgeDrops);
    SeenBridgeDrops = Link->FramesDropped();
  }
}

void Session::RunFor(Clock::duration Limit, const std::function<bool()> &Done) {
  auto End = Clock::now() + Limit;
  while (!Done() && Clock::now() < End) {
    Fw->Advance(kStep);
  }
}

void Session::Serve() {
  std::printf("ready %s/%u on %s\n", AddressText(Station).c_str(), Opts.Prefix, Opts.Interface.c_str());
  std::fflush(stdout);
  auto End = Opts.DurationSeconds > 0
                 ? Started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Opts.DurationSeconds))
                 : Clock::time_point::max();
  auto NextWatch = Clock::now() + std::chrono::seconds(1);
  while (gStopSignal == 0 && Clock::now() < End) {
    Fw->Advance(kStep);
    ServeReceives(false);
    ReapTransmits();
    if (Clock::now() >= NextWatch) {
      WatchCounters();
      // A receive that could not be posted is tried again.
      for (auto &Slot : Receives) {
        if (!Slot->Posted && Result == Outcome::Ok) {
          (void)PostReceive(*Slot);
        }
      }
      NextWatch += std::chrono::seconds(1);
    }
  }
  if (gStopSignal != 0) {
    Log(std::string("stopping on ") + (gStopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  } else {
    Log("stopping: the duration has passed");
  }
}

// ---- Stop ----------------------------------------------------------------------

void Session::Stop() {
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (Ip4 != nullptr) {
    // Replies already handed over leave first; then every token comes back.
    RunFor(kDrainLimit, [this] {
      ReapTransmits();
      return Transmits.empty();
    });
    if (Configured) {
      EFI_STATUS Status = Ip4->Cancel(Ip4, nullptr);
      if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
        (void)Check(Status, "Cancel");
      }
      ServeReceives(true);
      ReapTransmits();
      (void)Check(Ip4->Configure(Ip4, nullptr), "Configure (reset)");
    }
  }
  if (Child != nullptr) {
    (void)Check(Binding->DestroyChild(Binding, Child), "DestroyChild");
    Child = nullptr;
    Ip4 = nullptr;
  }
  ServeReceives(true);
  ReapTransmits();
  size_t Stuck = Transmits.size();
  for (auto &Slot : Receives) {
    Stuck += Slot->Posted ? 1 : 0;
    Bs->CloseEvent(Slot->Token.Event);
  }
  for (auto &Tx : Transmits) {
    Bs->CloseEvent(Tx->Token.Event);
  }
  if (Stuck != 0) {
    Error(std::to_string(Stuck) + " token(s) never completed after the child was destroyed");
    Result = Outcome::Failed;
  }
  if (Connected) {
    (void)Check(Bs->DisconnectController(Nic->Handle(), Image, nullptr), "DisconnectController");
    Connected = false;
  }
  if (Image != nullptr) {
    if (Check(Bs->UnloadImage(Image), "UnloadImage of Ravonet")) {
      Log("driver: Ravonet stopped and unloaded");
    }
    Image = nullptr;
  }
  // Lets the simulated services finish what the stop queued.
  Fw->Advance(kStep);
  WatchCounters();
}

void Session::Report() {
  uint64_t In = Nic != nullptr ? Nic->FramesReceived() : 0;
  uint64_t Out = Nic != nullptr ? Nic->FramesSent() : 0;
  uint64_t FromLinux = Link != nullptr ? Link->FramesFromLinux() : 0;
  uint64_t ToLinux = Link != nullptr ? Link->FramesToLinux() : 0;
  if (TapId != 0) {
    Seg->RemoveTap(TapId);
    TapId = 0;
  }
  Link.reset();
  Nic.reset();
  if (Seg != nullptr) {
    Seg->StopCapture();
  }
  Seg.reset();

  std::printf("counters: frames in %llu, out %llu (%llu from and %llu to %s)\n", (unsigned long long)In,
              (unsigned long long)Out, (unsigned long long)FromLinux, (unsigned long long)ToLinux,
              Opts.Interface.c_str());
  std::printf("counters: datagrams delivered %llu, udp echoes sent %llu\n", (unsigned long long)Delivered,
              (unsigned long long)Echoed);
  if (DropCounts.empty()) {
    std::printf("drops: none\n");
  }
  for (const auto &[Reason, Count] : DropCounts) {
    std::printf("drops: %llu %s\n", (unsigned long long)Count, Reason.c_str());
  }
  size_t OpenEvents = Fw->LiveEvents() > BaselineEvents ? Fw->LiveEvents() - BaselineEvents : 0;
  if (Fw->LeakFree() && OpenEvents == 0) {
    std::printf("leaks: none\n");
  } else {
    std::printf("leaks: %zu pool block(s) of %zu bytes, %zu page(s), %zu event(s) left open\n", Fw->LiveBlocks(),
                Fw->LiveBytes(), Fw->LivePages(), OpenEvents);
    std::printf("%s", Fw->LeakReport().c_str());
    Result = Outcome::Failed;
  }
  if (FirmwareFailures != 0) {
    std::printf("firmware: %zu misuse report(s), see above\n", FirmwareFailures);
    Result = Outcome::Failed;
  }
  std::fflush(stdout);
}

int Session::Run() {
  if (OpenLink()) {
    if (StartDriver() && StartHost()) {
      Serve();
    }
    Stop();
    Report();
  } else {
    Result = Outcome::Failed;
    if (Seg != nullptr && TapId != 0) {
      Seg->RemoveTap(TapId);
    }
    Link.reset();
    Nic.reset();
    Seg.reset();
  }
  Hii.reset();
  Fw.reset();
  switch (Result) {
    case Outcome::Ok:
      return kExitOk;
    case Outcome::Unsupported:
      return kExitUnsupported;
    case Outcome::Failed:
      break;
  }
  return kExitFailure;
}

}  // namespace

int RunSession(const SimOptions &Opts) {
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  // A second signal ends the process at once, should the stop hang.
  Action.sa_flags = SA_RESETHAND;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Session S(Opts);
  return S.Run();
}

}  // namespace ravosim
