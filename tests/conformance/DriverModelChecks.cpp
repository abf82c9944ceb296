// The driver model end to end: a driver image loaded from beside the
// application, started, connected to a bus controller recursively (its
// child gets the application's own leaf driver), disconnected child first,
// and unloaded.
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "tests/conformance/Conformance.h"
#include "uefi/DevicePath.h"
#include "uefi/DriverBinding.h"

namespace conformance {

namespace {

// Vendor GUID of the bus controller's own device-path node; the child-path check later looks for
// this node at the front of the child's path.
constexpr EFI_GUID kBusNode = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xB0, 0x01}};
// Serves as the interface installed under the bus protocol. Its address also stands in for
// something that is not a handle when ObserveConnect tries a refused connect.
UINT32 gBusInterface = 0xB5;

// Whoever calls the probe protocol writes into the same log as the leaf driver, so one text shows
// the order of events across both.
VOID EFIAPI ProbeRecord(CONFORMANCE_PROBE_PROTOCOL *, const CHAR8 *Word) {
  LogWord(Word);
}
// Static storage, because the handle database keeps this address from the install in
// CheckDriverModel until the matching uninstall.
constinit CONFORMANCE_PROBE_PROTOCOL gProbe = {ProbeRecord};

EFI_STATUS EFIAPI LeafSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  return DriverCanTake(This, Controller, &kConformanceChildIoGuid);
}

// The BY_DRIVER open is what makes the leaf manage the child: the firmware refuses a second such
// open, and "leaf.start" is logged only when the open succeeded. The interface itself is not used.
EFI_STATUS EFIAPI LeafStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Io = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &kConformanceChildIoGuid, &Io, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    LogWord("leaf.start");
  }
  return Status;
}

// The agent and controller handles must be those LeafStart opened with, since CloseProtocol finds
// the open by that pair. The child list is ignored because the leaf driver creates no children.
EFI_STATUS EFIAPI LeafStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  LogWord("leaf.stop");
  return gBS->CloseProtocol(Controller, &kConformanceChildIoGuid, This->DriverBindingHandle, Controller);
}

// The two null members are the image and binding handles; CheckDriverModel fills them in before
// the first connect, and LeafStart and LeafStop depend on the second.
constinit EFI_DRIVER_BINDING_PROTOCOL gLeaf = {LeafSupported, LeafStart, LeafStop, 0x10, nullptr, nullptr};

// A complete path in one block. The end node has to follow the vendor node directly, because path
// walkers step from node to node by length.
struct BusPath {
  VENDOR_DEVICE_PATH Node;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// Children of Controller: the handles that opened its bus protocol
// BY_CHILD_CONTROLLER.
UINTN ChildCount(EFI_HANDLE Controller, EFI_HANDLE *First) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  *First = nullptr;
  // A failed query reads as no children, with First left null.
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &kConformanceBusIoGuid, &Entries, &Count))) {
    return 0;
  }
  UINTN Children = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The same list also holds opens with other attributes, such as a driver's own BY_DRIVER open
    // of the bus (0x10); only entries with the child bit (0x08) count.
    if (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      if (Children++ == 0) {
        *First = Entries[Index].ControllerHandle;
      }
    }
  }
  // The firmware allocates the list from pool and the caller has to free it.
  gBS->FreePool(Entries);
  return Children;
}

// Compares whole paths bytewise, end node included. A size of 0 never matches, so two paths
// without a usable size are not reported as the same.
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = GetDevicePathSize(A);
  return Size != 0 && Size == GetDevicePathSize(B) && CompareMem(A, B, Size) == 0;
}

