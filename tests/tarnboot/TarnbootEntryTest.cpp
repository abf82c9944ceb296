// The boot application from entry to the device-tree boot, on the
// simulator: both modes, every failure's exact console output, the
// system-memory base.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/shell/DevicePathTextProtocols.h"
#include "hostfw/shell/Shell.h"
#include "hostfw/storage/FileSystem.h"
#include "runtime/DevicePathText.h"
#include "runtime/Pool.h"
#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/OptionsFile.h"
#include "tarnboot/Tarnboot.h"
#include "uefi/LoadedImage.h"
#include "uefi/Mtftp4.h"
#include "uefi/SimpleNetwork.h"

namespace {

// The text form of kVenGuid below. The shell's fs2 mapping is built from the GUID and the expected
// paths from this text, so the two must change together.
constexpr char kVen[] = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
constexpr EFI_GUID kVenGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
// It holds a space, so the tests wrap it in quotes when they pass it; it must come back in
// Request::CommandLine without them.
constexpr char kCmd[] = "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000";

// Widens char by char without decoding UTF-8, so it is right for ASCII text only.
std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }
// A null pointer gives an empty string, so a path text that could not be made does not stop the
// recorder. Only the low byte of each character is kept.
std::string U8(const CHAR16 *S) {
  std::string Out;
  for (; S != nullptr && *S != 0; S++) {
    Out.push_back(char(*S));
  }
  return Out;
}

// What reached the device-tree boot.
struct Request {
  // An empty path string stands for a null path. The command line is optional instead, because no
  // -c at all (nullopt) and -c with an empty value ("") are different requests, and the tests tell
  // them apart.
  EFI_PHYSICAL_ADDRESS Base = 0;
  std::string Kernel, Initrd, Fdt;
  std::optional<std::string> CommandLine;
};
// Empty until RecordBoot runs. A test that starts the application more than once resets it between
// runs, or the request of an earlier run would pass for that of a later one.
std::optional<Request> gSeen;
// What RecordBoot returns to the application. SetUp puts it back to success, so a test that
// changes it need not restore it.
EFI_STATUS gBootResult = EFI_SUCCESS;

// The text comes from the pool and belongs to the caller, so it is copied and freed here. Without
// the free, AllocationFailuresLeakNothing would count a block left behind by the recorder itself.
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return "";
  }
  CHAR16 *Text = DevicePathToText(Path, FALSE, FALSE);
  std::string Out = U8(Text);
  FreePool(Text);
  return Out;
}

// Takes the place of BootWithDeviceTree through gDeviceTreeBoot. It copies the request into
// strings, so gSeen does not depend on the caller's paths and command line after the run, and it
// records even when gBootResult makes the boot fail.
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

// The last line of a failed run: Error("Not Found") gives "Linux boot loader error - Not Found."
// and a line end. Tests append it to the message that explains the failure.
std::string Error(const char *Name) { return std::string("Linux boot loader error - ") + Name + ".\r\n"; }

// The usage text as the user must see it: the README's copy, lines ended
// as the console ends them.
std::string ReadmeUsage() {
  std::ifstream In(RAVO_README);
  std::string Line, Out;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (!Inside) {
      // Comparing with 0 accepts the phrase only at the start of a line; the same words further
      // along do not open the section.
      Inside = Line.find("`Tarnboot -h` prints") == 0;
      if (Inside) {
        // Two lines are dropped unseen, so the README must keep exactly one blank line and the
        // opening fence between the introducing line and the usage text. One line more and the
        // fence would become part of the expected text.
        std::getline(In, Line);  // the blank line
        std::getline(In, Line);  // the fence
      }
      continue;
    }
    // Only a line that is exactly the closing fence ends the text. If it never comes, the loop
    // runs to the end of the file and the failure below is reported.
    if (Line == "```") {
      return Out;
    }
    // getline drops the newline, and the console ends lines with CR LF.
    Out += Line + "\r\n";
  }
  ADD_FAILURE() << "no usage text in " << RAVO_README;
  return Out;
}
// Read once, during static initialization, and compared whole. A change to the application's usage
// text therefore needs the same change in the README.
const std::string kUsage = ReadmeUsage();

