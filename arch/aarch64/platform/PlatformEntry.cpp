// PlatformSupport.efi: a resident boot-service driver that fills in what the
// emulated board's firmware does not offer and the boot images rely on:
// the device-path-from-text service, the deferred procedure call service
// and the PI hand-off block list. What the firmware already has is left
// alone, so the image is harmless on a firmware that grows these later.
#include "arch/aarch64/platform/PlatformSupport.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/Hob.h"

namespace {

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  return TextDeviceNode == nullptr ? nullptr : DeviceNodeFromText(TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  return TextDevicePath == nullptr ? nullptr : DevicePathFromText(TextDevicePath);
}

constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

bool HasProtocol(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Interface)) && Interface != nullptr;
}

bool HasTable(const EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      return true;
    }
  }
  return false;
}

}  // namespace

EFI_STATUS EFIAPI PlatformSupportEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  bool AddFromText = !HasProtocol(&gEfiDevicePathFromTextProtocolGuid);
  bool AddDpc = !HasProtocol(&gEfiDpcProtocolGuid);
  bool AddHobs = !HasTable(&gEfiHobListGuid);

  EFI_STATUS Status = EFI_SUCCESS;
  if (AddFromText) {
    Status = gBS->InstallProtocolInterface(&ImageHandle, &gEfiDevicePathFromTextProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &gFromText);
    if (EFI_ERROR(Status)) {
      Print(u"PlatformSupport: cannot install device-path-from-text: %r\r\n", Status);
      return Status;
    }
  }
  if (AddDpc) {
    InitializeDpc();
    Status = gBS->InstallProtocolInterface(&ImageHandle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &gPlatformDpc);
    if (EFI_ERROR(Status)) {
      Print(u"PlatformSupport: cannot install the DPC service: %r\r\n", Status);
      if (AddFromText) {
        (void)gBS->UninstallProtocolInterface(ImageHandle, &gEfiDevicePathFromTextProtocolGuid, &gFromText);
      }
      return Status;
    }
  }
  if (AddHobs) {
    Status = InstallHobList();
    if (EFI_ERROR(Status)) {
      // The services installed above do not depend on the list; keeping
      // them is better than failing the boot on a missing table.
      Print(u"PlatformSupport: no HOB list: %r\r\n", Status);
    }
  }
  Print(u"PlatformSupport: device-path-from-text %s, DPC %s, HOB list %s\r\n",
        AddFromText ? u"installed" : u"present", AddDpc ? u"installed" : u"present",
        AddHobs ? (EFI_ERROR(Status) ? u"missing" : u"installed") : u"present");
  // A driver that returns success stays resident.
  return EFI_SUCCESS;
}