// True when Path is one media file-path node naming Name (with or without
// a leading backslash, any case) followed by the end.
bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR16 *Name) {
  if (Path == nullptr || DevicePathType(Path) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(Path) != MEDIA_FILEPATH_DP || !IsDevicePathEnd(NextDevicePathNode(Path))) {
    return false;
  }
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Path) + 4;
  // The 4 header bytes are not text. A node of 18 bytes, for example, holds (18 - 4) / 2 = 7
  // characters, a terminator included if there is one.
  UINTN Chars = (DevicePathNodeLength(Path) - 4) / sizeof(CHAR16);
  // Nodes need not be aligned: read characters bytewise.
  auto CharAt = [&](UINTN Index) -> CHAR16 {
    // Reading past the node yields 0, so a name that ends with the node looks the same as one that
    // ends in a terminator.
    return Index < Chars ? static_cast<CHAR16>(Text[2 * Index] | Text[2 * Index + 1] << 8) : 0;
  };
  // Leading separators are skipped on both sides, so "\A.efi" and "A.efi" compare equal.
  UINTN At = (CharAt(0) == u'\\' || CharAt(0) == u'/') ? 1 : 0;
  if (*Name == u'\\') {
    Name++;
  }
  for (; *Name != 0; Name++, At++) {
    // Setting bit 0x20 folds ASCII case: 'D' (0x44) and 'd' (0x64) both become 0x64. The length
    // test comes first because a 0 from past the end would otherwise become 0x20 and match a
    // space.
    if (At >= Chars || (CharAt(At) | 0x20) != (*Name | 0x20)) {
      return false;
    }
  }
  // Name is used up here; any character left in the node means a longer file name and no match.
  return CharAt(At) == 0;
}

// What the driver-model observations share: the probe and leaf driver the
// application installs, the bus controller, and the loaded driver image
// with its child.
struct DriverState {
  const App *Self;
  EFI_HANDLE ProbeHandle;
  EFI_HANDLE LeafHandle;
  // Installed on Bus by address, so this state has to outlive the bus handle's protocols.
  BusPath Path;
  EFI_HANDLE Bus;
  // Owned pool memory. ObserveUnloadUnstarted frees it after its last use and sets it to null; if
  // the sequence stops earlier, CheckDriverModel frees it.
  EFI_DEVICE_PATH_PROTOCOL *DriverPath;
  EFI_HANDLE Driver;
  // Valid only while the bus driver keeps the child. ObserveConnect sets it and
  // ObserveDisconnectChild looks it up again after the rebuild.
  EFI_HANDLE Child;
};

// Each returns false when the steps after it cannot run.
bool ObserveConnectWithoutDriver(DriverState &S) {
  // The leaf driver is already installed at this point, but it asks for the child protocol, which
  // the bus handle does not carry.
  EFI_STATUS NoDriver = gBS->ConnectController(S.Bus, nullptr, nullptr, TRUE);
  Observe("driver.connect-without-driver", "%a", StatusName(NoDriver));
  return true;
}

// Load the driver image from beside the application.
bool ObserveLoad(DriverState &S) {
  S.DriverPath = FileDevicePath(S.Self->Loaded->DeviceHandle, CONFORMANCE_DRIVER_FILE);
  // Without a path the load is not attempted and is reported as out of resources; passing null
  // would test the missing-source case instead.
  EFI_STATUS Loaded = S.DriverPath == nullptr
                          ? EFI_OUT_OF_RESOURCES
                          : gBS->LoadImage(FALSE, S.Self->Image, S.DriverPath, nullptr, 0, &S.Driver);
  Observe("driver.load", "%a", StatusName(Loaded));
  EFI_DEVICE_PATH_PROTOCOL *MissingPath = FileDevicePath(S.Self->Loaded->DeviceHandle, u"\\NoSuchDriver.efi");
  EFI_HANDLE Refused = nullptr;
  EFI_STATUS Missing = MissingPath == nullptr
                           ? EFI_OUT_OF_RESOURCES
                           : gBS->LoadImage(FALSE, S.Self->Image, MissingPath, nullptr, 0, &Refused);
  FreePool(MissingPath);
  EFI_STATUS NoSource = gBS->LoadImage(FALSE, S.Self->Image, nullptr, nullptr, 0, &Refused);
  // The bus handle is a valid handle without a loaded image, so this tests the parent check rather
  // than handle validation.
  EFI_STATUS NoParent = S.DriverPath == nullptr
                            ? EFI_OUT_OF_RESOURCES
                            : gBS->LoadImage(FALSE, S.Bus, S.DriverPath, nullptr, 0, &Refused);
  Observe("driver.load-refused", "missing file %a, neither path nor buffer %a, parent not an image %a",
          StatusName(Missing), StatusName(NoSource), StatusName(NoParent));
  // Tested only now so that the refusals are printed even when the driver did not load. Stopping
  // here matters because the later steps use S.Driver.
  if (EFI_ERROR(Loaded)) {
    return false;
  }
  NameHandle(S.Driver, "driver");
  return true;
}