// A run has three steps: Load makes an image handle, the options or shell arguments are attached
// to it, and Start runs it. What the run did is then read from its status, from Console() and from
// gSeen.
class TarnbootTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    // The base class goes first, because what follows is built on *Fw.
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::HiiDatabase>(*Fw);
    Text = std::make_unique<hostfw::DevicePathTextProtocols>(*Fw);
    // The order is deliberate. The higher memory range comes before the lower one, and the mapped
    // I/O range lies below both, so the expected base 0x40000000 comes out only if the application
    // takes the lowest entry that is system memory, not the first entry or the lowest address.
    Hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000000)
        .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x40000000)
        .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x20000000);
    ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
    hostfw::ImageDesc Desc;
    Desc.Name = "Tarnboot.efi";
    Desc.Entry = LoaderEntry;
    Fw->RegisterImage(Desc);
    // A global hook, so TearDown has to put BootWithDeviceTree back, or code run after this
    // fixture would still reach the recorder.
    gDeviceTreeBoot = RecordBoot;
    gSeen.reset();
    gBootResult = EFI_SUCCESS;
  }
  // The helpers were built on *Fw and so go before the base class's TearDown. The package count
  // has to be read while Hii still exists, so a test that drops the database must make a new one
  // before it ends.
  void TearDown() override {
    gDeviceTreeBoot = BootWithDeviceTree;
    ShellInstance.reset();
    Text.reset();
    if (Fw->HasActive()) {
      EXPECT_EQ(Hii->PackageListCount(), 0u) << "messages left registered";
    }
    Hii.reset();
    FirmwareTest::TearDown();
  }

  // Every run gets a new handle, so options set for one run do not carry over to the next.
  // ImageName is a member so that a derived fixture can send all the Run helpers to another image.
  EFI_HANDLE Load() {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw->LoadImageByName(ImageName, &Image), EFI_SUCCESS);
    return Image;
  }
  EFI_STATUS Start(EFI_HANDLE Image) {
    // Cleared for each run, so Console() holds only what the latest run printed.
    Fw->ClearConsole();
    EFI_STATUS Status = BS()->StartImage(Image, nullptr, nullptr);
    // The arguments were attached to this image handle for one run and are taken off again
    // afterwards. The check is for tests that never asked for a shell.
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
  // Made on first use, so a test that only uses load options runs with no shell present. Later
  // calls return the same instance, so a current directory set once holds for the rest of the
  // test. fs2 stands for the kVen device: fs2:Image becomes kVen followed by /\Image.
  hostfw::Shell &TheShell() {
    if (ShellInstance == nullptr) {
      ShellInstance = std::make_unique<hostfw::Shell>(*Fw);
      hostfw::DevicePathBuilder Fs2;
      Fs2.Vendor(kVenGuid);
      ShellInstance->AddMapping(u"fs2", Fs2.Bytes());
    }
    return *ShellInstance;
  }
  // The shell splits the line itself, carets and quotes included. The first word is the program's
  // name, so the kernel is the second.
  EFI_STATUS RunShell(const std::string &CommandLine) {
    EFI_HANDLE Image = Load();
    EXPECT_EQ(TheShell().SetCommandLine(Image, U16(CommandLine)), EFI_SUCCESS);
    return Start(Image);
  }
  // Sets the words directly, without the shell's parsing, so quotes inside a word reach the
  // application untouched.
  EFI_STATUS RunArgv(const std::vector<std::u16string> &Argv) {
    EFI_HANDLE Image = Load();
    EXPECT_EQ(TheShell().SetArguments(Image, Argv), EFI_SUCCESS);
    return Start(Image);
  }
  std::string Console() { return Fw->ConsoleUtf8(); }

  std::string ImageName = "Tarnboot.efi";
  std::unique_ptr<hostfw::HiiDatabase> Hii;
  std::unique_ptr<hostfw::DevicePathTextProtocols> Text;
  std::unique_ptr<hostfw::Shell> ShellInstance;
  hostfw::HobList Hobs;
};

// V("/Image") gives the text path of Image on the kVen device, in the form PathText returns it.
std::string V(const char *Rest) { return std::string(kVen) + Rest; }

// An empty Initrd or Fdt means that none was passed on; a CommandLine of nullopt means that a null
// pointer was.
struct GoodCase {
  const char *Name;
  std::string Options;
  std::string Kernel, Initrd, Fdt;
  std::optional<std::string> CommandLine;
};

TEST_F(TarnbootTest, BootManagerRequestsReachTheDeviceTreeBoot) {
  // The caret rows show one rule in three places. Before a quote it makes the quote an ordinary
  // character, so a^"b gives a"b. Before a space outside quotes it disappears and the word still
  // ends, so ab^ gives ab and -f is read as a flag. Inside quotes it disappears and the space
  // stays.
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
    gSeen.reset();
    EXPECT_EQ(RunOptions(C.Options), EFI_SUCCESS);
    // A successful run prints nothing; any stray message fails the case.
    EXPECT_EQ(Console(), "");
    // ASSERT, because the lines below dereference gSeen.
    ASSERT_TRUE(gSeen.has_value());
    EXPECT_EQ(gSeen->Base, 0x40000000u);
    EXPECT_EQ(gSeen->Kernel, C.Kernel);
    EXPECT_EQ(gSeen->Initrd, C.Initrd);
    EXPECT_EQ(gSeen->Fdt, C.Fdt);
    EXPECT_EQ(gSeen->CommandLine, C.CommandLine);
  }
}

// The shell tests use it too, with a whole command line in Options. Output is the complete console
// text, line ends included.
struct BadCase {
  const char *Name;
  std::string Options;
  EFI_STATUS Status;
  std::string Output;
};

