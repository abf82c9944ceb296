// The boot application from entry to the device-tree boot, on the
// simulator: both modes, every failure's exact console output, the
// system-memory base.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/shell/DevicePathTextProtocols.h"
#include "hostfw/shell/Shell.h"
#include "runtime/DevicePathText.h"
#include "runtime/Pool.h"
#include "tarnboot/LinuxStarter.h"
#include "tarnboot/Tarnboot.h"
#include "uefi/LoadedImage.h"

namespace {

// Text form of the vendor node that kVenGuid holds in binary. The two must stay in step: the shell
// tests map fs2 through the GUID and then compare the resulting paths against text that starts
// with kVen.
constexpr char kVen[] = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
constexpr EFI_GUID kVenGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
// Contains a space, so every test that passes it has to quote it. Otherwise the second word would
// be parsed as a separate argument.
constexpr char kCmd[] = "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000";

// Widens one char at a time with no UTF-8 decoding, so test strings must be plain ASCII. U8 is the
// reverse and has the same limit.
std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }
// A null pointer gives an empty string, which PathText relies on when a path could not be turned
// into text.
std::string U8(const CHAR16 *S) {
  std::string Out;
  for (; S != nullptr && *S != 0; S++) {
    Out.push_back(char(*S));
  }
  return Out;
}

// What reached the device-tree boot.
struct Request {
  EFI_PHYSICAL_ADDRESS Base = 0;
  std::string Kernel, Initrd, Fdt;
  // Stays empty when the boot received a null command line. That is distinct from a command line
  // of length zero, and the tests expect both outcomes.
  std::optional<std::string> CommandLine;
};
// Filled by RecordBoot, so an empty value means the boot was never reached. It outlives a run, and
// tests that start the application more than once reset it in between.
std::optional<Request> gSeen;
// Status that RecordBoot hands back, letting a test make the boot itself fail.
EFI_STATUS gBootResult = EFI_SUCCESS;

// An absent path becomes "", so the case tables can write a missing initrd or FDT as an empty
// string. The text is a pool block owned here; without the FreePool, AllocationFailuresLeakNothing
// would count it as a leak of the run.
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return "";
  }
  CHAR16 *Text = DevicePathToText(Path, FALSE, FALSE);
  std::string Out = U8(Text);
  FreePool(Text);
  return Out;
}

// Stands in for the real boot through gDeviceTreeBoot. It turns all arguments into strings of its
// own, so the tests can compare them after the application has ended and released its buffers. The
// request is recorded even when gBootResult is a failure.
EFI_STATUS RecordBoot(EFI_PHYSICAL_ADDRESS Base, const EFI_DEVICE_PATH_PROTOCOL *Kernel,
                      const EFI_DEVICE_PATH_PROTOCOL *Initrd, const EFI_DEVICE_PATH_PROTOCOL *Fdt,
                      const CHAR8 *CommandLine) {
  Request R;
  R.Base = Base;
  R.Kernel = PathText(Kernel);
  R.Initrd = PathText(Initrd);
  R.Fdt = PathText(Fdt);
  if (CommandLine != nullptr) {
    R.CommandLine = CommandLine;
  }
  gSeen = R;
  return gBootResult;
}

// Builds the closing line of a failed run from the status text, e.g. "Not Found" gives "Linux boot
// loader error - Not Found." and CR LF. Specific messages come before it on the console.
std::string Error(const char *Name) { return std::string("Linux boot loader error - ") + Name + ".\r\n"; }