// Has to run between load and start, because it prints the Unload pointer as it is before the
// driver's entry runs, and before DriverPath is freed.
bool ObserveLoadedImage(DriverState &S) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS HasImage =
      gBS->HandleProtocol(S.Driver, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (!EFI_ERROR(HasImage)) {
    Observe("driver.loaded-image",
            "parent %a, device %a, file path %a, code type %u, data type %u, unload %a",
            HandleName(Image->ParentHandle),
            Image->DeviceHandle == S.Self->Loaded->DeviceHandle ? "the app's" : "other",
            IsFileNode(Image->FilePath, CONFORMANCE_DRIVER_FILE) ? "the file node" : "other",
            static_cast<unsigned>(Image->ImageCodeType), static_cast<unsigned>(Image->ImageDataType),
            Image->Unload == nullptr ? "none before start" : "set before start");
  } else {
    Observe("driver.loaded-image", "%a", StatusName(HasImage));
  }
  EFI_DEVICE_PATH_PROTOCOL *ImagePath = nullptr;
  EFI_STATUS HasImagePath = gBS->HandleProtocol(S.Driver, &gEfiLoadedImageDevicePathProtocolGuid,
                                                reinterpret_cast<VOID **>(&ImagePath));
  // Unlike FilePath above, which is checked as a single file node, this protocol is compared with
  // the full path given to LoadImage, device part included.
  Observe("driver.loaded-image-device-path", "%a (%a)", StatusName(HasImagePath),
          !EFI_ERROR(HasImagePath) && SamePath(ImagePath, S.DriverPath) ? "the load path" : "other");
  return true;
}

bool ObserveStart(DriverState &S) {
  VOID *Binding = nullptr;
  EFI_STATUS BeforeStart = gBS->HandleProtocol(S.Driver, &gEfiDriverBindingProtocolGuid, &Binding);
  // A driver that is loaded but not started should not take part in a connect; the log is reset
  // afterwards so that it covers the starts alone.
  EFI_STATUS ConnectBeforeStart = gBS->ConnectController(S.Bus, nullptr, nullptr, FALSE);
  LogReset();
  EFI_STATUS Started = gBS->StartImage(S.Driver, nullptr, nullptr);
  EFI_STATUS AfterStart = gBS->HandleProtocol(S.Driver, &gEfiDriverBindingProtocolGuid, &Binding);
  EFI_STATUS StartAgain = gBS->StartImage(S.Driver, nullptr, nullptr);
  // LogText is read after both starts, so an entry run a second time by the repeated StartImage
  // would show in the log as well.
  Observe("driver.start",
          "binding before %a (connect %a); start %a, log %a; binding after %a; start again %a",
          StatusName(BeforeStart), StatusName(ConnectBeforeStart), StatusName(Started), LogText(),
          StatusName(AfterStart), StatusName(StartAgain));
  return true;
}

