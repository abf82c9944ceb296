#include "bench/BenchFirmware.h"

#include <cstdlib>
#include <cstring>

#include "runtime/Globals.h"

namespace {

EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES BenchBootServices;
EFI_SYSTEM_TABLE BenchSystemTable;

}  // namespace

void BenchFirmwareInitialize() {
  std::memset(&BenchBootServices, 0, sizeof(BenchBootServices));
  BenchBootServices.AllocatePool = BenchAllocatePool;
  BenchBootServices.FreePool = BenchFreePool;
  std::memset(&BenchSystemTable, 0, sizeof(BenchSystemTable));
  BenchSystemTable.BootServices = &BenchBootServices;
  RuntimeInitialize(&BenchSystemTable);
}
