// Runs the conformance application in-process on the simulator, as U-Boot
// runs it on the emulated board: an EFI system partition handle that the
// application and its driver image are loaded from, and one network
// controller. Prints the application's console output; the exit status is
// 0 when the application returned EFI_SUCCESS, the firmware reported no
// misuse and nothing leaked.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/net/Controller.h"
#include "tests/conformance/Conformance.h"
#include "uefi/DevicePathProtocols.h"

namespace {

// The partition's path: a vendor node for the disk, then a hard-drive node.
constexpr EFI_GUID kDiskNode = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xF0, 0x01}};

std::vector<uint8_t> HardDriveNodeBody() {
  std::vector<uint8_t> Body(38, 0);
  Body[0] = 1;  // partition number
  Body[4 + 8] = 0x00;
  Body[4 + 9] = 0x08;  // start LBA 0x800
  Body[4 + 16] = 0x00;
  Body[4 + 17] = 0x80;  // 0x8000 sectors
  Body[36] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Body[37] = SIGNATURE_TYPE_GUID;
  return Body;
}

}  // namespace

int main() {
  std::vector<std::string> Reports;
  std::string Output;
  EFI_STATUS Result = EFI_NOT_STARTED;
  {
    // The probe of a stale key goes on after the refused exit, as U-Boot
    // lets it; the simulator would report every service after it.
    hostfw::Options Opts;
    Opts.ServicesAfterFailedExit = true;
    hostfw::Firmware Fw(Opts);
    Fw.SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
    {
      hostfw::net::Segment Wire(Fw, "conformance");
      auto Nic = hostfw::net::MakeController(Fw, Wire, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
      EFI_HANDLE Esp = Fw.AddController(hostfw::DevicePathBuilder().Vendor(kDiskNode).Node(
          MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveNodeBody()));
      // Both images beside each other on the partition, as on the board.
      auto Register = [&](const char *Name, EFI_IMAGE_ENTRY_POINT Entry, bool Driver, const char16_t *File) {
        hostfw::ImageDesc Desc;
        Desc.Name = Name;
        Desc.Entry = Entry;
        Desc.Driver = Driver;
        Desc.FilePath = hostfw::DevicePathBuilder().File(File).Bytes();
        Desc.DeviceHandle = Esp;
        Fw.RegisterImage(std::move(Desc));
      };
      Register("Conformance.efi", ConformanceEntry, false, u"\\Conformance.efi");
      Register("ConformanceDriver.efi", ConformanceDriverEntry, true, CONFORMANCE_DRIVER_FILE);
      EFI_HANDLE App = nullptr;
      Result = Fw.LoadImageByName("Conformance.efi", &App);
      if (!EFI_ERROR(Result)) {
        Result = Fw.BootServices()->StartImage(App, nullptr, nullptr);
      }
      Output = Fw.ConsoleUtf8();
      Nic.reset();
      Fw.BootServices()->UninstallProtocolInterface(Esp, &gEfiDevicePathProtocolGuid, Fw.DevicePathOf(Esp));
    }
    if (Output.find("RAVO-CONF app.end:") == std::string::npos) {
      Reports.push_back("the application did not reach its end");
    }
    if (!Fw.LeakFree()) {
      Reports.push_back("allocations leaked:\n" + Fw.LeakReport());
    }
  }
  std::fwrite(Output.data(), 1, Output.size(), stdout);
  std::fflush(stdout);
  if (Result != EFI_SUCCESS) {
    std::fprintf(stderr, "conformance-sim: the application returned status 0x%llx\n",
                 static_cast<unsigned long long>(Result));
  }
  for (const std::string &Report : Reports) {
    std::fprintf(stderr, "conformance-sim: firmware report: %s\n", Report.c_str());
  }
  return Result == EFI_SUCCESS && Reports.empty() ? 0 : 1;
}
