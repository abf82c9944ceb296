// Loading files from device paths on the simulator's storage models: the
// four loaders, their allocation policy, the connect passes with the DXE
// dispatcher, the USB and hard-drive short forms and the failure statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "hostfw/Fixture.h"
#include "hostfw/storage/Storage.h"
#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/Tarnboot.h"

namespace {

using namespace hostfw;
using namespace hostfw::storage;

// kVenGuid names the VenHw node behind which most tests put their file system. The tests build the
// same node twice, once for the handle and once for the path to load, so both sides must keep
// using this constant.
constexpr EFI_GUID kVenGuid = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
constexpr EFI_GUID kFvName = {0x1B1D2A38, 0x7C3F, 0x4A7E, {0x86, 0x41, 0x0D, 0x3B, 0x21, 0x5C, 0x9E, 0x10}};
constexpr EFI_GUID kKernelFile = {0xB3E2D5A1, 0x4C6F, 0x4E0B, {0x91, 0x2A, 0x6D, 0x7E, 0x8F, 0x90, 0xA1, 0xB2}};
constexpr EFI_GUID kPartType = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
// Besides signing a partition, this GUID serves as any other name that must not match: a volume
// without files, the agent that holds a file system, and a file that no volume has.
constexpr EFI_GUID kPart1 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from kPart1 in the last byte alone, so a signature comparison that stopped short of 16
// bytes would take one partition for the other.
constexpr EFI_GUID kPart2 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// Gives test data that depends on position and seed, so that a file loaded with bytes missing,
// moved or taken from another source does not compare equal.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Out(Size);
  for (size_t I = 0; I < Size; I++) {
    // Without the I >> 8 term the sequence would repeat every 256 bytes, because 13 * 256 is 0
    // modulo 256. With it, bytes one page apart differ by 16, so a page copied to the wrong place
    // shows.
    Out[I] = static_cast<uint8_t>(I * 13 + Seed + (I >> 8));
  }
  return Out;
}

// Copies the raw bytes of a structure into the vector form that the builder takes as node data.
std::vector<uint8_t> Body(const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  return std::vector<uint8_t>(Bytes, Bytes + Size);
}

// Only a view: the vector must stay alive and unchanged while the path is in use. A temporary
// passed straight to Load lasts until that full expression ends, which is long enough.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// Takes the prefix by value, so one prefix can be extended several times without the file nodes
// piling up. AddHd and the USB helpers below append to the caller's builder instead.
DevicePathBuilder FvFileNode(DevicePathBuilder Prefix, const EFI_GUID &Name) {
  return Prefix.Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Body(&Name, sizeof(Name)));
}

// The node header stays zero here, because AddHd passes on only what follows it. Start and Size
// may be left at zero, as the short-form match does not look at them.
HARDDRIVE_DEVICE_PATH HdNode(UINT32 Number, const EFI_GUID &Signature, UINT64 Start = 0, UINT64 Size = 0) {
  HARDDRIVE_DEVICE_PATH Node{};
  Node.PartitionNumber = Number;
  Node.PartitionStart = Start;
  Node.PartitionSize = Size;
  std::memcpy(Node.Signature, &Signature, sizeof(Signature));
  Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Node.SignatureType = SIGNATURE_TYPE_GUID;
  return Node;
}

DevicePathBuilder &AddHd(DevicePathBuilder &B, const HARDDRIVE_DEVICE_PATH &Node) {
  // Skips the 4-byte node header and takes the 38 bytes behind it: 4 for the number, 8 each for
  // start and size, 16 for the signature and 1 each for the two type fields.
  return B.Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Body(reinterpret_cast<const uint8_t *>(&Node) + 4, 38));
}

DevicePathBuilder &AddUsbClass(DevicePathBuilder &B, UINT16 Vendor, UINT16 Product, UINT8 Class, UINT8 SubClass,
                               UINT8 Protocol) {
  // The 16-bit ids go in low byte first, as device path nodes store them: vendor 0x0781 becomes
  // 0x81, 0x07. The three class bytes follow, 7 bytes of data in all.
  return B.Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                {static_cast<uint8_t>(Vendor), static_cast<uint8_t>(Vendor >> 8), static_cast<uint8_t>(Product),
                 static_cast<uint8_t>(Product >> 8), Class, SubClass, Protocol});
}

DevicePathBuilder &AddUsbWwid(DevicePathBuilder &B, UINT16 Interface, UINT16 Vendor, UINT16 Product,
                              const std::u16string &Serial) {
  // The serial is written without a terminator, so its length follows from the node's length
  // alone. AB12CD gives 6 bytes of ids and 12 of text, 18 together.
  std::vector<uint8_t> Data;
  for (UINT16 V : {Interface, Vendor, Product}) {
    Data.push_back(static_cast<uint8_t>(V));
    Data.push_back(static_cast<uint8_t>(V >> 8));
  }
  for (char16_t C : Serial) {
    Data.push_back(static_cast<uint8_t>(C));
    Data.push_back(static_cast<uint8_t>(C >> 8));
  }
  return B.Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Data);
}

// Records every AllocatePages call and can answer one of them with a
// status instead of passing it on.
struct PageCall {
  EFI_ALLOCATE_TYPE Type;
  EFI_MEMORY_TYPE MemoryType;
  UINTN Pages;
  EFI_PHYSICAL_ADDRESS Address;
};
// Everything is static because the boot services table holds a plain function pointer, which
// cannot carry an object. The state therefore outlives a test, and SetUp must reset it before
// installing the hook.
struct PageSpy {
  static inline EFI_STATUS(EFIAPI *Original)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
  static inline std::vector<PageCall> Calls;
  static inline size_t FailCall = 0;  // 1-based call number answered with FailStatus
  static inline EFI_STATUS FailStatus = EFI_OUT_OF_RESOURCES;

  static EFI_STATUS EFIAPI Hook(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
    // Recorded before the call goes on, so Address is the caller's request and not the result that
    // the real service writes over it. A call that is answered with FailStatus is recorded too.
    Calls.push_back(PageCall{Type, MemoryType, Pages, Memory == nullptr ? 0 : *Memory});
    // The call is already counted here, so the size is at least 1 and a FailCall of 0 never
    // matches. Clearing Calls restarts the count, which makes the same FailCall strike again.
    if (Calls.size() == FailCall) {
      return FailStatus;
    }
    return Original(Type, MemoryType, Pages, Memory);
  }
};

