#include "tools/ravonet-sim/Setup.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hostfw/Firmware.h"
#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/FormBrowser.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Service.h"

namespace ravosim {

namespace {

constexpr hostfw::net::Mac kSetupMac = {0x02, 0x52, 0x56, 0x00, 0x00, 0x01};
// How often the terminal is read for keys (100-ns units): 20 ms.
constexpr UINT64 kKeyPollPeriod = 200000;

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
// lone Esc become scan codes, Enter is CR, DEL is Backspace.
VOID EFIAPI PollKeys(EFI_EVENT, VOID *) {
  char Buffer[64];
  ssize_t N;
  while ((N = read(STDIN_FILENO, Buffer, sizeof(Buffer))) > 0) PendingInput.append(Buffer, size_t(N));
  while (!PendingInput.empty()) {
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
}

std::string Dotted(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." + std::to_string(A.Addr[2]) + "." +
         std::to_string(A.Addr[3]);
}

}  // namespace

bool WantsSetup(int Argc, char **Argv) {
  for (int I = 1; I < Argc; I++) {
    if (std::strcmp(Argv[I], "--setup") == 0) return true;
  }
  return false;
}

bool ParseSetupOptions(int Argc, char **Argv, SetupOptions *Opts, std::string *Error) {
  bool Setup = false;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    if (Arg == "--setup") {
      Setup = true;
    } else if (Arg == "--variables" && I + 1 < Argc) {
      Opts->VariableFile = Argv[++I];
    } else {
      *Error = "unknown or incomplete argument: " + Arg;
      return false;
    }
  }
  if (!Setup) {
    *Error = "--setup is required";
    return false;
  }
  return true;
}

int RunSetup(const SetupOptions &Opts) {
  hostfw::Options FwOpts;
  FwOpts.VariableFile = Opts.VariableFile;
  FwOpts.RealTime = true;
  int Exit = 0;
  {
    hostfw::Firmware Fw(FwOpts);
    ActiveFw = &Fw;
    Fw.SetFailureHandler([&Exit](const std::string &Message) {
      std::fprintf(stderr, "ravonet-sim: firmware: %s\n", Message.c_str());
      Exit = 1;
    });
    hostfw::HiiDatabase Db(Fw);
    hostfw::ConfigRouting Routing(Fw);
    hostfw::FormBrowser Browser(Fw, Db);
    auto Seg = std::make_unique<hostfw::net::Segment>(Fw, "setup");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw.RegisterImage(Desc);
    EFI_HANDLE Image = nullptr;
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    if (Fw.LoadImageByName("Ravonet", &Image) != EFI_SUCCESS || Bs->StartImage(Image, nullptr, nullptr) != EFI_SUCCESS) {
      std::fprintf(stderr, "ravonet-sim: the driver did not start\n");
      return 1;
    }
    auto Nic = hostfw::net::MakeController(Fw, *Seg, kSetupMac);
    EFI_HANDLE Drivers[] = {Image, nullptr};
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    if (Bs->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE) != EFI_SUCCESS ||
        Bs->OpenProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                         Image, Nic->Handle(), EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      std::fprintf(stderr, "ravonet-sim: the driver did not bind the controller\n");
      (void)Bs->UnloadImage(Image);
      return 1;
    }
    Ip4Config2Instance *Instance = &IP4_SERVICE_FROM_BINDING(Binding)->Config2;
    EFI_HII_HANDLE Hii = Instance->FormCallback.HiiHandle;
    if (Hii == nullptr) {
      std::fprintf(stderr, "ravonet-sim: the driver published no setup form\n");
      (void)Bs->UnloadImage(Image);
      return 3;
    }

    // The terminal: raw keys without echo, the alternate screen.
    termios Saved{};
    bool Tty = tcgetattr(STDIN_FILENO, &Saved) == 0;
    if (Tty) {
      termios Raw = Saved;
      cfmakeraw(&Raw);
      Raw.c_oflag |= OPOST | ONLCR;
      (void)tcsetattr(STDIN_FILENO, TCSANOW, &Raw);
    }
    int Flags = fcntl(STDIN_FILENO, F_GETFL);
    (void)fcntl(STDIN_FILENO, F_SETFL, Flags | O_NONBLOCK);
    Emit("\x1b[?1049h\x1b[?25l");
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
    Original = {Out->OutputString, Out->SetAttribute, Out->ClearScreen, Out->SetCursorPosition};
    Out->OutputString = MirrorOutputString;
    Out->SetAttribute = MirrorSetAttribute;
    Out->ClearScreen = MirrorClearScreen;
    Out->SetCursorPosition = MirrorSetCursorPosition;
    EFI_EVENT Poll = nullptr;
    (void)Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollKeys, nullptr, &Poll);
    (void)Bs->SetTimer(Poll, TimerPeriodic, kKeyPollPeriod);

    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    (void)Browser.Protocol()->SendForm(Browser.Protocol(), &Hii, 1, nullptr, 0, nullptr, &Request);

    (void)Bs->CloseEvent(Poll);
    Out->OutputString = Original.OutputString;
    Out->SetAttribute = Original.SetAttribute;
    Out->ClearScreen = Original.ClearScreen;
    Out->SetCursorPosition = Original.SetCursorPosition;
    Emit("\x1b[0m\x1b[?25h\x1b[?1049l");
    (void)fcntl(STDIN_FILENO, F_SETFL, Flags);
    if (Tty) (void)tcsetattr(STDIN_FILENO, TCSANOW, &Saved);

    // What the interface uses now.
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
    UINTN Size = sizeof(Policy);
    (void)Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
    std::vector<uint8_t> Info(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
    Size = Info.size();
    if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data()) == EFI_BUFFER_TOO_SMALL) {
      Info.resize(Size);
      (void)Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data());
    }
    const auto *I = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data());
    std::printf("ravonet-sim: policy %s, address %s/%s\n", Policy == Ip4Config2PolicyStatic ? "static" : "dhcp",
                Dotted(I->StationAddress).c_str(), Dotted(I->SubnetMask).c_str());
    std::fflush(stdout);

    if (Bs->UnloadImage(Image) != EFI_SUCCESS) Exit = 1;
    Nic.reset();
    Seg.reset();
  }
  ActiveFw = nullptr;
  return Exit;
}

}  // namespace ravosim
