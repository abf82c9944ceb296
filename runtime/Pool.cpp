#include "runtime/Pool.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"

VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

VOID *AllocateCopyPool(UINTN Size, const VOID *Source) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

VOID *AllocatePages(UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Memory;
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  if (Buffer != nullptr) {
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  }
}
