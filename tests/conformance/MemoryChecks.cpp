// Pages, the memory map and pool.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "tests/conformance/Conformance.h"

namespace conformance {

namespace {

// Probes the firmware's page, memory map and pool services and reports the outcomes through
// Observe, as text under fixed keys. The helpers work on a MapCopy: it is prepared once, read
// again into the same buffer after changes, and walked descriptor by descriptor. CheckMemory is
// one sequence whose order matters, because an address obtained by its first page allocation is
// freed and then used again as a known free range by the address and ceiling probes. Work on a map
// also runs before its reports, so that only the calls under test fall between two reads.
constexpr UINTN kPages = 3;

// The memory map read into one pool buffer allocated up front with room
// to spare, so that reading it again allocates nothing.
struct MapCopy {
  // Owned by this struct from PrepareMap until FreeMap. Null means no buffer, which the walks
  // below treat as an empty map.
  UINT8 *Map = nullptr;
  // Bytes in the buffer. Kept apart from Size, which every read overwrites.
  UINTN Capacity = 0;
  UINTN Size = 0;
  UINTN Key = 0;
  // The step from one descriptor to the next. Firmware may make it larger than
  // sizeof(EFI_MEMORY_DESCRIPTOR), so the map must not be indexed as an array of that struct.
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = EFI_NOT_READY;
};

// Allocating the buffer, and the allocations being tested, can split ranges and so lengthen the
// map after its size was asked for. With 48-byte descriptors this adds 1536 bytes.
constexpr UINTN kSpareDescriptors = 32;

// Allocates the buffer; false when the firmware gives no size or memory.
bool PrepareMap(MapCopy &Copy) {
  // A size of 0 with no buffer turns the call into a question: it fails, but fills in the needed
  // size and the descriptor size.
  UINTN Size = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Copy.Key, &Copy.DescriptorSize, &Copy.Version);
  // Too small is the one useful answer here; even success counts as failure. A descriptor size of
  // 0 is refused because the walks step by it and would never advance.
  if (Status != EFI_BUFFER_TOO_SMALL || Copy.DescriptorSize == 0) {
    Copy.Status = Status;
    return false;
  }
  Copy.Capacity = Size + kSpareDescriptors * Copy.DescriptorSize;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Copy.Capacity, &Buffer))) {
    Copy.Status = EFI_OUT_OF_RESOURCES;
    return false;
  }
  Copy.Map = static_cast<UINT8 *>(Buffer);
  return true;
}

// Reads the map into the prepared buffer.
void ReadMap(MapCopy &Copy) {
  // The call takes the buffer's size in and gives the map's size out. Without this reset, a map
  // that grew since the last read would be measured against the shorter old size.
  Copy.Size = Copy.Capacity;
  // Without a buffer the firmware is not called, so a caller may ignore the result of PrepareMap
  // and still find an error in Status.
  Copy.Status = Copy.Map == nullptr
                    ? EFI_NOT_READY
                    : gBS->GetMemoryMap(&Copy.Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Copy.Map),
                                        &Copy.Key, &Copy.DescriptorSize, &Copy.Version);
  // A failed call can leave the needed size here, which would send the walks through bytes that
  // are no map. Key is not cleared.
  if (EFI_ERROR(Copy.Status)) {
    Copy.Size = 0;
  }
}

// Clearing the pointer makes a second call do nothing and a later ReadMap report EFI_NOT_READY.
void FreeMap(MapCopy &Copy) {
  if (Copy.Map != nullptr) {
    gBS->FreePool(Copy.Map);
    Copy.Map = nullptr;
  }
}

// The type of the descriptor that covers [Start, Start + Pages), or
// 0xFFFFFFFF when none covers it whole.
UINT32 TypeCovering(const MapCopy &Copy, EFI_PHYSICAL_ADDRESS Start, UINTN Pages) {
  // The condition admits whole descriptors only: with a size of 96 and a step of 48 the offsets
  // are 0 and 48. A null map or a size of 0 gives no round at all.
  for (UINTN Offset = 0; Copy.Map != nullptr && Offset + Copy.DescriptorSize <= Copy.Size;
       Offset += Copy.DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    CopyMem(&D, Copy.Map + Offset, sizeof(D));
    UINT64 End = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
    // Three pages at 0x5000 end at 0x8000, so a descriptor of four pages from 0x4000 covers them.
    // A range split between two descriptors is not found, even when both have the same type.
    if (D.PhysicalStart <= Start && Start + Pages * EFI_PAGE_SIZE <= End) {
      return D.Type;
    }
  }
  return 0xFFFFFFFF;
}

