// The conformance application's driver image: a bus driver that binds to
// controllers with the bus protocol and makes one child per controller
// (device path: the parent's and a vendor node; the child protocol). It
// reports every step through the application's probe protocol and can be
// unloaded once it manages nothing.
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "tests/conformance/Probe.h"
#include "uefi/DevicePath.h"
#include "uefi/DriverBinding.h"
#include "uefi/LoadedImage.h"

namespace {

// Connects the UEFI driver model to a four-slot table that remembers each child made. The entry
// point installs the binding on the image handle. From then on the firmware asks BusSupported,
// calls BusStart to open the bus protocol, build the child and fill a slot, and calls BusStop to
// find that slot again and undo the work. DriverUnload reads the same table and refuses while a
// slot is in use, so controllers must be disconnected before the image can go.
constexpr UINTN kMaxControllers = 4;

struct ChildRecord {
  EFI_HANDLE Controller;
  EFI_HANDLE Child;
  EFI_DEVICE_PATH_PROTOCOL *Path;  // pool, the child's device path
};

// A slot is free while its Child is null. BusStart fills a slot only after its last step has
// succeeded, so a used slot describes a complete child.
ChildRecord gChildren[kMaxControllers];
UINT32 gChildInterface = 0xC1;

// The probe is looked up on every call and no pointer to it is kept. When no probe is installed
// the word is dropped silently and the driver works the same.
void Report(const CHAR8 *Word) {
  CONFORMANCE_PROBE_PROTOCOL *Probe = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kConformanceProbeGuid, nullptr, reinterpret_cast<VOID **>(&Probe)))) {
    Probe->Record(Probe, Word);
  }
}

// Free slots are skipped even if Controller matches, and a null Child accepts the first child
// recorded for Controller. Returns null when nothing matches.
ChildRecord *RecordOf(EFI_HANDLE Controller, EFI_HANDLE Child) {
  for (ChildRecord &R : gChildren) {
    if (R.Controller == Controller && R.Child != nullptr && (Child == nullptr || R.Child == Child)) {
      return &R;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  return DriverCanTake(This, Controller, &kConformanceBusIoGuid);
}

// Takes a slot, opens the bus, builds the path, installs the child and then links it to the bus. A
// failure at any step undoes the earlier ones in reverse, so a failed start leaves neither an open
// nor a child behind.
EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *) {
  ChildRecord *Free = nullptr;
  for (ChildRecord &R : gChildren) {
    if (R.Child == nullptr) {
      Free = &R;
      break;
    }
  }
  // Checked before anything is opened, so this exit has nothing to undo. With four children alive
  // a fifth controller is refused here.
  if (Free == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Bus = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &kConformanceBusIoGuid, &Bus, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VENDOR_DEVICE_PATH Node{};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.Guid = kConformanceChildNodeGuid;
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(DevicePathFromHandle(Controller), &Node.Header);
  if (Path == nullptr) {
    gBS->CloseProtocol(Controller, &kConformanceBusIoGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Child = nullptr;
  // The handle database keeps the Path pointer itself, so the pool block must stay allocated until
  // the interface is uninstalled.
  Status = gBS->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, Path,
                                                  &kConformanceChildIoGuid, &gChildInterface, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Path);
    gBS->CloseProtocol(Controller, &kConformanceBusIoGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  // This second open, with the child as controller, is what records the parent and child relation.
  // Recursive connects, disconnects and the application's child count find the child through it.
  Status = gBS->OpenProtocol(Controller, &kConformanceBusIoGuid, &Bus, This->DriverBindingHandle, Child,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDevicePathProtocolGuid, Path,
                                             &kConformanceChildIoGuid, &gChildInterface, nullptr);
    FreePool(Path);
    gBS->CloseProtocol(Controller, &kConformanceBusIoGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  *Free = ChildRecord{Controller, Child, Path};
  Report("bus.start");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                          EFI_HANDLE *Children) {
  // The firmware stops the children first and then calls with a count of zero, which gives up the
  // BY_DRIVER open made in BusStart.
  if (Count == 0) {
    Report("bus.stop(0)");
    return gBS->CloseProtocol(Controller, &kConformanceBusIoGuid, This->DriverBindingHandle, Controller);
  }
  Report(Count == 1 ? "bus.stop(1)" : "bus.stop(many)");
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    ChildRecord *R = RecordOf(Controller, Children[Index]);
    if (R == nullptr) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    // Closed while the child handle still exists: uninstalling its last protocol would make the
    // handle invalid for this call.
    gBS->CloseProtocol(Controller, &kConformanceBusIoGuid, This->DriverBindingHandle, R->Child);
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        R->Child, &gEfiDevicePathProtocolGuid, R->Path, &kConformanceChildIoGuid, &gChildInterface, nullptr);
    if (EFI_ERROR(Status)) {
      // Someone still holds the child: keep the record and give the bus back.
      VOID *Bus = nullptr;
      gBS->OpenProtocol(Controller, &kConformanceBusIoGuid, &Bus, This->DriverBindingHandle, R->Child,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    // Freed only once the uninstall has succeeded, since until then the handle database still
    // points at the path.
    FreePool(R->Path);
    *R = ChildRecord{nullptr, nullptr, nullptr};
  }
  return Result;
}

constinit EFI_DRIVER_BINDING_PROTOCOL gBinding = {BusSupported, BusStart, BusStop, kConformanceDriverVersion,
                                                  nullptr,      nullptr};

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  for (const ChildRecord &R : gChildren) {
    if (R.Child != nullptr) {
      Report("bus.unload-refused");
      return EFI_ACCESS_DENIED;
    }
  }
  // The binding must leave the handle database before the image does, or a later connect would
  // call into unloaded code.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gBinding);
  Report(EFI_ERROR(Status) ? "bus.unload-failed" : "bus.unload");
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI ConformanceDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (ChildRecord &R : gChildren) {
    R = ChildRecord{nullptr, nullptr, nullptr};
  }
  gBinding.ImageHandle = ImageHandle;
  // The binding sits on the image handle itself, so the handle LoadImage returned also names this
  // driver in DisconnectController and in open-protocol entries.
  gBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Set last, when the binding it removes is known to be installed.
  Loaded->Unload = DriverUnload;
  Report("bus.entry");
  return EFI_SUCCESS;
}
