// tarnboot-sim: the Tarnboot application, unchanged, in the host firmware
// simulator, started from a Linux shell. A host directory is fs0:, a Linux
// interface is the network controller (with the product's stack above it:
// Ravonet, then UDP4, DHCP4 and MTFTP4 from NetworkStack's entry), the console is
// the terminal, and at the jump the tool reports what the kernel would get
// instead of running it.
#include <fcntl.h>
#include <libfdt.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Firmware.h"
#include "hostfw/HobList.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Bridge.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "hostfw/platform/Platform.h"
#include "hostfw/shell/DevicePathTextProtocols.h"
#include "hostfw/shell/Shell.h"
#include "hostfw/storage/FileSystem.h"
#include "hostfw/netstack/NetworkStack.h"
#include "runtime/DevicePathText.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "tarnboot/Tarnboot.h"
#include "tools/tarnboot-sim/Options.h"
#include "tools/tarnboot-sim/Report.h"
#include "uefi/Dhcp4.h"
#include "uefi/Mtftp4.h"

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace tbsim {
namespace {

// The vendor node of the fs0: volume's device path.
constexpr EFI_GUID kVolumeGuid = {
    0x5461726E, 0x6673, 0x4830, {0x9A, 0x11, 0x73, 0x69, 0x6D, 0x66, 0x73, 0x30}};
// The firmware's own runtime code (64 KiB at the top of memory).
constexpr UINTN kRuntimePages = 16;

// Progress and errors go to stderr, which leaves stdout to the jump report.
void Note(const std::string &Text) {
  std::fprintf(stderr, "tarnboot-sim: %s\n", Text.c_str());
}

// Each byte becomes one 16-bit unit without UTF-8 decoding, so only ASCII text keeps its meaning.
std::u16string Wide(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

// Gives an empty string for a null path or when no text could be made. The converted text is pool
// memory owned here, hence the FreePool.
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::string Out;
  CHAR16 *Text = Path != nullptr ? DevicePathToText(Path, FALSE, FALSE) : nullptr;
  for (const CHAR16 *C = Text; C != nullptr && *C != 0; C++) Out.push_back(static_cast<char>(*C));
  FreePool(Text);
  return Out;
}

// Replaces Out with the whole file. An empty file is a success with an empty vector, so callers
// must check the size themselves.
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Out) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Out->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return In.good() || In.eof();
}

class Session {
 public:
  explicit Session(const SimOptions &O) : Opts(O) {}
  int Run();

 private:
  bool SetUp();
  bool AttachNetwork();
  bool StartStack();
  // Unloads the stack and takes the controller away, as a board's
  // firmware would at its end.
  void DetachNetwork();
  int Jumped();
  int Returned(EFI_STATUS Status);

  const SimOptions &Opts;
  std::unique_ptr<hostfw::Firmware> Fw;
  size_t Failures = 0;
  size_t PagesAtStart = 0;  // live pages when Tarnboot started
  std::unique_ptr<hostfw::PlatformHii> Hii;  // Tarnboot's and Ravonet's
  std::unique_ptr<hostfw::DevicePathTextProtocols> Text;
  std::unique_ptr<hostfw::Platform> Board;
  hostfw::HobList Hobs;
  std::vector<uint8_t> FirmwareTree;
  std::unique_ptr<hostfw::storage::HostFileSystem> Volume;
  std::unique_ptr<hostfw::Shell> TheShell;
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  std::unique_ptr<hostfw::net::Bridge> Link;
  EFI_HANDLE RavonetImage = nullptr;
  EFI_HANDLE StackImage = nullptr;
  // Pool blocks and pages the network took when it was attached.
  size_t NetworkBlocks = 0;
  size_t NetworkPages = 0;
  EFI_HANDLE Image = nullptr;
};

