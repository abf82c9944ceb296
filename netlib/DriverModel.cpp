#include "netlib/DriverModel.h"

#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "uefi/ComponentName.h"
#include "uefi/DriverBinding.h"

BOOLEAN HandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles) {
  if (Count == 0 || Handles == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS InstallStackDriver(EFI_HANDLE Image, EFI_DRIVER_BINDING_PROTOCOL *Binding, const EFI_GUID *Protocol,
                              NET_DRIVER_STARTED Started, UINTN *Connected) {
  *Connected = 0;
  Binding->ImageHandle = Image;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Binding->DriverBindingHandle = Handle;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(Protocol), nullptr, &Count, &Handles))) {
    return EFI_SUCCESS;  // none yet: the firmware connects later ones
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_HANDLE Drivers[] = {Handle, nullptr};
    (void)gBS->ConnectController(Handles[Index], Drivers, nullptr, FALSE);
    if (Started(Handles[Index], Handle)) {
      (*Connected)++;
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_HANDLE FindDriverOwner(EFI_HANDLE Child, const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Child, Protocol, &Info, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Owner = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    if ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Owner = Info[Index].ControllerHandle;
      break;
    }
  }
  FreePool(Info);
  return Owner;
}

// Uninstalls Protocol from Target when Source carries it.
static VOID UninstallIfPresent(EFI_HANDLE Source, EFI_HANDLE Target, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Source, Protocol, &Interface))) {
    (void)gBS->UninstallProtocolInterface(Target, Protocol, Interface);
  }
}

EFI_STATUS UnloadDriverProtocols(EFI_HANDLE Image) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle != Image) {
      continue;
    }
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    for (UINTN Controller = 0; Controller < Count; Controller++) {
      (void)gBS->DisconnectController(Handles[Controller], BindingHandle, nullptr);
    }
    (void)gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    UninstallIfPresent(Handles[Index], BindingHandle, &gEfiComponentNameProtocolGuid);
    UninstallIfPresent(Handles[Index], BindingHandle, &gEfiComponentName2ProtocolGuid);
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}