// Gives each test a simulated firmware, a host directory for its files, the page spy and a list
// that owns the storage models. Tests create models through Keep, load with Load and hand the
// pages back with Release, so that the live page count returns to where it was.
class BdsFilePathTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RuntimeInitialize(ST());
    gTarnbootImageHandle = Fw->CoreImage();
    // A directory of its own (a parameterised test's name holds a '/').
    std::string Template = (std::filesystem::temp_directory_path() / "bdsfilepath-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so Template holds the real directory
    // name afterwards.
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template;
    // The real service must be saved before the hook replaces it, since the hook forwards to
    // Original.
    PageSpy::Original = BS()->AllocatePages;
    PageSpy::Calls.clear();
    PageSpy::FailCall = 0;
    PageSpy::FailStatus = EFI_OUT_OF_RESOURCES;
    BS()->AllocatePages = PageSpy::Hook;
    // A board always has drivers; connecting a fully located path with no
    // driver at all fails (see NoDriverAtAll below).
    Keep(BusDriver::Create(*Fw, "platform"));
  }

  void TearDown() override {
    // Order matters from here on. The real page service comes back first, the models go while the
    // firmware they were created on still stands, and the directory is removed last, when no file
    // system model serves it any more.
    BS()->AllocatePages = PageSpy::Original;
    Models.clear();
    // From here on, messages of the simulator, such as those raised during its own teardown, count
    // as failures of the running test.
    Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    FirmwareTest::TearDown();
    std::filesystem::remove_all(Dir);
  }

  // Moves the model into the list and returns a plain pointer, which stays valid until Models is
  // cleared. Creation is checked with an expectation, so a null model is reported as a failure at
  // this point.
  template <typename T>
  T *Keep(std::unique_ptr<T> Model) {
    EXPECT_NE(Model, nullptr);
    T *Raw = Model.get();
    // The shared_ptr<void> remembers how to delete the concrete type, which lets models of
    // unrelated classes share one list.
    Models.push_back(std::shared_ptr<void>(std::move(Model)));
    return Raw;
  }
  // Models are destroyed in reverse order of creation.
  struct ModelList {
    std::vector<std::shared_ptr<void>> Items;
    void push_back(std::shared_ptr<void> P) { Items.push_back(std::move(P)); }
    // Pops from the back one by one because the vector's own clear promises no order. A file
    // system installed on a handle thus goes before the models that were kept earlier.
    void clear() {
      while (!Items.empty()) {
        Items.pop_back();
      }
    }
    ~ModelList() { clear(); }
  };

  // Creates missing parent directories, so a name like a/k needs no preparation, and empty data
  // gives an empty file. The stream closes on return, so the bytes are in place before a load
  // reads them.
  std::filesystem::path WriteFile(const std::string &Relative, const std::vector<uint8_t> &Data) {
    std::filesystem::path Host = Dir / Relative;
    std::filesystem::create_directories(Host.parent_path());
    std::ofstream Out(Host, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
    return Host;
  }

  // A VenHw handle carrying a file system over Dir.
  HostFileSystem *MountVendorFs() {
    EFI_HANDLE Handle = Fw->AddController(DevicePathBuilder().Vendor(kVenGuid));
    return Keep(HostFileSystem::Install(*Fw, Handle, Dir));
  }

  // What a load returned. Address and Size are the loader's outputs, and after a failure they show
  // what it left in them.
  struct Loaded {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN Size;
  };
  // Address is both the request and the result: the caller's value goes in, and the loader
  // replaces it on success. Tests of failures rely on getting their own value back.
  Loaded Load(const std::vector<uint8_t> &Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages,
              EFI_PHYSICAL_ADDRESS Address = 0) {
    Loaded Result{EFI_SUCCESS, Address, 0};
    Result.Status = LoadFileFromDevicePath(AsPath(Path), Type, &Result.Address, &Result.Size);
    return Result;
  }

  std::vector<uint8_t> Contents(const Loaded &L) {
    // Simulated physical addresses are directly readable in the test process. The copy has to be
    // taken before Release, and only from a load that succeeded.
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(L.Address);
    return std::vector<uint8_t>(Bytes, Bytes + L.Size);
  }

  // Finds the memory type of the page allocation that starts exactly at Address. An address inside
  // an allocation does not match and gives 0xFFFFFFFF, which equals none of the types compared
  // here.
  UINT32 PageType(EFI_PHYSICAL_ADDRESS Address) {
    for (const LiveAllocation &A : Fw->LiveAllocations()) {
      if (A.Pages && A.Address == Address) {
        return A.MemoryType;
      }
    }
    return 0xFFFFFFFF;
  }

  // Whether someone holds the file system of Handle by driver.
  bool OpenedByDriver(EFI_HANDLE Handle) {
    for (const auto &E : Fw->OpenEntries(Handle, gEfiSimpleFileSystemProtocolGuid)) {
      if (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        return true;
      }
    }
    return false;
  }

  void Release(const Loaded &L) {
    // The page count is derived from the byte size, rounded up: 5000 bytes are 2 pages. It must
    // equal what the loader allocated, or pages would stay live.
    ASSERT_EQ(BS()->FreePages(L.Address, EFI_SIZE_TO_PAGES(L.Size)), EFI_SUCCESS);
  }

  // A free, page-aligned address in simulated memory, not allocated now.
  EFI_PHYSICAL_ADDRESS FreeAddress(UINTN Pages) {
    // Allocates and frees at once to learn an address that can be had. The answer holds only until
    // something else allocates, so it is taken right before use. Calling Original keeps the probe
    // out of the spy's record and away from its planned failure.
    EFI_PHYSICAL_ADDRESS Address = 0;
    EXPECT_EQ(PageSpy::Original(AllocateAnyPages, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
    EXPECT_EQ(BS()->FreePages(Address, Pages), EFI_SUCCESS);
    return Address;
  }

  std::filesystem::path Dir;
  ModelList Models;
};

// ---- File system loader ----

TEST_F(BdsFilePathTest, FileOnVendorHandleLoadsWholeIntoBootServicesCode) {
  HostFileSystem *Fs = MountVendorFs();
  // 12293 bytes: three full pages and 5 bytes more, so the load has to round up to the 4 pages
  // checked below.
  std::vector<uint8_t> Kernel = Pattern(3 * 4096 + 5, 1);
  WriteFile("EFI/boot/Image", Kernel);
  std::vector<uint8_t> Path = DevicePathBuilder().Vendor(kVenGuid).File(u"\\EFI\\boot\\Image").Bytes();
  std::vector<uint8_t> Before = Path;

  Loaded L = Load(Path);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Size, Kernel.size());
  EXPECT_EQ(Contents(L), Kernel);
  EXPECT_EQ(PageType(L.Address), EfiBootServicesCode);
  EXPECT_EQ(Fw->LivePages(), 4u);
  // The caller's path must come back untouched, as the loader resolves a working copy.
  EXPECT_EQ(Path, Before);
  EXPECT_EQ(Fs->OpenFiles(), 0u);
  // The loader's own hold on the file system must end with the load, or a later load or a real
  // driver would be refused.
  EXPECT_FALSE(OpenedByDriver(Fs->Handle()));
  Release(L);
}

// The simulator's file system over files in memory answers the loader as
// the one over a host directory does: nested names, "..", what is missing
// and a directory named as the file.
TEST_F(BdsFilePathTest, FileSystemInMemoryLoadsAsTheHostOne) {
  EFI_HANDLE Handle = Fw->AddController(DevicePathBuilder().Vendor(kVenGuid));
  HostFileSystem *Fs = Keep(HostFileSystem::InstallInMemory(*Fw, Handle));
  std::vector<uint8_t> Kernel = Pattern(2 * 4096 + 9, 4);
  Fs->AddFile("EFI/boot/Image", Kernel);
  // The fourth name is only the beginning of an existing directory's name, so a lookup that
  // compared prefixes would wrongly find something.
  const struct {
    const char16_t *Name;
    EFI_STATUS Expected;
  } Cases[] = {
      {u"\\EFI\\boot\\Image", EFI_SUCCESS},
      {u"EFI\\boot\\..\\boot\\Image", EFI_SUCCESS},
      {u"\\EFI\\boot\\Other", EFI_NOT_FOUND},
      {u"\\EFI\\boo", EFI_NOT_FOUND},
      {u"\\EFI\\boot", EFI_INVALID_PARAMETER},  // a directory: to the loader a file of no bytes
  };
  for (const auto &Case : Cases) {
    // Narrows the name character by character for the trace, which is enough because the names are
    // ASCII.
    SCOPED_TRACE(std::string(Case.Name, Case.Name + std::char_traits<char16_t>::length(Case.Name)));
    Loaded L = Load(DevicePathBuilder().Vendor(kVenGuid).File(Case.Name).Bytes());
    EXPECT_EQ(L.Status, Case.Expected);
    if (L.Status == EFI_SUCCESS) {
      EXPECT_EQ(Contents(L), Kernel);
      Release(L);
    }
    EXPECT_EQ(Fs->OpenFiles(), 0u);
  }
}

TEST_F(BdsFilePathTest, OnlyTheFirstFileNodeNamesTheFile) {
  MountVendorFs();
  WriteFile("a", Pattern(100, 2));
  // No file called ignored exists. Joining both nodes into one name, or taking the last one, would
  // make this load fail.
  Loaded L = Load(DevicePathBuilder().Vendor(kVenGuid).File(u"a").File(u"ignored").Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pattern(100, 2));
  Release(L);
}

// One way for a file system load to fail: Arm plants the fault, File is the name to load and
// Expected the status that must come back unchanged.
struct FsFault {
  const char *Name;
  std::function<void(HostFileSystem &)> Arm;
  const char16_t *File;
  EFI_STATUS Expected;
  bool SizeKnown;  // the size output is set before the failing step
};

TEST_F(BdsFilePathTest, FileSystemFailuresReturnTheirStatusAndLeaveNothing) {
  // A short read reports success but delivers too few bytes, so the loader has to compare the
  // count itself and turns it into a device error. The first and last rows need no fault, as the
  // file alone causes the failure.
  const std::vector<FsFault> Cases = {
      {"missing file", [](HostFileSystem &) {}, u"nothing", EFI_NOT_FOUND, false},
      {"open volume", [](HostFileSystem &F) { F.Faults.OpenVolume = EFI_MEDIA_CHANGED; }, u"k", EFI_MEDIA_CHANGED,
       false},
      {"file info", [](HostFileSystem &F) { F.Faults.GetInfo = EFI_DEVICE_ERROR; }, u"k", EFI_DEVICE_ERROR, false},
      {"read", [](HostFileSystem &F) { F.Faults.Read = EFI_VOLUME_CORRUPTED; }, u"k", EFI_VOLUME_CORRUPTED, true},
      {"short read", [](HostFileSystem &F) { F.Faults.ShortRead = 100; }, u"k", EFI_DEVICE_ERROR, true},
      {"empty file", [](HostFileSystem &) {}, u"empty", EFI_INVALID_PARAMETER, true},
  };
  HostFileSystem *Fs = MountVendorFs();
  WriteFile("k", Pattern(9000, 3));
  WriteFile("empty", {});
  for (const FsFault &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The model is shared by all rows, so the previous fault is wiped before the next is armed.
    Fs->Faults = FileSystemFaults();
    C.Arm(*Fs);
    // The address has no meaning for AllocateAnyPages. It is a recognisable value that shows
    // whether a failed load writes to the output.
    Loaded L = Load(DevicePathBuilder().Vendor(kVenGuid).File(C.File).Bytes(), AllocateAnyPages, 0x1234000);
    EXPECT_EQ(L.Status, C.Expected);
    EXPECT_EQ(L.Address, 0x1234000u) << "address changed on failure";
    // The empty file also has its size set, but to 0 and not to the 9000 bytes of k, so the
    // invalid-parameter row is left out.
    if (C.SizeKnown && C.Expected != EFI_INVALID_PARAMETER) {
      EXPECT_EQ(L.Size, 9000u);
    }
    EXPECT_EQ(Fw->LivePages(), 0u);
    EXPECT_EQ(Fs->OpenFiles(), 0u);
    EXPECT_FALSE(OpenedByDriver(Fs->Handle()));
  }
}

TEST_F(BdsFilePathTest, FileSystemHeldByAnotherDriverIsRefused) {
  HostFileSystem *Fs = MountVendorFs();
  WriteFile("k", Pattern(10, 3));
  EFI_HANDLE Agent = Fw->AddController(DevicePathBuilder().Vendor(kPart1));
  VOID *Interface = nullptr;
  // The agent now holds the file system by driver. Such an open is exclusive against other agents,
  // so the loader's own attempt must be refused.
  ASSERT_EQ(BS()->OpenProtocol(Fs->Handle(), &gEfiSimpleFileSystemProtocolGuid, &Interface, Agent, Fs->Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  Loaded L = Load(DevicePathBuilder().Vendor(kVenGuid).File(u"k").Bytes());
  EXPECT_EQ(L.Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw->LivePages(), 0u);
  // The close succeeds only if the agent's open is still there, so the refused load must not have
  // thrown it out.
  EXPECT_EQ(BS()->CloseProtocol(Fs->Handle(), &gEfiSimpleFileSystemProtocolGuid, Agent, Fs->Handle()), EFI_SUCCESS);
}

// ---- Allocation policy, shared by loaders 1 to 3 ----

enum class Source { FileSystem, FirmwareVolume, MemoryMapped };

// Runs one placement test against three loaders. Prepare hides how the source is built, and after
// that the test sees only a path and the expected bytes.
class AllocationPolicyTest : public BdsFilePathTest, public ::testing::WithParamInterface<Source> {
 protected:
  // Builds the source of a 5000-byte file and returns its path.
  std::vector<uint8_t> Prepare() {
    Data = Pattern(5000, 7);
    switch (GetParam()) {
      case Source::FileSystem:
        MountVendorFs();
        WriteFile("kernel", Data);
        return DevicePathBuilder().Vendor(kVenGuid).File(u"kernel").Bytes();
      case Source::FirmwareVolume: {
        FirmwareVolume *Fv = Keep(FirmwareVolume::Create(*Fw, kFvName));
        Fv->AddRawFile(kKernelFile, Data);
        return FvFileNode(DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP,
                                                   Body(&kFvName, sizeof(kFvName))),
                          kKernelFile)
            .Bytes();
      }
      case Source::MemoryMapped: {
        EFI_PHYSICAL_ADDRESS Start = 0;
        // These two pages hold the source and stay allocated for the whole test, which is why the
        // final page count differs for this parameter. They are requested through Original, past
        // the spy.
        EXPECT_EQ(PageSpy::Original(AllocateAnyPages, EfiBootServicesData, 2, &Start), EFI_SUCCESS);
        std::memcpy(reinterpret_cast<void *>(Start), Data.data(), Data.size());
        // A nonzero value tells TearDown to free the source pages.
        SourcePages = Start;
        // The end address is the first byte behind the data, so the range covers exactly the 5000
        // bytes and not the rest of the second page.
        return DevicePathBuilder().MemoryMapped(EfiBootServicesData, Start, Start + Data.size()).Bytes();
      }
    }
    return {};
  }
  void TearDown() override {
    // The pages go back before the base TearDown takes the firmware away. A test whose source is
    // not memory leaves SourcePages at 0 and skips this.
    if (SourcePages != 0) {
      EXPECT_EQ(BS()->FreePages(SourcePages, 2), EFI_SUCCESS);
    }
    BdsFilePathTest::TearDown();
  }
  std::vector<uint8_t> Data;
  EFI_PHYSICAL_ADDRESS SourcePages = 0;
};

TEST_P(AllocationPolicyTest, PlacementAndFallBack) {
  std::vector<uint8_t> Path = Prepare();
  // Taken after Prepare, because the memory-mapped source allocates two pages itself and could
  // otherwise land on the chosen address.
  EFI_PHYSICAL_ADDRESS Wanted = FreeAddress(2);
  PageSpy::Calls.clear();

  // Exactly where asked.
  Loaded L = Load(Path, AllocateAddress, Wanted);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Address, Wanted);
  EXPECT_EQ(Contents(L), Data);
  ASSERT_EQ(PageSpy::Calls.size(), 1u);
  EXPECT_EQ(PageSpy::Calls[0].Type, AllocateAddress);
  EXPECT_EQ(PageSpy::Calls[0].MemoryType, EfiBootServicesCode);
  EXPECT_EQ(PageSpy::Calls[0].Pages, 2u);
  Release(L);

  // Out of resources at the placement (for a ceiling also "not found",
  // which firmware answers as well): anywhere instead.
  for (auto [Type, Answer] : {std::pair{AllocateAddress, EFI_OUT_OF_RESOURCES},
                              std::pair{AllocateMaxAddress, EFI_OUT_OF_RESOURCES},
                              std::pair{AllocateMaxAddress, EFI_NOT_FOUND}}) {
    SCOPED_TRACE(Type);
    // Clearing the record makes the next allocation call number 1 again, so each round fails its
    // placement and lets the second call, the fallback, through.
    PageSpy::Calls.clear();
    PageSpy::FailCall = 1;
    PageSpy::FailStatus = Answer;
    // Two pages above Wanted, so the address recorded by the spy differs from the one used in the
    // first load and proves that the request is passed on as given.
    L = Load(Path, Type, Wanted + 0x1000 * 2);
    ASSERT_EQ(L.Status, EFI_SUCCESS);
    ASSERT_EQ(PageSpy::Calls.size(), 2u);
    EXPECT_EQ(PageSpy::Calls[0].Type, Type);
    EXPECT_EQ(PageSpy::Calls[0].Address, Wanted + 0x1000 * 2);
    EXPECT_EQ(PageSpy::Calls[1].Type, AllocateAnyPages);
    EXPECT_EQ(PageSpy::Calls[1].MemoryType, EfiBootServicesCode);
    EXPECT_EQ(Contents(L), Data);
    Release(L);
  }

  // Anything but out of resources is final, and so is a failure anywhere.
  PageSpy::Calls.clear();
  // The same status that permits a fallback for a ceiling is final for an exact address: one call
  // and no retry.
  PageSpy::FailCall = 1;
  PageSpy::FailStatus = EFI_NOT_FOUND;
  L = Load(Path, AllocateAddress, Wanted);
  EXPECT_EQ(L.Status, EFI_NOT_FOUND);
  EXPECT_EQ(PageSpy::Calls.size(), 1u);
  PageSpy::Calls.clear();
  PageSpy::FailStatus = EFI_OUT_OF_RESOURCES;
  // With AllocateAnyPages there is nothing less strict to fall back to, so out of resources comes
  // back after one call.
  L = Load(Path, AllocateAnyPages, 0);
  EXPECT_EQ(L.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PageSpy::Calls.size(), 1u);
  // No failed load may leave pages behind. The 2 pages in the memory-mapped case are the source
  // that Prepare allocated.
  EXPECT_EQ(Fw->LivePages(), GetParam() == Source::MemoryMapped ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Loaders, AllocationPolicyTest,
                         ::testing::Values(Source::FileSystem, Source::FirmwareVolume, Source::MemoryMapped));

// ---- Firmware volume loader ----

TEST_F(BdsFilePathTest, FirmwareFileLoadsItsPe32SectionElseTheWholeFile) {
  // This volume holds no files. It is there to be asked and to answer "not found", which must not
  // end the search before the volume with the file is reached.
  FirmwareVolume *Empty = Keep(FirmwareVolume::Create(*Fw, kPart1));
  FirmwareVolume *Fv = Keep(FirmwareVolume::Create(*Fw, kFvName));
  constexpr EFI_GUID kRaw = {0x9, 0x9, 0x9, {9, 9, 9, 9, 9, 9, 9, 9}};
  std::vector<uint8_t> Pe = Pattern(777, 4);
  // The user interface section comes first, so a loader that took the first section, or the whole
  // file, would not return the PE32 bytes.
  Fv->AddFile(kKernelFile, EFI_FV_FILETYPE_APPLICATION,
              {{EFI_SECTION_USER_INTERFACE, {'K', 0, 0, 0}}, {EFI_SECTION_PE32, Pe}});
  Fv->AddRawFile(kRaw, Pattern(300, 5));

  // Every volume is searched, whichever one the path names.
  DevicePathBuilder Prefix = DevicePathBuilder().Append(AsPath(Fv->Path()));
  Loaded L = Load(FvFileNode(Prefix, kKernelFile).Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pe);
  // Shows that the volume which the path does not name was asked as well.
  EXPECT_GE(Empty->ReadSectionCalls(), 1u);
  Release(L);

  L = Load(FvFileNode(Prefix, kRaw).Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pattern(300, 5));
  Release(L);

  // A file no volume has: the last volume's answer.
  L = Load(FvFileNode(Prefix, kPart1).Bytes());
  EXPECT_EQ(L.Status, EFI_NOT_FOUND);
  // The empty volume still answers "not found" while this one now reports a device error, and the
  // device error is what the load has to return.
  Fv->FailReadFile = EFI_DEVICE_ERROR;
  L = Load(FvFileNode(Prefix, kRaw).Bytes());
  EXPECT_EQ(L.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(BdsFilePathTest, FirmwareFileWithoutAnyVolumeIsNotFound) {
  Loaded L = Load(FvFileNode(DevicePathBuilder(), kKernelFile).Bytes());
  EXPECT_EQ(L.Status, EFI_NOT_FOUND);
}

TEST_F(BdsFilePathTest, FirmwareSectionBufferIsReleasedWhenPagesFail) {
  FirmwareVolume *Fv = Keep(FirmwareVolume::Create(*Fw, kFvName));
  Fv->AddFile(kKernelFile, EFI_FV_FILETYPE_APPLICATION, {{EFI_SECTION_PE32, Pattern(50, 1)}});
  // The volume hands the section over in a pool buffer before the loader asks for pages. Failing
  // the first page request therefore hits the moment when that buffer must be freed on the error
  // path.
  PageSpy::FailCall = 1;
  Loaded L = Load(FvFileNode(DevicePathBuilder(), kKernelFile).Bytes());
  EXPECT_EQ(L.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw->LiveBlocks(), 0u);  // the section the volume allocated
}

// ---- Memory-mapped loader ----

TEST_F(BdsFilePathTest, MemoryMappedRangeExcludesTheEndByte) {
  EFI_PHYSICAL_ADDRESS Start = 0;
  ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Start), EFI_SUCCESS);
  std::vector<uint8_t> Data = Pattern(4096, 9);
  std::memcpy(reinterpret_cast<void *>(Start), Data.data(), Data.size());

  // 116 - 16 gives 100 bytes; counting the end byte would give 101. The start is deliberately not
  // page-aligned, since only the destination has to be.
  Loaded L = Load(DevicePathBuilder().MemoryMapped(EfiBootServicesData, Start + 16, Start + 116).Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Size, 100u);
  EXPECT_EQ(Contents(L), std::vector<uint8_t>(Data.begin() + 16, Data.begin() + 116));
  Release(L);

  // Behind a handle's prefix the remaining path starts with the node.
  Fw->AddController(DevicePathBuilder().Vendor(kVenGuid));
  // The path now begins with a node that a handle owns, so resolution takes another way than for a
  // bare memory-mapped path, and the loader gets only the part behind that handle.
  L = Load(DevicePathBuilder().Vendor(kVenGuid).MemoryMapped(EfiBootServicesData, Start, Start + 8).Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), std::vector<uint8_t>(Data.begin(), Data.begin() + 8));
  Release(L);

  // An empty range and one that ends before it starts. In the second, end minus start would wrap
  // to a huge unsigned size, so the order must be checked before the size is used.
  for (auto [S, E] : {std::pair<UINT64, UINT64>{Start, Start}, {Start + 8, Start}}) {
    L = Load(DevicePathBuilder().MemoryMapped(EfiBootServicesData, S, E).Bytes());
    EXPECT_EQ(L.Status, EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(BS()->FreePages(Start, 1), EFI_SUCCESS);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(BdsFilePathTest, MemoryMappedPathResolvesWithoutHandle) {
  std::vector<uint8_t> Bytes = DevicePathBuilder().MemoryMapped(EfiBootServicesData, 0x1000, 0x2000).Bytes();
  // The path lies in pool memory because resolution takes a pointer to the caller's pointer and
  // may replace the path behind it, as it does for the hard-drive short form. The caller frees
  // whatever Path points to afterwards.
  EFI_DEVICE_PATH_PROTOCOL *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Bytes.size(), Bytes.data()));
  EFI_DEVICE_PATH_PROTOCOL *Original = Path;
  // Starts as a value that is not null, so the check for null proves that the call wrote it.
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(1);
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EXPECT_EQ(ResolveDevicePath(&Path, &Handle, &Remaining), EFI_SUCCESS);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Path, Original);
  // Nothing was consumed: with no handle in play, the whole path is left for the loader.
  EXPECT_EQ(Remaining, Path);
  FreePool(Path);
}

// ---- Load-file loader ----

class LoadFileTest : public BdsFilePathTest {
 protected:
  // Creates a network device that serves a 6000-byte file, two pages when loaded. The flags leave
  // out the base code or the load-file protocol, so a test can take either away.
  NetBootDevice *Nic(bool Pxe = true, bool LoadFileProtocol = true) {
    NetBootOptions O;
    O.File = Pattern(6000, 11);
    O.Pxe = Pxe;
    O.LoadFile = LoadFileProtocol;
    return Keep(NetBootDevice::Create(*Fw, O));
  }
};

TEST_F(LoadFileTest, NetworkPathWithNothingRemainingUsesLoadFile) {
  NetBootDevice *D = Nic();
  Loaded L = Load(D->Path());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), D->File);
  EXPECT_EQ(PageType(L.Address), EfiBootServicesCode);
  ASSERT_EQ(D->LoadFileCalls, 2u);  // size query, then the transfer
  EXPECT_EQ(D->BootPolicies, (std::vector<BOOLEAN>{TRUE, TRUE}));
  EXPECT_EQ(D->FilePaths[0], DevicePathBuilder().Bytes());  // only the end node remains
  EXPECT_EQ(D->StopCalls, 0u);
  Release(L);
}