// A loaded image that never started unloads without its entry running.
bool ObserveUnloadUnstarted(DriverState &S) {
  EFI_HANDLE Copy = nullptr;
  EFI_STATUS CopyLoaded = gBS->LoadImage(FALSE, S.Self->Image, S.DriverPath, nullptr, 0, &Copy);
  LogReset();
  // When the copy did not load, its load status is carried into the unload and handle results, and
  // Copy is never used.
  EFI_STATUS CopyUnloaded = EFI_ERROR(CopyLoaded) ? CopyLoaded : gBS->UnloadImage(Copy);
  VOID *Gone = nullptr;
  EFI_STATUS CopyGone =
      EFI_ERROR(CopyLoaded) ? CopyLoaded : gBS->HandleProtocol(Copy, &gEfiLoadedImageProtocolGuid, &Gone);
  Observe("driver.unload-unstarted", "load %a, unload %a, log %a, handle then %a", StatusName(CopyLoaded),
          StatusName(CopyUnloaded), LogText(), StatusName(CopyGone));
  FreePool(S.DriverPath);
  // Nulled so that the final FreePool in CheckDriverModel does not release the same memory twice.
  S.DriverPath = nullptr;
  return true;
}

// Connect: not recursive starts only the bus driver; recursive also
// connects the child it made.
bool ObserveConnect(DriverState &S) {
  LogReset();
  EFI_STATUS Flat = gBS->ConnectController(S.Bus, nullptr, nullptr, FALSE);
  // Also records the child for the steps that follow, which inspect it and disconnect it by
  // handle.
  UINTN Children = ChildCount(S.Bus, &S.Child);
  NameHandle(S.Child, "child");
  Observe("driver.connect", "%a, log %a, children %u", StatusName(Flat), LogText(),
          static_cast<unsigned>(Children));
  LogReset();
  // The bus driver already runs, so whatever this logs comes from going down to the child.
  EFI_STATUS Deep = gBS->ConnectController(S.Bus, nullptr, nullptr, TRUE);
  Observe("driver.connect-recursive", "%a, log %a", StatusName(Deep), LogText());
  LogReset();
  EFI_STATUS Nothing = gBS->ConnectController(S.Bus, nullptr, nullptr, FALSE);
  Observe("driver.connect-again", "%a, log %a", StatusName(Nothing), LogText());
  // The address of an ordinary variable: the firmware has to validate a handle before using it.
  EFI_STATUS NotHandle = gBS->ConnectController(&gBusInterface, nullptr, nullptr, FALSE);
  EFI_STATUS NullHandle = gBS->ConnectController(nullptr, nullptr, nullptr, FALSE);
  Observe("driver.connect-refused", "not a handle %a, null %a", StatusName(NotHandle),
          StatusName(NullHandle));
  return true;
}

bool ObserveOpensAndChildPath(DriverState &S) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  char Text[160];
  UINTN Used = 0;
  Text[0] = 0;
  if (!EFI_ERROR(gBS->OpenProtocolInformation(S.Bus, &kConformanceBusIoGuid, &Entries, &Count))) {
    Used = AsciiSPrint(Text, sizeof(Text), "%u:", static_cast<unsigned>(Count));
    for (UINTN Index = 0; Index < Count; Index++) {
      // Each entry is written where the previous text ended, with the room that remains. An agent
      // named "driver" with controller "bus", attributes 0x10 and one open adds "
      // driver/bus/0x10/1".
      Used += AsciiSPrint(Text + Used, sizeof(Text) - Used, " %a/%a/0x%x/%u",
                          HandleName(Entries[Index].AgentHandle), HandleName(Entries[Index].ControllerHandle),
                          Entries[Index].Attributes, Entries[Index].OpenCount);
    }
    gBS->FreePool(Entries);
  }
  Observe("driver.open-information", "%a", Text);
  EFI_DEVICE_PATH_PROTOCOL *ChildPath = DevicePathFromHandle(S.Child);
  // The child's path should be the bus node, one more vendor node and an end node. Only the first
  // node is compared with S.Path, since in the child's path the bus's end node gives way to the
  // child's node.
  bool ChildPathOk = ChildPath != nullptr &&
                     GetDevicePathSize(ChildPath) == sizeof(BusPath) + sizeof(VENDOR_DEVICE_PATH) &&
                     CompareMem(ChildPath, &S.Path, sizeof(S.Path.Node)) == 0;
  Observe("driver.child-device-path", "%a", ChildPathOk ? "the bus path and one node" : "other");
  return true;
}