// The usage text as the user must see it.
const std::string kUsage =
    "USAGE:\r\n"
    "Tarnboot KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    "\r\n"
    " -f  Path to the RAM root file system.\r\n"
    " -a  Indicate a Linux kernel with ATAG support.\r\n"
    " -d  Path to the Flat Device Tree.\r\n"
    " -c  Linux Kernel command line.\r\n"
    " -b  Show the output page by page (EFI Shell).\r\n"
    " -h  Show this text.\r\n"
    "\r\n"
    "The 'Tarnboot.efi' UEFI application is intended to boot Linux Kernel\r\n"
    "images containing or not an 'EFI Boot Stub' (see www.kernel.org/doc/\r\n"
    "Documentation/efi-stub.txt for more information).\r\n"
    "\r\n"
    "This application can be called either from the EFI Shell or during the\r\n"
    "Boot Device Selection (BDS) phase of the boot flow.\r\n"
    "\r\n"
    "If the application is called during the BDS phase then all the paths\r\n"
    "must be device paths in the text form.\r\n"
    "\r\n"
    "If the application is called from the EFI Shell, the usual alias\r\n"
    "and variable substitutions apply. Moreover, each path can be either\r\n"
    "an EFI Shell file path or a device path in the text form. The application\r\n"
    "first tries to interpret the path as an EFI Shell file path. If the\r\n"
    "interpretation fails then the path is handled as a device path in the\r\n"
    "text form.\r\n"
    "\r\n"
    "EXAMPLES:\r\n"
    "  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    "    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    "    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    "    being located at the root of the 'fs2:' volume :\r\n"
    "    Shell> Tarnboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "    fs2:\\> Tarnboot Image -d fdt.dtb -f ramdisk.img             \\\r\n"
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "  * Arguments to pass to the application for the same boot but from\r\n"
    "    the boot manager, the device path to the 'fs2:' volume being \r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    "    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "  * Arguments to pass to boot ATAG linux kernel:\r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    "    -a 2272                                                    \\\r\n"
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n";

// Fixture that starts the application in either mode. RunOptions passes load options as a boot
// entry would, while RunShell and RunArgv go through a shell created on first use. Each of them
// loads a fresh image and ends in Start, so a test may make many runs.
class TarnbootTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    // The base class goes first because the objects below are all built on Fw.
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::HiiDatabase>(*Fw);
    Text = std::make_unique<hostfw::DevicePathTextProtocols>(*Fw);
    // The list is arranged so that a wrong choice shows: the lowest range is device memory, and
    // the lowest system memory comes after a higher one. The expected base 0x40000000 is therefore
    // neither the first entry, nor the first system-memory entry, nor the lowest address.
    Hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000000)
        .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x40000000)
        .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x20000000);
    ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
    hostfw::ImageDesc Desc;
    Desc.Name = "Tarnboot.efi";
    Desc.Entry = LoaderEntry;
    // Load finds the image by this name, so the two strings must match.
    Fw->RegisterImage(Desc);
    // Swaps the real boot for the recorder; TearDown puts it back so that the pointer does not
    // leak into other tests of the same program.
    gDeviceTreeBoot = RecordBoot;
    // Both variables live at file scope and would otherwise carry over from the previous test.
    gSeen.reset();
    gBootResult = EFI_SUCCESS;
  }
  void TearDown() override {
    gDeviceTreeBoot = BootWithDeviceTree;
    // The helpers were built on Fw, so they go before the base class tears it down. Hii outlives
    // the other two because its package count is read first.
    ShellInstance.reset();
    Text.reset();
    if (Fw->HasActive()) {
      // The application registers its messages with the HII database; a count above zero means a
      // run ended without removing them.
      EXPECT_EQ(Hii->PackageListCount(), 0u) << "messages left registered";
    }
    Hii.reset();
    FirmwareTest::TearDown();
  }

  EFI_HANDLE Load() {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw->LoadImageByName("Tarnboot.efi", &Image), EFI_SUCCESS);
    return Image;
  }
  EFI_STATUS Start(EFI_HANDLE Image) {
    // Cleared just before the start, so Console() holds the output of the latest run alone and can
    // be compared in full.
    Fw->ClearConsole();
    EFI_STATUS Status = BS()->StartImage(Image, nullptr, nullptr);
    // Once a test has created the shell, this also happens for its boot-manager runs, as in the
    // second loop of HelpPrintsTheUsageAndSucceeds. RemoveArguments must therefore accept an image
    // that was never given any.
    if (ShellInstance != nullptr) {
      ShellInstance->RemoveArguments(Image);
    }
    return Status;
  }
  // Boot-manager mode with these load options.
  EFI_STATUS RunOptions(const std::string &Options) {
    EFI_HANDLE Image = Load();
    EXPECT_EQ(Fw->SetLoadOptions(Image, U16(Options)), EFI_SUCCESS);
    return Start(Image);
  }
  // Created on first use, so tests that stay in boot-manager mode run without a shell. The mapping
  // makes fs2: the same device as kVen. No current directory is set here, which
  // ShellExamplesAndPaths needs for its text-path case.
  hostfw::Shell &TheShell() {
    if (ShellInstance == nullptr) {
      ShellInstance = std::make_unique<hostfw::Shell>(*Fw);
      hostfw::DevicePathBuilder Fs2;
      Fs2.Vendor(kVenGuid);
      ShellInstance->AddMapping(u"fs2", Fs2.Bytes());
    }
    return *ShellInstance;
  }
  EFI_STATUS RunShell(const std::string &CommandLine) {
    EFI_HANDLE Image = Load();
    EXPECT_EQ(TheShell().SetCommandLine(Image, U16(CommandLine)), EFI_SUCCESS);
    return Start(Image);
  }
  // Passes the arguments as they are, without the shell splitting or unquoting them, so a value
  // can carry quote characters. Argv[0] is the program name, as on a command line.
  EFI_STATUS RunArgv(const std::vector<std::u16string> &Argv) {
    EFI_HANDLE Image = Load();
    EXPECT_EQ(TheShell().SetArguments(Image, Argv), EFI_SUCCESS);
    return Start(Image);
  }
  std::string Console() { return Fw->ConsoleUtf8(); }

  std::unique_ptr<hostfw::HiiDatabase> Hii;
  std::unique_ptr<hostfw::DevicePathTextProtocols> Text;
  std::unique_ptr<hostfw::Shell> ShellInstance;
  hostfw::HobList Hobs;
};