TEST_F(LoadFileTest, AlreadyStartedStopsTheBaseCodeAndStartsOverOnce) {
  NetBootDevice *D = Nic();
  // The size query finds the base code started, the loader stops it and begins again with a second
  // query and the transfer. That makes the 3 calls and 1 stop expected below.
  D->StartedElsewhere = true;
  Loaded L = Load(D->Path());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(D->StopCalls, 1u);
  EXPECT_EQ(D->LoadFileCalls, 3u);
  EXPECT_EQ(Contents(L), D->File);
  Release(L);

  // Answered on the transfer: its pages go back before the restart.
  D->LoadFileCalls = 0;
  D->StopCalls = 0;
  // Call 2 is the first transfer, made after pages were allocated. The calls are query, refused
  // transfer, then query and transfer again, 4 in all.
  D->AlreadyStartedCalls = {2};
  L = Load(D->Path());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(D->StopCalls, 1u);
  EXPECT_EQ(D->LoadFileCalls, 4u);
  // Only the final buffer may be live. Had the pages of the refused transfer been kept, the count
  // would be 4 instead of 2.
  EXPECT_EQ(Fw->LivePages(), EFI_SIZE_TO_PAGES(L.Size));
  Release(L);
}

TEST_F(LoadFileTest, BaseCodeThatStaysStartedEndsTheLoad) {
  NetBootDevice *D = Nic();
  D->StartedElsewhere = true;
  // Stopping reports success but changes nothing, so only the loader's own limit can end the loop.
  D->StopIgnored = true;
  Loaded L = Load(D->Path());
  EXPECT_EQ(L.Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(D->StopCalls, static_cast<unsigned>(LOAD_FILE_MAX_RESTARTS));
  // One first attempt plus one after each restart. When the last attempt is refused too, no
  // further stop follows, so there is one call more than there are stops.
  EXPECT_EQ(D->LoadFileCalls, static_cast<unsigned>(LOAD_FILE_MAX_RESTARTS + 1));

  D->StopIgnored = false;
  // Now the stop itself fails. Its status replaces "already started", and the load ends there.
  D->StopStatus = EFI_DEVICE_ERROR;
  L = Load(D->Path());
  EXPECT_EQ(L.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(LoadFileTest, FailuresOfTheLoadFileLoader) {
  NetBootDevice *D = Nic();
  // One allocation attempt only, even when out of resources at an address.
  PageSpy::FailCall = 1;
  // FreeAddress goes past the spy, so the loader's request is call number 1, the one set to fail.
  // The other three loaders would retry anywhere in this situation.
  Loaded L = Load(D->Path(), AllocateAddress, FreeAddress(2));
  EXPECT_EQ(L.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PageSpy::Calls.size(), 1u);
  // Must be off before the next load, which has to get its pages in order to reach the failing
  // transfer.
  PageSpy::FailCall = 0;

  D->FailTransfer = EFI_TIMEOUT;
  L = Load(D->Path());
  EXPECT_EQ(L.Status, EFI_TIMEOUT);
  EXPECT_EQ(Fw->LivePages(), 0u);

  // Without the base code nothing supports the path; without the load-file
  // protocol the lookup's status comes back.
  NetBootOptions NoPxe;
  // The two extra devices get MAC nodes that differ in the last byte, so each path leads to its
  // own device.
  NoPxe.Path = DevicePathBuilder().Mac({2, 0, 0, 0, 0, 7});
  NoPxe.Pxe = false;
  NetBootDevice *Plain = Keep(NetBootDevice::Create(*Fw, NoPxe));
  EXPECT_EQ(Load(Plain->Path()).Status, EFI_UNSUPPORTED);
  NetBootOptions NoLoadFile;
  NoLoadFile.Path = DevicePathBuilder().Mac({2, 0, 0, 0, 0, 8});
  NoLoadFile.LoadFile = false;
  NetBootDevice *PxeOnly = Keep(NetBootDevice::Create(*Fw, NoLoadFile));
  EXPECT_EQ(Load(PxeOnly->Path()).Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

// ---- Hard-drive short form ----

class ShortFormTest : public BdsFilePathTest {
 protected:
  Disk *MakeDisk(bool OnConnect) {
    // First and last block are both inclusive: the second partition spans 100 to 199, which makes
    // the size of 100 blocks checked in the first test.
    std::vector<GptPartition> Parts = {{kPartType, kPart1, 40, 99, {}}, {kPartType, kPart2, 100, 199, {}}};
    DiskOptions O;
    O.PartitionsOnConnect = OnConnect;
    // The key is the partition number, counted from 1, whereas PartitionNode and PartitionHandle
    // count from 0. Number 2 here and index 1 there are the same partition.
    O.FileSystems[2] = Dir;
    return Keep(Disk::Create(*Fw, BuildGptImage(256, Parts), O));
  }
  std::vector<uint8_t> HdShortForm(UINT32 Number, const EFI_GUID &Signature, const std::u16string &File) {
    DevicePathBuilder B;
    // The values 7 and 7 match neither partition, the second being 100 and 100, so a comparison
    // that included them would make the load fail.
    AddHd(B, HdNode(Number, Signature, 7, 7));  // start and size are not compared
    return B.File(File).Bytes();
  }
};

TEST_F(ShortFormTest, HardDriveShortFormExpandsToThePartition) {
  Disk *D = MakeDisk(false);
  ASSERT_EQ(D->PartitionCount(), 2u);
  EXPECT_EQ(D->PartitionNode(1).PartitionStart, 100u);
  EXPECT_EQ(D->PartitionNode(1).PartitionSize, 100u);
  WriteFile("Image", Pattern(2000, 6));

  Loaded L = Load(HdShortForm(2, kPart2, u"\\Image"));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pattern(2000, 6));
  Release(L);

  // The resolved path is the partition's followed by the file node.
  std::vector<uint8_t> Short = HdShortForm(2, kPart2, u"\\Image");
  // Resolution swaps this pool copy for the expanded path, which is longer, and so needs the
  // address of the pointer. Only the pointer held afterwards is freed here.
  EFI_DEVICE_PATH_PROTOCOL *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Short.size(), Short.data()));
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  ASSERT_EQ(ResolveDevicePath(&Path, &Handle, &Remaining), EFI_SUCCESS);
  EXPECT_EQ(Handle, D->PartitionHandle(1));
  // Built from the path that the firmware holds for the partition handle, so the comparison covers
  // the disk's own nodes in front as well as the end node.
  std::vector<uint8_t> Expected = DevicePathBuilder().Append(Fw->DevicePathOf(D->PartitionHandle(1))).File(u"\\Image").Bytes();
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(Path), reinterpret_cast<uint8_t *>(Path) + Expected.size()),
            Expected);
  EXPECT_EQ(DevicePathType(Remaining), MEDIA_DEVICE_PATH);
  FreePool(Path);

  // Signature, partition number and signature type must all agree.
  EXPECT_EQ(Load(HdShortForm(1, kPart2, u"\\Image")).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Load(HdShortForm(2, kPart1, u"\\Image")).Status, EFI_NOT_FOUND);
  DevicePathBuilder Mbr;
  HARDDRIVE_DEVICE_PATH Node = HdNode(2, kPart2);
  // Number and signature bytes still match partition 2, so only the signature type can make this
  // load fail.
  Node.SignatureType = SIGNATURE_TYPE_MBR;
  EXPECT_EQ(Load(AddHd(Mbr, Node).File(u"\\Image").Bytes()).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(ShortFormTest, NodesBeforeTheShortFormAreDroppedAndPartitionsConnectedOnDemand) {
  Disk *D = MakeDisk(true);
  EXPECT_FALSE(D->PartitionsPresent());
  WriteFile("dtb", Pattern(64, 8));
  // No handle with this vendor path exists in the test, so the load can succeed only if the
  // leading node is dropped and the search starts at the hard-drive node.
  DevicePathBuilder B = DevicePathBuilder().Vendor(kVenGuid);
  AddHd(B, HdNode(2, kPart2));
  Loaded L = Load(B.File(u"dtb").Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(D->PartitionsPresent());
  EXPECT_EQ(Contents(L), Pattern(64, 8));
  Release(L);
}

// ---- USB short forms ----

TEST_F(ShortFormTest, UsbClassShortForms) {
  std::filesystem::create_directories(Dir / "a");
  std::filesystem::create_directories(Dir / "b");
  std::filesystem::create_directories(Dir / "c");
  WriteFile("a/k", {'a'});
  WriteFile("b/k", {'b'});
  WriteFile("c/k", {'c'});
  UsbDeviceOptions A;  // carries a WWID node: no class short form matches it
  A.WwidNode = true;
  A.Port = 1;
  A.FileSystemRoot = Dir / "a";
  UsbDeviceOptions Bo;
  Bo.Port = 2;
  Bo.Vendor = 0x0781;
  Bo.Product = 0x5567;
  Bo.FileSystemRoot = Dir / "b";
  // Copies the second device and changes its ids and subclass, so the two share the class and
  // protocol bytes, and the rows below can tell them apart by either of the changed parts.
  UsbDeviceOptions C = Bo;
  C.Port = 3;
  C.Vendor = 0x090C;
  C.Product = 0x1000;
  C.SubClass = 0x05;
  C.FileSystemRoot = Dir / "c";
  Keep(UsbDevice::Create(*Fw, A));
  UsbDevice *DevB = Keep(UsbDevice::Create(*Fw, Bo));
  Keep(UsbDevice::Create(*Fw, C));

  struct Case {
    UINT16 Vendor, Product;
    UINT8 Class, SubClass, Protocol;
    EFI_STATUS Status;
    uint8_t Found;
  };
  // Each field is either compared or a wildcard with all bits set. Subclass 0x05 picks c without
  // any ids. In the sixth row vendor and product fit b, but class 0x03 does not, so one wrong
  // field is enough to reject a device.
  const Case Cases[] = {
      {0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, EFI_SUCCESS, 'b'},  // all wildcards: the first class node
      {0x090C, 0xFFFF, 0xFF, 0xFF, 0xFF, EFI_SUCCESS, 'c'},
      {0xFFFF, 0xFFFF, 0x08, 0x05, 0x50, EFI_SUCCESS, 'c'},
      {0x0781, 0x5567, 0x08, 0x06, 0x50, EFI_SUCCESS, 'b'},
      {0x0781, 0x5567, 0x03, 0xFF, 0xFF, EFI_NOT_FOUND, 0},
      {0x1234, 0xFFFF, 0xFF, 0xFF, 0xFF, EFI_NOT_FOUND, 0},
  };
  for (const Case &K : Cases) {
    // The class is cast to int because an 8-bit value would be printed as a character.
    SCOPED_TRACE(testing::Message() << std::hex << K.Vendor << " " << K.Product << " " << int(K.Class));
    DevicePathBuilder P;
    AddUsbClass(P, K.Vendor, K.Product, K.Class, K.SubClass, K.Protocol);
    Loaded L = Load(P.File(u"k").Bytes());
    ASSERT_EQ(L.Status, K.Status);
    if (L.Status == EFI_SUCCESS) {
      EXPECT_EQ(Contents(L), std::vector<uint8_t>{K.Found});
      Release(L);
    }
  }
  // The file systems appeared by connecting the devices.
  EXPECT_NE(DevB->FileSystemHandle(), nullptr);

  // The text form gives the same node.
  EFI_DEVICE_PATH_PROTOCOL *Text = DevicePathFromText(u"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)/k");
  ASSERT_NE(Text, nullptr);
  Loaded L{};
  L.Status = LoadFileFromDevicePath(Text, AllocateAnyPages, &L.Address, &L.Size);
  // The converted path belongs to the caller and can go before the result is read, since the file
  // lies in pages of its own.
  FreePool(Text);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), std::vector<uint8_t>{'b'});
  Release(L);
}

TEST_F(ShortFormTest, UsbWwidMatchesVendorProductAndTheWholeSerial) {
  WriteFile("k", Pattern(33, 1));
  UsbDeviceOptions O;
  O.WwidNode = true;
  O.Interface = 2;
  O.Serial = u"AB12CD";
  O.FileSystemRoot = Dir;
  // Puts the file system on a child one controller node below the USB device, so matching the WWID
  // node alone is not enough: the nodes after it must still be followed.
  O.ChildNodes = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0});
  UsbDevice *Dev = Keep(UsbDevice::Create(*Fw, O));

  // The interface number is not compared; the child appears on connect.
  DevicePathBuilder Good;
  // Asks for interface 0 while the device has interface 2. Vendor, product and serial agree, so
  // the load must succeed all the same.
  AddUsbWwid(Good, 0, O.Vendor, O.Product, u"AB12CD").Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0});
  Loaded L = Load(Good.File(u"k").Bytes());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pattern(33, 1));
  // Confirms that the file system sits on the child and not on the USB handle itself.
  EXPECT_NE(Dev->FileSystemHandle(), Dev->Handle());
  Release(L);

  // A different last character, a proper prefix and an empty serial. The last two would be
  // accepted by a comparison that ran only over the length given in the path.
  for (const std::u16string &Serial : {std::u16string(u"AB12CE"), std::u16string(u"AB12C"), std::u16string(u"")}) {
    DevicePathBuilder Bad;
    AddUsbWwid(Bad, 2, O.Vendor, O.Product, Serial);
    EXPECT_EQ(Load(Bad.File(u"k").Bytes()).Status, EFI_NOT_FOUND);
  }
  DevicePathBuilder OtherVendor;
  AddUsbWwid(OtherVendor, 2, O.Vendor + 1, O.Product, u"AB12CD");
  EXPECT_EQ(Load(OtherVendor.File(u"k").Bytes()).Status, EFI_NOT_FOUND);

  // The model's descriptors agree with its path.
  EFI_USB_DEVICE_DESCRIPTOR Desc{};
  ASSERT_EQ(Dev->UsbIo()->UsbGetDeviceDescriptor(Dev->UsbIo(), &Desc), EFI_SUCCESS);
  EXPECT_EQ(Desc.IdVendor, O.Vendor);
  UINT16 *Langs = nullptr;
  UINT16 LangBytes = 0;
  ASSERT_EQ(Dev->UsbIo()->UsbGetSupportedLanguages(Dev->UsbIo(), &Langs, &LangBytes), EFI_SUCCESS);
  // Two bytes are one language id, so Langs[0] is the only entry that may be read.
  ASSERT_EQ(LangBytes, 2u);
  CHAR16 *Serial = nullptr;
  ASSERT_EQ(Dev->UsbIo()->UsbGetStringDescriptor(Dev->UsbIo(), Langs[0], Desc.StrSerialNumber, &Serial), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Serial), u"AB12CD");
  // The string is allocated for the caller, who frees it. The language table stays with the USB
  // interface and must not be freed.
  FreePool(Serial);
}

