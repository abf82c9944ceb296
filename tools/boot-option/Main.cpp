// make-boot-option: the bytes of a Boot#### load option (and of BootOrder)
// for a firmware without efidebug, such as Debian's U-Boot for QEMU, whose
// "setenv -e -nv -bs -rt -i addr:size Boot0001" stores them as they are.
//
//   make-boot-option --path TEXT [--options TEXT] [--description TEXT]
//                    [--number HEX] [--out FILE] [--order-out FILE]
//
// TEXT of --path is the device path of the image in text form (as
// "Tarnboot -l" prints a volume's, then /\Tarnboot.efi); --options the
// image's load options, stored as UCS-2 with their NUL. Exit status 0, 1
// when a file cannot be written, 2 for bad arguments.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostfw/BootOptions.h"
#include "hostfw/Firmware.h"
#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "uefi/LoadOption.h"

namespace {

constexpr int kExitWrite = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: make-boot-option --path TEXT [--options TEXT] [--description TEXT]\n"
    "                        [--number HEX] [--out FILE] [--order-out FILE]\n"
    "  --path TEXT         the image's device path in text form, ending in its file\n"
    "                      (Tarnboot -l prints the volumes' paths)\n"
    "  --options TEXT      the image's load options (for Tarnboot: its options)\n"
    "  --description TEXT  the entry's name (default \"Linux\")\n"
    "  --number HEX        the entry's number, Boot<HEX> (default 0001)\n"
    "  --out FILE          where the load option goes (default boot<HEX>.bin)\n"
    "  --order-out FILE    BootOrder holding only this entry (default bootorder.bin)\n";

std::u16string Wide(const std::string &Text) {
  std::u16string Out;
  for (unsigned char C : Text) {
    Out.push_back(C);  // the options are ASCII; bytes above keep their value
  }
  return Out;
}

bool Write(const std::string &File, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return Out.good();
}

int Usage(const std::string &Why) {
  std::fprintf(stderr, "make-boot-option: %s\n%s", Why.c_str(), kUsage);
  return kExitUsage;
}

bool HasFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (; !IsDevicePathEnd(Path); Path = NextDevicePathNode(Path)) {
    if (DevicePathType(Path) == MEDIA_DEVICE_PATH && DevicePathSubType(Path) == MEDIA_FILEPATH_DP) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  std::string PathText, Options, Description = "Linux", Out, OrderOut;
  bool HaveOptions = false;
  unsigned long Number = 1;
  for (int I = 1; I < argc; I++) {
    std::string Arg = argv[I];
    if (Arg == "-h" || Arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (I + 1 >= argc) {
      return Usage(Arg + " needs a value, or is unknown");
    }
    std::string Value = argv[++I];
    if (Arg == "--path") {
      PathText = Value;
    } else if (Arg == "--options") {
      Options = Value;
      HaveOptions = true;
    } else if (Arg == "--description") {
      Description = Value;
    } else if (Arg == "--number") {
      char *End = nullptr;
      Number = std::strtoul(Value.c_str(), &End, 16);
      if (Value.empty() || *End != 0 || Number > 0xFFFF) {
        return Usage("--number " + Value + ": not a hexadecimal number from 0 to FFFF");
      }
    } else if (Arg == "--out") {
      Out = Value;
    } else if (Arg == "--order-out") {
      OrderOut = Value;
    } else {
      return Usage("unknown argument " + Arg);
    }
  }
  if (PathText.empty()) {
    return Usage("--path is required");
  }
  char Name[16];
  std::snprintf(Name, sizeof(Name), "Boot%04lX", Number);
  if (Out.empty()) {
    Out = std::string("boot") + (Name + 4) + ".bin";
  }
  if (OrderOut.empty()) {
    OrderOut = "bootorder.bin";
  }

  // The text is converted as Tarnboot converts it on a firmware without
  // the text service; the conversion takes its memory from boot services.
  hostfw::Firmware Fw;
  RuntimeInitialize(Fw.SystemTable());
  std::u16string Text = Wide(PathText);
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(reinterpret_cast<const CHAR16 *>(Text.c_str()));
  if (Path == nullptr || IsDevicePathEnd(Path)) {
    FreePool(Path);
    return Usage("--path " + PathText + ": not a device path in text form");
  }
  if (!HasFileNode(Path)) {
    FreePool(Path);
    return Usage("--path " + PathText + ": names no file (end it with /\\Tarnboot.efi, for instance)");
  }
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  std::vector<uint8_t> FilePath(Bytes, Bytes + GetDevicePathSize(Path));
  FreePool(Path);
  if (FilePath.size() > 0xFFFF) {
    return Usage("--path " + PathText + ": longer than a load option holds");
  }

  std::vector<uint8_t> Data;
  if (HaveOptions) {
    for (char16_t C : Wide(Options) + u'\0') {
      Data.push_back(static_cast<uint8_t>(C & 0xFF));
      Data.push_back(static_cast<uint8_t>(C >> 8));
    }
  }
  std::vector<uint8_t> Option = hostfw::MakeLoadOption(LOAD_OPTION_ACTIVE, Wide(Description), FilePath, Data);
  std::vector<uint8_t> Order = {static_cast<uint8_t>(Number & 0xFF), static_cast<uint8_t>(Number >> 8)};
  if (!Write(Out, Option) || !Write(OrderOut, Order)) {
    std::fprintf(stderr, "make-boot-option: cannot write %s or %s\n", Out.c_str(), OrderOut.c_str());
    return kExitWrite;
  }
  std::printf("%s (%zu bytes) in %s, BootOrder in %s; at U-Boot's prompt, with both files on\n"
              "the first partition of the first virtio disk:\n"
              "=> load virtio 0:1 ${loadaddr} %s\n"
              "=> setenv -e -nv -bs -rt -i ${loadaddr}:${filesize} %s\n"
              "=> load virtio 0:1 ${loadaddr} %s\n"
              "=> setenv -e -nv -bs -rt -i ${loadaddr}:${filesize} BootOrder\n"
              "=> bootefi bootmgr\n",
              Name, Option.size(), Out.c_str(), OrderOut.c_str(), Out.c_str(), Name, OrderOut.c_str());
  return 0;
}
