/*
 * Publishes the text conversions of runtime/DevicePathText as two UEFI protocols on one handle, so
 * that code can look them up in the protocol database. Four free functions with the firmware
 * calling convention forward to the runtime library, the constructor fills and installs the two
 * tables, and the destructor withdraws them while the same firmware is still running.
 */
#include "hostfw/shell/DevicePathTextProtocols.h"

#include "hostfw/Firmware.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"

namespace hostfw {

namespace {

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return DeviceNodeToText(Node, DisplayOnly, AllowShortcuts);
}
CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return DevicePathToText(Path, DisplayOnly, AllowShortcuts);
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *Text) { return DeviceNodeFromText(Text); }
EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *Text) { return DevicePathFromText(Text); }

}  // namespace

DevicePathTextProtocols::DevicePathTextProtocols(Firmware &Firmware) : Fw(Firmware) {
  RuntimeInitialize(Fw.SystemTable());
  ToTextProtocol = {NodeToText, PathToText};
  FromTextProtocol = {TextToNode, TextToPath};
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // Handle starts null, so the first install creates it and the second adds to the same handle.
  if (Bs->InstallProtocolInterface(&Handle, &gEfiDevicePathToTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                   &ToTextProtocol) != EFI_SUCCESS ||
      Bs->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                   &FromTextProtocol) != EFI_SUCCESS) {
    Fw.Fail("DevicePathTextProtocols: installing the protocols failed");
  }
}

DevicePathTextProtocols::~DevicePathTextProtocols() {
  // Boot services are called only while Fw is the active firmware and has not exited them.
  if (Handle != nullptr && Firmware::HasActive() && &Firmware::Active() == &Fw && !Fw.BootServicesExited()) {
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    (void)Bs->UninstallProtocolInterface(Handle, &gEfiDevicePathFromTextProtocolGuid, &FromTextProtocol);
    (void)Bs->UninstallProtocolInterface(Handle, &gEfiDevicePathToTextProtocolGuid, &ToTextProtocol);
  }
}

}  // namespace hostfw