// ---- Connect passes and the dispatcher ----

class ConnectTest : public BdsFilePathTest {
 protected:
  // A PCI controller whose first driver starts without producing anything;
  // the child VenHw(kVenGuid) with a file system comes from a second
  // driver, which only the dispatcher brings.
  void Build() {
    Controller = Fw->AddController(DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(5, 0));
    First = Keep(BusDriver::Create(*Fw, "idle"));
    First->Manage(Controller, [](EFI_HANDLE) { return EFI_SUCCESS; });
    WriteFile("k", Pattern(10, 2));
  }
  // Used as a dispatch hook, where success means that something new was loaded. It only registers
  // the driver; the child is created later, when a connect starts that driver on the controller.
  EFI_STATUS BringSecondDriver() {
    Second = Keep(BusDriver::Create(*Fw, "bus"));
    Second->Manage(Controller, [this](EFI_HANDLE Parent) {
      EFI_HANDLE Child = Fw->AddChildController(Parent, DevicePathBuilder().Vendor(kVenGuid));
      // Kept after the driver that creates it, so on teardown the child's file system is destroyed
      // before that driver.
      ChildFs = Keep(HostFileSystem::Install(*Fw, Child, Dir));
      return EFI_SUCCESS;
    });
    return EFI_SUCCESS;
  }
  std::vector<uint8_t> FilePath() {
    // Names the child before it exists. Until the second driver runs, only the ACPI and PCI part
    // can be located and the vendor node remains.
    return DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(5, 0).Vendor(kVenGuid).File(u"k").Bytes();
  }
  EFI_HANDLE Controller = nullptr;
  BusDriver *First = nullptr;
  BusDriver *Second = nullptr;
  HostFileSystem *ChildFs = nullptr;
};