// Descriptors that do not overlap and are in ascending order.
bool Ordered(const MapCopy &Copy) {
  // Holds the end of the descriptor before, not its start, so one comparison catches both overlap
  // and wrong order.
  UINT64 Previous = 0;
  for (UINTN Offset = 0; Copy.Map != nullptr && Offset + Copy.DescriptorSize <= Copy.Size;
       Offset += Copy.DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    CopyMem(&D, Copy.Map + Offset, sizeof(D));
    // After a range ending at 0x3000, a start of 0x3000 or higher passes and 0x2000 fails. Gaps
    // are allowed, and an empty map counts as ordered.
    if (D.PhysicalStart < Previous) {
      return false;
    }
    Previous = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
  }
  return true;
}

// The lowest conventional range, for a ceiling below all of it.
EFI_PHYSICAL_ADDRESS LowestFree(const MapCopy &Copy) {
  // Stays at this value when the map has no conventional memory; CheckMemory tests for it before
  // doing arithmetic on the result.
  EFI_PHYSICAL_ADDRESS Lowest = ~0ull;
  for (UINTN Offset = 0; Copy.Map != nullptr && Offset + Copy.DescriptorSize <= Copy.Size;
       Offset += Copy.DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    CopyMem(&D, Copy.Map + Offset, sizeof(D));
    if (D.Type == EfiConventionalMemory && D.PhysicalStart < Lowest) {
      Lowest = D.PhysicalStart;
    }
  }
  return Lowest;
}

// Global to the file because CountExit is registered with a null context. CheckMemory resets it
// before the exit attempt.
UINTN gExitNotifications = 0;
VOID EFIAPI CountExit(EFI_EVENT, VOID *) {
  gExitNotifications++;
}

// The alignment must not be 0, as it is used as a divisor. Address 0 counts as aligned.
const char *Aligned(UINT64 Address, UINT64 Alignment) {
  return Address % Alignment == 0 ? "aligned" : "unaligned";
}

// What the observations share: pages the map-key step allocated and gave
// back (free again, so the AllocateAddress steps can take them) and the
// lowest free range.
struct MemoryState {
  const App *Self;
  EFI_PHYSICAL_ADDRESS Pages;
  EFI_PHYSICAL_ADDRESS Lowest;
};

// The size answer: what is needed, in whole descriptors; a buffer one
// descriptor short, no size or no buffer refused.
void ObserveMapSize(MemoryState &) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Small = gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  Observe("memory.map-size-answer", "%a, %a, descriptor size %a, version %u", StatusName(Small),
          Size != 0 && DescriptorSize != 0 && Size % DescriptorSize == 0 ? "whole descriptors" : "not whole",
          DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) && DescriptorSize % 8 == 0
              ? "at least the struct, 8-aligned"
              : "too small",
          static_cast<unsigned>(Version));
  UINTN OneLess = Size - DescriptorSize;
  UINT8 Scratch[64];
  EFI_STATUS StillSmall = gBS->GetMemoryMap(&OneLess, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Scratch),
                                            &Key, &DescriptorSize, &Version);
  EFI_STATUS NoSize = gBS->GetMemoryMap(nullptr, nullptr, &Key, &DescriptorSize, &Version);
  UINTN Big = 1 << 20;
  EFI_STATUS NoBuffer = gBS->GetMemoryMap(&Big, nullptr, &Key, &DescriptorSize, &Version);
  Observe("memory.map-refused", "one descriptor short %a (answer %a), no size %a, no buffer %a",
          StatusName(StillSmall), OneLess == Size ? "the same size" : "another size", StatusName(NoSize),
          StatusName(NoBuffer));

  // The map needs only its size and buffer; the other results are optional.
  UINTN Whole = Size + 8 * DescriptorSize;
  VOID *WholeMap = nullptr;
  EFI_STATUS Optional = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Whole, &WholeMap))) {
    UINTN Room = Whole;
    Optional =
        gBS->GetMemoryMap(&Room, static_cast<EFI_MEMORY_DESCRIPTOR *>(WholeMap), nullptr, nullptr, nullptr);
    gBS->FreePool(WholeMap);
  }
  Observe("memory.map-optional-results", "%a", StatusName(Optional));
}