bool Session::SetUp() {
  hostfw::Options FwOpts;
  FwOpts.MemorySize = Opts.MemoryMiB << 20;
  FwOpts.EchoConsole = true;                  // the console is the terminal (stderr)
  FwOpts.RealTime = !Opts.Interface.empty();  // real servers answer in real time
  Fw = std::make_unique<hostfw::Firmware>(FwOpts);
  Fw->SetFailureHandler([this](const std::string &Message) {
    Failures++;
    Note("firmware: " + Message);
  });
  Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
  Text = std::make_unique<hostfw::DevicePathTextProtocols>(*Fw);
  Board = std::make_unique<hostfw::Platform>(*Fw);
  // The architectural counter follows the host's clock (1 MHz) wherever
  // the firmware polls, so the boot-time summary shows real durations.
  Board->CounterFrequency = 1000000;
  Fw->AddPollHook([this, Start = std::chrono::steady_clock::now()] {
    if (Board == nullptr) return;
    Board->CounterValue = static_cast<UINT64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start)
            .count());
  });
  if (EFI_ERROR(Board->InstallPerformance())) {
    Note("cannot install the performance facility");
    return false;
  }
  Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, FwOpts.MemoryBase, FwOpts.MemorySize);
  if (EFI_ERROR(Hobs.Install(*Fw))) {
    Note("cannot publish the HOB list");
    return false;
  }
  // A board's firmware keeps runtime code at the top of memory; the kernel
  // must find it reserved in the tree.
  EFI_PHYSICAL_ADDRESS Runtime = FwOpts.MemoryBase + FwOpts.MemorySize - 1;
  if (EFI_ERROR(Fw->BootServices()->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, kRuntimePages,
                                                  &Runtime))) {
    Note("cannot place the firmware's runtime code");
    return false;
  }
  Note("system memory 0x" + [&] {
    char B[128];
    std::snprintf(B, sizeof(B), "%llx-0x%llx (%llu MiB), firmware runtime code at 0x%llx",
                  (unsigned long long)FwOpts.MemoryBase,
                  (unsigned long long)(FwOpts.MemoryBase + FwOpts.MemorySize),
                  (unsigned long long)Opts.MemoryMiB, (unsigned long long)Runtime);
    return std::string(B);
  }());

  if (!Opts.FirmwareDtb.empty()) {
    if (!ReadFile(Opts.FirmwareDtb, &FirmwareTree) || FirmwareTree.size() < FDT_V1_SIZE ||
        fdt_check_header(FirmwareTree.data()) != 0 ||
        fdt_totalsize(FirmwareTree.data()) > FirmwareTree.size()) {
      Note("--dtb " + Opts.FirmwareDtb + ": not a device tree blob");
      return false;
    }
    if (EFI_ERROR(Board->PublishDeviceTree(FirmwareTree.data()))) {
      Note("cannot publish the firmware's device tree");
      return false;
    }
    Note("firmware device tree " + Opts.FirmwareDtb + " published");
  }

  std::vector<uint8_t> VolumePath;
  EFI_HANDLE VolumeHandle = nullptr;
  if (!Opts.FsDir.empty()) {
    hostfw::DevicePathBuilder Path;
    Path.Vendor(kVolumeGuid);
    VolumePath = Path.Bytes();
    EFI_HANDLE Handle = Fw->AddController(Path);
    VolumeHandle = Handle;
    Volume = hostfw::storage::HostFileSystem::Install(*Fw, Handle, Opts.FsDir);
    if (Volume == nullptr) {
      Note("cannot install the file system of " + Opts.FsDir);
      return false;
    }
    Note("fs0: " + PathText(Fw->DevicePathOf(Handle)) + " is " + Opts.FsDir);
  }

  if (!Opts.Interface.empty() && !AttachNetwork()) {
    return false;
  }

  hostfw::ImageDesc Desc;
  Desc.Name = "Tarnboot.efi";
  Desc.Entry = LoaderEntry;
  // As U-Boot's bootefi and the boot manager do, the image is loaded from
  // the volume, so that \File paths are on it.
  Desc.DeviceHandle = VolumeHandle;
  Fw->RegisterImage(Desc);
  if (EFI_ERROR(Fw->LoadImageByName("Tarnboot.efi", &Image))) {
    Note("cannot load Tarnboot.efi");
    return false;
  }
  if (Opts.ShellMode) {
    TheShell = std::make_unique<hostfw::Shell>(*Fw);
    if (!VolumePath.empty()) {
      TheShell->AddMapping(u"fs0", VolumePath);
    }
    if (EFI_ERROR(TheShell->SetCommandLine(Image, u"Tarnboot " + Wide(Opts.ShellArgs)))) {
      Note("cannot give Tarnboot its shell arguments");
      return false;
    }
  } else if (EFI_ERROR(Fw->SetLoadOptions(Image, Wide(Opts.LoadOptions)))) {
    Note("cannot set the load options");
    return false;
  }
  return Failures == 0;
}

