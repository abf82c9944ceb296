#include "tools/ravonet-sim/Setup.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/FormBrowser.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "hostfw/netstack/NetworkStack.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ScopeGuard.h"
#include "tools/ravonet-sim/Link.h"

namespace ravosim {

namespace {

// How often the terminal is read for keys (100-ns units): 20 ms.
constexpr UINT64 kKeyPollPeriod = 200000;
// The key a terminal in raw mode gives for Ctrl-C; the browser leaves on it.
constexpr CHAR16 kCtrlC = 0x03;
// Back to the normal screen with the cursor shown and the colours reset.
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";

// The terminal as it was before the form took it. Read by the signal
// handler, so restoring uses only async-signal-safe calls.
struct SavedTerminal {
  termios Mode;
  int Flags;
  volatile sig_atomic_t Taken;
};
SavedTerminal gTerminal{};
// The signal that asked the form to close, or kTypedCtrlC.
volatile sig_atomic_t gLeaveSignal = 0;
constexpr int kTypedCtrlC = -1;

void RestoreTerminal() {
  if (gTerminal.Taken == 0) {
    return;
  }
  gTerminal.Taken = 0;
  ssize_t Ignored = write(STDOUT_FILENO, kLeaveScreen, sizeof(kLeaveScreen) - 1);
  (void)Ignored;
  (void)fcntl(STDIN_FILENO, F_SETFL, gTerminal.Flags);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal.Mode);
}

// The first SIGINT, SIGTERM or SIGHUP asks the form to close, and the
// normal way out gives the terminal back. A second one, or a crash, gives
// it back here and ends the process as the signal would.
void OnSignal(int Signal) {
  bool Leave = Signal == SIGINT || Signal == SIGTERM || Signal == SIGHUP;
  if (Leave && gLeaveSignal == 0) {
    gLeaveSignal = Signal;
    return;
  }
  RestoreTerminal();
  signal(Signal, SIG_DFL);
  raise(Signal);
}

constexpr int kLeaveSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Raw keys without echo and the alternate screen while it lives; the
// signal handlers above while it lives.
class TerminalMode {
 public:
  TerminalMode() {
    if (tcgetattr(STDIN_FILENO, &gTerminal.Mode) != 0) {
      return;
    }
    gTerminal.Flags = fcntl(STDIN_FILENO, F_GETFL);
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    for (int Signal : kLeaveSignals) sigaction(Signal, &Action, nullptr);
    for (int Signal : kCrashSignals) sigaction(Signal, &Action, nullptr);
    termios Raw = gTerminal.Mode;
    cfmakeraw(&Raw);
    Raw.c_oflag |= OPOST | ONLCR;
    gTerminal.Taken = 1;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &Raw);
    (void)fcntl(STDIN_FILENO, F_SETFL, gTerminal.Flags | O_NONBLOCK);
    ssize_t Ignored = write(STDOUT_FILENO, kEnterScreen, sizeof(kEnterScreen) - 1);
    (void)Ignored;
  }
  ~TerminalMode() {
    RestoreTerminal();
    for (int Signal : kLeaveSignals) signal(Signal, SIG_DFL);
    for (int Signal : kCrashSignals) signal(Signal, SIG_DFL);
  }
  TerminalMode(const TerminalMode &) = delete;
  TerminalMode &operator=(const TerminalMode &) = delete;
};

// The console functions as the firmware made them; ours call them first.
struct Mirror {
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *);
  EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN);
  EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *);
  EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN);
};
Mirror Original;
hostfw::Firmware *ActiveFw = nullptr;
std::string PendingInput;

void Emit(const std::string &S) {
  ssize_t Ignored = write(STDOUT_FILENO, S.data(), S.size());
  (void)Ignored;
}

