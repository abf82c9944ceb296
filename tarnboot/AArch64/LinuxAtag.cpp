#include "runtime/Print.h"
#include "tarnboot/LinuxStarter.h"

// AArch64 kernels take a device tree only.
EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                         const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                         UINTN MachineType) {
  AsciiPrint("ERROR: -a %lu asks for an ATAG boot, which only 32-bit ARM kernels take: leave -a out; an "
             "AArch64 kernel gets a device tree (-d, or the firmware's).\n",
             (UINT64)MachineType);
  return EFI_UNSUPPORTED;
}
