// While a Starve lives, every pool allocation and every event creation
// through the boot services fails and is counted: what a datapath needs
// must come from what its pools keep. The firmware's own bookkeeping (its
// deferred-call queue) is not affected.
#pragma once

#include "uefi/Uefi.h"

class Starve {
 public:
  explicit Starve(EFI_BOOT_SERVICES *Services)
      : Bs(Services), Allocate(Bs->AllocatePool), Create(Bs->CreateEvent), CreateEx(Bs->CreateEventEx) {
    Refused = 0;
    Bs->AllocatePool = RefuseAllocate;
    Bs->CreateEvent = RefuseCreate;
    Bs->CreateEventEx = RefuseCreateEx;
  }
  ~Starve() {
    Bs->AllocatePool = Allocate;
    Bs->CreateEvent = Create;
    Bs->CreateEventEx = CreateEx;
  }
  Starve(const Starve &) = delete;
  Starve &operator=(const Starve &) = delete;
  static inline int Refused = 0;

 private:
  static EFI_STATUS EFIAPI RefuseAllocate(EFI_MEMORY_TYPE, UINTN, VOID **Buffer) {
    Refused++;
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI RefuseCreate(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *) {
    Refused++;
    return EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI RefuseCreateEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                          EFI_EVENT *) {
    Refused++;
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_BOOT_SERVICES *Bs;
  decltype(EFI_BOOT_SERVICES::AllocatePool) Allocate;
  decltype(EFI_BOOT_SERVICES::CreateEvent) Create;
  decltype(EFI_BOOT_SERVICES::CreateEventEx) CreateEx;
};
