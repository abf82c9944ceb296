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

// Plays three parts around one log: it owns the bus controller, supplies the leaf driver for the
// child, and records what both drivers report. Each step clears the log, makes one or more boot
// service calls and prints their statuses with the words logged meanwhile, so the line shows which
// drivers ran and in what order. The steps build on each other: the image must be loaded before it
// starts, started before it connects, and disconnected before it unloads.
constexpr EFI_GUID kBusNode = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xB0, 0x01}};
UINT32 gBusInterface = 0xB5;

// The driver image reaches the log only through this function, while the leaf driver calls LogWord
// directly. Both land in one text, which is what makes the order between the two drivers visible.
VOID EFIAPI ProbeRecord(CONFORMANCE_PROBE_PROTOCOL *, const CHAR8 *Word) {
  LogWord(Word);
}
constinit CONFORMANCE_PROBE_PROTOCOL gProbe = {ProbeRecord};

EFI_STATUS EFIAPI LeafSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  return DriverCanTake(This, Controller, &kConformanceChildIoGuid);
}

// The BY_DRIVER open is all the leaf does to manage the child; it keeps no state of its own. The
// word is logged only on success, so a refused start leaves no trace in the log.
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

// Logged before the close, so the word shows that Stop was called, whatever the close returns.
EFI_STATUS EFIAPI LeafStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  LogWord("leaf.stop");
  return gBS->CloseProtocol(Controller, &kConformanceChildIoGuid, This->DriverBindingHandle, Controller);
}

// The two null handles are filled in by CheckDriverModel, because the binding's handle exists only
// after the protocol has been installed.
constinit EFI_DRIVER_BINDING_PROTOCOL gLeaf = {LeafSupported, LeafStart, LeafStop, 0x10, nullptr, nullptr};

// The nodes must be adjacent in memory: a device path is walked by adding each node's length, so
// 20 bytes after Node the walk has to meet End.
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
  // A failure counts as no children, and First is then null. On success the firmware allocates the
  // entries from pool and the caller has to free them.
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &kConformanceBusIoGuid, &Entries, &Count))) {
    return 0;
  }
  UINTN Children = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The bus driver's own BY_DRIVER open is in the same list and must not be counted. With one
    // child there are two such entries, one of each kind, and the result is 1.
    if (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      if (Children++ == 0) {
        *First = Entries[Index].ControllerHandle;
      }
    }
  }
  gBS->FreePool(Entries);
  return Children;
}

// The sizes are compared before the bytes, so CompareMem never reads past the shorter path. A size
// of zero, which a null path gives, counts as different even when both are null.
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = GetDevicePathSize(A);
  return Size != 0 && Size == GetDevicePathSize(B) && CompareMem(A, B, Size) == 0;
}

// True when Path is one media file-path node naming Name (with or without
// a leading backslash, any case) followed by the end.
bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR16 *Name) {
  // The null test comes first because the other tests read the node. The next node must be the
  // end, so a full path with the partition in front of the file does not match.
  if (Path == nullptr || DevicePathType(Path) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(Path) != MEDIA_FILEPATH_DP || !IsDevicePathEnd(NextDevicePathNode(Path))) {
    return false;
  }
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Path) + 4;
  // The header takes 4 bytes and the rest is UTF-16 text. A node of 18 bytes holds 7 characters,
  // for example a backslash, "A.efi" and the terminator.
  UINTN Chars = (DevicePathNodeLength(Path) - 4) / sizeof(CHAR16);
  // Nodes need not be aligned: read characters bytewise.
  auto CharAt = [&](UINTN Index) -> CHAR16 {
    return Index < Chars ? static_cast<CHAR16>(Text[2 * Index] | Text[2 * Index + 1] << 8) : 0;
  };
  // A leading separator is skipped on either side independently, so a firmware may keep or drop it
  // without changing the result.
  UINTN At = (CharAt(0) == u'\\' || CharAt(0) == u'/') ? 1 : 0;
  if (*Name == u'\\') {
    Name++;
  }
  for (; *Name != 0; Name++, At++) {
    // Setting bit 0x20 folds the case of ASCII letters: 'C' is 0x43 and 'c' is 0x63, and both
    // become 0x63.
    if (At >= Chars || (CharAt(At) | 0x20) != (*Name | 0x20)) {
      return false;
    }
  }
  // The node's text must end where Name does. CharAt gives 0 past the node's end, so text without
  // a terminator also matches, while a longer name such as "A.efi2" for "A.efi" does not.
  return CharAt(At) == 0;
}

}  // namespace

