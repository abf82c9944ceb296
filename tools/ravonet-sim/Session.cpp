/*
 * Runs one session of the tool: it builds a simulated firmware whose network controller is bridged
 * to a Linux interface, starts the Ravonet driver and NetworkStack on it, and sends UDP datagrams
 * back to their senders until a signal, the duration or the loss of the interface ends the run.
 * RunSession installs the signal handlers and calls Session::Run, which sets up step by step,
 * serves, then stops, saves and reports. Waiting is done by loops around Fw->Advance; token events
 * only set Done flags, which those loops poll. Failures collect in Result, whose worst value
 * becomes the exit status.
 */
#include "tools/ravonet-sim/Session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
#include "hostfw/netstack/NetworkStack.h"
#include "netdrv/LinkService.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Service.h"
#include "tools/ravonet-sim/Link.h"
#include "tools/ravonet-sim/Wire.h"
#include "udp4/Udp4Service.h"
#include "uefi/Dhcp4.h"
#include "uefi/Ip4.h"
#include "uefi/Ip4Config2.h"
#include "uefi/Udp4.h"

// The entry point of the Ravonet image: the only symbol the tool takes
// from the driver. Everything after it goes through the firmware.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace ravosim {

namespace {

using Clock = std::chrono::steady_clock;

// Receive tokens kept posted on each echo child: enough for a burst of
// datagrams between two polls of the loop.
constexpr size_t kReceiveSlots = 8;
// Echo replies in flight at most; beyond this a datagram is dropped.
constexpr size_t kMaxTransmits = 64;
// Step of the real-time loop: the latency of an echo.
constexpr auto kStep = std::chrono::milliseconds(1);
// How long the stop waits for echo replies still leaving.
constexpr auto kDrainLimit = std::chrono::seconds(1);
// How often a wait for the driver's address looks at Config2.
constexpr auto kAddressPoll = std::chrono::milliseconds(20);
// Log lines per drop reason before the rest are only counted.
constexpr uint64_t kLoggedDropsPerReason = 5;

// Zero until SIGINT or SIGTERM arrives, then the number of that signal. Serve and WaitForAddress
// poll it and leave their loops themselves, because a signal handler may do little more than write
// a volatile sig_atomic_t.
volatile sig_atomic_t gStopSignal = 0;
void OnStopSignal(int Signal) { gStopSignal = Signal; }

// A status outside the table is formatted into one buffer per thread, so the text returned for it
// lasts only until the next such call on that thread. The callers here copy the result into a
// std::string at once.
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

unsigned PrefixOf(const Address &Mask) {
  uint32_t M = HostOrder(Mask);
  unsigned Prefix = 0;
  while (Prefix < 32 && (M & (0x80000000u >> Prefix)) != 0) {
    Prefix++;
  }
  return Prefix;
}

std::string AddressList(const std::vector<Address> &List) {
  std::string Text;
  for (const Address &A : List) {
    Text += (Text.empty() ? "" : " ") + AddressText(A);
  }
  return Text.empty() ? "none" : Text;
}

// What Config2 reports as in use.
struct InterfaceState {
  Address Station{};
  Address Mask{};
  std::vector<Address> Routers;  // next hops of the default routes
  std::vector<Address> Dns;
};

// Shared by the receive and the transmit tokens. Context is the address of a slot's Done flag, so
// a slot has to stay where it is until its event is closed. The real work waits for ServeReceives
// and ReapTransmits, outside the notification.
VOID EFIAPI MarkDone(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// How the run ends; the worst outcome wins.
enum class Outcome { Ok = 0, Unsupported = 1, Failed = 2 };

// A slot goes round: PostReceive sets Posted, MarkDone sets Done, ServeReceives takes the result,
// clears Posted and posts again. The driver and the event both hold pointers into the slot, so
// slots live behind unique_ptr and do not move when the vector grows.
struct RxSlot {
  EFI_UDP4_COMPLETION_TOKEN Token{};
  bool Posted = false;  // the driver holds the token
  bool Done = false;    // set by the token's event
};

// One UDP4 child: an echo port, or (Port 0) the station's own when no port
// is echoed.
struct UdpChild {
  // Null as long as no child exists; Stop destroys the child only when this is set.
  EFI_HANDLE Handle = nullptr;
  EFI_UDP4_PROTOCOL *Udp4 = nullptr;
  uint16_t Port = 0;
  // Also set when Configure answered EFI_NO_MAPPING, since a child still waiting for its address
  // has to be cancelled and reset as well.
  bool Configured = false;
  std::vector<std::unique_ptr<RxSlot>> Receives;
};

// An echo: straight from the received buffers, which go back to the
// driver once the echo has left.
struct TxSlot {
  // Packet.TxData points into the TxData bytes below, and these point at Session. The slot
  // therefore must not be copied or freed while the driver holds the token.
  EFI_UDP4_COMPLETION_TOKEN Token{};
  std::vector<uint8_t> TxData;  // EFI_UDP4_TRANSMIT_DATA with the fragment table
  EFI_UDP4_SESSION_DATA Session{};
  // On loan from the driver. The fragment table of the reply points into these buffers, so their
  // RecycleSignal has to wait until the transmit is done.
  EFI_UDP4_RECEIVE_DATA *Echoed = nullptr;
  bool Done = false;
  std::string Peer;  // A.B.C.D:port
  size_t PayloadSize = 0;
};

// Holds everything belonging to one run and is used for a single call of Run. Set-up methods
// return false after reporting the reason, and Image, StackImage, Connected and Children tell Stop
// what there is to undo. Each of them must therefore be set as soon as the thing it stands for
// exists.
class Session {
 public:
  // O is kept by reference and must outlive the session. Started is the origin of both the log
  // times and --duration, so set-up and the wait for an address use up part of the duration.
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
  bool OpenVariables();
  void SaveVariables();
  bool StartDriver();
  bool ConfigureDriver();
  bool StartHost();
  bool ConfigureChild(UdpChild &Child, EFI_UDP4_CONFIG_DATA *Config);
  bool MakeChild(uint16_t Port, UdpChild **Made);
  bool ReadInterface(InterfaceState *State);
  bool WaitForAddress(InterfaceState *State);
  bool UsesConfig2() const { return Opts.Mode != AddressMode::Fixed; }
  // True (and the run failed) once the Linux interface has been removed.
  bool LinkGone();
  void Serve();
  void Stop();
  // Removes the simulated link: tap, bridge, DHCP client, controller,
  // capture and segment, in that order.
  void ReleaseLink();
  void Report();

  bool PostReceive(UdpChild &Child, RxSlot &Slot);
  void ServeReceives(bool Stopping);
  void Echo(UdpChild &Child, EFI_UDP4_RECEIVE_DATA *RxData);
  // Drops the UDP4 service counted since the last look.
  void WatchUdpCounters();
  void ReapTransmits();
  void WatchCounters();
  void RunFor(Clock::duration Limit, const std::function<bool()> &Done);

  const SimOptions &Opts;
  Clock::time_point Started;
  Outcome Result = Outcome::Ok;
  // Kept apart from Result while the run goes on; Report turns a count above zero into a failed
  // outcome.
  size_t FirmwareFailures = 0;
  size_t BaselineEvents = 0;

  // Destroyed in reverse order of creation: bridge and controller before
  // their segment, all of them before the firmware.
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;  // the driver's setup form needs them
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  // Removed after the driver is unloaded and before the controller.
  std::unique_ptr<hostfw::net::Bridge> Link;
  std::unique_ptr<WireLog> Wire;
  // 0 means that no tap is registered; ReleaseLink relies on this.
  int TapId = 0;

  EFI_HANDLE Image = nullptr;
  EFI_HANDLE StackImage = nullptr;
  bool Connected = false;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;  // IPv4, for its counters
  EFI_SERVICE_BINDING_PROTOCOL *Udp4Binding = nullptr;
  std::vector<std::unique_ptr<UdpChild>> Children;
  // The driver's running totals at the last look. New drops are found by comparing with it, and
  // Report reads it after the service record has gone.
  Udp4Counters SeenUdp{};
  // The address in use, shown in the ready line: from the options with --address, otherwise read
  // from Config2, and finally what the first child reports about itself.
  Address Station{};
  unsigned Prefix = 0;
  // May stay null with --address, where the driver need not offer Config2. Code that uses it runs
  // only when UsesConfig2() holds.
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  // The policy before the tool changed it, and after.
  EFI_IP4_CONFIG2_POLICY PriorPolicy = Ip4Config2PolicyDhcp;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  bool VariablesLoaded = false;

  std::list<std::unique_ptr<TxSlot>> Transmits;

  // Includes datagrams that were recycled without an echo during the stop, so it can be larger
  // than Echoed although no drop was counted.
  uint64_t Delivered = 0;
  uint64_t Echoed = 0;
  std::map<std::string, uint64_t> DropCounts;
  // The Seen values are running totals as of the last WatchCounters, which counts only the growth
  // since then.
  uint64_t SeenNicDrops = 0;
  uint64_t SeenBridgeDrops = 0;
  uint64_t SeenSocketDrops = 0;
  uint64_t SeenPoolDrops = 0;
  uint64_t SeenLinkDrops = 0;

  // What a peer made the driver hold: pool in use when serving began, and
  // the reassembly table's high-water marks, taken before the stop.
  size_t ReadyPoolBytes = 0;
  bool HaveReassembly = false;
  UINT32 HeldDatagrams = 0;
  UINT32 HeldBytes = 0;
  UINT64 Evicted = 0;
};

// Flushed line by line, so that a reader behind a pipe or a file sees each line when it happens
// rather than when the buffer fills.
void Session::Log(const std::string &Line) {
  double T = std::chrono::duration<double>(Clock::now() - Started).count();
  std::printf("[%9.3f] %s\n", T, Line.c_str());
  std::fflush(stdout);
}

// stdout is flushed first so that the two streams keep their order when they share a terminal.
// Result is left alone: warnings come through here too, and a caller for whom the line is a
// failure records that itself.
void Session::Error(const std::string &Line) {
  std::fflush(stdout);
  std::fprintf(stderr, "ravonet-sim: %s\n", Line.c_str());
  std::fflush(stderr);
}

// EFI_ERROR is false for warnings, so these pass as success. Unsupported can raise Ok but not
// replace Failed, which is why that branch uses max, while Failed is the highest value and is
// simply assigned.
bool Session::Check(EFI_STATUS Status, const std::string &What) {
  if (!EFI_ERROR(Status)) {
    return true;
  }
  if (Status == EFI_UNSUPPORTED) {
    Error("the driver does not support " + What + " (EFI_UNSUPPORTED)");
    Result = std::max(Result, Outcome::Unsupported);
  } else {
    Error(What + " failed: " + StatusName(Status));
    Result = Outcome::Failed;
  }
  return false;
}

// The limit is compared with the count before this call, so the batch that crosses it is still
// logged: with 3 counted and N = 4, the line gets "x4" and the closing note, the count becomes 7,
// and the next drop is silent. Reason is the key of the map, so varying text such as the peer
// belongs in Detail; otherwise each peer would get its own count and its own log lines.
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
  // Built from the bottom up: firmware, variables, segment, controller, and the bridge last, when
  // there is already a controller on the segment to take frames from Linux. On failure the parts
  // built so far stay in their members, and Run releases them.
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
  // Taken once Hii exists and before the link is built. Report compares with it while Hii is still
  // there and the link is gone, so only events opened in between and left open count as leaks.
  BaselineEvents = Fw->LiveEvents();
  // Has to come before StartDriver, because the driver applies a stored configuration when it
  // binds to the controller.
  if (!OpenVariables()) {
    return false;
  }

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

  std::string Why;
  Link = AttachLink(*Seg, Opts, &Why);
  if (Link == nullptr) {
    Error(Why);
    return false;
  }
  // These go to stderr but do not end the set-up or change the exit status.
  for (const std::string &Line : LinkWarnings(Link->State(), Opts)) {
    Error("warning: " + Line);
  }
  // With --dhcp or a stored configuration Opts.Station is not the address in use; ConfigureChild
  // passes the real one on through SetAddress.
  Wire = std::make_unique<WireLog>(Opts.Mac, Opts.Station, Opts.Quiet, [this](const std::string &L) { Log(L); });
  // A frame whose port is the controller was sent by the driver; the others come from the Linux
  // side. The lambda reads Nic and Wire at each frame, so ReleaseLink removes the tap before it
  // resets the controller.
  TapId = Seg->AddTap([this](const hostfw::net::Port *From, const hostfw::net::Frame &F) {
    Wire->Observe(From == Nic.get(), F);
  });
  Log("link: simulated controller " + MacText(Opts.Mac) + " (MTU " + std::to_string(Opts.Mtu) + ") bridged to " +
      Opts.Interface + WhereText(Opts));
  return true;
}

// The store is read here rather than at power-on so that a file that is
// not a store fails the run instead of starting with an empty one.
bool Session::OpenVariables() {
  // Access is tested before the run rather than at its end, where SaveVariables would find out
  // only after the driver had changed its configuration. A missing file is accepted if its
  // directory can be written; nothing is created yet.
  const std::string &File = Opts.VariableFile;
  if (File.empty()) {
    return true;
  }
  if (access(File.c_str(), F_OK) == 0) {
    if (access(File.c_str(), R_OK | W_OK) != 0) {
      Error("cannot read and write the variable file " + File + ": " + std::strerror(errno));
      return false;
    }
    if (!Fw->LoadVariables(File)) {
      Error("the variable file " + File + " is not a variable store of this tool");
      return false;
    }
    VariablesLoaded = true;
  } else {
    size_t Slash = File.rfind('/');
    // "vars" gives ".", "state/vars" gives "state" and "/vars" gives "/". The last needs its own
    // case, since the part before a slash at position 0 is empty.
    std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : File.substr(0, Slash);
    if (access(Dir.c_str(), W_OK) != 0) {
      Error("cannot create the variable file " + File + ": " + std::strerror(errno));
      return false;
    }
  }
  // The other modes bring their own address, so it does not matter to them whether the store has
  // one.
  if (Opts.Mode != AddressMode::Stored) {
    return true;
  }
  // Without a configuration of this controller the driver would start
  // from its default, which is not what a run without --static or --dhcp
  // asks for.
  std::string Mac;
  // The variable looked for is named after the MAC address, in upper-case hex without separators:
  // 02:52:56:00:00:01 becomes 025256000001.
  for (uint8_t B : Opts.Mac) {
    char Hex[3];
    std::snprintf(Hex, sizeof(Hex), "%02X", B);
    Mac += Hex;
  }
  EFI_RUNTIME_SERVICES *Rt = Fw->RuntimeServices();
  // Name and Guid are input and output at once: each call returns the variable after the one they
  // name, and an empty name starts the walk. Nothing may change them between two calls, so the
  // comparison below works on a copy.
  std::vector<CHAR16> Name(256, 0);
  EFI_GUID Guid{};
  bool Found = false;
  for (;;) {
    // The call writes to Size, so it is set back to the whole buffer in each round.
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name.data(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Size now holds the bytes needed. Growing the vector keeps the previous name in place, so
      // the same step is simply repeated with more room.
      Name.resize(Size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    // The end of the list is also reported as an error status (EFI_NOT_FOUND), and leaves Found
    // false.
    if (EFI_ERROR(Status)) {
      break;
    }
    std::string Text;
    for (size_t I = 0; I < Name.size() && Name[I] != 0; I++) {
      // Compared in upper case, so the case of the stored name does not matter. A character beyond
      // ASCII becomes '?', which cannot occur in a hex name, instead of being cut down to a byte
      // that might match.
      Text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(Name[I] < 0x80 ? Name[I] : '?'))));
    }
    if (std::memcmp(&Guid, &gEfiIp4Config2ProtocolGuid, sizeof(Guid)) == 0 && Text == Mac) {
      Found = true;
      break;
    }
  }
  if (!Found) {
    Error("the variable file " + File + " holds no IPv4 configuration of the controller " + MacText(Opts.Mac) +
          " (give --static or --dhcp, and the same --mac)");
    return false;
  }
  return true;
}

