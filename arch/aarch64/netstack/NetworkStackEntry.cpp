#include "arch/aarch64/netstack/NetworkStack.h"

#include "dhcp4/Dhcp4Driver.h"
#include "mtftp4/Mtftp4Driver.h"
#include "runtime/Globals.h"
#include "runtime/Print.h"
#include "udp4/Udp4Driver.h"
#include "uefi/LoadedImage.h"

namespace {

struct StackDriver {
  const CHAR16 *Name;
  EFI_STATUS (*Install)(EFI_HANDLE ImageHandle, UINTN *Connected);
  EFI_STATUS (*Uninstall)(EFI_HANDLE ImageHandle);
};

// In binding order: each driver stands on the services of those before it.
constexpr StackDriver kStackDrivers[] = {
    {u"UDP4", Udp4DriverInstall, Udp4DriverUninstall},
    {u"DHCP4", Dhcp4DriverInstall, Dhcp4DriverUninstall},
    {u"MTFTP4", Mtftp4DriverInstall, Mtftp4DriverUninstall},
};
constexpr UINTN kStackDriverCount = sizeof(kStackDrivers) / sizeof(kStackDrivers[0]);

// Uninstalls the first Count drivers, the last first; the first failure
// is the result.
EFI_STATUS UninstallDrivers(EFI_HANDLE ImageHandle, UINTN Count) {
  EFI_STATUS Result = EFI_SUCCESS;
  while (Count > 0) {
    Count--;
    EFI_STATUS Status = kStackDrivers[Count].Uninstall(ImageHandle);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
      Result = Status;
    }
  }
  return Result;
}

EFI_STATUS EFIAPI NetworkStackUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = UninstallDrivers(ImageHandle, kStackDriverCount);
  if (EFI_ERROR(Status)) {
    Print(u"NetworkStack: cannot unload, a consumer still holds network data: %r\r\n", Status);
  }
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI NetworkStackEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < kStackDriverCount; Index++) {
    UINTN Connected = 0;
    Status = kStackDrivers[Index].Install(ImageHandle, &Connected);
    if (EFI_ERROR(Status)) {
      Print(u"NetworkStack: cannot install the %s driver: %r\r\n", kStackDrivers[Index].Name, Status);
      (void)UninstallDrivers(ImageHandle, Index);
      return Status;
    }
    Print(u"NetworkStack: %s driver bound to %u controller(s)\r\n", kStackDrivers[Index].Name,
          static_cast<UINT32>(Connected));
  }
  LoadedImage->Unload = NetworkStackUnload;
  // A driver that returns success stays resident.
  return EFI_SUCCESS;
}
