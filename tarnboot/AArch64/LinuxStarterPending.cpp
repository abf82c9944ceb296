// PLACEHOLDER, to be replaced by the kernel start in AArch64/LinuxStarter.cpp
// (load, tree preparation, leaving the boot services, jump). Until then the
// device-tree boot reports EFI_UNSUPPORTED.
#include "runtime/Debug.h"
#include "tarnboot/LinuxStarter.h"

EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                              const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                              const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine) {
  DEBUG((DEBUG_ERROR, "BootWithDeviceTree: kernel start not built yet (base 0x%lx)\n", SystemMemoryBase));
  return EFI_UNSUPPORTED;
}