// After the driver is gone: what it stored is all in the store.
void Session::SaveVariables() {
  // Run calls this after Stop even when the run failed, so a configuration the driver accepted is
  // kept all the same. A file that cannot be written fails the run.
  if (Opts.VariableFile.empty()) {
    return;
  }
  if (!Fw->SaveVariables(Opts.VariableFile)) {
    Error("cannot write the variable file " + Opts.VariableFile);
    Result = Outcome::Failed;
    return;
  }
  Log("variables: saved to " + Opts.VariableFile);
}

bool Session::LinkGone() {
  if (Link->State().Present) {
    return false;
  }
  Error("the interface " + Opts.Interface + WhereText(Opts) + " is gone: stopping");
  Result = Outcome::Failed;
  return true;
}

bool Session::StartDriver() {
  // From here on each success is recorded in a member at once, since Stop also runs after a
  // failure in the middle and undoes only what Image, StackImage and Connected show.
  hostfw::ImageDesc Desc;
  Desc.Name = "Ravonet";
  Desc.Entry = DriverEntry;
  Desc.Driver = true;
  EFI_DEVICE_PATH_PROTOCOL *Path = Fw->RegisterImage(Desc);
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (!Check(Bs->LoadImage(FALSE, Fw->CoreImage(), Path, nullptr, 0, &Image), "LoadImage of Ravonet")) {
    // Cleared so that Stop does not try to unload an image that was not loaded.
    Image = nullptr;
    return false;
  }
  if (!Check(Bs->StartImage(Image, nullptr, nullptr), "StartImage of Ravonet")) {
    // A driver whose entry failed is unloaded by the firmware.
    Image = Fw->IsHandle(Image) ? Image : nullptr;
    return false;
  }
  // Its drivers bind as the controller is connected, each on the one
  // before: UDP4 on Ravonet's IPv4 service, DHCP4 and MTFTP4 on UDP4.
  if (!Check(hostfw::StartNetworkStack(*Fw, &StackImage), "starting NetworkStack")) {
    StackImage = nullptr;
    return false;
  }
  // The list ends with null and gives Ravonet precedence on the controller; it does not keep other
  // drivers from binding. TRUE makes the connection recursive, down to handles the drivers create.
  EFI_HANDLE Drivers[] = {Image, nullptr};
  if (!Check(Bs->ConnectController(Nic->Handle(), Drivers, nullptr, TRUE), "ConnectController")) {
    return false;
  }
  // Set before the protocols are looked up: if one is missing, the controller is connected all the
  // same and Stop has to disconnect it.
  Connected = true;
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, &Interface))) {
    Error("Ravonet did not install the IPv4 service binding on the controller");
    Result = Outcome::Failed;
    return false;
  }
  Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  VOID *Config2Interface = nullptr;
  // With --address a driver without Config2 is acceptable, so its absence is only noted here and
  // becomes an error below for the modes that need it.
  bool HasConfig2 = !EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Config2Interface));
  Log(std::string("driver: Ravonet started and bound to the controller (IPv4 service binding") +
      (HasConfig2 ? ", Config2" : "") + ")");
  if (UsesConfig2() && !HasConfig2) {
    Error("Ravonet did not install Config2 on the controller");
    Result = Outcome::Failed;
    return false;
  }
  Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2Interface);
  VOID *Udp4Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Udp4Interface))) {
    Error("the UDP4 driver did not install the UDP4 service binding on the controller");
    Result = Outcome::Failed;
    return false;
  }
  Udp4Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Udp4Interface);
  // Only the presence matters, the pointer is not used. It is required in each mode that goes
  // through Config2, --static included.
  VOID *Dhcp4Interface = nullptr;
  if (UsesConfig2() &&
      EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Dhcp4Interface))) {
    Error("the DHCP4 driver did not install the DHCP4 service binding on the controller");
    Result = Outcome::Failed;
    return false;
  }
  Log("driver: NetworkStack started, UDP4 and DHCP4 bound to the controller (UDP4 and DHCP4 service bindings)");
  return true;
}

