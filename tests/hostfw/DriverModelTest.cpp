/*
 * Checks how the firmware connects, disconnects and chooses between UEFI drivers, with a bus
 * driver and a leaf driver that log their Start and Stop calls. Connecting the controller starts
 * the bus driver on kBusIo, which makes a child handle carrying kChildIo; a recursive connect goes
 * on to start the leaf on that child. The tests compare the order of the log, which is shared, so
 * it is cleared before a step whose calls are to be seen alone.
 */
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "uefi/DriverBinding.h"

namespace hostfw {
namespace {

constexpr EFI_GUID kBusIo = {0xB0510001, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kChildIo = {0xC0110002, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<std::string> gLog;

// A bus driver: binds to kBusIo, makes one child with kChildIo per start.
// A "leaf" driver binds to kChildIo.
struct TestDriver {
  // Must stay the first member: From casts the protocol pointer straight back to the driver.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  std::string Name;
  const EFI_GUID *Consumes;
  bool MakesChild;
  // Makes a Stop without children fail before its close, so the driver's open of the protocol
  // stays.
  bool KeepOpenOnStop = false;
  // Set by Start and not reset by Stop, so that a test can ask afterwards whether the handle still
  // exists.
  EFI_HANDLE Child = nullptr;
  int ChildIface = 0;

  static TestDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<TestDriver *>(This); }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    // Only asks whether the protocol is there, which is why no interface pointer is passed.
    return gBS_()->OpenProtocol(Controller, From(This)->Consumes, nullptr, This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver *D = From(This);
    VOID *Interface = nullptr;
    // Opening by driver makes this driver the protocol's manager. While another driver holds it
    // the open fails, and Start returns before it logs or makes a child.
    EFI_STATUS Status = gBS_()->OpenProtocol(Controller, D->Consumes, &Interface, This->DriverBindingHandle,
                                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    gLog.push_back(D->Name + ".Start");
    if (D->MakesChild) {
      // A null handle makes the install below create a new one; the last child's handle must not
      // be reused.
      D->Child = nullptr;
      gBS_()->InstallProtocolInterface(&D->Child, &kChildIo, EFI_NATIVE_INTERFACE, &D->ChildIface);
      // Records the child as a user of the controller's protocol. From such entries the firmware
      // knows which children to pass to Stop.
      gBS_()->OpenProtocol(Controller, D->Consumes, &Interface, This->DriverBindingHandle, D->Child,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    return EFI_SUCCESS;
  }
  // A bus driver with a child is stopped in two calls: first with the child (Count 1), which
  // leaves the controller open, then with Count 0 to release the controller itself.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE *Children) {
    TestDriver *D = From(This);
    gLog.push_back(D->Name + ".Stop(" + std::to_string(Count) + ")");
    if (Count > 0) {
      for (UINTN Index = 0; Index < Count; Index++) {
        // Closed before the uninstall, which takes the child's only protocol and so the handle
        // this call names.
        gBS_()->CloseProtocol(Controller, D->Consumes, This->DriverBindingHandle, Children[Index]);
        // The firmware stops a driver bound to the child in here, so the leaf's Stop is logged
        // between the bus's two. A leaf that refuses makes the uninstall fail, and the error goes
        // back to the caller.
        EFI_STATUS Status = gBS_()->UninstallProtocolInterface(Children[Index], &kChildIo, &D->ChildIface);
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
      return EFI_SUCCESS;
    }
    if (D->KeepOpenOnStop) {
      return EFI_DEVICE_ERROR;
    }
    return gBS_()->CloseProtocol(Controller, D->Consumes, This->DriverBindingHandle, Controller);
  }
  static EFI_BOOT_SERVICES *gBS_() { return Firmware::Active().BootServices(); }

  TestDriver(std::string DriverName, const EFI_GUID *Guid, bool Child, UINT32 Version)
      : Binding{Supported, Start, Stop, Version, nullptr, nullptr}, Name(std::move(DriverName)), Consumes(Guid),
        MakesChild(Child) {}

  void Install(Firmware &Fw) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Fw.BootServices()->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    // The handle is known only after the install. It must be set before a connect, since
    // Supported, Start and Stop name it as the agent of their opens and closes.
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
  }
};
static_assert(offsetof(TestDriver, Binding) == 0);

class DriverModelTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    gLog.clear();
    Controller = Fw->AddController(DevicePathBuilder().Pci(4, 0));
    ASSERT_EQ(BS()->InstallProtocolInterface(&Controller, &kBusIo, EFI_NATIVE_INTERFACE, &BusIface), EFI_SUCCESS);
    Bus.Install(*Fw);
    Leaf.Install(*Fw);
  }
  void TearDown() override {
    // Stops what a test left running, while the drivers still exist, so that kBusIo can be
    // uninstalled before the base class tears down.
    BS()->DisconnectController(Controller, nullptr, nullptr);
    BS()->UninstallProtocolInterface(Controller, &kBusIo, &BusIface);
    FirmwareTest::TearDown();
  }
  EFI_HANDLE Controller = nullptr;
  // The value is not read; its address is the interface that install and uninstall must both be
  // given.
  int BusIface = 7;
  TestDriver Bus{"bus", &kBusIo, true, 0x10};
  TestDriver Leaf{"leaf", &kChildIo, false, 0x10};
};

TEST_F(DriverModelTest, RecursiveConnectThenDisconnectStopsChildrenFirst) {
  ASSERT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Start", "leaf.Start"}));
  ASSERT_TRUE(Fw->IsHandle(Bus.Child));
  gLog.clear();
  ASSERT_EQ(BS()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // The bus stops its child (whose uninstall first stops the leaf driver), then itself.
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Stop(1)", "leaf.Stop(0)", "bus.Stop(0)"}));
  EXPECT_FALSE(Fw->IsHandle(Bus.Child));
  // Only the test opens of Supported stay (until closed), as on a board.
  for (const auto &E : Fw->OpenEntries(Controller, kBusIo)) {
    EXPECT_EQ(E.Attributes, (UINT32)EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
}

// The connect is not recursive, so the leaf never starts on the child and has no Stop in the log.
TEST_F(DriverModelTest, NamingTheOnlyChildAlsoReleasesTheController) {
  ASSERT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Start"}));
  gLog.clear();
  ASSERT_EQ(BS()->DisconnectController(Controller, Bus.Binding.DriverBindingHandle, Bus.Child), EFI_SUCCESS);
  // The only child was named, so the controller is released too.
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
  // Nothing manages it now: disconnecting again is a successful no-op.
  gLog.clear();
  EXPECT_EQ(BS()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(gLog.empty());
}

TEST_F(DriverModelTest, HigherVersionFirstUnlessTheCallerNamesADriver) {
  TestDriver Newer{"newer", &kBusIo, false, 0x20};
  Newer.Install(*Fw);
  ASSERT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The newer driver takes the controller by driver; the bus driver then cannot open it.
  EXPECT_EQ(gLog, (std::vector<std::string>{"newer.Start"}));
  BS()->DisconnectController(Controller, nullptr, nullptr);
  gLog.clear();
  EFI_HANDLE Order[] = {Bus.Binding.ImageHandle, nullptr};
  // Version 0x10 now wins over 0x20, because a driver named in the null-terminated list is tried
  // first; the newer one can then no longer open kBusIo by driver.
  ASSERT_EQ(BS()->ConnectController(Controller, Order, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Start"}));
  BS()->DisconnectController(Controller, nullptr, nullptr);
  // This driver is a local, so its protocol must be gone before it is destroyed; the fixture's
  // drivers outlive the test body.
  BS()->UninstallProtocolInterface(Newer.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                   &Newer.Binding);
}

TEST_F(DriverModelTest, UninstallDisconnectsDriverFirstOrFailsWithAccessDenied) {
  ASSERT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  gLog.clear();
  // The leaf refuses to let go of the child's protocol.
  Leaf.KeepOpenOnStop = true;
  // The uninstall asks the leaf to stop first. As the leaf keeps its open, the protocol and the
  // child handle must both survive.
  EXPECT_EQ(BS()->UninstallProtocolInterface(Bus.Child, &kChildIo, &Bus.ChildIface), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Fw->IsHandle(Bus.Child));
  EXPECT_EQ(gLog, (std::vector<std::string>{"leaf.Stop(0)"}));
  Leaf.KeepOpenOnStop = false;
  gLog.clear();
  // The leaf is still bound after its refusal, so its Stop shows up once more, inside the bus's.
  ASSERT_EQ(BS()->UninstallProtocolInterface(Controller, &kBusIo, &BusIface), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Stop(1)", "leaf.Stop(0)", "bus.Stop(0)"}));
  // Put back so that TearDown finds the controller as SetUp left it.
  ASSERT_EQ(BS()->InstallProtocolInterface(&Controller, &kBusIo, EFI_NATIVE_INTERFACE, &BusIface), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ExclusiveOpenDisconnectsTheDriver) {
  ASSERT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  gLog.clear();
  VOID *Interface = nullptr;
  EFI_HANDLE App = Fw->CoreImage();
  // The agent is an application, not a driver, so it names no controller of its own.
  ASSERT_EQ(BS()->OpenProtocol(Controller, &kBusIo, &Interface, App, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
  // While held exclusively, no driver can start.
  gLog.clear();
  // Start logs only after its open succeeds, so the empty log shows that no driver got the
  // protocol.
  EXPECT_EQ(BS()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_TRUE(gLog.empty());
  ASSERT_EQ(BS()->CloseProtocol(Controller, &kBusIo, App, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ConnectWithoutMatchingDriverIsNotFound) {
  // This controller gets neither kBusIo nor kChildIo, so both drivers' Supported turn it down.
  EFI_HANDLE Lonely = Fw->AddController(DevicePathBuilder().Pci(9, 0));
  EXPECT_EQ(BS()->ConnectController(Lonely, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // A null controller is a wrong argument, told apart from finding no driver.
  EXPECT_EQ(BS()->ConnectController(nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gLog.empty());
}

}  // namespace
}  // namespace hostfw