bool Session::AttachNetwork() {
  std::string Where = Opts.Netns.empty() ? "" : " in network namespace " + Opts.Netns;
  if (!Opts.Netns.empty() && access(("/run/netns/" + Opts.Netns).c_str(), F_OK) != 0) {
    Note("no network namespace " + Opts.Netns + " (see ip netns list)");
    return false;
  }
  if (Opts.Netns.empty() && if_nametoindex(Opts.Interface.c_str()) == 0) {
    Note("no interface " + Opts.Interface + " (see ip link)");
    return false;
  }
  const size_t BlocksBefore = Fw->LiveBlocks();
  const size_t PagesBefore = Fw->LivePages();
  Seg = std::make_unique<hostfw::net::Segment>(*Fw, "tarnboot-sim");
  if (!Opts.PcapFile.empty()) {
    std::string Why;
    if (!Seg->Capture(Opts.PcapFile, &Why)) {
      Note("cannot write the capture " + Opts.PcapFile + ": " + Why);
      return false;
    }
  }
  hostfw::net::ControllerOptions Nc;
  Nc.Address = Opts.Mac;
  Nc.Name = "net0";
  if (EFI_ERROR(hostfw::net::Controller::Create(*Fw, Seg.get(), Nc, &Nic)) || Nic == nullptr) {
    Note("cannot build the simulated network controller");
    return false;
  }
  std::string Why;
  Link = hostfw::net::Bridge::Open(*Seg, Opts.Interface, Opts.Netns, &Why);
  if (Link == nullptr) {
    bool Rights = Why.find("not permitted") != std::string::npos || Why.find("denied") != std::string::npos;
    Note("cannot attach to " + Opts.Interface + Where + ": " + Why +
         (Rights ? " (a packet socket needs CAP_NET_RAW, a namespace CAP_SYS_ADMIN: run as root)" : ""));
    return false;
  }
  if (!StartStack()) {
    return false;
  }
  NetworkBlocks = Fw->LiveBlocks() - BlocksBefore;
  NetworkPages = Fw->LivePages() - PagesBefore;
  Note("net0: " + PathText(Fw->DevicePathOf(Nic->Handle())) + " bridged to " + Opts.Interface + Where);
  return true;
}

bool Session::StartStack() {
  hostfw::ImageDesc Desc;
  Desc.Name = "Ravonet.efi";
  Desc.Entry = DriverEntry;
  Desc.Driver = true;
  Fw->RegisterImage(Desc);
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (EFI_ERROR(Fw->LoadImageByName("Ravonet.efi", &RavonetImage)) ||
      EFI_ERROR(Bs->StartImage(RavonetImage, nullptr, nullptr))) {
    RavonetImage = nullptr;
    Note("cannot start Ravonet.efi");
    return false;
  }
  if (EFI_ERROR(hostfw::StartNetworkStack(*Fw, &StackImage))) {
    Note("cannot start NetworkStack.efi");
    return false;
  }
  // As a boot manager connects: IPv4 binds, then UDP4, DHCP4 and MTFTP4 above it.
  if (EFI_ERROR(Bs->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE))) {
    Note("cannot connect the network stack to net0");
    return false;
  }
  VOID *Binding = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, &Binding))) {
    Note("net0 has no MTFTP4 service after connecting the stack");
    return false;
  }
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Binding))) {
    Note("net0 has no DHCP4 service after connecting the stack");
    return false;
  }
  return true;
}

void Session::DetachNetwork() {
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  if (StackImage != nullptr && EFI_ERROR(Bs->UnloadImage(StackImage))) {
    Note("NetworkStack.efi would not unload");
    Failures++;
  }
  StackImage = nullptr;
  if (RavonetImage != nullptr && EFI_ERROR(Bs->UnloadImage(RavonetImage))) {
    Note("Ravonet.efi would not unload");
    Failures++;
  }
  RavonetImage = nullptr;
  Link.reset();
  Nic.reset();
  Seg.reset();
}