// The key: unchanged while nothing changes, new after an allocation and
// after a free; the map shows the pages with their type, and free again.
void ObserveMapKey(MemoryState &State) {
  MapCopy Map;
  PrepareMap(Map);
  ReadMap(Map);
  EFI_STATUS FirstRead = Map.Status;
  UINTN FirstKey = Map.Key;
  ReadMap(Map);
  UINTN SecondKey = Map.Key;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_STATUS Any = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, kPages, &Pages);
  ReadMap(Map);
  UINTN ThirdKey = Map.Key;
  UINT32 Covering = TypeCovering(Map, Pages, kPages);
  bool Sorted = Ordered(Map);
  EFI_STATUS Freed = gBS->FreePages(Pages, kPages);
  ReadMap(Map);
  UINTN FourthKey = Map.Key;
  UINT32 AfterFree = TypeCovering(Map, Pages, kPages);
  State.Pages = Pages;
  State.Lowest = LowestFree(Map);
  FreeMap(Map);
  Observe("memory.map-key", "%a reads; two reads %a; after allocating %a; after freeing %a",
          StatusName(FirstRead), FirstKey == SecondKey ? "same key" : "keys differ",
          ThirdKey != SecondKey ? "key changed" : "key unchanged",
          FourthKey != ThirdKey ? "key changed" : "key unchanged");
  Observe("memory.map-contents",
          "ascending %a, allocated pages in a type-%u descriptor, freed in a type-%u one",
          Sorted ? "yes" : "no", static_cast<unsigned>(Covering), static_cast<unsigned>(AfterFree));
  Observe("memory.pages-any", "%a, %a to a page; free %a", StatusName(Any), Aligned(Pages, EFI_PAGE_SIZE),
          StatusName(Freed));
}

// Pool comes from pages: a block of several pages changes the map, and so
// does giving it back.
void ObserveMapKeyPool(MemoryState &) {
  MapCopy PoolMap;
  PrepareMap(PoolMap);
  ReadMap(PoolMap);
  UINTN BeforePool = PoolMap.Key;
  VOID *Block = nullptr;
  EFI_STATUS Pooled = gBS->AllocatePool(EfiBootServicesData, 64 * 1024, &Block);
  ReadMap(PoolMap);
  UINTN AfterPool = PoolMap.Key;
  if (!EFI_ERROR(Pooled)) {
    gBS->FreePool(Block);
  }
  ReadMap(PoolMap);
  UINTN AfterFreePool = PoolMap.Key;
  FreeMap(PoolMap);
  Observe("memory.map-key-pool", "64 KiB pool %a, %a; freed, %a", StatusName(Pooled),
          AfterPool != BeforePool ? "key changed" : "key unchanged",
          AfterFreePool != AfterPool ? "key changed" : "key unchanged");
}

// Leaving boot services with a stale key fails and changes nothing: the
// exit notifications do not run and the services stay.
void ObserveExitStaleKey(MemoryState &State) {
  MapCopy Stale;
  PrepareMap(Stale);
  ReadMap(Stale);
  UINTN StaleKey = Stale.Key;
  EFI_PHYSICAL_ADDRESS Moved = 0;
  EFI_STATUS Move = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Moved);
  gExitNotifications = 0;
  EFI_EVENT OnExit = nullptr;
  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountExit, nullptr, &OnExit);
  EFI_STATUS Exit = EFI_ERROR(Move) ? Move : gBS->ExitBootServices(State.Self->Image, StaleKey);
  bool Still = gST->BootServices != nullptr && gST->ConOut != nullptr;
  gBS->CloseEvent(OnExit);
  if (!EFI_ERROR(Move)) {
    gBS->FreePages(Moved, 1);
  }
  FreeMap(Stale);
  Observe("memory.exit-stale-key", "%a, exit notifications %u, boot services %a", StatusName(Exit),
          static_cast<unsigned>(gExitNotifications), Still ? "still there" : "gone");
}