// Puts the device in front of the rest of a path: V("/Image") is the full text path of Image on
// that device.
std::string V(const char *Rest) { return std::string(kVen) + Rest; }

// One accepted option string and the request it must produce. Empty Initrd or Fdt means that no
// path was passed.
struct GoodCase {
  const char *Name;
  std::string Options;
  std::string Kernel, Initrd, Fdt;
  std::optional<std::string> CommandLine;
};

TEST_F(TarnbootTest, BootManagerRequestsReachTheDeviceTreeBoot) {
  // The rows fix the splitting rules of this mode. Only spaces separate words, so "K\t-f" is a
  // single path. A caret keeps a following quote literal (a^"b gives a"b) but is dropped before a
  // space, which still ends the word unless it is inside quotes: ab^ gives ab, while "a^ b" gives
  // a b.
  const GoodCase Cases[] = {
      {"kernel only", V("/Image"), V("/Image"), "", "", std::nullopt},
      {"extra spaces", "   K   -f   I    -d  F   ", "K", "I", "F", std::nullopt},
      {"quoted command line", "K -c \"console=ttyAMA0 quiet\"", "K", "", "", "console=ttyAMA0 quiet"},
      {"caret before quote", "K -c a^\"b", "K", "", "", "a\"b"},
      {"caret before space is lost", "K -c ab^ -f I", "K", "I", "", "ab"},
      {"caret inside quotes", "K -c \"a^ b\"", "K", "", "", "a b"},
      {"tab is ordinary", "K\t-f", "K\t-f", "", "", std::nullopt},
      {"later value wins", "K -f A -f B", "K", "B", "", std::nullopt},
      {"usage example", V("/Image -d ") + V("/fdt.dtb -f ") + V("/ramdisk.img -c \"") + kCmd + "\"", V("/Image"),
       V("/ramdisk.img"), V("/fdt.dtb"), kCmd},
  };
  for (const GoodCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Without this, a run that never reached the boot could pass on the record of the row before.
    gSeen.reset();
    EXPECT_EQ(RunOptions(C.Options), EFI_SUCCESS);
    EXPECT_EQ(Console(), "");
    // Fatal on purpose: the lines below dereference gSeen.
    ASSERT_TRUE(gSeen.has_value());
    EXPECT_EQ(gSeen->Base, 0x40000000u);
    EXPECT_EQ(gSeen->Kernel, C.Kernel);
    EXPECT_EQ(gSeen->Initrd, C.Initrd);
    EXPECT_EQ(gSeen->Fdt, C.Fdt);
    EXPECT_EQ(gSeen->CommandLine, C.CommandLine);
  }
}

