#include "tarnboot/LinuxStarter.h"

// AArch64 kernels take a device tree only.
EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                         const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                         UINTN MachineType) {
  return EFI_UNSUPPORTED;
}