bool Session::ReadInterface(InterfaceState *State) {
  // Starts with room for the bare record. The length of the route table is not known beforehand,
  // so a driver with routes answers EFI_BUFFER_TOO_SMALL and the needed size, and the second call
  // fetches everything.
  std::vector<uint8_t> Info(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
  UINTN Size = Info.size();
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info.resize(Size);
    Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data());
  }
  if (!Check(Status, "GetData (interface info)")) {
    return false;
  }
  // Copied out because a byte vector must not be read through a pointer to the record type.
  EFI_IP4_CONFIG2_INTERFACE_INFO Head;
  std::memcpy(&Head, Info.data(), sizeof(Head));
  State->Station = FromEfi(Head.StationAddress);
  State->Mask = FromEfi(Head.SubnetMask);
  // WaitForAddress reads into the same State on each poll, so both lists are emptied first or
  // entries would pile up.
  State->Routers.clear();
  // The table follows the record in the same buffer.
  size_t Count = std::min<size_t>(Head.RouteTableSize, (Info.size() - sizeof(Head)) / sizeof(EFI_IP4_ROUTE_TABLE));
  // Count is the smaller of what the record claims and what fits in the buffer behind it, so a
  // claim of 5 routes with room for 2 reads 2.
  for (size_t I = 0; I < Count; I++) {
    EFI_IP4_ROUTE_TABLE Route;
    std::memcpy(&Route, Info.data() + sizeof(Head) + I * sizeof(Route), sizeof(Route));
    Address Gateway = FromEfi(Route.GatewayAddress);
    // A zero mask matches each destination, which makes the route a default route. A zero gateway
    // means directly reachable and names no router.
    if (HostOrder(FromEfi(Route.SubnetMask)) == 0 && HostOrder(Gateway) != 0) {
      State->Routers.push_back(Gateway);
    }
  }
  State->Dns.clear();
  // Room for 16 addresses of 4 bytes; a longer list takes the second call.
  std::vector<uint8_t> Dns(64);
  Size = Dns.size();
  Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &Size, Dns.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Dns.resize(Size);
    Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &Size, Dns.data());
  }
  if (!EFI_ERROR(Status)) {
    // Takes whole addresses only and stays within both the reported size and the buffer.
    // EFI_NOT_FOUND, handled below, means that no server is set and leaves the list empty.
    for (size_t I = 0; I + 4 <= Size && I + 4 <= Dns.size(); I += 4) {
      State->Dns.push_back({Dns[I], Dns[I + 1], Dns[I + 2], Dns[I + 3]});
    }
  } else if (Status != EFI_NOT_FOUND) {
    return Check(Status, "GetData (DNS servers)");
  }
  return true;
}