// Disconnecting one child stops the drivers on it first, then the bus
// driver for that child; a recursive connect builds it again.
bool ObserveDisconnectChild(DriverState &S) {
  LogReset();
  EFI_STATUS OneChild = gBS->DisconnectController(S.Bus, S.Driver, S.Child);
  EFI_HANDLE Left = nullptr;
  Observe("driver.disconnect-child", "%a, log %a, children left %u", StatusName(OneChild), LogText(),
          static_cast<unsigned>(ChildCount(S.Bus, &Left)));
  LogReset();
  EFI_STATUS Rebuilt = gBS->ConnectController(S.Bus, nullptr, nullptr, TRUE);
  Observe("driver.reconnect", "%a, log %a", StatusName(Rebuilt), LogText());
  // The rebuilt child may have a new handle, so it is looked up and named again.
  ChildCount(S.Bus, &S.Child);
  NameHandle(S.Child, "child");
  return true;
}

// Unloading a driver that manages a controller: its Unload refuses.
bool ObserveUnloadBusy(DriverState &S) {
  // Relies on the reconnect just before, which leaves the bus managed. The steps after this one
  // still use the driver, so they depend on the refusal.
  LogReset();
  EFI_STATUS Busy = gBS->UnloadImage(S.Driver);
  Observe("driver.unload-busy", "%a, log %a", StatusName(Busy), LogText());
  return true;
}

bool ObserveDisconnect(DriverState &S) {
  LogReset();
  // The leaf driver does not manage the bus itself; naming it shows whether a disconnect leaves
  // other drivers' work alone.
  EFI_STATUS OtherDriver = gBS->DisconnectController(S.Bus, S.LeafHandle, nullptr);
  Observe("driver.disconnect-other-driver", "%a, log %a", StatusName(OtherDriver), LogText());
  LogReset();
  // A null driver handle means every driver on the controller. S.Child is stale after this, and no
  // later step uses it.
  EFI_STATUS All = gBS->DisconnectController(S.Bus, nullptr, nullptr);
  EFI_HANDLE Left = nullptr;
  Observe("driver.disconnect-all", "%a, log %a, children left %u", StatusName(All), LogText(),
          static_cast<unsigned>(ChildCount(S.Bus, &Left)));
  return true;
}

// Drivers named first are tried first; the others are still tried.
bool ObserveConnectPreferred(DriverState &S) {
  // The list holds binding handles and ends with a null entry. The leaf driver cannot take the
  // bus, so a bus start in the log shows that the search went on past it.
  EFI_HANDLE First[2] = {S.LeafHandle, nullptr};
  LogReset();
  EFI_STATUS Preferred = gBS->ConnectController(S.Bus, First, nullptr, FALSE);
  Observe("driver.connect-preferred", "%a, log %a", StatusName(Preferred), LogText());
  // Not observed: it leaves the bus idle for the next disconnect, and the driver free to unload in
  // the step after.
  gBS->DisconnectController(S.Bus, nullptr, nullptr);
  LogReset();
  EFI_STATUS Idle = gBS->DisconnectController(S.Bus, nullptr, nullptr);
  Observe("driver.disconnect-idle", "%a, log %a", StatusName(Idle), LogText());
  return true;
}

bool ObserveUnload(DriverState &S) {
  LogReset();
  VOID *Gone = nullptr;
  EFI_STATUS Unloaded = gBS->UnloadImage(S.Driver);
  // S.Driver is stale now; the call checks that the firmware no longer accepts the handle.
  EFI_STATUS AfterUnload = gBS->HandleProtocol(S.Driver, &gEfiLoadedImageProtocolGuid, &Gone);
  EFI_STATUS ConnectAfter = gBS->ConnectController(S.Bus, nullptr, nullptr, TRUE);
  Observe("driver.unload", "%a, log %a, handle then %a, connect then %a", StatusName(Unloaded), LogText(),
          StatusName(AfterUnload), StatusName(ConnectAfter));
  return true;
}