// AllocateAddress: where it was free it succeeds, where it is taken or not
// page-aligned it does not; FreePages takes back only what was given.
void ObservePagesAddress(MemoryState &State) {
  EFI_PHYSICAL_ADDRESS Pages = State.Pages;
  EFI_PHYSICAL_ADDRESS At = Pages;
  EFI_STATUS Address = gBS->AllocatePages(AllocateAddress, EfiLoaderData, kPages, &At);
  EFI_PHYSICAL_ADDRESS Taken = Pages + EFI_PAGE_SIZE;
  EFI_STATUS Conflict = gBS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Taken);
  EFI_PHYSICAL_ADDRESS Overlap = Pages - EFI_PAGE_SIZE;
  EFI_STATUS Straddle = gBS->AllocatePages(AllocateAddress, EfiLoaderData, 2, &Overlap);
  if (!EFI_ERROR(Straddle)) {
    gBS->FreePages(Overlap, 2);
  }
  EFI_STATUS FreeUnaligned = gBS->FreePages(Pages + 1, kPages);
  EFI_STATUS FreeOwn = gBS->FreePages(At, kPages);
  EFI_STATUS FreeTwice = gBS->FreePages(At, kPages);
  Observe("memory.pages-address", "free range %a (%a), taken page %a, straddling a taken page %a",
          StatusName(Address), At == Pages ? "at it" : "elsewhere", StatusName(Conflict),
          StatusName(Straddle));
  Observe("memory.free-pages", "unaligned %a, own %a, again %a", StatusName(FreeUnaligned),
          StatusName(FreeOwn), StatusName(FreeTwice));
  EFI_PHYSICAL_ADDRESS Odd = Pages + 0x10;
  EFI_STATUS OddAddress = gBS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Odd);
  if (!EFI_ERROR(OddAddress)) {
    gBS->FreePages(Odd & ~static_cast<UINT64>(EFI_PAGE_MASK), 1);
  }
  EFI_PHYSICAL_ADDRESS Nowhere = 0x1000;
  EFI_STATUS NotRam = gBS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Nowhere);
  Observe("memory.pages-address-refused", "unaligned %a, outside memory %a", StatusName(OddAddress),
          StatusName(NotRam));
}

// AllocateMaxAddress: at or below the ceiling, or not at all.
void ObservePagesMaxAddress(MemoryState &State) {
  EFI_PHYSICAL_ADDRESS Ceiling = State.Pages + kPages * EFI_PAGE_SIZE - 1;
  EFI_PHYSICAL_ADDRESS Below = Ceiling;
  EFI_STATUS Max = gBS->AllocatePages(AllocateMaxAddress, EfiLoaderData, kPages, &Below);
  bool Under = !EFI_ERROR(Max) && Below + kPages * EFI_PAGE_SIZE - 1 <= Ceiling;
  if (!EFI_ERROR(Max)) {
    gBS->FreePages(Below, kPages);
  }
  EFI_PHYSICAL_ADDRESS TooLow = State.Lowest == ~0ull ? 0 : State.Lowest + EFI_PAGE_SIZE - 1;
  EFI_STATUS Low = gBS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &TooLow);
  if (!EFI_ERROR(Low)) {
    gBS->FreePages(TooLow, 16);
  }
  Observe("memory.pages-max-address", "%a (%a), ceiling below free memory %a", StatusName(Max),
          Under ? "ends at or below the ceiling" : "above it", StatusName(Low));
}

// One page of each memory type, the valid and the refused ones.
void ObservePagesTypes(MemoryState &) {
  struct TypeCase {
    const char *Name;
    UINT32 Type;
  };
  static const TypeCase kTypes[] = {{"conventional", EfiConventionalMemory},
                                    {"persistent", EfiPersistentMemory},
                                    {"unaccepted", EfiUnacceptedMemoryType},
                                    {"max", EfiMaxMemoryType},
                                    {"reserved-range", 0x6FFFFFFF},
                                    {"oem", 0x70000000},
                                    {"os", 0x80000000},
                                    {"runtime-data", EfiRuntimeServicesData}};
  char Text[320];
  UINTN Used = 0;
  Text[0] = 0;
  for (const TypeCase &Case : kTypes) {
    EFI_PHYSICAL_ADDRESS Page = 0;
    EFI_STATUS Status =
        gBS->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(Case.Type), 1, &Page);
    if (!EFI_ERROR(Status)) {
      gBS->FreePages(Page, 1);
    }
    Used += AsciiSPrint(Text + Used, sizeof(Text) - Used, "%a%a %a", Used == 0 ? "" : ", ", Case.Name,
                        StatusName(Status));
  }
  Observe("memory.pages-types", "%a", Text);
}