// --static and --dhcp through SetData; a stored configuration is already
// applied by the driver when it binds.
bool Session::ConfigureDriver() {
  if (!UsesConfig2()) {
    return true;
  }
  // Read before SetData can change it: ConfigureChild later compares the two policies to decide
  // whether the DHCP exchange is already under way.
  UINTN Size = sizeof(PriorPolicy);
  if (!Check(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &PriorPolicy), "GetData (policy)")) {
    return false;
  }
  Policy = PriorPolicy;
  if (Opts.Mode == AddressMode::Static) {
    // The policy goes first, because Config2 accepts a manual address only while the policy is
    // static.
    Policy = Ip4Config2PolicyStatic;
    if (!Check(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), "SetData (policy)")) {
      return false;
    }
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Efi(Opts.Station), Efi(PrefixMask(Opts.Prefix))};
    if (!Check(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual),
               "SetData (manual address)")) {
      return false;
    }
    std::vector<EFI_IPv4_ADDRESS> List;
    for (const Address &G : Opts.Gateways) {
      List.push_back(Efi(G));
    }
    // An empty list makes no call at all. The size is in bytes, four per address, so two gateways
    // are sent as 8.
    if (!List.empty() && !Check(Config2->SetData(Config2, Ip4Config2DataTypeGateway, List.size() * 4, List.data()),
                                "SetData (gateway)")) {
      return false;
    }
    List.clear();
    for (const Address &D : Opts.DnsServers) {
      List.push_back(Efi(D));
    }
    if (!List.empty() && !Check(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, List.size() * 4, List.data()),
                                "SetData (DNS servers)")) {
      return false;
    }
  } else if (Opts.Mode == AddressMode::Dhcp) {
    Policy = Ip4Config2PolicyDhcp;
    if (!Check(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), "SetData (policy)")) {
      return false;
    }
  }
  // Read back so that the log shows what is in use and not merely what was asked for.
  InterfaceState State;
  if (!ReadInterface(&State)) {
    return false;
  }
  std::string From = Opts.Mode == AddressMode::Stored ? "stored in " + Opts.VariableFile : "set";
  // No address is expected yet under DHCP; ConfigureChild waits for it.
  if (Policy == Ip4Config2PolicyDhcp) {
    Log("config2: policy dhcp (" + From + ")");
    return true;
  }
  // A zero station address under the static policy means there is nothing to run on. Waiting would
  // not help, so this fails at once.
  if (HostOrder(State.Station) == 0) {
    Error(Opts.Mode == AddressMode::Stored
              ? "the static configuration stored in " + Opts.VariableFile + " holds no address"
              : "the driver did not take the address " + AddressText(Opts.Station) + "/" +
                    std::to_string(Opts.Prefix));
    Result = Outcome::Failed;
    return false;
  }
  Log("config2: policy static (" + From + "), " + AddressText(State.Station) + "/" +
      std::to_string(PrefixOf(State.Mask)) + ", gateway " + AddressList(State.Routers) + ", dns " +
      AddressList(State.Dns));
  return true;
}

// Until Config2 shows a station address, the DHCP time limit passes or a
// stop signal comes.
bool Session::WaitForAddress(InterfaceState *State) {
  // The limit is counted from this call, not from the start of the run.
  auto End = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(Opts.DhcpTimeoutSeconds));
  // --duration bounds the whole run, this wait included.
  auto RunEnd = Opts.DurationSeconds > 0 ? Started + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(Opts.DurationSeconds))
                                         : Clock::time_point::max();
  auto NextPoll = Clock::now();
  auto NextWatch = Clock::now() + std::chrono::seconds(1);
  // A stop signal or the end of the duration returns false without touching Result, so such a run
  // can still end with kExitOk. A timeout, a lost interface or a failed read records a failure. In
  // each case StartHost gives up, Serve is skipped and Stop cleans up.
  while (gStopSignal == 0) {
    if (Clock::now() >= RunEnd) {
      Log("stopping: the duration has passed before an address came");
      return false;
    }
    if (Clock::now() >= NextWatch) {
      if (LinkGone()) {
        return false;
      }
      NextWatch += std::chrono::seconds(1);
    }
    if (Clock::now() >= NextPoll) {
      if (!ReadInterface(State)) {
        return false;
      }
      if (HostOrder(State->Station) != 0) {
        Log("dhcp: got " + AddressText(State->Station) + "/" + std::to_string(PrefixOf(State->Mask)) + " (router " +
            AddressList(State->Routers) + ", dns " + AddressList(State->Dns) + ")");
        return true;
      }
      // Tested after the read, so an address that arrived just before the limit still counts. As
      // the polls are 20 ms apart, the timeout can be noticed about that much late.
      if (Clock::now() >= End) {
        char Seconds[32];
        std::snprintf(Seconds, sizeof(Seconds), "%g", Opts.DhcpTimeoutSeconds);
        Error(std::string("dhcp: no address within ") + Seconds + " s (no DHCP server answered on " +
              Opts.Interface + "?)");
        Result = Outcome::Failed;
        return false;
      }
      NextPoll += kAddressPoll;
    }
    Fw->Advance(kStep);
  }
  Log(std::string("stopping on ") + (gStopSignal == SIGINT ? "SIGINT" : "SIGTERM") + " before an address came");
  return false;
}

