// The network drivers above the IPv4 service in the simulator: the entry
// of NetworkStack.efi (arch/aarch64/netstack), the same code as the image,
// registered and started as a boot-service driver image. Its drivers bind
// through the driver model: at once to controllers whose IPv4 service is
// there, to later ones when the controller is connected.
#pragma once

#include "hostfw/Firmware.h"

namespace hostfw {

// The image's name, as LoadImageByName knows it.
inline constexpr const char *kNetworkStackImage = "NetworkStack";

// Registers the image (once per firmware) and starts it; *Image is its
// handle, for UnloadImage. Fails with the status of LoadImage or of the
// entry.
EFI_STATUS StartNetworkStack(Firmware &Fw, EFI_HANDLE *Image);

}  // namespace hostfw