TEST_F(ConnectTest, NoProgressRunsTheDispatcher) {
  Build();
  DxeServicesTable *Dxe = Keep(DxeServicesTable::Create(*Fw));
  // The hook sees a count that already includes the current call, so 1 means the first dispatch.
  // Any further dispatch would report that nothing was found.
  Dxe->SetDispatchHook([this, Dxe]() { return Dxe->DispatchCalls() == 1 ? BringSecondDriver() : EFI_NOT_FOUND; });
  Loaded L = Load(FilePath());
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(L), Pattern(10, 2));
  EXPECT_EQ(Dxe->DispatchCalls(), 1u);
  // The controller is connected again after the dispatch, but a driver that already manages it is
  // not started a second time.
  EXPECT_EQ(First->StartCalls(), 1u);
  EXPECT_EQ(Second->StartCalls(), 1u);
  Release(L);
}

TEST_F(ConnectTest, WithoutDxeServicesNothingIsDispatchedAndNoLoaderFits) {
  Build();
  // The first driver starts on every connect without producing the child.
  First->Manage(Controller, [](EFI_HANDLE) { return EFI_SUCCESS; }, true);
  // Resolution ends at the PCI controller with the vendor and file nodes left over, and no loader
  // supports that remainder.
  EXPECT_EQ(Load(FilePath()).Status, EFI_UNSUPPORTED);
  EXPECT_EQ(First->StartCalls(), 1u);  // the second pass made no progress and had no dispatcher

  // A dispatcher that always claims success cannot hold the resolution.
  DxeServicesTable *Dxe = Keep(DxeServicesTable::Create(*Fw, [] { return EFI_SUCCESS; }));
  EXPECT_EQ(Load(FilePath()).Status, EFI_UNSUPPORTED);
  EXPECT_GT(Dxe->DispatchCalls(), 1u);
  // The first load accounts for 1 start. In the second load the controller is connected once
  // before the first dispatch and once after each, which is one more than the dispatches: 1 + 1 +
  // n.
  EXPECT_EQ(First->StartCalls(), Dxe->DispatchCalls() + 2);
}