int Session::Run() {
  if (!SetUp()) {
    return kExitSetup;
  }
  if (Opts.ShellMode) {
    std::fprintf(stderr, "Shell> Tarnboot %s\n", Opts.ShellArgs.c_str());
  } else {
    Note("starting Tarnboot.efi with load options: " + Opts.LoadOptions);
  }
  std::fflush(stdout);
  const size_t BlocksBefore = Fw->LiveBlocks();
  const size_t PagesBefore = Fw->LivePages();
  // Marks in the leak report what the boot allocated, apart from the board.
  Fw->SetAllocationTag("boot");
  PagesAtStart = PagesBefore;
  Fw->ResetPagePeak();
  EFI_STATUS Status = EFI_SUCCESS;
  if (Board->RunUntilJump([&] { return Fw->BootServices()->StartImage(Image, nullptr, nullptr); }, &Status)) {
    return Jumped();
  }
  int Exit = kExitFailed;
  if (!Fw->Resets().empty()) {
    // What a refused exit leaves belongs to a half shut-down firmware.
    Note(std::string("Tarnboot reset the board (") + StatusToText(Fw->Resets().back().Status) +
         ") without starting the kernel; its serial port says: " + Board->SerialText);
  } else {
    Exit = Returned(Status);
    // The network goes first: what the stack held comes back with it, and
    // anything else still allocated is what the failed boot left.
    DetachNetwork();
  }
  if (Fw->Resets().empty() &&
      (Fw->LiveBlocks() != BlocksBefore - NetworkBlocks || Fw->LivePages() != PagesBefore - NetworkPages)) {
    Note("the failed boot left memory behind:\n" + Fw->LeakReport());
    Exit = kExitFailed;
  }
  // Orderly stop: the shell's parameters, services and models go before
  // the firmware.
  TheShell.reset();
  Volume.reset();
  Board.reset();
  Text.reset();
  Hii.reset();
  Fw.reset();
  return Failures != 0 ? kExitFailed : Exit;
}

// Even EFI_SUCCESS is a failure here: a boot that worked never comes back.
int Session::Returned(EFI_STATUS Status) {
  Note(std::string("Tarnboot returned ") + StatusToText(Status) + " without starting the kernel");
  return kExitFailed;
}

int Session::Jumped() {
  const hostfw::KernelJump &Jump = *Board->Jump;
  JumpReport Report = DescribeJump(Jump, *Fw);
  std::fputs(Report.Text.c_str(), stdout);
  // What the boot held at most, against what it hands over.
  std::printf("Memory\n  %-13s peak %zu KiB during the boot, %zu KiB kept at the jump\n", "pages",
              (Fw->PeakPages() - PagesAtStart) * EFI_PAGE_SIZE / 1024,
              (Fw->LivePages() - PagesAtStart) * EFI_PAGE_SIZE / 1024);
  if (!Board->SerialText.empty()) {
    std::string Serial = Board->SerialText;
    while (!Serial.empty() && Serial.back() == '\n') Serial.pop_back();
    std::printf("Serial port (boot-time summary)\n");
    for (size_t At = 0; At <= Serial.size();) {
      size_t End = Serial.find('\n', At);
      if (End == std::string::npos) End = Serial.size();
      std::printf("  %s\n", Serial.substr(At, End - At).c_str());
      At = End + 1;
    }
  }
  for (const std::string &Problem : Report.Problems) {
    std::printf("PROBLEM: %s\n", Problem.c_str());
  }
  int Exit = Report.Problems.empty() && Failures == 0 ? kExitJumped : kExitFailed;
  if (!Opts.DumpDtb.empty()) {
    const void *Tree = reinterpret_cast<const void *>(Jump.X0);
    bool Valid = std::none_of(Report.Problems.begin(), Report.Problems.end(), [](const std::string &P) {
      return P.find("x0") != std::string::npos || P.find("tree at x0") != std::string::npos;
    });
    std::ofstream Out(Opts.DumpDtb, std::ios::binary | std::ios::trunc);
    if (!Valid || !Out) {
      Note("cannot write the tree to " + Opts.DumpDtb);
      Exit = kExitFailed;
    } else {
      Out.write(static_cast<const char *>(Tree), fdt_totalsize(Tree));
      Out.close();
      std::printf("Tree written to %s\n", Opts.DumpDtb.c_str());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The boot services are gone and the memory is the kernel's: nothing in
  // the simulation may be torn down through them any more.
  _exit(Exit);
}

}  // namespace
}  // namespace tbsim

// Requested help goes to stdout and shares the status of a successful jump; after a bad option the
// usage text follows the error on stderr.
int main(int Argc, char **Argv) {
  tbsim::SimOptions Opts;
  std::string Error;
  switch (tbsim::ParseOptions(Argc, Argv, &Opts, &Error)) {
    case tbsim::ParseResult::Help:
      std::fputs(tbsim::UsageText().c_str(), stdout);
      return tbsim::kExitJumped;
    case tbsim::ParseResult::Error:
      std::fprintf(stderr, "tarnboot-sim: %s\n%s", Error.c_str(), tbsim::UsageText().c_str());
      return tbsim::kExitUsage;
    case tbsim::ParseResult::Run:
      break;
  }
  // The temporary session lives until Run has returned, and Opts outlives it. After a jump Run
  // does not return at all.
  return tbsim::Session(Opts).Run();
}