std::string Utf8(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) {
    char16_t C = *Text;
    if (C == u'\r' || C == u'\n') continue;
    if (C < 0x80) {
      Out.push_back(char(C));
    } else if (C < 0x800) {
      Out.push_back(char(0xC0 | (C >> 6)));
      Out.push_back(char(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(char(0xE0 | (C >> 12)));
      Out.push_back(char(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(char(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

EFI_STATUS EFIAPI MirrorOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *Text) {
  EFI_STATUS Status = Original.OutputString(This, Text);
  if (Text != nullptr) Emit(Utf8(Text));
  return Status;
}

EFI_STATUS EFIAPI MirrorSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  EFI_STATUS Status = Original.SetAttribute(This, Attribute);
  unsigned Fg = Attribute & 0x0F, Bg = (Attribute >> 4) & 0x07;
  Emit("\x1b[0;" + std::string(Fg & 8 ? "1;" : "") + std::to_string(30 + kAnsi[Fg & 7]) + ";" +
       std::to_string(40 + kAnsi[Bg]) + "m");
  return Status;
}

EFI_STATUS EFIAPI MirrorClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  EFI_STATUS Status = Original.ClearScreen(This);
  Emit("\x1b[2J\x1b[H");
  return Status;
}

EFI_STATUS EFIAPI MirrorSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  EFI_STATUS Status = Original.SetCursorPosition(This, Column, Row);
  Emit("\x1b[" + std::to_string(Row + 1) + ";" + std::to_string(Column + 1) + "H");
  return Status;
}

// Reads what the terminal has and queues it as UEFI keys: arrows and a
// lone Esc become scan codes, Enter is CR, DEL is Backspace. Once the form
// is to be left (Ctrl-C typed, or a signal), Ctrl-C keys keep coming until
// it is: a pop-up takes one, the browser leaves on the next.
VOID EFIAPI PollKeys(EFI_EVENT, VOID *) {
  char Buffer[64];
  ssize_t N;
  while ((N = read(STDIN_FILENO, Buffer, sizeof(Buffer))) > 0) PendingInput.append(Buffer, size_t(N));
  while (!PendingInput.empty() && gLeaveSignal == 0) {
    unsigned char C = (unsigned char)PendingInput[0];
    EFI_INPUT_KEY Key = {0, 0};
    size_t Used = 1;
    if (C == 0x1b) {
      if (PendingInput.size() >= 3 && PendingInput[1] == '[') {
        Used = 3;
        switch (PendingInput[2]) {
          case 'A': Key.ScanCode = 0x01; break;
          case 'B': Key.ScanCode = 0x02; break;
          case 'C': Key.ScanCode = 0x03; break;
          case 'D': Key.ScanCode = 0x04; break;
          default: break;
        }
      } else {
        Key.ScanCode = 0x17;
      }
    } else if (C == kCtrlC) {
      gLeaveSignal = kTypedCtrlC;
    } else if (C == '\r' || C == '\n') {
      Key.UnicodeChar = u'\r';
    } else if (C == 0x7f || C == 0x08) {
      Key.UnicodeChar = 0x08;
    } else {
      Key.UnicodeChar = C;
    }
    PendingInput.erase(0, Used);
    if (Key.ScanCode != 0 || Key.UnicodeChar != 0) ActiveFw->QueueKey(Key);
  }
  if (gLeaveSignal != 0 && ActiveFw->PendingKeys() == 0) {
    ActiveFw->QueueKey(EFI_INPUT_KEY{0, kCtrlC});
  }
}

std::string Dotted(const EFI_IPv4_ADDRESS &A) {
  return AddressText({A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]});
}

const char *LeaveName(int Signal) {
  return Signal == kTypedCtrlC ? "Ctrl-C" : Signal == SIGTERM ? "SIGTERM" : Signal == SIGHUP ? "SIGHUP" : "SIGINT";
}

// Shows the form with the console mirrored to the terminal; the terminal
// is back as it was when this returns.
void ShowForm(hostfw::Firmware &Fw, hostfw::FormBrowser &Browser, EFI_HII_HANDLE Hii) {
  TerminalMode Terminal;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  Original = {Out->OutputString, Out->SetAttribute, Out->ClearScreen, Out->SetCursorPosition};
  Out->OutputString = MirrorOutputString;
  Out->SetAttribute = MirrorSetAttribute;
  Out->ClearScreen = MirrorClearScreen;
  Out->SetCursorPosition = MirrorSetCursorPosition;
  ScopeGuard Unmirror([&] {
    Out->OutputString = Original.OutputString;
    Out->SetAttribute = Original.SetAttribute;
    Out->ClearScreen = Original.ClearScreen;
    Out->SetCursorPosition = Original.SetCursorPosition;
  });
  EFI_EVENT Poll = nullptr;
  (void)Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollKeys, nullptr, &Poll);
  (void)Bs->SetTimer(Poll, TimerPeriodic, kKeyPollPeriod);
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  (void)Browser.Protocol()->SendForm(Browser.Protocol(), &Hii, 1, nullptr, 0, nullptr, &Request);
  (void)Bs->CloseEvent(Poll);
}

// What the interface uses now, as one line.
void PrintInUse(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  UINTN Size = sizeof(Policy);
  (void)Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
  std::vector<uint8_t> Info(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
  Size = Info.size();
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data()) == EFI_BUFFER_TOO_SMALL) {
    Info.resize(Size);
    (void)Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data());
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Head;
  std::memcpy(&Head, Info.data(), sizeof(Head));
  std::printf("ravonet-sim: policy %s, address %s/%s\n", Policy == Ip4Config2PolicyStatic ? "static" : "dhcp",
              Dotted(Head.StationAddress).c_str(), Dotted(Head.SubnetMask).c_str());
  std::fflush(stdout);
}

}  // namespace