// With nothing to start: an end-node remaining path, and a disconnect
// naming a handle that is no child.
bool ObserveIdleCalls(DriverState &S) {
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  EFI_STATUS EndNode = gBS->ConnectController(S.Bus, nullptr, &End, FALSE);
  // The probe handle is valid but was never opened as a child of the bus, so only the child
  // relation is wrong.
  EFI_STATUS NotChild = gBS->DisconnectController(S.Bus, nullptr, S.ProbeHandle);
  EFI_STATUS NotImage = gBS->UnloadImage(S.Bus);
  EFI_STATUS StartNotImage = gBS->StartImage(S.Bus, nullptr, nullptr);
  Observe("driver.idle-calls",
          "connect with an end node %a, disconnect of a non-child %a, unload of a non-image %a, start of a "
          "non-image %a",
          StatusName(EndNode), StatusName(NotChild), StatusName(NotImage), StatusName(StartNotImage));
  return true;
}

// In this order: each step leaves the bus, its child and the driver as the
// next expects them.
constexpr bool (*kDriverObservations[])(DriverState &) = {
    ObserveConnectWithoutDriver,
    ObserveLoad,
    ObserveLoadedImage,
    ObserveStart,
    ObserveUnloadUnstarted,
    ObserveConnect,
    ObserveOpensAndChildPath,
    ObserveDisconnectChild,
    ObserveUnloadBusy,
    ObserveDisconnect,
    ObserveConnectPreferred,
    ObserveUnload,
    ObserveIdleCalls,
};

}  // namespace

void CheckDriverModel(const App &Self) {
  ForgetHandleNames();
  NameHandle(Self.Image, "app");
  DriverState S{};
  S.Self = &Self;
  // The handle is null in the zeroed state, which makes the firmware create a new one; the leaf
  // and bus handles come about the same way.
  gBS->InstallProtocolInterface(&S.ProbeHandle, &kConformanceProbeGuid, EFI_NATIVE_INTERFACE, &gProbe);
  gLeaf.ImageHandle = Self.Image;
  gBS->InstallProtocolInterface(&S.LeafHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gLeaf);
  // Known only after the install has created the handle, and needed before any connect, since
  // LeafStart passes it as the agent.
  gLeaf.DriverBindingHandle = S.LeafHandle;
  S.Path.Node.Header.Type = HARDWARE_DEVICE_PATH;
  S.Path.Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&S.Path.Node.Header, sizeof(S.Path.Node));
  S.Path.Node.Guid = kBusNode;
  SetDevicePathEndNode(&S.Path.End);
  // Creates the bus handle with its path and bus protocol in one call, so no handle with only one
  // of them is ever visible.
  gBS->InstallMultipleProtocolInterfaces(&S.Bus, &gEfiDevicePathProtocolGuid, &S.Path, &kConformanceBusIoGuid,
                                         &gBusInterface, nullptr);
  NameHandle(S.Bus, "bus");
  for (auto Observation : kDriverObservations) {
    // A false result ends the sequence but not the function, so the cleanup below runs either way.
    if (!Observation(S)) {
      break;
    }
  }
  FreePool(S.DriverPath);
  // Uninstalling needs the same interface pointers as the install. S.Path lies on this function's
  // stack, so it must leave the handle database before the return.
  gBS->UninstallMultipleProtocolInterfaces(S.Bus, &gEfiDevicePathProtocolGuid, &S.Path,
                                           &kConformanceBusIoGuid, &gBusInterface, nullptr);
  gBS->UninstallProtocolInterface(S.LeafHandle, &gEfiDriverBindingProtocolGuid, &gLeaf);
  gBS->UninstallProtocolInterface(S.ProbeHandle, &kConformanceProbeGuid, &gProbe);
}

}  // namespace conformance
