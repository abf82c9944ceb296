// The component names, in the build that publishes them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/Fixture.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4ComponentName.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Service.h"
#include "uefi/ComponentName.h"

namespace {

// A stand-in child protocol whose mode data the test chooses.
struct FakeChild {
  // Static, because GetModeData is a plain function pointer whose only object is the protocol. The
  // values outlive a test, so SetUp puts them back.
  static inline EFI_IP4_MODE_DATA Mode = {};
  static inline EFI_STATUS Result = EFI_SUCCESS;
  // Mode is copied out before Result is returned, so a test that sets an error still delivers
  // filled mode data. The error seen by the caller then comes from the status alone.
  static EFI_STATUS EFIAPI GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *ModeData,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *, EFI_SIMPLE_NETWORK_MODE *) {
    if (ModeData != nullptr) {
      *ModeData = Mode;
    }
    return Result;
  }
};

// Starts the driver image on a simulated controller and takes both name protocols from the image
// handle. Tests that need a child call MakeChild; the others leave Child null, which TearDown
// reads as nothing to undo.
class Ip4ComponentNameTest : public hostfw::FirmwareTest {
 protected:
  std::unique_ptr<hostfw::PlatformHii> Hii;
  void SetUp() override {
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw);
    Nic = hostfw::net::MakeController(*Fw, *Seg, {0x02, 0, 0, 0, 0, 0x01});
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiComponentNameProtocolGuid, reinterpret_cast<VOID **>(&Name1)),
              EFI_SUCCESS);
    ASSERT_EQ(BS()->HandleProtocol(Image, &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&Name2)),
              EFI_SUCCESS);
    // Mode and Result are shared by the tests of this process. Without the reset, the
    // EFI_DEVICE_ERROR that one test leaves behind would reach the next.
    FakeChild::Mode = {};
    FakeChild::Result = EFI_SUCCESS;
    Ip4.GetModeData = FakeChild::GetModeData;
  }
  void TearDown() override {
    // The by-child open goes first, while Child is still a valid handle: uninstalling its last
    // protocol frees the handle. Both go before the unload, so the driver meets no open it did not
    // make itself.
    if (Child != nullptr) {
      (void)BS()->CloseProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, Image, Child);
      (void)BS()->UninstallProtocolInterface(Child, &gEfiIp4ProtocolGuid, &Ip4);
    }
    // The image is unloaded while the controller still exists, so the driver can let go of it. The
    // simulated devices follow in reverse order of creation, before the firmware they were built
    // on.
    EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    Nic.reset();
    Seg.reset();
    Hii.reset();
    FirmwareTest::TearDown();
  }

  // A child handle as the instances make them: EFI_IP4_PROTOCOL on it, and
  // a by-child open of the service's MNP child.
  void MakeChild() {
    // The list of driver images ends with a null handle. ConnectController tries the listed images
    // first, and FALSE keeps it from connecting further down the tree.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    ASSERT_EQ(BS()->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                   reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
    // The binding protocol is embedded in the service, so the macro gets from its address back to
    // the service that owns the MNP child.
    MnpChild = IP4_SERVICE_FROM_BINDING(Binding)->MnpChild;
    // Child is null on entry, which makes the firmware create a new handle for the protocol.
    ASSERT_EQ(BS()->InstallProtocolInterface(&Child, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Ip4),
              EFI_SUCCESS);
    VOID *Mnp = nullptr;
    // This open, with the image as agent and Child as controller, is what ties Child to the MNP
    // child. ChildNamesFollowTheirModeData shows that a handle without it gets no name.
    ASSERT_EQ(BS()->OpenProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Image, Child,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }

  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  EFI_HANDLE Image = nullptr;
  EFI_COMPONENT_NAME_PROTOCOL *Name1 = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
  EFI_IP4_PROTOCOL Ip4 = {};
  EFI_HANDLE Child = nullptr;
  EFI_HANDLE MnpChild = nullptr;
};

TEST_F(Ip4ComponentNameTest, DriverNameInEnglishOnly) {
  CHAR16 *Text = nullptr;
  ASSERT_EQ(Name1->GetDriverName(Name1, "eng", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IP4 Network Service Driver");
  // Cleared so that the second check cannot pass on the pointer left by the first call.
  Text = nullptr;
  ASSERT_EQ(Name2->GetDriverName(Name2, "en", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IP4 Network Service Driver");
  EXPECT_EQ(Name1->GetDriverName(Name1, "fra", &Text), EFI_UNSUPPORTED);
  EXPECT_EQ(Name2->GetDriverName(Name2, "fr", &Text), EFI_UNSUPPORTED);
  EXPECT_EQ(Name2->GetDriverName(Name2, "eng", &Text),
            EFI_UNSUPPORTED);  // not an RFC 4646 code of the record
  EXPECT_EQ(Name1->GetDriverName(Name1, nullptr, &Text), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4ComponentNameTest, ChildNamesFollowTheirModeData) {
  MakeChild();
  CHAR16 *Text = nullptr;
  // A null child asks for the name of the controller itself, which the driver does not give.
  EXPECT_EQ(Name1->GetControllerName(Name1, MnpChild, nullptr, "eng", &Text), EFI_UNSUPPORTED);
  // A handle that is no child of the MNP child is not named.
  EXPECT_EQ(Name1->GetControllerName(Name1, MnpChild, Nic->Handle(), "eng", &Text), EFI_UNSUPPORTED);

  ASSERT_EQ(Name1->GetControllerName(Name1, MnpChild, Child, "eng", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (Not started)");

  // Started alone is not enough: the address is shown only once IsConfigured is set as well.
  FakeChild::Mode.IsStarted = TRUE;
  FakeChild::Mode.IsConfigured = FALSE;  // still waiting for its default address
  ASSERT_EQ(Name2->GetControllerName(Name2, MnpChild, Child, "en", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (Not started)");

  FakeChild::Mode.IsConfigured = TRUE;
  FakeChild::Mode.ConfigData.StationAddress = {{192, 168, 1, 10}};
  ASSERT_EQ(Name2->GetControllerName(Name2, MnpChild, Child, "en", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (SrcIP=192.168.1.10)");
  ASSERT_EQ(Name1->GetControllerName(Name1, MnpChild, Child, "eng", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (SrcIP=192.168.1.10)");
  // The child has a name at this point, so the refusal is due to the language alone.
  EXPECT_EQ(Name1->GetControllerName(Name1, MnpChild, Child, "fra", &Text), EFI_UNSUPPORTED);

  // The failure of the child's GetModeData comes back unchanged. It does not turn into the "Not
  // started" name.
  FakeChild::Result = EFI_DEVICE_ERROR;
  EXPECT_EQ(Name1->GetControllerName(Name1, MnpChild, Child, "eng", &Text), EFI_DEVICE_ERROR);
  EXPECT_EQ(ControllerNameUpdate(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