bool Session::ConfigureChild(UdpChild &Child, EFI_UDP4_CONFIG_DATA *Config) {
  EFI_UDP4_PROTOCOL *Udp4 = Child.Udp4;
  std::string What = "Configure of the UDP4 child for port " + std::to_string(Child.Port);
  // With --address the configuration is complete as given, so a successful Configure settles the
  // station and there is nothing to wait for.
  if (!UsesConfig2()) {
    if (!Check(Udp4->Configure(Udp4, Config), What)) {
      return false;
    }
    Child.Configured = true;
    Station = Opts.Station;
    Prefix = Opts.Prefix;
    return true;
  }
  InterfaceState State;
  if (!ReadInterface(&State)) {
    return false;
  }
  bool HaveAddress = HostOrder(State.Station) != 0;
  // Under a DHCP policy the tool did not change, the exchange starts when a
  // default-address child is configured. Where SetData has started it
  // already, the child waits for the address, so that it is not left on
  // the interface the address replaces.
  bool ChildStartsDhcp = !HaveAddress && Policy == Ip4Config2PolicyDhcp && PriorPolicy == Ip4Config2PolicyDhcp;
  // With --dhcp over a stored static policy, PriorPolicy is static: if no address is there, it is
  // awaited before Configure. With DHCP as both the prior and the present policy, Configure comes
  // first, may answer EFI_NO_MAPPING, and the wait follows it. An address already present skips
  // this wait.
  if (!HaveAddress && !ChildStartsDhcp && !WaitForAddress(&State)) {
    return false;
  }
  EFI_STATUS Status = Udp4->Configure(Udp4, Config);
  // EFI_NO_MAPPING: configured, waiting for the default address.
  if (Status != EFI_NO_MAPPING && !Check(Status, What + " (default address)")) {
    return false;
  }
  // Set before the second wait: if that one fails, Stop still has to cancel and reset this child.
  Child.Configured = true;
  if (Status == EFI_NO_MAPPING && !WaitForAddress(&State)) {
    return false;
  }
  Station = State.Station;
  Prefix = PrefixOf(State.Mask);
  Wire->SetAddress(Station);
  return true;
}

bool Session::MakeChild(uint16_t Port, UdpChild **Made) {
  auto Child = std::make_unique<UdpChild>();
  Child->Port = Port;
  UdpChild &C = *Child;
  // Stored before anything is created, so that Stop finds the child whichever step below fails. C
  // stays valid after the move, since the vector holds pointers and the object itself does not
  // move.
  Children.push_back(std::move(Child));
  if (!Check(Udp4Binding->CreateChild(Udp4Binding, &C.Handle), "CreateChild (UDP4)")) {
    C.Handle = nullptr;
    return false;
  }
  VOID *Interface = nullptr;
  if (!Check(Fw->BootServices()->HandleProtocol(C.Handle, &gEfiUdp4ProtocolGuid, &Interface),
             "HandleProtocol of the UDP4 child")) {
    return false;
  }
  C.Udp4 = static_cast<EFI_UDP4_PROTOCOL *>(Interface);
  EFI_UDP4_CONFIG_DATA Config{};
  Config.AcceptBroadcast = TRUE;
  Config.TimeToLive = 64;
  // With the default address the station and mask are left zero and the driver uses those of
  // Config2. With --address the child carries its own.
  Config.UseDefaultAddress = UsesConfig2() ? TRUE : FALSE;
  Config.StationAddress = UsesConfig2() ? Efi(Address{}) : Efi(Opts.Station);
  Config.SubnetMask = UsesConfig2() ? Efi(Address{}) : Efi(PrefixMask(Opts.Prefix));
  Config.StationPort = Port;
  if (!ConfigureChild(C, &Config)) {
    return false;
  }
  *Made = &C;
  return true;
}

bool Session::StartHost() {
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  std::vector<uint16_t> Ports = Opts.EchoPorts;
  if (Ports.empty()) {
    Ports.push_back(0);  // a port of its own: the station needs one child
  }
  for (uint16_t Port : Ports) {
    UdpChild *C = nullptr;
    if (!MakeChild(Port, &C)) {
      return false;
    }
  }
  // Children has at least one entry here, because an empty port list was replaced by port 0.
  EFI_UDP4_PROTOCOL *First = Children.front()->Udp4;
  EFI_IP4_MODE_DATA Mode{};
  if (!EFI_ERROR(First->GetModeData(First, nullptr, &Mode, nullptr, nullptr))) {
    // What the driver reports replaces the address noted by ConfigureChild and later appears in
    // the ready line. If GetModeData fails, only this update and the log line are missing.
    Station = FromEfi(Mode.ConfigData.StationAddress);
    Log("udp: UDP4 children on " + AddressText(Station) + "/" + std::to_string(Prefix) +
        (UsesConfig2() ? " (default address)" : "") + ", largest unfragmented payload " +
        std::to_string(Mode.MaxPacketSize - kUdpHeaderSize) + " bytes");
    // The group, route and ICMP tables are the driver's own: not freed.
  }

  // With --static the gateways are Config2's; with --address a route of
  // the IPv4 child the UDP4 children share.
  if (!UsesConfig2() && !Opts.Gateways.empty()) {
    // A zero destination with a zero mask is the default route, and FALSE means add rather than
    // delete. Only the first gateway is used.
    EFI_IPv4_ADDRESS Zero{};
    EFI_IPv4_ADDRESS Gateway = Efi(Opts.Gateways.front());
    if (!Check(First->Routes(First, FALSE, &Zero, &Zero, &Gateway), "Routes (default route)")) {
      return false;
    }
    Log("ipv4: default route through " + AddressText(Opts.Gateways.front()));
  }
  for (const Address &Group : Opts.Groups) {
    EFI_IPv4_ADDRESS G = Efi(Group);
    // Membership belongs to a child, so each one joins: with two echo ports and three groups that
    // makes six calls.
    for (auto &C : Children) {
      if (!Check(C->Udp4->Groups(C->Udp4, TRUE, &G), "Groups (join " + AddressText(Group) + ")")) {
        return false;
      }
    }
    Log("igmp: joined " + AddressText(Group));
  }
  for (auto &C : Children) {
    // The child on port 0 is there to hold the station address. Without posted receives it
    // delivers nothing to the tool.
    if (C->Port == 0) {
      continue;
    }
    for (size_t I = 0; I < kReceiveSlots; I++) {
      auto Slot = std::make_unique<RxSlot>();
      if (!Check(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, &Slot->Done, &Slot->Token.Event),
                 "CreateEvent")) {
        return false;
      }
      RxSlot &S = *Slot;
      // Stored before posting, so that Stop closes the event even if Receive refuses the token.
      C->Receives.push_back(std::move(Slot));
      if (!PostReceive(*C, S)) {
        return false;
      }
    }
  }
  if (!Opts.EchoPorts.empty()) {
    std::string List;
    for (uint16_t P : Opts.EchoPorts) {
      List += (List.empty() ? "" : ", ") + std::to_string(P);
    }
    Log("udp: echo on port" + std::string(Opts.EchoPorts.size() > 1 ? "s " : " ") + List);
  }
  return true;
}