TEST_F(TarnbootTest, BootManagerFailuresPrintTheirMessages) {
  // The hint after a stray word depends on what came before it. In "K extra" no flag precedes it,
  // so the advice is about paths; in "K -f \my initrd" the flag's value and the stray word are
  // joined to show the quoting needed, -f "\my initrd". Messages that begin with "ERROR:" end in a
  // bare newline, the others in CR LF. The count of 0 file systems holds because this fixture
  // installs no volume.
  const BadCase Cases[] = {
      {"empty", "", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"only spaces", "    ", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"flag first", "-f K", EFI_NOT_FOUND,
       "Path to the Linux kernel not defined: the options begin with it.\r\n" + Error("Not Found")},
      {"unknown flag", "K -x V", EFI_INVALID_PARAMETER,
       "Unknown option '-x' (Tarnboot -h lists them).\r\n" + Error("Invalid Parameter")},
      {"long unknown flag", "K -kernel V", EFI_INVALID_PARAMETER,
       "Unknown option '-kernel' (Tarnboot -h lists them).\r\n" + Error("Invalid Parameter")},
      {"-b is no boot-manager flag", "K -b V", EFI_INVALID_PARAMETER,
       "Unknown option '-b' (Tarnboot -h lists them).\r\n" + Error("Invalid Parameter")},
      {"second word not a flag", "K extra", EFI_INVALID_PARAMETER,
       "'extra' is no option: quote a path that has spaces.\r\n" + Error("Invalid Parameter")},
      {"unquoted command line", "K -c earlycon console=ttyAMA0", EFI_INVALID_PARAMETER,
       "'console=ttyAMA0' is no option: quote a value that has spaces, as in -c \"earlycon console=ttyAMA0\".\r\n" +
           Error("Invalid Parameter")},
      {"unquoted path", "K -f \\my initrd", EFI_INVALID_PARAMETER,
       "'initrd' is no option: quote a value that has spaces, as in -f \"\\my initrd\".\r\n" +
           Error("Invalid Parameter")},
      {"-c at the end", "K -c", EFI_INVALID_PARAMETER, "Missing value for flag '-c'\r\n" + Error("Invalid Parameter")},
      {"-c before a flag", "K -c -f I", EFI_INVALID_PARAMETER,
       "Missing value for flag '-c'\r\n" + Error("Invalid Parameter")},
      {"-a then -d", "K -a 2272 -d F", EFI_INVALID_PARAMETER,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Invalid Parameter")},
      {"-d then -a", "K -d F -a 2272", EFI_INVALID_PARAMETER,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Invalid Parameter")},
      {"ATAG boot", V("/Image -a 1234 -f ") + V("/ramdisk.img -c \"") + kCmd + "\"", EFI_UNSUPPORTED,
       "ERROR: -a 1234 asks for an ATAG boot, which only 32-bit ARM kernels take: leave -a out; an AArch64 "
       "kernel gets a device tree (-d, or the firmware's).\n" +
           Error("Unsupported")},
      {"bad text device path", "VenHw(E7223039)/Image", EFI_INVALID_PARAMETER,
       "ERROR: The kernel path VenHw(E7223039)/Image is neither \\File, fsN:\\File nor a device path in text "
       "form.\n" +
           Error("Invalid Parameter")},
      {"bad initrd path", "K -f Pci(0x1", EFI_INVALID_PARAMETER,
       "ERROR: The RAM disk path Pci(0x1 is neither \\File, fsN:\\File nor a device path in text form.\n" +
           Error("Invalid Parameter")},
      {"no such file system", "fs3:\\Image", EFI_NOT_FOUND,
       "ERROR: The kernel path fs3:\\Image names fs3:, but the firmware has 0 file systems (Tarnboot -l lists "
       "them).\n" +
           Error("Not Found")},
  };
  for (const BadCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    gSeen.reset();
    EXPECT_EQ(RunOptions(C.Options), C.Status);
    EXPECT_EQ(Console(), C.Output);
    // Each of these requests must be refused before the boot function is called, not just reported
    // afterwards.
    EXPECT_FALSE(gSeen.has_value());
  }
}

// The options are a boot entry's data: the text ends where their size
// ends even without a NUL, and need not be CHAR16-aligned.
TEST_F(TarnbootTest, LoadOptionsEndWhereTheirSizeEnds) {
  // The part after "I" is a trap: if the application read past the size set below, -x would be an
  // unknown option and the run would fail.
  const std::u16string Text = u"K -f I -x y";
  // One leading byte, then 11 characters and a NUL of two bytes each: 25 bytes in all. The text
  // starts at offset 1.
  std::vector<uint8_t> Bytes(1 + (Text.size() + 1) * 2, 0);
  std::memcpy(Bytes.data() + 1, Text.data(), Text.size() * 2);
  EFI_HANDLE Image = Load();
  ASSERT_EQ(Fw->SetLoadOptions(Image, Bytes), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  Loaded->LoadOptions = static_cast<uint8_t *>(Loaded->LoadOptions) + 1;
  // 13 bytes: six characters take 12, and the last is the first half of the space that follows. It
  // has to be dropped, not read as a character.
  Loaded->LoadOptionsSize = 6 * 2 + 1;  // "K -f I" and half a character
  EXPECT_EQ(Start(Image), EFI_SUCCESS);
  EXPECT_EQ(Console(), "");
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, "K");
  EXPECT_EQ(gSeen->Initrd, "I");
}

// SetLoadOptions is not called at all, unlike the "empty" case above, which sets an empty string.
// Both must end the same way.
TEST_F(TarnbootTest, NoLoadOptionsPrintsUsage) {
  EXPECT_EQ(Start(Load()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), kUsage + Error("Invalid Parameter"));
}

TEST_F(TarnbootTest, FailureInsideTheBootEndsWithTheFailureLine) {
  // RecordBoot prints nothing, so the failure line is all the console shows, and the boot's status
  // must come back unchanged from StartImage.
  gBootResult = EFI_LOAD_ERROR;
  EXPECT_EQ(RunOptions("K"), EFI_LOAD_ERROR);
  EXPECT_EQ(Console(), Error("Load Error"));
}

// U-Boot has no device-path-from-text service: Tarnboot converts the text
// itself. Without an HII database the messages are the built-in ones.
TEST_F(TarnbootTest, WithoutTextProtocolOrHiiDatabaseTheBootGoesOn) {
  // The losses add up: Text stays gone after the first pass, so the second pass runs with neither
  // service.
  for (bool KeepHii : {true, false}) {
    SCOPED_TRACE(KeepHii ? "no text protocol" : "no text protocol, no HII database");
    Text.reset();
    if (!KeepHii) {
      Hii.reset();
    }
    gSeen.reset();
    EXPECT_EQ(RunOptions(V("/Image -f ") + V("/ramdisk.img") + " -c \"quiet\""), EFI_SUCCESS);
    EXPECT_EQ(Console(), "");
    ASSERT_TRUE(gSeen.has_value());
    EXPECT_EQ(gSeen->Kernel, V("/Image"));
    EXPECT_EQ(gSeen->Initrd, V("/ramdisk.img"));
    // A refused option and the help text follow the good boot because both print messages, and
    // these must read the same with the HII database and without it.
    EXPECT_EQ(RunOptions("K extra"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Console(), "'extra' is no option: quote a path that has spaces.\r\n" + Error("Invalid Parameter"));
    EXPECT_EQ(RunOptions("-h"), EFI_SUCCESS);
    EXPECT_EQ(Console(), kUsage);
  }
  // TearDown asks Hii for its package count, so the database must exist again by then.
  Hii = std::make_unique<hostfw::HiiDatabase>(*Fw);
}

// Without system memory in the HOB list, or without a HOB list (U-Boot),
// the memory map gives the base.
TEST_F(TarnbootTest, SystemMemoryBaseWithoutHobMemory) {
  // Installed over the fixture's list. It has mapped I/O and reserved memory but no system memory,
  // so neither 0x10000000 nor 0x90000000 may be taken for the base.
  hostfw::HobList Devices;
  Devices.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000)
      .AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0x90000000, 0x1000);
  ASSERT_EQ(Devices.Install(*Fw), EFI_SUCCESS);
  EXPECT_EQ(RunOptions("K"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Base, 0x40000000u);

  // Installing a null table removes the entry for that GUID, so the second run finds no HOB list
  // at all.
  ASSERT_EQ(BS()->InstallConfigurationTable(&gEfiHobListGuid, nullptr), EFI_SUCCESS);
  gSeen.reset();
  EXPECT_EQ(RunOptions("K"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Base, 0x40000000u);
}

// Every allocation of a run fails in turn: the run fails cleanly (or, once
// the failure falls past the run, succeeds) and leaves nothing behind.
TEST_F(TarnbootTest, AllocationFailuresLeakNothing) {
  const std::string Options = V("/Image -f ") + V("/ramdisk.img -c \"") + kCmd + "\"";
  // The limit only keeps the loop finite. The test normally ends at the return below, with the
  // first N that no allocation of the run reaches.
  for (uint64_t N = 1; N < 500; N++) {
    SCOPED_TRACE(N);
    gSeen.reset();
    // Counted before Load, so the blocks of the image and its options must be gone after the run
    // as well, not only those the application allocated.
    size_t Before = Fw->LiveBlocks();
    size_t PagesBefore = Fw->LivePages();
    EFI_HANDLE Image = Load();
    ASSERT_EQ(Fw->SetLoadOptions(Image, U16(Options)), EFI_SUCCESS);
    uint64_t InjectedBefore = Fw->InjectedFailures();
    // Set only after the image is loaded and its options attached, so that N counts the
    // allocations of the run itself.
    Fw->FailAllocation(N);
    EFI_STATUS Status = Start(Image);
    // Tells whether the run got as far as allocation N. The status alone cannot, since a run may
    // fail or succeed after a failed allocation.
    bool Hit = Fw->InjectedFailures() > InjectedBefore;
    // Cleared before the checks, so a fault that was not reached cannot hit the next Load.
    Fw->ClearAllocationFaults();
    EXPECT_EQ(Fw->LiveBlocks(), Before);
    EXPECT_EQ(Fw->LivePages(), PagesBefore);
    EXPECT_EQ(Hii->PackageListCount(), 0u);
    // Every earlier N has hit, so each allocation of the run has failed once. This run was
    // undisturbed and must therefore be a complete, successful boot.
    if (!Hit) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      ASSERT_TRUE(gSeen.has_value());
      EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>(kCmd));
      return;
    }
    // A failed allocation either fails the run or was inside the recorder.
    EXPECT_TRUE(EFI_ERROR(Status) || gSeen.has_value());
  }
  FAIL() << "the run never got past its allocations";
}

TEST_F(TarnbootTest, ShellExamplesAndPaths) {
  // The first shell example of the usage text.
  EXPECT_EQ(RunShell(std::string("Tarnboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img -c \"") + kCmd + "\""),
            EFI_SUCCESS);
  EXPECT_EQ(Console(), "");
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Base, 0x40000000u);
  // The mapping's device path comes first, then a file path that starts at the root, hence the
  // backslash after the slash.
  EXPECT_EQ(gSeen->Kernel, V("/\\Image"));
  EXPECT_EQ(gSeen->Fdt, V("/\\fdt.dtb"));
  EXPECT_EQ(gSeen->Initrd, V("/\\ramdisk.img"));
  EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>(kCmd));
  EXPECT_FALSE(TheShell().PageBreak());

  // A path the shell cannot resolve (no current directory) is a text path.
  gSeen.reset();
  // This has to run before SetCurrent below. The shell instance is kept for the whole test, and
  // with a current directory these names could be resolved as relative paths.
  EXPECT_EQ(RunShell("Tarnboot " + V("/Image") + " -f Offset(0x0,0x1FF)"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, V("/Image"));
  EXPECT_EQ(gSeen->Initrd, "Offset(0x0,0x1FF)");

  // Relative to the current directory.
  TheShell().SetCurrent(u"fs2", u"\\boot");
  gSeen.reset();
  // From \boot, Image becomes \boot\Image and ..\initrd climbs to \initrd.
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
  EXPECT_EQ(Console(), "'fdt.dtb' is no option: quote a path that has spaces.\r\n" + Error("Invalid Parameter"));
  // The -b itself was accepted and turned page breaks on, although the run then failed on the
  // stray word.
  EXPECT_TRUE(TheShell().PageBreak());
  EXPECT_FALSE(gSeen.has_value());
}

