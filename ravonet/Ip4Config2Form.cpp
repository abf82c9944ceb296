// Registration of the configuration form: a new handle with the form's
// device path and config access protocol, made a child of the controller,
// and the package list bound to it.
#include "ravonet/Ip4Config2Form.h"

#include "netlib/LinkAddress.h"
#include "ravonet/Ip4Config2FormAccess.h"
#include "ravonet/Ip4Config2FormPackage.h"
#include "ravonet/Ip4Config2StringPackage.h"
#include "ravonet/Ip4Service.h"
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/HiiLib.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "uefi/DevicePathProtocols.h"

namespace {

// The help strings are formatted into buffers of this many bytes, so they
// are cut to 63 characters.
constexpr UINTN kHelpBufferBytes = 128;

// Form-set help "<help> (MAC:<text>)" and device help "MAC:<text>".
VOID SetMacStrings(EFI_HII_HANDLE HiiHandle, const CHAR16 *MacText) {
  // 128 bytes are 64 CHAR16 units, one of them for the terminator. The print calls take the size
  // in bytes, so sizeof is right here.
  CHAR16 Buffer[kHelpBufferBytes / sizeof(CHAR16)];
  EFI_STRING Help = HiiGetString(HiiHandle, kStrFormSetHelp, nullptr);
  if (Help != nullptr) {
    // The result replaces the string it was built from, so a second call on the same package list
    // would add the MAC text twice. FormRegister calls this once, on freshly added packages.
    UnicodeSPrint(Buffer, sizeof(Buffer), u"%s (MAC:%s)", Help, MacText);
    (void)HiiSetString(HiiHandle, kStrFormSetHelp, Buffer, nullptr);
    FreePool(Help);
  }
  // Set even when the form-set help could not be read, since it does not depend on it.
  UnicodeSPrint(Buffer, sizeof(Buffer), u"MAC:%s", MacText);
  (void)HiiSetString(HiiHandle, kStrDeviceHelp, Buffer, nullptr);
}

}  // namespace

// Builds the form in order: device path, handle with both protocols, child link, packages, help
// strings. Each step uses what the one before it left in Form. After the first query a failure
// goes through FormUnregister, which tells from the fields of Form how far the work got.
EFI_STATUS FormRegister(Ip4Config2Instance *Instance) {
  Ip4Service *Service = IP4_SERVICE_FROM_CONFIG2(Instance);
  Ip4FormCallbackInfo *Form = &Instance->FormCallback;
  Form->Signature = kIp4FormCallbackSignature;

  EFI_DEVICE_PATH_PROTOCOL *ParentPath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Service->Controller, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&ParentPath));
  // Nothing has been made yet, so there is nothing to undo.
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // A stack node is enough, because AppendDevicePathNode returns a newly allocated path. The
  // length set in the header tells it how many bytes to copy: 4 of header and 16 of GUID.
  // ParentPath still belongs to the controller and is not freed.
  VENDOR_DEVICE_PATH Vendor = {};
  Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Vendor.Header.SubType = HW_VENDOR_DP;
  (void)SetDevicePathNodeLength(&Vendor.Header, sizeof(Vendor));
  Vendor.Guid = gIp4DriverVendorGuid;
  Form->VendorPath = AppendDevicePathNode(ParentPath, &Vendor.Header);
  if (Form->VendorPath == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Unregister;
  }

  Form->ConfigAccess.ExtractConfig = Ip4FormExtractConfig;
  Form->ConfigAccess.RouteConfig = Ip4FormRouteConfig;
  Form->ConfigAccess.Callback = Ip4FormCallback;
  // A null FormHandle makes the call create a new handle; Form must therefore come in cleared, as
  // FormUnregister leaves it.
  Status = gBS->InstallMultipleProtocolInterfaces(&Form->FormHandle, &gEfiDevicePathProtocolGuid,
                                                  Form->VendorPath, &gEfiHiiConfigAccessProtocolGuid,
                                                  &Form->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // Keeps FormUnregister from closing and uninstalling protocols that were never installed.
    Form->FormHandle = nullptr;
    goto Unregister;
  }

  {
    // Makes the form handle a child of the controller.
    VOID *Binding = nullptr;
    // Opened for the parent-child record it leaves; the interface in Binding is not used.
    // FormUnregister closes it with the same agent and child handles.
    Status = gBS->OpenProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding,
                               Service->DriverHandle, Form->FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      goto Unregister;
    }
  }

  Form->HiiHandle = HiiAddPackages(&gIp4Config2FormSetGuid, Form->FormHandle, Ip4Config2StringsPackage,
                                   Ip4Config2FormsPackage, nullptr);
  if (Form->HiiHandle == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Unregister;
  }

  {
    CHAR16 *MacText = nullptr;
    Status = LinkAddressText(Service->Controller, Service->DriverHandle, &MacText);
    if (EFI_ERROR(Status)) {
      goto Unregister;
    }
    // The MAC text is copied into the package strings, so it can be released right after.
    SetMacStrings(Form->HiiHandle, MacText);
    FreePool(MacText);
  }
  return EFI_SUCCESS;

Unregister:
  FormUnregister(Instance);
  return Status;
}

VOID FormUnregister(Ip4Config2Instance *Instance) {
  Ip4Service *Service = IP4_SERVICE_FROM_CONFIG2(Instance);
  Ip4FormCallbackInfo *Form = &Instance->FormCallback;
  // Undone in reverse: the child link first, then the protocols. VendorPath is still needed here,
  // because uninstalling identifies an interface by the pointer it was installed with; freeing it
  // earlier would leave the handle with a dangling path.
  if (Form->FormHandle != nullptr) {
    (void)gBS->CloseProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                             Service->DriverHandle, Form->FormHandle);
    (void)gBS->UninstallMultipleProtocolInterfaces(Form->FormHandle, &gEfiDevicePathProtocolGuid,
                                                   Form->VendorPath, &gEfiHiiConfigAccessProtocolGuid,
                                                   &Form->ConfigAccess, nullptr);
    Form->FormHandle = nullptr;
  }
  FreePool(Form->VendorPath);
  // Fields are cleared as they are released, so the next registration starts from null and a
  // repeated call finds nothing left.
  Form->VendorPath = nullptr;
  HiiRemovePackages(Form->HiiHandle);
  Form->HiiHandle = nullptr;
  Ip4FormPendingClear(&Instance->FormPending);
}