bool Session::PostReceive(UdpChild &Child, RxSlot &Slot) {
  // Done must be cleared before Receive, which may complete the token within the call when a
  // datagram is already queued. Clearing it afterwards would wipe out that completion and the slot
  // would look busy from then on.
  Slot.Done = false;
  Slot.Token.Status = EFI_NOT_READY;
  Slot.Token.Packet.RxData = nullptr;
  EFI_STATUS Status = Child.Udp4->Receive(Child.Udp4, &Slot.Token);
  if (EFI_ERROR(Status)) {
    return Check(Status, "Receive");
  }
  Slot.Posted = true;
  return true;
}

// ---- Serving -------------------------------------------------------------------

void Session::ServeReceives(bool Stopping) {
  // Collects the completed receive tokens of all children. While serving, each datagram goes to
  // Echo and its slot is posted again at once. While stopping, the buffers go straight back to the
  // driver and the slot stays empty, so the number of posted tokens can only fall.
  for (auto &C : Children) {
    for (auto &Slot : C->Receives) {
      if (!Slot->Posted || !Slot->Done) {
        continue;
      }
      // The driver has given the token back. Stop counts slots that are still Posted as stuck, so
      // this must be cleared whatever the status is.
      Slot->Posted = false;
      EFI_UDP4_RECEIVE_DATA *RxData = Slot->Token.Packet.RxData;
      if (Slot->Token.Status == EFI_SUCCESS && RxData != nullptr) {
        Delivered++;
        if (Stopping) {
          Fw->BootServices()->SignalEvent(RxData->RecycleSignal);
        } else {
          Echo(*C, RxData);
        }
      } else if (Slot->Token.Status != EFI_ABORTED) {
        // Aborted tokens are left out: that is how receives end when Stop cancels them, and no
        // datagram is lost by it.
        CountDrop("receive completed with " + std::string(StatusName(Slot->Token.Status)));
      }
      if (!Stopping) {
        (void)PostReceive(*C, *Slot);
      }
    }
  }
}

void Session::Echo(UdpChild &Child, EFI_UDP4_RECEIVE_DATA *RxData) {
  // RxData must be recycled exactly once. The paths that fail signal RecycleSignal here; on
  // success the TxSlot takes RxData over and ReapTransmits signals it later.
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  Address From = FromEfi(RxData->UdpSession.SourceAddress);
  std::string Peer = AddressText(From) + ":" + std::to_string(RxData->UdpSession.SourcePort);
  // Each reply in flight holds receive buffers of the driver, so this limit also bounds how much
  // of them the tool can tie up.
  if (Transmits.size() >= kMaxTransmits) {
    CountDrop("echo replies in flight at the limit", 1, Peer);
    Bs->SignalEvent(RxData->RecycleSignal);
    return;
  }
  auto Tx = std::make_unique<TxSlot>();
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, &Tx->Done, &Tx->Token.Event))) {
    CountDrop("no event for an echo reply", 1, Peer);
    Bs->SignalEvent(RxData->RecycleSignal);
    return;
  }
  UINT32 Count = RxData->FragmentCount;
  // The structure already contains one fragment entry, so 3 fragments need 2 more, while 0 or 1
  // need none. resize fills with zeros, so fields not set below, such as the gateway pointer, are
  // null.
  Tx->TxData.resize(sizeof(EFI_UDP4_TRANSMIT_DATA) + sizeof(EFI_UDP4_FRAGMENT_DATA) * (Count > 1 ? Count - 1 : 0));
  auto *TxData = reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(Tx->TxData.data());
  // Back to the sender from the station address, whatever it was sent to.
  Tx->Session.DestinationAddress = RxData->UdpSession.SourceAddress;
  Tx->Session.DestinationPort = RxData->UdpSession.SourcePort;
  TxData->UdpSessionData = &Tx->Session;
  TxData->DataLength = RxData->DataLength;
  TxData->FragmentCount = Count;
  // Copies only the addresses and lengths of the fragments; the payload itself stays in the
  // received buffers.
  std::memcpy(TxData->FragmentTable, RxData->FragmentTable, sizeof(EFI_UDP4_FRAGMENT_DATA) * Count);
  Tx->Echoed = RxData;
  Tx->Peer = Peer;
  Tx->PayloadSize = RxData->DataLength;
  Tx->Token.Status = EFI_NOT_READY;
  Tx->Token.Packet.TxData = TxData;
  // Sent through the child that received the datagram, so the reply leaves from the port the peer
  // wrote to.
  EFI_STATUS Status = Child.Udp4->Transmit(Child.Udp4, &Tx->Token);
  if (EFI_ERROR(Status)) {
    // A refused token will not be signalled, so the event and the buffers are released here. The
    // slot is not put on the list and is freed on return.
    Bs->CloseEvent(Tx->Token.Event);
    Bs->SignalEvent(RxData->RecycleSignal);
    if (Status == EFI_UNSUPPORTED) {
      // Reported once; the datagram is counted as a drop.
      if (Result == Outcome::Ok) {
        (void)Check(Status, "Transmit");
      }
    }
    CountDrop("echo reply refused by Transmit: " + std::string(StatusName(Status)), 1, Peer);
    return;
  }
  // A reply that completed within Transmit is already Done and is picked up by the next
  // ReapTransmits. The list takes over the pointer only, so the addresses held by the driver stay
  // valid.
  Transmits.push_back(std::move(Tx));
}