// Sets up the probe, the leaf driver and the bus, then takes the driver image through its whole
// life. The printed lines depend on state left by earlier steps, so moving a step changes the
// output of those after it.
void CheckDriverModel(const App &Self) {
  ForgetHandleNames();
  NameHandle(Self.Image, "app");
  EFI_HANDLE ProbeHandle = nullptr;
  // The probe has to be there before the driver image starts, because the driver drops its words
  // when it finds none.
  gBS->InstallProtocolInterface(&ProbeHandle, &kConformanceProbeGuid, EFI_NATIVE_INTERFACE, &gProbe);
  gLeaf.ImageHandle = Self.Image;
  EFI_HANDLE LeafHandle = nullptr;
  gBS->InstallProtocolInterface(&LeafHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gLeaf);
  // Known only now, since the install created the handle. It must be set before any connect
  // reaches the leaf, which passes it as the agent when opening and closing the child protocol.
  gLeaf.DriverBindingHandle = LeafHandle;
  BusPath Path{};
  Path.Node.Header.Type = HARDWARE_DEVICE_PATH;
  Path.Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Path.Node.Header, sizeof(Path.Node));
  Path.Node.Guid = kBusNode;
  SetDevicePathEndNode(&Path.End);
  EFI_HANDLE Bus = nullptr;
  // Both protocols go on one new handle. The handle database keeps the address of the local Path,
  // so the interface must be uninstalled before this function returns.
  gBS->InstallMultipleProtocolInterfaces(&Bus, &gEfiDevicePathProtocolGuid, &Path, &kConformanceBusIoGuid,
                                         &gBusInterface, nullptr);
  NameHandle(Bus, "bus");
  // The leaf driver is already installed, but it asks for the child protocol, which the bus handle
  // does not carry.
  EFI_STATUS NoDriver = gBS->ConnectController(Bus, nullptr, nullptr, TRUE);
  Observe("driver.connect-without-driver", "%a", StatusName(NoDriver));

  // Load the driver image from beside the application.
  EFI_DEVICE_PATH_PROTOCOL *DriverPath = FileDevicePath(Self.Loaded->DeviceHandle, CONFORMANCE_DRIVER_FILE);
  EFI_HANDLE Driver = nullptr;
  // A failed path allocation gets its own status. Passing the null path on would instead test a
  // load with no source, which is a separate case below.
  EFI_STATUS Loaded = DriverPath == nullptr
                          ? EFI_OUT_OF_RESOURCES
                          : gBS->LoadImage(FALSE, Self.Image, DriverPath, nullptr, 0, &Driver);
  Observe("driver.load", "%a", StatusName(Loaded));
  EFI_DEVICE_PATH_PROTOCOL *MissingPath = FileDevicePath(Self.Loaded->DeviceHandle, u"\\NoSuchDriver.efi");
  EFI_HANDLE Refused = nullptr;
  EFI_STATUS Missing = MissingPath == nullptr
                           ? EFI_OUT_OF_RESOURCES
                           : gBS->LoadImage(FALSE, Self.Image, MissingPath, nullptr, 0, &Refused);
  FreePool(MissingPath);
  EFI_STATUS NoSource = gBS->LoadImage(FALSE, Self.Image, nullptr, nullptr, 0, &Refused);
  // Bus is a valid handle without a loaded image protocol, so this tests the parent's kind and not
  // a bad handle.
  EFI_STATUS NoParent = DriverPath == nullptr ? EFI_OUT_OF_RESOURCES
                                              : gBS->LoadImage(FALSE, Bus, DriverPath, nullptr, 0, &Refused);
  Observe("driver.load-refused", "missing file %a, neither path nor buffer %a, parent not an image %a",
          StatusName(Missing), StatusName(NoSource), StatusName(NoParent));
  if (EFI_ERROR(Loaded)) {
    FreePool(DriverPath);
    return;
  }
  NameHandle(Driver, "driver");
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS HasImage =
      gBS->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (!EFI_ERROR(HasImage)) {
    // The loaded image splits its origin into a device handle and a path relative to it, so
    // FilePath is compared with the file node alone. Unload is expected to be null here because
    // the driver's entry, which sets it, has not run yet.
    Observe("driver.loaded-image",
            "parent %a, device %a, file path %a, code type %u, data type %u, unload %a",
            HandleName(Image->ParentHandle),
            Image->DeviceHandle == Self.Loaded->DeviceHandle ? "the app's" : "other",
            IsFileNode(Image->FilePath, CONFORMANCE_DRIVER_FILE) ? "the file node" : "other",
            static_cast<unsigned>(Image->ImageCodeType), static_cast<unsigned>(Image->ImageDataType),
            Image->Unload == nullptr ? "none before start" : "set before start");
  } else {
    Observe("driver.loaded-image", "%a", StatusName(HasImage));
  }
  EFI_DEVICE_PATH_PROTOCOL *ImagePath = nullptr;
  EFI_STATUS HasImagePath = gBS->HandleProtocol(Driver, &gEfiLoadedImageDevicePathProtocolGuid,
                                                reinterpret_cast<VOID **>(&ImagePath));
  // ImagePath is compared only if the lookup succeeded. Unlike FilePath above, this protocol
  // carries the full path, device part included, so it is held against DriverPath.
  Observe("driver.loaded-image-device-path", "%a (%a)", StatusName(HasImagePath),
          !EFI_ERROR(HasImagePath) && SamePath(ImagePath, DriverPath) ? "the load path" : "other");
  VOID *Binding = nullptr;
  // Loading does not run the entry, and it is the entry that installs the binding. The connect
  // that follows shows whether a loaded but unstarted driver is left out.
  EFI_STATUS BeforeStart = gBS->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid, &Binding);
  EFI_STATUS ConnectBeforeStart = gBS->ConnectController(Bus, nullptr, nullptr, FALSE);

  LogReset();
  EFI_STATUS Started = gBS->StartImage(Driver, nullptr, nullptr);
  EFI_STATUS AfterStart = gBS->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid, &Binding);
  // The log is read after this call, so an entry that ran twice would show as "bus.entry" twice.
  EFI_STATUS StartAgain = gBS->StartImage(Driver, nullptr, nullptr);
  Observe("driver.start",
          "binding before %a (connect %a); start %a, log %a; binding after %a; start again %a",
          StatusName(BeforeStart), StatusName(ConnectBeforeStart), StatusName(Started), LogText(),
          StatusName(AfterStart), StatusName(StartAgain));

  // A loaded image that never started unloads without its entry running.
  EFI_HANDLE Copy = nullptr;
  EFI_STATUS CopyLoaded = gBS->LoadImage(FALSE, Self.Image, DriverPath, nullptr, 0, &Copy);
  LogReset();
  EFI_STATUS CopyUnloaded = EFI_ERROR(CopyLoaded) ? CopyLoaded : gBS->UnloadImage(Copy);
  VOID *Gone = nullptr;
  // Copy keeps its old value after the unload, and the lookup asks whether the firmware still
  // accepts it as a handle. If the copy never loaded, its load status is repeated instead.
  EFI_STATUS CopyGone =
      EFI_ERROR(CopyLoaded) ? CopyLoaded : gBS->HandleProtocol(Copy, &gEfiLoadedImageProtocolGuid, &Gone);
  Observe("driver.unload-unstarted", "load %a, unload %a, log %a, handle then %a", StatusName(CopyLoaded),
          StatusName(CopyUnloaded), LogText(), StatusName(CopyGone));
  FreePool(DriverPath);

  // Connect: not recursive starts only the bus driver; recursive also
  // connects the child it made.
  LogReset();
  EFI_STATUS Flat = gBS->ConnectController(Bus, nullptr, nullptr, FALSE);
  EFI_HANDLE Child = nullptr;
  UINTN Children = ChildCount(Bus, &Child);
  // The name is for the open-information line below, which lists controller handles.
  NameHandle(Child, "child");
  Observe("driver.connect", "%a, log %a, children %u", StatusName(Flat), LogText(),
          static_cast<unsigned>(Children));
  LogReset();
  // The bus driver already holds the bus from the step before, so the new work is on the child,
  // where the leaf driver can start.
  EFI_STATUS Deep = gBS->ConnectController(Bus, nullptr, nullptr, TRUE);
  Observe("driver.connect-recursive", "%a, log %a", StatusName(Deep), LogText());
  LogReset();
  EFI_STATUS Nothing = gBS->ConnectController(Bus, nullptr, nullptr, FALSE);
  Observe("driver.connect-again", "%a, log %a", StatusName(Nothing), LogText());
  // The address of an ordinary variable is readable memory but was never a handle, so the firmware
  // has to check the handle itself and not just test for null.
  EFI_STATUS NotHandle = gBS->ConnectController(&gBusInterface, nullptr, nullptr, FALSE);
  EFI_STATUS NullHandle = gBS->ConnectController(nullptr, nullptr, nullptr, FALSE);
  Observe("driver.connect-refused", "not a handle %a, null %a", StatusName(NotHandle),
          StatusName(NullHandle));

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  char Text[160];
  UINTN Used = 0;
  // Made an empty string first, so the line can still be printed when the information call fails.
  Text[0] = 0;
  if (!EFI_ERROR(gBS->OpenProtocolInformation(Bus, &kConformanceBusIoGuid, &Entries, &Count))) {
    Used = AsciiSPrint(Text, sizeof(Text), "%u:", static_cast<unsigned>(Count));
    for (UINTN Index = 0; Index < Count; Index++) {
      // Used advances by what was written, so each entry starts on the previous terminator. The
      // fields are agent, controller, attributes and open count: the bus driver's single open of
      // the bus reads "driver/bus/0x10/1", and its open for the child has the child as controller
      // and attribute 0x8.
      Used += AsciiSPrint(Text + Used, sizeof(Text) - Used, " %a/%a/0x%x/%u",
                          HandleName(Entries[Index].AgentHandle), HandleName(Entries[Index].ControllerHandle),
                          Entries[Index].Attributes, Entries[Index].OpenCount);
    }
    gBS->FreePool(Entries);
  }
  Observe("driver.open-information", "%a", Text);
  EFI_DEVICE_PATH_PROTOCOL *ChildPath = DevicePathFromHandle(Child);
  // The expected size is 24 bytes for the bus path with its end node plus 20 for the added vendor
  // node, 44 in all. The first 20 bytes must equal the bus node, which shows that the child's path
  // begins with its parent's.
  bool ChildPathOk = ChildPath != nullptr &&
                     GetDevicePathSize(ChildPath) == sizeof(BusPath) + sizeof(VENDOR_DEVICE_PATH) &&
                     CompareMem(ChildPath, &Path, sizeof(Path.Node)) == 0;
  Observe("driver.child-device-path", "%a", ChildPathOk ? "the bus path and one node" : "other");

  // Disconnecting one child stops the drivers on it first, then the bus
  // driver for that child.
  LogReset();
  // The image handle can name the driver here because the driver installed its binding on that
  // same handle.
  EFI_STATUS OneChild = gBS->DisconnectController(Bus, Driver, Child);
  EFI_HANDLE Left = nullptr;
  Observe("driver.disconnect-child", "%a, log %a, children left %u", StatusName(OneChild), LogText(),
          static_cast<unsigned>(ChildCount(Bus, &Left)));
  LogReset();
  // A new child appears only if BusStart runs again, and that needs the BY_DRIVER open to have
  // been given up by the disconnect.
  EFI_STATUS Rebuilt = gBS->ConnectController(Bus, nullptr, nullptr, TRUE);
  Observe("driver.reconnect", "%a, log %a", StatusName(Rebuilt), LogText());
  // The reconnect creates a new child, so the handle is fetched and named again rather than
  // relying on the old value.
  ChildCount(Bus, &Child);
  NameHandle(Child, "child");

  // Unloading a driver that manages a controller: its Unload refuses.
  LogReset();
  // The reconnect left a child in the driver's table, which is what its unload function looks at.
  EFI_STATUS Busy = gBS->UnloadImage(Driver);
  Observe("driver.unload-busy", "%a, log %a", StatusName(Busy), LogText());

  LogReset();
  // The leaf driver manages the child and not the bus, so naming it for the bus selects a driver
  // with nothing to stop there.
  EFI_STATUS OtherDriver = gBS->DisconnectController(Bus, LeafHandle, nullptr);
  Observe("driver.disconnect-other-driver", "%a, log %a", StatusName(OtherDriver), LogText());
  LogReset();
  EFI_STATUS All = gBS->DisconnectController(Bus, nullptr, nullptr);
  Observe("driver.disconnect-all", "%a, log %a, children left %u", StatusName(All), LogText(),
          static_cast<unsigned>(ChildCount(Bus, &Left)));
  // Drivers named first are tried first; the others are still tried.
  EFI_HANDLE First[2] = {LeafHandle, nullptr};
  LogReset();
  // The list ends with a null handle. The leaf is asked first and declines because the bus has no
  // child protocol, which leaves the bus driver to be found by the ordinary search.
  EFI_STATUS Preferred = gBS->ConnectController(Bus, First, nullptr, FALSE);
  Observe("driver.connect-preferred", "%a, log %a", StatusName(Preferred), LogText());
  // Undoes the preferred connect, so that the disconnect measured next really finds nothing
  // managed.
  gBS->DisconnectController(Bus, nullptr, nullptr);
  LogReset();
  EFI_STATUS Idle = gBS->DisconnectController(Bus, nullptr, nullptr);
  Observe("driver.disconnect-idle", "%a, log %a", StatusName(Idle), LogText());

  LogReset();
  // All children are gone by now, so the unload function that refused earlier can remove the
  // binding and let the image go.
  EFI_STATUS Unloaded = gBS->UnloadImage(Driver);
  EFI_STATUS AfterUnload = gBS->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid, &Gone);
  // The leaf driver is still installed, so this also shows that it does not take the bus once the
  // bus driver is gone.
  EFI_STATUS ConnectAfter = gBS->ConnectController(Bus, nullptr, nullptr, TRUE);
  Observe("driver.unload", "%a, log %a, handle then %a, connect then %a", StatusName(Unloaded), LogText(),
          StatusName(AfterUnload), StatusName(ConnectAfter));

  // With nothing to start: an end-node remaining path, and a disconnect
  // naming a handle that is no child.
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  // UEFI treats a remaining path that is only an end node as a request to create no child, and
  // reports success even if no driver starts. The same connect without a path is the one printed
  // above.
  EFI_STATUS EndNode = gBS->ConnectController(Bus, nullptr, &End, FALSE);
  // ProbeHandle is a valid handle, so what is tested is the missing relation to the bus and not a
  // bad argument.
  EFI_STATUS NotChild = gBS->DisconnectController(Bus, nullptr, ProbeHandle);
  EFI_STATUS NotImage = gBS->UnloadImage(Bus);
  EFI_STATUS StartNotImage = gBS->StartImage(Bus, nullptr, nullptr);
  Observe("driver.idle-calls",
          "connect with an end node %a, disconnect of a non-child %a, unload of a non-image %a, start of a "
          "non-image %a",
          StatusName(EndNode), StatusName(NotChild), StatusName(NotImage), StatusName(StartNotImage));

  // Path lives on this function's stack and the drivers' tables live in the application image, so
  // none of these interfaces may outlast their memory. By now no driver holds the bus, so nothing
  // has to be disconnected first.
  gBS->UninstallMultipleProtocolInterfaces(Bus, &gEfiDevicePathProtocolGuid, &Path, &kConformanceBusIoGuid,
                                           &gBusInterface, nullptr);
  gBS->UninstallProtocolInterface(LeafHandle, &gEfiDriverBindingProtocolGuid, &gLeaf);
  gBS->UninstallProtocolInterface(ProbeHandle, &kConformanceProbeGuid, &gProbe);
}

}  // namespace conformance
