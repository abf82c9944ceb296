// Which memory-map descriptors are RAM: what a firmware without a HOB list
// tells of its system memory. The map holds RAM as many typed pieces
// (free, loaded images, runtime data, ...); each of them is system memory
// when it is write-back cacheable, while device and unusable ranges are not.
#pragma once

#include "uefi/SystemTable.h"

inline bool IsRamDescriptor(const EFI_MEMORY_DESCRIPTOR &Descriptor) {
  if ((Descriptor.Attribute & EFI_MEMORY_WB) == 0 || Descriptor.NumberOfPages == 0) {
    return false;
  }
  switch (Descriptor.Type) {
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiUnusableMemory:
      return false;
    default:
      return Descriptor.Type < EfiMaxMemoryType;
  }
}