void Session::ReapTransmits() {
  // Replies may complete in a different order than they were sent, so the whole list is searched
  // and unfinished entries are stepped over.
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
    // Only now do the receive buffers go back: until the token completed they were the payload of
    // the reply.
    Fw->BootServices()->SignalEvent(Tx.Echoed->RecycleSignal);
    Fw->BootServices()->CloseEvent(Tx.Token.Event);
    It = Transmits.erase(It);
  }
}

void Session::WatchUdpCounters() {
  // Null until StartDriver has found the binding, and again once Stop has unloaded NetworkStack.
  if (Udp4Binding == nullptr) {
    return;
  }
  // Read from the service record; nothing else of it is touched.
  const Udp4Counters &Now = UDP4_SERVICE_FROM_BINDING(Udp4Binding)->Counters;
  const struct {
    UINT64 Udp4Counters::*Field;
    const char *Reason;
  } Reasons[] = {
      {&Udp4Counters::Malformed, "udp datagram shorter than its header or its length field"},
      {&Udp4Counters::BadChecksum, "udp checksum mismatch"},
      {&Udp4Counters::NoReceiver, "udp to a port without echo"},
      {&Udp4Counters::QueueFull, "udp datagram over a child's queue bound"},
      {&Udp4Counters::Expired, "udp datagram that waited past the receive timeout"},
      {&Udp4Counters::NoMemory, "udp datagram without memory for its delivery"},
      {&Udp4Counters::PortUnreachableLimited, "icmp port unreachable withheld by the rate limit"},
  };
  for (const auto &R : Reasons) {
    // The driver keeps running totals, so only the difference counts: 3 seen and 7 now are 4 new
    // drops.
    if (Now.*R.Field > SeenUdp.*R.Field) {
      CountDrop(R.Reason, Now.*R.Field - SeenUdp.*R.Field);
    }
  }
  if (!Opts.Quiet && Now.PortUnreachableSent > SeenUdp.PortUnreachableSent) {
    Log("udp: port unreachable sent (" + std::to_string(Now.PortUnreachableSent) + " so far)");
  }
  // Taken over as a whole, PortUnreachableSent included, which Report prints from here.
  SeenUdp = Now;
}

// Drops below the driver: frames the kernel dropped before the packet
// socket was read, frames the controller did not take (not for this
// station, link down, queue full), frames the link service dropped and
// frames the bridge could not pass.
void Session::WatchCounters() {
  // The same difference for a single total. Seen is moved on only here, so each drop is counted
  // once however often this runs.
  auto Watch = [this](uint64_t Now, uint64_t &Seen, const std::string &Reason) {
    if (Now > Seen) {
      CountDrop(Reason, Now - Seen);
      Seen = Now;
    }
  };
  if (Link != nullptr) {
    Watch(Link->SocketDrops(), SeenSocketDrops,
          "frames the kernel dropped on the packet socket before they were read (PACKET_STATISTICS)");
  }
  if (Nic != nullptr) {
    Watch(Nic->LinkPoolDrops(), SeenPoolDrops,
          "frames the link service had no free receive buffer for (its pool of " +
              std::to_string(kLinkRxPoolFrames) + " frames was held)");
    Watch(Nic->LinkOtherDrops(), SeenLinkDrops,
          "frames the link service dropped (runt, oversize, no taker, or a child's queue was full)");
    Watch(Nic->FramesDropped(), SeenNicDrops,
          "frames the controller did not accept (not for this station, or its queue was full)");
  }
  if (Link != nullptr) {
    Watch(Link->FramesDropped(), SeenBridgeDrops,
          "frames the bridge could not pass (too large, segmented, or the send failed)");
  }
  WatchUdpCounters();
}

void Session::RunFor(Clock::duration Limit, const std::function<bool()> &Done) {
  // Done is asked before the first step, so when there is nothing to wait for, this returns
  // without advancing the firmware.
  auto End = Clock::now() + Limit;
  while (!Done() && Clock::now() < End) {
    Fw->Advance(kStep);
  }
}

