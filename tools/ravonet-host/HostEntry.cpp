// RavonetHost.efi: a host on the network built on Ravonet and the UDP4
// driver above it, the firmware counterpart of ravonet-sim. Its load options (HostOptions.h) come from
// the boot manager, a shell command line or U-Boot's bootargs.
#include "runtime/Globals.h"
#include "runtime/Print.h"
#include "tools/ravonet-host/HostOptions.h"
#include "tools/ravonet-host/HostSession.h"
#include "uefi/LoadedImage.h"

EFI_STATUS EFIAPI RavonetHostEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto *Text = static_cast<const CHAR16 *>(Image->LoadOptions);
  UINTN Length = Text == nullptr ? 0 : Image->LoadOptionsSize / sizeof(CHAR16);
  HostOptions Options;
  CHAR16 Error[kHostErrorLength];
  Status = HostParseOptions(Text, Length, &Options, Error);
  if (EFI_ERROR(Status)) {
    Print(u"RavonetHost: %s\r\n%s", Error, kHostUsage);
    return Status;
  }
  if (Options.Help) {
    Print(u"%s", kHostUsage);
    return EFI_SUCCESS;
  }
  Status = HostRun(&Options, nullptr);
  if (EFI_ERROR(Status)) {
    Print(u"RavonetHost: stopped with %r\r\n", Status);
    return Status;
  }
  Print(u"RavonetHost: done\r\n");
  return EFI_SUCCESS;
}
