// A boot-service driver that does nothing but install a driver binding on
// its image handle, so the harness can prove that a driver image loaded by
// the firmware stays resident with its protocols.
#include "arch/aarch64/tests/TestConsole.h"
#include "runtime/Globals.h"
#include "uefi/DriverBinding.h"

namespace {

constexpr UINT32 kTestDriverVersion = 0x5A;

EFI_STATUS EFIAPI TestSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

constinit EFI_DRIVER_BINDING_PROTOCOL gBinding = {TestSupported, TestStart, TestStop, kTestDriverVersion,
                                                   nullptr, nullptr};

} // namespace

EFI_STATUS EFIAPI DriverTestEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  gBinding.ImageHandle = ImageHandle;
  gBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gBinding);
  if (EFI_ERROR(Status)) {
    TestPrint(u"RAVO-TEST FAIL driver: InstallProtocolInterface ");
    TestPrintHex(Status);
    TestPrint(u"\r\n");
    return Status;
  }
  TestPrint(u"RAVO-TEST driver: binding installed, CurrentEL=");
  TestPrintDecimal(TestCurrentEl());
  TestPrint(u"\r\n");
  return EFI_SUCCESS;
}