void ObservePagesRefused(MemoryState &) {
  EFI_PHYSICAL_ADDRESS Ignored = 0;
  EFI_STATUS ZeroPages = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, 0, &Ignored);
  if (!EFI_ERROR(ZeroPages)) {
    gBS->FreePages(Ignored, 0);
  }
  EFI_STATUS Huge = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1ull << 40, &Ignored);
  EFI_STATUS NoResult = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr);
  EFI_STATUS BadType = gBS->AllocatePages(static_cast<EFI_ALLOCATE_TYPE>(7), EfiLoaderData, 1, &Ignored);
  Observe("memory.pages-refused",
          "zero pages %a, more than memory %a, no result %a, unknown allocate type %a", StatusName(ZeroPages),
          StatusName(Huge), StatusName(NoResult), StatusName(BadType));
}

// Pool: every block aligned to 8, whatever its size, and no two overlap.
void ObservePoolAlignment(MemoryState &) {
  static const UINTN kSizes[] = {1, 3, 8, 13, 24, 100, 4095, 4096, 4097, 12345, 65536, 1 << 20};
  constexpr UINTN kCount = sizeof(kSizes) / sizeof(kSizes[0]);
  VOID *Blocks[kCount] = {};
  UINTN Aligned8 = 0, Failed = 0;
  for (UINTN Index = 0; Index < kCount; Index++) {
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kSizes[Index], &Blocks[Index]))) {
      Failed++;
      continue;
    }
    SetMem(Blocks[Index], kSizes[Index], static_cast<UINT8>(Index));
    Aligned8 += reinterpret_cast<UINTN>(Blocks[Index]) % 8 == 0 ? 1 : 0;
  }
  // Each block still holds its own pattern.
  UINTN Intact = 0;
  for (UINTN Index = 0; Index < kCount; Index++) {
    const UINT8 *Bytes = static_cast<const UINT8 *>(Blocks[Index]);
    if (Bytes != nullptr && Bytes[0] == Index && Bytes[kSizes[Index] - 1] == Index) {
      Intact++;
    }
  }
  for (VOID *Block : Blocks) {
    if (Block != nullptr) {
      gBS->FreePool(Block);
    }
  }
  Observe("memory.pool-alignment", "%u of %u blocks aligned to 8, %u failed, %u intact",
          static_cast<unsigned>(Aligned8), static_cast<unsigned>(kCount), static_cast<unsigned>(Failed),
          static_cast<unsigned>(Intact));
}

void ObservePoolRefused(MemoryState &) {
  VOID *Block = nullptr;
  EFI_STATUS ZeroPool = gBS->AllocatePool(EfiBootServicesData, 0, &Block);
  if (!EFI_ERROR(ZeroPool)) {
    gBS->FreePool(Block);
  }
  EFI_STATUS PoolConventional = gBS->AllocatePool(EfiConventionalMemory, 16, &Block);
  EFI_STATUS PoolMax = gBS->AllocatePool(EfiMaxMemoryType, 16, &Block);
  EFI_STATUS PoolOem = gBS->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x70000000), 16, &Block);
  if (!EFI_ERROR(PoolOem)) {
    gBS->FreePool(Block);
  }
  EFI_STATUS PoolHuge = gBS->AllocatePool(EfiBootServicesData, 1ull << 40, &Block);
  EFI_STATUS PoolNoResult = gBS->AllocatePool(EfiBootServicesData, 16, nullptr);
  Observe("memory.pool-refused",
          "zero bytes %a, conventional %a, max type %a, oem %a, more than memory %a, "
          "no result %a",
          StatusName(ZeroPool), StatusName(PoolConventional), StatusName(PoolMax), StatusName(PoolOem),
          StatusName(PoolHuge), StatusName(PoolNoResult));
}

// In this order: the AllocateAddress and MaxAddress steps reuse the pages
// and the lowest free range the map-key step found.
constexpr void (*kMemoryObservations[])(MemoryState &) = {
    ObserveMapSize,         ObserveMapKey,     ObserveMapKeyPool,   ObserveExitStaleKey,  ObservePagesAddress,
    ObservePagesMaxAddress, ObservePagesTypes, ObservePagesRefused, ObservePoolAlignment, ObservePoolRefused,
};

}  // namespace

void CheckMemory(const App &Self) {
  MemoryState State{&Self, 0, ~0ull};
  for (auto Observation : kMemoryObservations) {
    Observation(State);
  }
}

}  // namespace conformance