// Asked for help, in either mode, the application prints its usage and
// ends without a failure and without booting.
TEST_F(TarnbootTest, HelpPrintsTheUsageAndSucceeds) {
  // The last line is a complete boot request with -h in the middle: help wins over booting,
  // wherever it stands.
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
  // Only a surrounding pair of quotes is taken off. A lone quote is one character and no pair, a
  // quote inside the value is left alone, and "" becomes an empty command line that is still
  // passed on, not a missing one.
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
  // The shell removes the carets and hands over "quiet" with its quotes; the application then
  // strips that pair as in the first case above.
  EXPECT_EQ(RunShell("Tarnboot K -c ^\"quiet^\""), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>("quiet"));
}

TEST_F(TarnbootTest, ShellFailuresPrintTheirMessages) {
  // Shell mode does not give the same statuses as boot-manager mode. An unknown option ends in
  // Volume Corrupt here and Invalid Parameter there, and -a with -d in Out of Resources here and
  // Invalid Parameter there. Words such as -5 count as options, not as values.
  const BadCase Cases[] = {
      {"unknown option", "Tarnboot K -x", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-x'\r\n" + Error("Volume Corrupt")},
      {"-c before an unknown option", "Tarnboot K -c -z", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-z'\r\n" + Error("Volume Corrupt")},
      {"number is an option", "Tarnboot K -5", EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-5'\r\n" + Error("Volume Corrupt")},
      {"no kernel", "Tarnboot", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"no kernel, options only", "Tarnboot -f I", EFI_INVALID_PARAMETER, kUsage + Error("Invalid Parameter")},
      {"two kernels", "Tarnboot K L", EFI_INVALID_PARAMETER,
       "'L' is no option: quote a path that has spaces.\r\n" + Error("Invalid Parameter")},
      {"unquoted command line", "Tarnboot K -c earlycon console=ttyAMA0", EFI_INVALID_PARAMETER,
       "'console=ttyAMA0' is no option: quote a path that has spaces.\r\n" + Error("Invalid Parameter")},
      {"-a with -d", "Tarnboot K -a 2272 -d F", EFI_OUT_OF_RESOURCES,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Out of Resources")},
      {"-a with a valueless -d", "Tarnboot K -d -a 2272", EFI_OUT_OF_RESOURCES,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Out of Resources")},
      {"ATAG boot", "Tarnboot K -a 2272", EFI_UNSUPPORTED,
       "ERROR: -a 2272 asks for an ATAG boot, which only 32-bit ARM kernels take: leave -a out; an AArch64 "
       "kernel gets a device tree (-d, or the firmware's).\n" +
           Error("Unsupported")},
      {"bad text path", "Tarnboot VenHw(1234)/Image", EFI_INVALID_PARAMETER,
       "ERROR: The kernel path VenHw(1234)/Image is neither \\File, fsN:\\File nor a device path in text form.\n" +
           Error("Invalid Parameter")},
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
  EXPECT_EQ(RunShell("Tarnboot K -c -f I"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  // Boot-manager mode refuses "K -c -f I" for its missing value; the shell parser lets it pass and
  // boots without a command line.
  EXPECT_FALSE(gSeen->CommandLine.has_value());
  EXPECT_EQ(gSeen->Initrd, "I");
  // A caret lets a positional begin with '-'.
  gSeen.reset();
  EXPECT_EQ(RunShell("Tarnboot ^-kernel"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, "-kernel");
}

TEST_F(TarnbootTest, LongMessagesAreCutTo511Characters) {
  // Length 100 gives a message of 125 characters, which is printed whole. Length 600 gives 625,
  // which is cut.
  for (size_t Length : {100, 600}) {
    std::string Option = "-" + std::string(Length, 'y');
    EXPECT_EQ(RunShell("Tarnboot K " + Option), EFI_VOLUME_CORRUPTED);
    std::string Full = "Invalid parameter : '" + Option + "'\r\n";
    // substr returns a shorter text unchanged, so one expression serves both lengths. In the long
    // case the cut falls inside the option: the closing quote and the line end are lost, and the
    // failure line follows directly on the same line.
    EXPECT_EQ(Console(), Full.substr(0, 511) + Error("Volume Corrupt"));
  }
}

// Tarnboot loaded from a volume, as U-Boot's bootefi and boot manager
// load it: \File paths and fsN: names, an options file, the list of
// sources, files too large for memory, and what a failed load says.
class TarnbootOnVolumeTest : public TarnbootTest {
 protected:
  // Each GUID has its text form below, used in the expected paths; a pair must change together.
  static constexpr EFI_GUID kEspGuid = {0x5241564F, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xE5}};
  static constexpr EFI_GUID kOtherGuid = {0x5241564F, 1, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  static constexpr char kEsp[] = "VenHw(5241564F-0000-4000-8000-0000000000E5)";
  static constexpr char kOther[] = "VenHw(5241564F-0001-4000-8000-000000000001)";

  void SetUp() override {
    TarnbootTest::SetUp();
    hostfw::DevicePathBuilder Other, Esp;
    // The other volume is made first: fs0: is not always the image's.
    OtherFs = hostfw::storage::HostFileSystem::InstallInMemory(*Fw, Fw->AddController(Other.Vendor(kOtherGuid)));
    // Made second, so the image's own volume is fs1: and the other one fs0:. The tests rely on
    // these numbers.
    EspFs = hostfw::storage::HostFileSystem::InstallInMemory(*Fw, Fw->AddController(Esp.Vendor(kEspGuid)));
    ASSERT_NE(OtherFs, nullptr);
    ASSERT_NE(EspFs, nullptr);
    hostfw::ImageDesc Desc;
    // One assignment names the image and points Load at it, so the inherited Run helpers start
    // this image instead of the base fixture's.
    Desc.Name = ImageName = "TarnbootOnEsp.efi";
    Desc.Entry = LoaderEntry;
    // The device the image was loaded from: paths without a volume, such as \Image, are looked up
    // on it.
    Desc.DeviceHandle = EspFs->Handle();
    Fw->RegisterImage(Desc);
  }
  void TearDown() override {
    // Checked while the volume still exists: an options file or a probed image that the
    // application left open shows up here. The volumes then go before the base class's TearDown,
    // since they were installed on *Fw.
    EXPECT_EQ(EspFs->OpenFiles(), 0u);
    EspFs.reset();
    OtherFs.reset();
    TarnbootTest::TearDown();
  }
  static std::vector<uint8_t> Bytes(const std::string &Text) { return {Text.begin(), Text.end()}; }
  // The options boot quietly with this request (the command line is only
  // compared when one is expected).
  void ExpectRequest(const std::string &Options, const std::string &Kernel, const std::string &Initrd,
                     const std::string &Fdt, const std::optional<std::string> &CommandLine) {
    gSeen.reset();
    EXPECT_EQ(RunOptions(Options), EFI_SUCCESS);
    EXPECT_EQ(Console(), "");
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's loop
    // goes on with its next case.
    ASSERT_TRUE(gSeen.has_value());
    EXPECT_EQ(gSeen->Kernel, Kernel);
    EXPECT_EQ(gSeen->Initrd, Initrd);
    EXPECT_EQ(gSeen->Fdt, Fdt);
    if (CommandLine.has_value()) {
      EXPECT_EQ(gSeen->CommandLine, CommandLine);
    }
  }

  std::unique_ptr<hostfw::storage::HostFileSystem> EspFs, OtherFs;
};

TEST_F(TarnbootOnVolumeTest, ShortPathsAreOnTheImagesDeviceOrANumberedVolume) {
  // The backslash is part of the expected text, because the file name is kept as it was given.
  // \Image.gz keeps its backslash, a bare Image gets none, and fs1:Image gets one, since a name
  // after a volume starts at the root. FS1: shows that case does not matter.
  const std::string Esp = std::string(kEsp) + "/\\", Other = std::string(kOther) + "/\\";
  const struct {
    const char *Options;
    std::string Kernel, Initrd;
  } Cases[] = {
      {"\\Image.gz -f \\initrd.img", Esp + "Image.gz", Esp + "initrd.img"},
      {"\\boot\\Image -f Image", Esp + "boot\\Image", std::string(kEsp) + "/Image"},
      {"fs0:\\Image -f fs1:\\initrd.img", Other + "Image", Esp + "initrd.img"},
      {"FS1:Image -f fs0:\\boot\\initrd.img", Esp + "Image", Other + "boot\\initrd.img"},
      {"fs:Image", std::string(kEsp) + "/fs:Image", ""},  // no number: a file name
      {"Image -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\initrd.img", std::string(kEsp) + "/Image",
       V("/\\initrd.img")},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Options);
    ExpectRequest(C.Options, C.Kernel, C.Initrd, "", std::nullopt);
  }
  for (const char *Options : {"fs2:\\Image", "fs1:"}) {
    SCOPED_TRACE(Options);
    gSeen.reset();
    // Only failure is checked here; the exact status and message for fs2: follow below. With two
    // volumes, fs2: is the first number that does not exist, while fs1: exists but names no file.
    EXPECT_NE(RunOptions(Options), EFI_SUCCESS);
    EXPECT_FALSE(gSeen.has_value());
  }
  EXPECT_EQ(RunOptions("fs2:\\Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(),
            "ERROR: The kernel path fs2:\\Image names fs2:, but the firmware has 2 file systems (Tarnboot -l lists "
            "them).\n" +
                Error("Not Found"));
  EXPECT_EQ(RunOptions("\\Image -d fs1:"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), "ERROR: The device tree path fs1: names no file.\n" + Error("Invalid Parameter"));
}

TEST_F(TarnbootOnVolumeTest, OptionsFile) {
  // A # starts a comment only as the first character of a line after blanks, so the one inside the
  // quotes stays in the command line and the -o in the indented comment is not a second options
  // file. LF, CR LF and the tab all separate words here, although a tab in the load options is an
  // ordinary character.
  EspFs->AddFile("tarnboot.txt", Bytes("# the board's boot\n"
                                       "\\Image.gz\r\n"
                                       "  -f \\initrd.img\t-d \\board.dtb\n"
                                       "   # an indented comment -o \\x\n"
                                       "-c \"console=ttyAMA0 root=/dev/ram0 # inside quotes\"\n"));
  // The byte order mark comes first and each character is then stored low byte first. The
  // application must recognize the 16-bit file by it and not read it as part of the kernel's path.
  std::u16string Wide = u"\uFEFF\\Image -c \"quiet\"";
  std::vector<uint8_t> Ucs2;
  for (char16_t C : Wide) {
    Ucs2.push_back(uint8_t(C & 0xFF));
    Ucs2.push_back(uint8_t(C >> 8));
  }
  EspFs->AddFile("wide.txt", Ucs2);
  EspFs->AddFile("more.txt", Bytes("-f \\second -d \\board.dtb -c x"));
  EspFs->AddFile("nested.txt", Bytes("\\Image -o \\tarnboot.txt"));
  // One byte over the limit, 65537, which is the size the "too large" message must name.
  EspFs->AddFile("huge.txt", std::vector<uint8_t>(kMaxOptionsFileSize + 1, ' '));
  // The same mark in UTF-8 must be skipped as well.
  OtherFs->AddFile("boot/opts", Bytes("\xEF\xBB\xBF\\Image"));

  const std::string Esp = std::string(kEsp) + "/\\";
  // The file's words count as if they stood where -o stands. With "-f \first -o \more.txt -d
  // \last.dtb", the file's \second replaces \first, and \last.dtb then replaces the file's
  // \board.dtb.
  const struct {
    const char *Options;
    std::string Kernel, Initrd, Fdt;
    std::optional<std::string> CommandLine;
  } Good[] = {
      {"-o \\tarnboot.txt", Esp + "Image.gz", Esp + "initrd.img", Esp + "board.dtb",
       "console=ttyAMA0 root=/dev/ram0 # inside quotes"},
      {"-o \\tarnboot.txt -c \"debug\"", Esp + "Image.gz", Esp + "initrd.img", Esp + "board.dtb", "debug"},
      {"\\Other -f \\first -o \\more.txt -d \\last.dtb", Esp + "Other", Esp + "second", Esp + "last.dtb",
       "x"},
      {"-o \\wide.txt", Esp + "Image", "", "", "quiet"},
      {"-o fs0:\\boot\\opts", Esp + "Image", "", "", std::nullopt},
  };
  for (const auto &C : Good) {
    SCOPED_TRACE(C.Options);
    ExpectRequest(C.Options, C.Kernel, C.Initrd, C.Fdt, C.CommandLine);
  }

  const std::string OneFile = "Only one options file (-o) may be given, and it may not name another.\r\n";
  // A file that names another is refused just like two -o options, so reading options files cannot
  // loop.
  const BadCase Bad[] = {
      {"no value", "-o", EFI_INVALID_PARAMETER, "Missing value for flag '-o'\r\n" + Error("Invalid Parameter")},
      {"a flag for a value", "-o -c x", EFI_INVALID_PARAMETER,
       "Missing value for flag '-o'\r\n" + Error("Invalid Parameter")},
      {"two files", "-o \\tarnboot.txt -o \\wide.txt", EFI_INVALID_PARAMETER, OneFile + Error("Invalid Parameter")},
      {"a file naming another", "-o \\nested.txt", EFI_INVALID_PARAMETER, OneFile + Error("Invalid Parameter")},
      {"too large", "-o \\huge.txt", EFI_BAD_BUFFER_SIZE,
       "ERROR: The options file \\huge.txt is 65537 bytes; at most 65536 are read.\n" + Error("Bad Buffer Size")},
      {"missing", "-o \\missing.txt", EFI_NOT_FOUND,
       "ERROR: The options file " + std::string(kEsp) + "/\\missing.txt: no file \\missing.txt on the file system of " +
           kEsp + " (Not Found).\n" + Error("Not Found")},
  };
  for (const BadCase &C : Bad) {
    SCOPED_TRACE(C.Name);
    gSeen.reset();
    EXPECT_EQ(RunOptions(C.Options), C.Status);
    EXPECT_EQ(Console(), C.Output);
    EXPECT_FALSE(gSeen.has_value());
  }
  // Nothing at all may remain from the runs above, including those that failed while reading a
  // file.
  EXPECT_EQ(Fw->LiveBlocks(), 0u);
}

// Started without options, as the removable-media file a firmware finds by
// itself: the options of tarnboot.txt beside it, or the usage without one.
TEST_F(TarnbootOnVolumeTest, WithoutOptionsTheFileBesideTheImage) {
  // The fixture's image has no file path. This one has, and the application needs it to know which
  // directory to look in.
  hostfw::ImageDesc Desc;
  Desc.Name = ImageName = "BOOTAA64.EFI";
  Desc.Entry = LoaderEntry;
  Desc.DeviceHandle = EspFs->Handle();
  Desc.FilePath = hostfw::DevicePathBuilder().File(u"\\EFI\\BOOT\\BOOTAA64.EFI").Bytes();
  Fw->RegisterImage(Desc);
  // Run before tarnboot.txt is added, so that the same image shows both outcomes.
  EXPECT_EQ(Start(Load()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), kUsage + Error("Invalid Parameter"));

  EspFs->AddFile("EFI/BOOT/tarnboot.txt", Bytes("\\Image.gz -c quiet"));
  EXPECT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_EQ(Console(), "");
  ASSERT_TRUE(gSeen.has_value());
  // The file lies in \EFI\BOOT, but \Image.gz is still taken from the root of the volume.
  EXPECT_EQ(gSeen->Kernel, std::string(kEsp) + "/\\Image.gz");
  EXPECT_EQ(gSeen->CommandLine, std::optional<std::string>("quiet"));
  // Options given win: the file is not read.
  gSeen.reset();
  EXPECT_EQ(RunOptions("\\Other"), EFI_SUCCESS);
  ASSERT_TRUE(gSeen.has_value());
  EXPECT_EQ(gSeen->Kernel, std::string(kEsp) + "/\\Other");
}

// -l in either mode: the volumes in fsN: order, the image's marked, and
// each network controller with what it lacks for TFTP.
TEST_F(TarnbootOnVolumeTest, ListOfSources) {
  static UINT8 Interface;  // presence is all the list looks at
  hostfw::DevicePathBuilder Bare, Served;
  // The first controller gets only the network interface, the second also the TFTP service
  // binding. The expected list therefore carries the note about missing drivers on net0 alone.
  EFI_HANDLE BareNic = Fw->AddController(Bare.Pci(1, 0).Mac({2, 0x54, 0x42, 0, 0, 1}));
  EFI_HANDLE ServedNic = Fw->AddController(Served.Pci(2, 0).Mac({2, 0x54, 0x42, 0, 0, 2}));
  ASSERT_EQ(BS()->InstallProtocolInterface(&BareNic, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Interface),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->InstallMultipleProtocolInterfaces(&ServedNic, &gEfiSimpleNetworkProtocolGuid, &Interface,
                                                    &gEfiMtftp4ServiceBindingProtocolGuid, &Interface, nullptr),
            EFI_SUCCESS);
  const std::string Expected =
      "File systems (a file on one: fsN:\\File, or its path then /\\File):\r\n"
      "  fs0: " + std::string(kOther) + "\r\n"
      "  fs1: " + kEsp + "  (Tarnboot.efi is here: \\File is on it)\r\n"
      "Network controllers (a file by TFTP: its path, then\r\n"
      "/IPv4(Server,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/File or\r\n"
      "/IPv4(Server,UDP,Static,Address,Gateway,Mask)/File):\r\n"
      "  net0: Pci(0x1,0x0)/MAC(025442000001,0x1)  (no TFTP service: start PlatformSupport.efi, "
      "PlatformNetwork.efi, Ravonet.efi and NetworkStack.efi first)\r\n"
      "  net1: Pci(0x2,0x0)/MAC(025442000002,0x1)\r\n";
  EXPECT_EQ(RunOptions("-l"), EFI_SUCCESS);
  EXPECT_EQ(Console(), Expected);
  EXPECT_EQ(RunShell("Tarnboot -l"), EFI_SUCCESS);
  EXPECT_EQ(Console(), Expected);
  EXPECT_FALSE(gSeen.has_value());
}

// A file larger than the largest free block is refused before anything is
// loaded, naming its size and the board's memory.
TEST_F(TarnbootOnVolumeTest, FileLargerThanMemoryIsRefusedFirst) {
  // The process number keeps test programs that run at the same time out of each other's
  // directory.
  std::filesystem::path Dir = std::filesystem::temp_directory_path() / ("tarnboot-big-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  // resize_file needs an existing file, so the stream creates it first; the comma then passes on
  // the path. 300 << 20 is 314572800, the size in the message.
  std::filesystem::resize_file((std::ofstream(Dir / "big.img"), Dir / "big.img"), 300ull << 20);  // sparse
  hostfw::DevicePathBuilder Path;
  // The third volume to be installed, hence fs2: in the options below.
  auto Big = hostfw::storage::HostFileSystem::Install(*Fw, Fw->AddController(Path.Vendor(kVenGuid)), Dir);
  ASSERT_NE(Big, nullptr);
  // The kernel exists and is small, so the RAM disk is the file that gets refused.
  EspFs->AddFile("Image", std::vector<uint8_t>(4096, 1));
  EXPECT_EQ(RunOptions("\\Image -f fs2:\\big.img"), EFI_OUT_OF_RESOURCES);
  std::string Out = Console();
  // rfind at position 0 tests for a prefix. The size of the largest free block depends on the
  // simulator's state, so the text is checked on both sides of that number.
  EXPECT_EQ(Out.rfind("ERROR: The RAM disk " + V("/\\big.img") +
                          " is 314572800 bytes (300 MiB): it does not fit in memory, whose largest free block is ",
                      0),
            0u)
      << Out;
  // 1536 MiB is the sum of the two system-memory ranges from SetUp, 1024 and 512 MiB.
  EXPECT_NE(Out.find(" MiB of the board's 1536 MiB.\n" + Error("Out of Resources")), std::string::npos) << Out;
  EXPECT_FALSE(gSeen.has_value());
  EXPECT_EQ(Big->OpenFiles(), 0u);
  // The volume is backed by the directory, so it goes before the directory is deleted.
  Big.reset();
  std::filesystem::remove_all(Dir);
}

// What a failed load says: the part of the path that failed.
TEST_F(TarnbootOnVolumeTest, LoadFailuresNameThePartThatFailed) {
  // This test starts no image and calls the runtime's functions directly, so it has to give the
  // runtime the system table itself.
  RuntimeInitialize(ST());
  static UINT8 Interface;
  hostfw::DevicePathBuilder Disk, Nic;
  // A device that exists but carries no file system, for the second case.
  Fw->AddController(Disk.Vendor(kVenGuid));
  EFI_HANDLE NicHandle = Fw->AddController(Nic.Pci(1, 0).Mac({2, 0x54, 0x42, 0, 0, 1}));
  ASSERT_EQ(BS()->InstallProtocolInterface(&NicHandle, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Interface),
            EFI_SUCCESS);
  const std::string Esp = kEsp;
  // Each case gets one step further: no such device, a device without a file system, a file system
  // without the file, a network controller without TFTP. The first is written with 0xf000 and
  // reported with 0xF000, because the message is made from the converted path and not from the
  // text given.
  const struct {
    std::string Path;
    std::string Message;
  } Cases[] = {
      {"VenHw(0DDF00D0-0000-4000-8000-000000000000)/HD(1,GPT,5241564F-0000-4000-8000-0000000000E5,0x800,0xf000)/"
       "\\Image.gz",
       "ERROR: The kernel VenHw(0DDF00D0-0000-4000-8000-000000000000)/HD(1,GPT,5241564F-0000-4000-8000-0000000000E5,"
       "0x800,0xF000)/\\Image.gz: no device has the path VenHw(0DDF00D0-0000-4000-8000-000000000000)/HD(1,GPT,"
       "5241564F-0000-4000-8000-0000000000E5,0x800,0xF000) (Tarnboot -l lists them).\n"},
      {V("/\\Image.gz"), "ERROR: The kernel " + V("/\\Image.gz") + ": the device " + kVen +
                             " has no file system.\n"},
      {Esp + "/\\Image.gz", "ERROR: The kernel " + Esp + "/\\Image.gz: no file \\Image.gz on the file system of " +
                                Esp + " (Not Found).\n"},
      {"Pci(0x1,0x0)/MAC(025442000001,0x1)/IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Image",
       "ERROR: The kernel Pci(0x1,0x0)/MAC(025442000001,0x1)/IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Image: "
       "the network controller Pci(0x1,0x0)/MAC(025442000001,0x1) has no TFTP service: start PlatformSupport.efi, "
       "PlatformNetwork.efi, Ravonet.efi and NetworkStack.efi first.\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Path);
    std::u16string Text = U16(C.Path);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(reinterpret_cast<const CHAR16 *>(Text.c_str()));
    ASSERT_NE(Path, nullptr);
    Fw->ClearConsole();
    // The same status goes into every case, but only the missing file shows it, as "(Not Found)";
    // the other messages explain the failure from the path alone.
    ReportLoadFailure("kernel", Path, EFI_NOT_FOUND);
    EXPECT_EQ(Console(), C.Message);
    FreePool(Path);
  }
}

}  // namespace
