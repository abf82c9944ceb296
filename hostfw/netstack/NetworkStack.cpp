#include "hostfw/netstack/NetworkStack.h"

#include "arch/aarch64/netstack/NetworkStack.h"

namespace hostfw {

EFI_STATUS StartNetworkStack(Firmware &Fw, EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Fw.LoadImageByName(kNetworkStackImage, &Handle);
  if (Status == EFI_NOT_FOUND) {
    ImageDesc Desc;
    Desc.Name = kNetworkStackImage;
    Desc.Entry = NetworkStackEntry;
    Desc.Driver = true;
    Fw.RegisterImage(Desc);
    Status = Fw.LoadImageByName(kNetworkStackImage, &Handle);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Fw.BootServices()->StartImage(Handle, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;  // a driver whose entry failed is unloaded by the firmware
  }
  *Image = Handle;
  return EFI_SUCCESS;
}

}  // namespace hostfw