int RunSetup(const SimOptions &Opts) {
  // Drawn on a terminal and read from one, or nothing could leave it.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "ravonet-sim: --setup shows the form in a terminal: stdin and stdout must be one\n");
    return kExitUsage;
  }
  hostfw::Options FwOpts;
  FwOpts.VariableFile = Opts.VariableFile;
  FwOpts.RealTime = true;
  int Exit = kExitOk;
  {
    hostfw::Firmware Fw(FwOpts);
    ActiveFw = &Fw;
    Fw.SetFailureHandler([&Exit](const std::string &Message) {
      std::fprintf(stderr, "ravonet-sim: firmware: %s\n", Message.c_str());
      Exit = kExitFailure;
    });
    hostfw::HiiDatabase Db(Fw);
    hostfw::ConfigRouting Routing(Fw);
    hostfw::FormBrowser Browser(Fw, Db);
    auto Seg = std::make_unique<hostfw::net::Segment>(Fw, "setup");
    auto Nic = hostfw::net::MakeController(Fw, *Seg, Opts.Mac);
    // With --iface the controller is on that link, with the network stack
    // and so a DHCP client, so that what the form sets is tried on the
    // network at once.
    std::unique_ptr<hostfw::net::Bridge> Link;
    if (!Opts.Interface.empty()) {
      std::string Error;
      Link = AttachLink(*Seg, Opts, &Error);
      if (Link == nullptr) {
        std::fprintf(stderr, "ravonet-sim: %s\n", Error.c_str());
        return kExitFailure;
      }
      for (const std::string &Line : LinkWarnings(Link->State(), Opts)) {
        std::fprintf(stderr, "ravonet-sim: warning: %s\n", Line.c_str());
      }
    }

    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw.RegisterImage(Desc);
    EFI_HANDLE Image = nullptr;
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    if (Fw.LoadImageByName("Ravonet", &Image) != EFI_SUCCESS || Bs->StartImage(Image, nullptr, nullptr) != EFI_SUCCESS) {
      std::fprintf(stderr, "ravonet-sim: the driver did not start\n");
      return kExitFailure;
    }
    ScopeGuard Unload([&] {
      if (Bs->UnloadImage(Image) != EFI_SUCCESS) Exit = kExitFailure;
    });
    EFI_HANDLE Stack = nullptr;
    if (Link != nullptr && hostfw::StartNetworkStack(Fw, &Stack) != EFI_SUCCESS) {
      std::fprintf(stderr, "ravonet-sim: the network stack did not start\n");
      return kExitFailure;
    }
    // Ravonet goes first (the services above it go with it), then the stack.
    ScopeGuard UnloadStack([&] {
      if (Stack != nullptr && Bs->UnloadImage(Stack) != EFI_SUCCESS) Exit = kExitFailure;
    });
    EFI_HANDLE Drivers[] = {Image, nullptr};
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    if (Bs->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE) != EFI_SUCCESS ||
        Bs->OpenProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                         Image, Nic->Handle(), EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      std::fprintf(stderr, "ravonet-sim: the driver did not bind the controller\n");
      return kExitFailure;
    }
    Ip4Config2Instance *Instance = &IP4_SERVICE_FROM_BINDING(Binding)->Config2;
    EFI_HII_HANDLE Hii = Instance->FormCallback.HiiHandle;
    if (Hii == nullptr) {
      std::fprintf(stderr, "ravonet-sim: the driver published no setup form\n");
      return kExitFailure;
    }

    ShowForm(Fw, Browser, Hii);
    if (gLeaveSignal != 0) {
      std::fprintf(stderr, "ravonet-sim: left the form on %s\n", LeaveName(gLeaveSignal));
    }
    PrintInUse(&Instance->Config2Protocol);
    // The drivers go before the bridge and the controller.
    Unload.Dismiss();
    if (Bs->UnloadImage(Image) != EFI_SUCCESS) Exit = kExitFailure;
    UnloadStack.Dismiss();
    if (Stack != nullptr && Bs->UnloadImage(Stack) != EFI_SUCCESS) Exit = kExitFailure;
  }
  ActiveFw = nullptr;
  return Exit;
}

}  // namespace ravosim