void Session::Serve() {
  // Taken when set-up is complete, as the figure to compare the peak with in the report.
  ReadyPoolBytes = Fw->LiveBytes();
  std::printf("ready %s/%u on %s\n", AddressText(Station).c_str(), Prefix, Opts.Interface.c_str());
  std::fflush(stdout);
  auto End = Opts.DurationSeconds > 0
                 ? Started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Opts.DurationSeconds))
                 : Clock::time_point::max();
  auto NextWatch = Clock::now() + std::chrono::seconds(1);
  while (gStopSignal == 0 && Clock::now() < End) {
    // Tokens complete while the firmware advances. Receives are handled before transmits, so a
    // reply that left at once is logged and its buffers returned in the same pass.
    Fw->Advance(kStep);
    ServeReceives(false);
    ReapTransmits();
    if (Clock::now() >= NextWatch) {
      // Leaving here skips the reassembly figures below; HaveReassembly stays false and the report
      // omits that line.
      if (LinkGone()) {
        return;
      }
      WatchCounters();
      // A receive that could not be posted is tried again.
      for (auto &C : Children) {
        for (auto &Slot : C->Receives) {
          if (!Slot->Posted && Result == Outcome::Ok) {
            (void)PostReceive(*C, *Slot);
          }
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
  // Only the counters of the service record are read, for the report.
  if (Binding != nullptr) {
    // Has to be read before Stop, which unloads Ravonet and with it the service record.
    const Ip4ReassemblyTable &Table = IP4_SERVICE_FROM_BINDING(Binding)->ReassemblyTable;
    HeldDatagrams = Table.PeakCount;
    HeldBytes = Table.PeakBytes;
    Evicted = Table.Evicted;
    HaveReassembly = true;
    if (Evicted > 0) {
      CountDrop("incomplete datagrams dropped from reassembly to make room", Evicted);
    }
    UINT64 QueueFull = IP4_SERVICE_FROM_BINDING(Binding)->QueueFullDrops;
    if (QueueFull > 0) {
      CountDrop("datagrams the IPv4 child's receive queue had no room for (" +
                    std::to_string(kIp4MaxReceivedDatagrams) + " waiting for receive tokens)",
                QueueFull);
    }
  }
}

// ---- Stop ----------------------------------------------------------------------

void Session::Stop() {
  // Runs after each set-up that got past OpenLink, complete or not, and takes things down from the
  // top: replies, children, NetworkStack, then Ravonet. A failed call is recorded and the rest
  // goes on, so that as much as possible is released before the leak check.
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  // Replies already handed over leave first; then every token comes back.
  RunFor(kDrainLimit, [this] {
    ReapTransmits();
    return Transmits.empty();
  });
  for (auto &C : Children) {
    if (C->Configured) {
      // A null token cancels all tokens of the child; they come back with EFI_ABORTED.
      EFI_STATUS Status = C->Udp4->Cancel(C->Udp4, nullptr);
      // EFI_NO_MAPPING: stopped while waiting for an address, nothing posted.
      if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
        (void)Check(Status, "Cancel");
      }
      // Returns buffers that arrived in the meantime before the child is reset. This covers the
      // slots of all children, so datagrams already delivered to the later ones are recycled too
      // and no longer echoed.
      ServeReceives(true);
      ReapTransmits();
      (void)Check(C->Udp4->Configure(C->Udp4, nullptr), "Configure (reset)");
    }
    // Not tied to Configured: a child that was created but could not be configured must be
    // destroyed as well.
    if (C->Handle != nullptr) {
      (void)Check(Udp4Binding->DestroyChild(Udp4Binding, C->Handle), "DestroyChild");
      C->Handle = nullptr;
      C->Udp4 = nullptr;
    }
  }
  // Catches tokens that came back only when their child was reset or destroyed.
  ServeReceives(true);
  ReapTransmits();
  // The last look at the UDP counters, since unloading NetworkStack below ends access to the
  // record. Report prints what this leaves in SeenUdp.
  WatchUdpCounters();
  // After all children are destroyed, no transmit and no posted receive should be left. Each one
  // that is means the driver kept a token, which fails the run.
  size_t Stuck = Transmits.size();
  for (auto &C : Children) {
    for (auto &Slot : C->Receives) {
      Stuck += Slot->Posted ? 1 : 0;
      Bs->CloseEvent(Slot->Token.Event);
    }
  }
  for (auto &Tx : Transmits) {
    Bs->CloseEvent(Tx->Token.Event);
  }
  if (Stuck != 0) {
    Error(std::to_string(Stuck) + " token(s) never completed after the children were destroyed");
    Result = Outcome::Failed;
  }
  // The drivers above Ravonet go first, while the service they stand on is there.
  if (StackImage != nullptr) {
    if (Check(Bs->UnloadImage(StackImage), "UnloadImage of NetworkStack")) {
      Log("driver: NetworkStack stopped and unloaded");
    }
    StackImage = nullptr;
    // Makes the WatchCounters call at the end of this method skip the UDP counters, whose record
    // belonged to the unloaded image.
    Udp4Binding = nullptr;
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
  // Read once more after the last step, so that frames dropped during the stop are in the totals
  // before Report destroys the link.
  WatchCounters();
}

void Session::ReleaseLink() {
  // Each step accepts parts that do not exist, because Run also calls this when OpenLink failed
  // halfway. The capture is closed only after the bridge and the controller are gone, and the
  // segment they were attached to goes last.
  if (Seg != nullptr && TapId != 0) {
    Seg->RemoveTap(TapId);
    TapId = 0;
  }
  Link.reset();
  Nic.reset();
  if (Seg != nullptr) {
    Seg->StopCapture();
  }
  Seg.reset();
}

void Session::Report() {
  // Copied first, because ReleaseLink destroys the objects that hold these counters. The link in
  // turn has to be gone before the leak figures are taken, or its own memory and events would be
  // mixed with what the driver left behind.
  uint64_t In = Nic != nullptr ? Nic->FramesReceived() : 0;
  uint64_t Out = Nic != nullptr ? Nic->FramesSent() : 0;
  uint64_t FromLinux = Link != nullptr ? Link->FramesFromLinux() : 0;
  uint64_t ToLinux = Link != nullptr ? Link->FramesToLinux() : 0;
  ReleaseLink();

  std::printf("counters: frames in %llu, out %llu (%llu from and %llu to %s)\n", (unsigned long long)In,
              (unsigned long long)Out, (unsigned long long)FromLinux, (unsigned long long)ToLinux,
              Opts.Interface.c_str());
  std::printf("counters: datagrams delivered %llu, udp echoes sent %llu, icmp port unreachable sent %llu\n",
              (unsigned long long)Delivered, (unsigned long long)Echoed,
              (unsigned long long)SeenUdp.PortUnreachableSent);
  std::printf("memory: pool %zu bytes when ready, %zu at the peak\n", ReadyPoolBytes, Fw->PeakBytes());
  if (HaveReassembly) {
    std::printf("reassembly: at most %u datagrams and %u bytes held (bounds %u and %u), %llu dropped to make room\n",
                HeldDatagrams, HeldBytes, kIp4ReassemblyMaxDatagrams, kIp4ReassemblyMaxBytes,
                (unsigned long long)Evicted);
  }
  if (DropCounts.empty()) {
    std::printf("drops: none\n");
  }
  for (const auto &[Reason, Count] : DropCounts) {
    std::printf("drops: %llu %s\n", (unsigned long long)Count, Reason.c_str());
  }
  // The guard keeps the unsigned difference from wrapping: 10 live events against a baseline of 12
  // give 0, not a huge number.
  size_t OpenEvents = Fw->LiveEvents() > BaselineEvents ? Fw->LiveEvents() - BaselineEvents : 0;
  if (Fw->LeakFree() && OpenEvents == 0) {
    std::printf("leaks: none\n");
  } else {
    std::printf("leaks: %zu pool block(s) of %zu bytes, %zu page(s), %zu event(s) left open\n", Fw->LiveBlocks(),
                Fw->LiveBytes(), Fw->LivePages(), OpenEvents);
    std::printf("%s", Fw->LeakReport().c_str());
    // A leak fails the run even when each call succeeded and all echoes were sent.
    Result = Outcome::Failed;
  }
  if (FirmwareFailures != 0) {
    std::printf("firmware: %zu misuse report(s), see above\n", FirmwareFailures);
    Result = Outcome::Failed;
  }
  std::fflush(stdout);
}

int Session::Run() {
  // The first set-up step that fails ends the chain and Serve is skipped, but Stop, SaveVariables
  // and Report still run. If OpenLink itself fails, no driver was loaded, so releasing the link is
  // enough and nothing is saved or reported.
  if (OpenLink()) {
    if (StartDriver() && ConfigureDriver() && StartHost()) {
      Serve();
    }
    Stop();
    SaveVariables();
    Report();
  } else {
    Result = Outcome::Failed;
    ReleaseLink();
  }
  // Hii was built on the firmware and goes before it. Both have to outlast Report, which reads the
  // leak figures from the firmware.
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

// The handlers are in place before the session is built, so a signal during set-up is remembered
// and ends the run at the first loop that checks for it.
int RunSession(const SimOptions &Opts) {
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  // A second signal ends the process at once, should the stop hang.
  Action.sa_flags = SA_RESETHAND;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
  // A write to a closed pipe then returns an error instead of killing the process, so the driver
  // is still stopped in order when the reader of the output goes away.
  signal(SIGPIPE, SIG_IGN);
  Session S(Opts);
  return S.Run();
}

}  // namespace ravosim