// One rejected input, shared by both modes: Options is the load option text in one and the whole
// command line, program name included, in the other. Output is the complete console text, not a
// fragment.
struct BadCase {
  const char *Name;
  std::string Options;
  EFI_STATUS Status;
  std::string Output;
};

TEST_F(TarnbootTest, BootManagerFailuresPrintTheirMessages) {
  // The second word must be a flag, and the message quotes just its first two characters: "extra"
  // is reported as 'ex'. A string that starts with a flag has no kernel, which gives Not Found and
  // its own message instead of the usage text. The ATAG row parses without complaint and is
  // refused afterwards, so only the closing line appears.
  const BadCase Cases[] = {
      {"empty", "", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"only spaces", "    ", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"flag first", "-f K", EFI_NOT_FOUND, "Path to the Linux kernel not defined.\r\n" + Error("Not Found")},
      {"unknown flag", "K -x V", EFI_INVALID_PARAMETER,
       "Invalid flag or flag value '-x'.\r\n" + Error("Invalid Parameter")},
      {"-b is no boot-manager flag", "K -b V", EFI_INVALID_PARAMETER,
       "Invalid flag or flag value '-b'.\r\n" + Error("Invalid Parameter")},
      {"second word not a flag", "K extra", EFI_INVALID_PARAMETER,
       "Invalid flag or flag value 'ex'.\r\n" + Error("Invalid Parameter")},
      {"-c at the end", "K -c", EFI_INVALID_PARAMETER, "Missing value for flag '-c'\r\n" + Error("Invalid Parameter")},
      {"-c before a flag", "K -c -f I", EFI_INVALID_PARAMETER,
       "Missing value for flag '-c'\r\n" + Error("Invalid Parameter")},
      {"-a then -d", "K -a 2272 -d F", EFI_INVALID_PARAMETER,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Invalid Parameter")},
      {"-d then -a", "K -d F -a 2272", EFI_INVALID_PARAMETER,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Invalid Parameter")},
      {"ATAG boot", V("/Image -a 2272 -f ") + V("/ramdisk.img -c \"") + kCmd + "\"", EFI_UNSUPPORTED,
       Error("Unsupported")},
      {"bad text device path", "VenHw(E7223039)/Image", EFI_INVALID_PARAMETER, Error("Invalid Parameter")},
      {"bad initrd path", "K -f Pci(0x1", EFI_INVALID_PARAMETER, Error("Invalid Parameter")},
  };
  for (const BadCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    gSeen.reset();
    EXPECT_EQ(RunOptions(C.Options), C.Status);
    EXPECT_EQ(Console(), C.Output);
    EXPECT_FALSE(gSeen.has_value());
  }
}

// The options are a boot entry's data: the text ends where their size
// ends even without a NUL, and need not be CHAR16-aligned.
TEST_F(TarnbootTest, LoadOptionsEndWhereTheirSizeEnds) {
  const std::u16string Text = u"K -f I -x y";
  // One padding byte, the 11 characters and a NUL: 1 + 12 * 2 = 25 bytes. The padding puts the
  // text at an odd offset.
  std::vector<uint8_t> Bytes(1 + (Text.size() + 1) * 2, 0);
  std::memcpy(Bytes.data() + 1, Text.data(), Text.size() * 2);
  EFI_HANDLE Image = Load();
  ASSERT_EQ(Fw->SetLoadOptions(Image, Bytes), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  // Steps over the padding byte so that the options begin at 'K'.
  Loaded->LoadOptions = static_cast<uint8_t *>(Loaded->LoadOptions) + 1;
  // 13 bytes: six whole characters and one byte that must be ignored. Reading further would reach
  // " -x y" and fail on the unknown flag, so success shows that the size was respected.
  Loaded->LoadOptionsSize = 6 * 2 + 1;  // "K -f I" and half a character
  EXPECT_EQ(Start(Image), EFI_SUCCESS);
  EXPECT_EQ(Console(), "");
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, "K");
  EXPECT_EQ(gSeen->Initrd, "I");
}

// Here no options were ever set on the image, unlike the "empty" row above, which sets an empty
// text. Both must end the same way.
TEST_F(TarnbootTest, NoLoadOptionsPrintsUsage) {
  EXPECT_EQ(Start(Load()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), kUsage + Error("Invalid Parameter"));
}

TEST_F(TarnbootTest, FailureInsideTheBootEndsWithTheFailureLine) {
  // The parsing succeeds and the error comes from the recorder; the application must return that
  // status unchanged and print nothing but the closing line.
  gBootResult = EFI_LOAD_ERROR;
  EXPECT_EQ(RunOptions("K"), EFI_LOAD_ERROR);
  EXPECT_EQ(Console(), Error("Load Error"));
}

TEST_F(TarnbootTest, WithoutTextProtocolNothingIsPrinted) {
  // Removes the protocols before the run. TearDown resets the same pointer again, which does
  // nothing on an empty one.
  Text.reset();
  EXPECT_EQ(RunOptions("K"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
  EXPECT_FALSE(gSeen.has_value());
}

TEST_F(TarnbootTest, WithoutHiiDatabaseNothingIsPrinted) {
  Hii.reset();
  EXPECT_EQ(RunOptions("K"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
  // TearDown reads the package count through Hii, so the pointer must not stay null.
  Hii = std::make_unique<hostfw::HiiDatabase>(*Fw);
}

TEST_F(TarnbootTest, NoSystemMemoryStopsBeforeTheBoot) {
  // Replaces the list from SetUp. Device and reserved memory must not count as system memory, so
  // no base can be chosen although the list is not empty.
  hostfw::HobList Devices;
  Devices.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000)
      .AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0x90000000, 0x1000);
  ASSERT_EQ(Devices.Install(*Fw), EFI_SUCCESS);
  EXPECT_EQ(RunOptions("K"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "The firmware reports no system memory.\r\n" + Error("Not Found"));
  EXPECT_FALSE(gSeen.has_value());

  // A null table removes the configuration table entry. With no HOB list at all the outcome must
  // be the same as with a list that has no system memory.
  ASSERT_EQ(BS()->InstallConfigurationTable(&gEfiHobListGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RunOptions("K"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "The firmware reports no system memory.\r\n" + Error("Not Found"));
}

// Every allocation of a run fails in turn: the run fails cleanly (or, once
// the failure falls past the run, succeeds) and leaves nothing behind.
TEST_F(TarnbootTest, AllocationFailuresLeakNothing) {
  const std::string Options = V("/Image -f ") + V("/ramdisk.img -c \"") + kCmd + "\"";
  for (uint64_t N = 1; N < 500; N++) {
    SCOPED_TRACE(N);
    gSeen.reset();
    // Taken before Load, so what loading the image and setting its options allocated must also be
    // gone once the run has ended.
    size_t Before = Fw->LiveBlocks();
    size_t PagesBefore = Fw->LivePages();
    EFI_HANDLE Image = Load();
    ASSERT_EQ(Fw->SetLoadOptions(Image, U16(Options)), EFI_SUCCESS);
    // The fault is armed only after loading and setting the options, so those steps cannot use up
    // the count. Comparing the counter before and after tells whether this run reached its Nth
    // allocation.
    uint64_t InjectedBefore = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    EFI_STATUS Status = Start(Image);
    bool Hit = Fw->InjectedFailures() > InjectedBefore;
    // Disarmed before the checks, so that a fault not yet used cannot strike the next round.
    Fw->ClearAllocationFaults();
    EXPECT_EQ(Fw->LiveBlocks(), Before);
    EXPECT_EQ(Fw->LivePages(), PagesBefore);
    EXPECT_EQ(Hii->PackageListCount(), 0u);
    // N has passed the last allocation of the run, so it must have succeeded in full and every
    // earlier allocation has been tried. This is the only way the test passes.
    if (!Hit) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      ASSERT_TRUE(gSeen.has_value());
      EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>(kCmd));
      return;
    }
    // A failed allocation either fails the run or was inside the recorder.
    EXPECT_TRUE(EFI_ERROR(Status) || gSeen.has_value());
  }
  // Reached if all 499 rounds still hit an allocation. A run that grows beyond that needs a higher
  // limit, or its last allocations would go untested.
  FAIL() << "the run never got past its allocations";
}

TEST_F(TarnbootTest, ShellExamplesAndPaths) {
  // The first shell example of the usage text.
  EXPECT_EQ(RunShell(std::string("Tarnboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img -c \"") + kCmd + "\""),
            EFI_SUCCESS);
  EXPECT_EQ(Console(), "");
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Base, 0x40000000u);
  // The slash separates the device node from the file node, and the file name itself begins with a
  // backslash because the shell resolves it from the root of the volume.
  EXPECT_EQ(gSeen->Kernel, V("/\\Image"));
  EXPECT_EQ(gSeen->Fdt, V("/\\fdt.dtb"));
  EXPECT_EQ(gSeen->Initrd, V("/\\ramdisk.img"));
  EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>(kCmd));
  EXPECT_FALSE(TheShell().PageBreak());

  // A path the shell cannot resolve (no current directory) is a text path.
  gSeen.reset();
  EXPECT_EQ(RunShell("Tarnboot " + V("/Image") + " -f Offset(0x0,0x1FF)"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, V("/Image"));
  EXPECT_EQ(gSeen->Initrd, "Offset(0x0,0x1FF)");

  // Relative to the current directory.
  TheShell().SetCurrent(u"fs2", u"\\boot");
  gSeen.reset();
  EXPECT_EQ(RunShell("Tarnboot Image -f ..\\initrd"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, V("/\\boot\\Image"));
  EXPECT_EQ(gSeen->Initrd, V("/\\initrd"));

  // The second example, from the current directory.
  gSeen.reset();
  EXPECT_EQ(RunShell(std::string("Tarnboot Image -d fdt.dtb -f ramdisk.img -c \"") + kCmd + "\""), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Fdt, V("/\\boot\\fdt.dtb"));

  // -b takes no value, so a path after it is a second positional.
  gSeen.reset();
  EXPECT_EQ(RunShell(std::string("Tarnboot Image -b fdt.dtb -f ramdisk.img -c \"") + kCmd + "\""),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), kUsage + Error("Invalid Parameter"));
  // The option takes effect as soon as it is parsed, even though the run is then refused for its
  // two positionals.
  EXPECT_TRUE(TheShell().PageBreak());
  EXPECT_FALSE(gSeen.has_value());
}

// Asked for help, in either mode, the application prints its usage and
// ends without a failure and without booting.
TEST_F(TarnbootTest, HelpPrintsTheUsageAndSucceeds) {
  // The last entry names a kernel and an initrd as well: help takes precedence over a request that
  // could be booted.
  for (const char *Options : {"Tarnboot -h", "Tarnboot -?", "Tarnboot K -h -f I"}) {
    SCOPED_TRACE(Options);
    gSeen.reset();
    EXPECT_EQ(RunShell(Options), EFI_SUCCESS);
    EXPECT_EQ(Console(), kUsage);
    EXPECT_FALSE(gSeen.has_value());
  }
  for (const char *Options : {"-h", "  -?  "}) {
    SCOPED_TRACE(Options);
    gSeen.reset();
    EXPECT_EQ(RunOptions(Options), EFI_SUCCESS);
    EXPECT_EQ(Console(), kUsage);
    EXPECT_FALSE(gSeen.has_value());
  }
}

TEST_F(TarnbootTest, ShellCommandLineQuotes) {
  // The application drops one pair of quotes around the whole value. A single quote character is
  // not a pair and stays, as does a quote in the middle, and an empty pair gives an empty command
  // line, not a missing one.
  struct {
    std::u16string Value;
    std::optional<std::string> CommandLine;
  } Cases[] = {
      {u"\"quiet splash\"", "quiet splash"},  // quotes that reached the application
      {u"\"", "\""},                           // a lone quote stays
      {u"\"\"", ""},
      {u"a\"b", "a\"b"},
  };
  for (const auto &C : Cases) {
    gSeen.reset();
    EXPECT_EQ(RunArgv({u"Tarnboot", u"K", u"-c", C.Value}), EFI_SUCCESS);
    ASSERT_TRUE(gSeen.has_value());
    EXPECT_EQ(gSeen->CommandLine, C.CommandLine);
  }
  // A quote escaped for the shell reaches the application.
  gSeen.reset();
  // The carets make the shell pass the quotes on as characters, so the value arrives as "quiet"
  // with its quotes and the application then removes them.
  EXPECT_EQ(RunShell("Tarnboot K -c ^\"quiet^\""), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>("quiet"));
}

TEST_F(TarnbootTest, ShellFailuresPrintTheirMessages) {
  // Some statuses differ from boot-manager mode and are part of what is checked: an unknown option
  // gives Volume Corrupt, and -a with -d gives Out of Resources where the other mode gives Invalid
  // Parameter. The conflict counts even when -d has no value. An unknown option after -c is
  // reported as such, not as a missing value.
  const BadCase Cases[] = {
      {"unknown option", "Tarnboot K -x", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-x'\r\n" + Error("Volume Corrupt")},
      {"-c before an unknown option", "Tarnboot K -c -z", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-z'\r\n" + Error("Volume Corrupt")},
      {"number is an option", "Tarnboot K -5", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-5'\r\n" + Error("Volume Corrupt")},
      {"no kernel", "Tarnboot", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"no kernel, options only", "Tarnboot -f I", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"two kernels", "Tarnboot K L", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"-a with -d", "Tarnboot K -a 2272 -d F", EFI_OUT_OF_RESOURCES,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Out of Resources")},
      {"-a with a valueless -d", "Tarnboot K -d -a 2272", EFI_OUT_OF_RESOURCES,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Out of Resources")},
      {"ATAG boot", "Tarnboot K -a 2272", EFI_UNSUPPORTED, Error("Unsupported")},
      {"bad text path", "Tarnboot VenHw(1234)/Image", EFI_INVALID_PARAMETER, Error("Invalid Parameter")},
  };
  for (const BadCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    gSeen.reset();
    EXPECT_EQ(RunShell(C.Options), C.Status);
    EXPECT_EQ(Console(), C.Output);
    EXPECT_FALSE(gSeen.has_value());
  }

  // -c followed by a table option: no command line, the option parses.
  gSeen.reset();
  // Boot-manager mode rejects the same words with a missing-value message; here -c is simply left
  // without effect.
  EXPECT_EQ(RunShell("Tarnboot K -c -f I"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_FALSE(gSeen->CommandLine.has_value());
  EXPECT_EQ(gSeen->Initrd, "I");
  // A caret lets a positional begin with '-'.
  gSeen.reset();
  EXPECT_EQ(RunShell("Tarnboot ^-kernel"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, "-kernel");
}

TEST_F(TarnbootTest, LongMessagesAreCutTo79Characters) {
  // The message starts with 21 characters, so 58 of the 101 in the option fit into 79. The closing
  // quote and the line break are cut off too, which is why the failure line follows directly on
  // the same line.
  std::string Option = "-" + std::string(100, 'y');
  EXPECT_EQ(RunShell("Tarnboot K " + Option), EFI_VOLUME_CORRUPTED);
  std::string Full = "Invalid parameter : '" + Option + "'\r\n";
  EXPECT_EQ(Console(), Full.substr(0, 79) + Error("Volume Corrupt"));
}

}  // namespace