TEST_F(ConnectTest, ConnectEverythingRepeatsWhileTheDispatcherLoadsDrivers) {
  Build();
  DxeServicesTable *Dxe = Keep(DxeServicesTable::Create(*Fw));
  // Call 1 loads a driver, call 2 claims success without adding anything, and call 3 ends the
  // loop. The count of 3 shows that each success leads to another round and the first failure to
  // none.
  Dxe->SetDispatchHook([this, Dxe]() {
    if (Dxe->DispatchCalls() == 1) {
      return BringSecondDriver();
    }
    return Dxe->DispatchCalls() == 2 ? EFI_SUCCESS : EFI_NOT_FOUND;
  });
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
  EXPECT_EQ(Dxe->DispatchCalls(), 3u);
  EXPECT_EQ(First->StartCalls(), 1u);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->StartCalls(), 1u);  // the driver loaded in round one was connected in round two
  EXPECT_NE(ChildFs, nullptr);

  // A hook that reports success forever can be survived only if the number of rounds is limited.
  Dxe->SetDispatchHook([] { return EFI_SUCCESS; });
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);  // returns although the dispatcher never stops
}

// ---- Parameter and lookup failures ----

TEST_F(BdsFilePathTest, ParameterAndLookupFailures) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  std::vector<uint8_t> End = DevicePathBuilder().Bytes();
  std::vector<uint8_t> Vendor = DevicePathBuilder().Vendor(kVenGuid).File(u"k").Bytes();
  std::vector<uint8_t> Malformed = Vendor;
  // Byte 2 is the low byte of the node's length, whose high byte is 0 for such a short node. A
  // length of 2 is less than the 4-byte header, and a walk that trusted it would step into the
  // middle of the node.
  Malformed[2] = 2;  // node shorter than its header
  EXPECT_EQ(LoadFileFromDevicePath(nullptr, AllocateAnyPages, &Address, &Size), EFI_INVALID_PARAMETER);
  // A path of nothing but the end node is well formed, yet names nothing to load, and is rejected
  // like a null path.
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(End), AllocateAnyPages, &Address, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Malformed), AllocateAnyPages, &Address, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Vendor), AllocateAnyPages, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Vendor), AllocateAnyPages, &Address, nullptr), EFI_INVALID_PARAMETER);

  // A handle without a file system: nobody supports the rest.
  Fw->AddController(DevicePathBuilder().Vendor(kVenGuid));
  EXPECT_EQ(Load(Vendor).Status, EFI_UNSUPPORTED);
  // A path that ends on a handle without any loader for it.
  EXPECT_EQ(Load(DevicePathBuilder().Vendor(kVenGuid).Bytes()).Status, EFI_UNSUPPORTED);
  // No memory for the working copy.
  Fw->FailAllocation(1);
  // The same path gave "unsupported" above, so the new status shows that the load stops at its
  // first allocation, before any lookup.
  EXPECT_EQ(Load(Vendor).Status, EFI_OUT_OF_RESOURCES);
  // Disarmed before the final check and the teardown, so that no planned failure is left for them.
  Fw->ClearAllocationFaults();
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(BdsFilePathTest, NoDriverAtAllFailsTheFinalConnect) {
  // Removes the driver that SetUp adds for all tests. It is the only model at this point.
  Models.clear();  // the platform driver goes
  NetBootOptions O;
  O.File = {1, 2, 3};
  Keep(NetBootDevice::Create(*Fw, O));
  // Apart from the missing driver, this is the network load that succeeds in the load-file tests.
  // The status therefore comes from the connect, and the loader is not reached.
  EXPECT_EQ(Load(O.Path.Bytes()).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Fw->LivePages(), 0u);
}

TEST_F(BdsFilePathTest, ShortFormWithoutDeviceIsNotFound) {
  DevicePathBuilder Hd;
  AddHd(Hd, HdNode(1, kPart1));
  EXPECT_EQ(Load(Hd.File(u"k").Bytes()).Status, EFI_NOT_FOUND);
  DevicePathBuilder Usb;
  // All wildcards, which would match any device with a class node. It still finds nothing because
  // the test creates no USB device, just as the hard-drive form above finds no disk.
  AddUsbClass(Usb, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF);
  EXPECT_EQ(Load(Usb.File(u"k").Bytes()).Status, EFI_NOT_FOUND);
}

}  // namespace
