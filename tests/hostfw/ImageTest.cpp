/*
 * Takes images through loading, starting, exiting and unloading, with ordinary functions standing
 * as their entry points. SetUp registers an application and a driver by name; a test loads one,
 * may set its load options, and starts it, which calls the entry function. The entry points report
 * back through globals that SetUp resets for each test. The application is unloaded when it ends,
 * the driver only on request.
 */
#include <cstring>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "runtime/Globals.h"

namespace hostfw {
namespace {

// Entry and unload functions have fixed signatures with no context argument, so their results
// travel through globals.
std::u16string gOptions;
int gUnloads = 0;

EFI_STATUS EFIAPI AppEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  // Must come first: the code below calls through gBS.
  RuntimeInitialize(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))) {
    return EFI_LOAD_ERROR;
  }
  // LoadOptionsSize counts bytes, so half of it is the number of UTF-16 units. The terminating
  // null is included and becomes part of gOptions.
  gOptions.assign(static_cast<const char16_t *>(Loaded->LoadOptions), Loaded->LoadOptionsSize / 2);
  // A prefix test, because the stored null would make a comparison with u"exit" fail.
  if (gOptions.rfind(u"exit", 0) == 0) {
    gBS->Exit(Image, EFI_ABORTED, 0, nullptr);  // does not return
    return EFI_DEVICE_ERROR;
  }
  // A warning rather than plain success, so the test can tell that StartImage passes on this exact
  // value.
  return EFI_WARN_STALE_DATA;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE) {
  gUnloads++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  return EFI_SUCCESS;
}

class ImageTest : public FirmwareTest {
 protected:
  void SetUp() override {
    // The base class goes first because the registrations below use Fw.
    FirmwareTest::SetUp();
    gOptions.clear();
    gUnloads = 0;
    Fw->RegisterImage(ImageDesc{"app.efi", AppEntry, nullptr, false, {}, {}, nullptr});
    Fw->RegisterImage(ImageDesc{"driver.efi", DriverEntry, DriverUnload, true, {}, {}, nullptr});
  }
};

TEST_F(ImageTest, ApplicationSeesLoadOptionsAndEndsWithItsReturn) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Fw->LoadImageByName("app.efi", &Image), EFI_SUCCESS);
  // Options go in between load and start, since the entry point reads them as it runs.
  ASSERT_EQ(Fw->SetLoadOptions(Image, u"-k Image -d board.dtb"), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->ParentHandle, Fw->CoreImage());
  EXPECT_EQ(Loaded->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_WARN_STALE_DATA);
  // 21 characters and the terminating null make 22 units, or 44 bytes.
  EXPECT_EQ(gOptions, std::u16string(u"-k Image -d board.dtb", 22));
  EXPECT_FALSE(Fw->IsHandle(Image));  // applications are unloaded on return
}

TEST_F(ImageTest, ExitLeavesTheImageFromDeepInside) {
  EFI_HANDLE Image = nullptr;
  // Loading through the boot service by a path that ends in the image's file node.
  std::vector<uint8_t> Path = DevicePathBuilder().Pci(1, 0).File(u"app.efi").Bytes();
  ASSERT_EQ(BS()->LoadImage(FALSE, Fw->CoreImage(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                            nullptr, 0, &Image),
            EFI_SUCCESS);
  ASSERT_EQ(Fw->SetLoadOptions(Image, u"exit"), EFI_SUCCESS);
  // EFI_ABORTED is the status given to Exit. Had Exit returned, the entry point would have
  // answered EFI_DEVICE_ERROR.
  EXPECT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_ABORTED);
  // Exit also unloaded the application, so its handle is no longer valid.
  EXPECT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Unknown = DevicePathBuilder().File(u"none.efi").Bytes();
  EXPECT_EQ(BS()->LoadImage(FALSE, Fw->CoreImage(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Unknown.data()),
                            nullptr, 0, &Image),
            EFI_NOT_FOUND);
}

TEST_F(ImageTest, DriverStaysUntilUnloadCallsItsUnload) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Fw->LoadImageByName("driver.efi", &Image), EFI_SUCCESS);
  ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  // Unlike an application, a driver that returns success stays loaded, and its unload function has
  // not been called yet.
  EXPECT_TRUE(Fw->IsHandle(Image));
  EXPECT_EQ(gUnloads, 0);
  ASSERT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(gUnloads, 1);
  EXPECT_FALSE(Fw->IsHandle(Image));
}

// The loaded image's file path is what follows the device, and the
// loaded-image device path is the device's path and the file path, however
// the image was named: by its full path, or by its file alone with the
// device given at registration.
TEST_F(ImageTest, FilePathIsRelativeToTheDevice) {
  EFI_HANDLE Disk = Fw->AddController(DevicePathBuilder().Pci(3, 0).Vendor(EFI_GUID{1, 2, 3, {4}}));
  std::vector<uint8_t> File = DevicePathBuilder().File(u"\\tool.efi").Bytes();
  // The file path and device given here let a path holding only the file node be matched to Disk.
  Fw->RegisterImage(ImageDesc{"tool.efi", AppEntry, nullptr, false, {}, File, Disk});
  std::vector<uint8_t> Whole = DevicePathBuilder().Append(Fw->DevicePathOf(Disk)).File(u"\\tool.efi").Bytes();
  struct Case {
    const char *How;
    std::vector<uint8_t> Path;
  } Cases[] = {{"full path", Whole}, {"file alone", File}};
  for (Case &C : Cases) {
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(BS()->LoadImage(FALSE, Fw->CoreImage(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()),
                              nullptr, 0, &Image),
              EFI_SUCCESS)
        << C.How;
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)),
              EFI_SUCCESS);
    EXPECT_EQ(Loaded->DeviceHandle, Disk) << C.How;
    // Sizes are asserted before the bytes are compared, so memcmp stays within both paths.
    ASSERT_EQ(DevicePathSize(Loaded->FilePath), File.size()) << C.How;
    EXPECT_EQ(std::memcmp(Loaded->FilePath, File.data(), File.size()), 0) << C.How;
    EFI_DEVICE_PATH_PROTOCOL *Full = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Full)),
              EFI_SUCCESS);
    ASSERT_EQ(DevicePathSize(Full), Whole.size()) << C.How;
    EXPECT_EQ(std::memcmp(Full, Whole.data(), Whole.size()), 0) << C.How;
    // The image was never started; unloading it here lets the next case begin with a new load.
    EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS) << C.How;
  }
}

}  // namespace
}  // namespace hostfw
