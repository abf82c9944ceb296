#include "tarnboot/SystemMemory.h"

#include "runtime/HobLib.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/RamDescriptor.h"
#include "tarnboot/MemoryMap.h"

namespace {

SystemMemoryResource *NewResource(EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  SystemMemoryResource *Resource = (SystemMemoryResource *)AllocateZeroPool(sizeof(SystemMemoryResource));
  if (Resource != nullptr) {
    Resource->PhysicalStart = Start;
    Resource->ResourceLength = Length;
  }
  return Resource;
}

}  // namespace

EFI_STATUS AddSystemMemoryRange(LIST_ENTRY *List, const EFI_HOB_RESOURCE_DESCRIPTOR *ResHob) {
  EFI_PHYSICAL_ADDRESS NewStart = ResHob->PhysicalStart;
  UINT64 NewLength = ResHob->ResourceLength;

  // Records the new range touches move to Touched: a lower neighbour grows
  // up to cover it, an upper neighbour grows down.
  LIST_ENTRY Touched;
  InitializeListHead(&Touched);
  LIST_FOR_EACH_SAFE(Entry, Next, List) {
    SystemMemoryResource *Resource = BASE_CR(Entry, SystemMemoryResource, Link);
    if (Resource->PhysicalStart + Resource->ResourceLength == NewStart) {
      Resource->ResourceLength += NewLength;
    } else if (Resource->PhysicalStart == NewStart + NewLength) {
      Resource->PhysicalStart = NewStart;
      Resource->ResourceLength += NewLength;
    } else {
      continue;
    }
    RemoveEntryList(Entry);
    InsertTailList(&Touched, Entry);
  }

  if (IsListEmpty(&Touched)) {
    SystemMemoryResource *Resource = NewResource(NewStart, NewLength);
    if (Resource == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(List, &Resource->Link);
    return EFI_SUCCESS;
  }

  // Both neighbours now share the new range; fold them into the first.
  SystemMemoryResource *Accumulator = NET_LIST_HEAD(&Touched, SystemMemoryResource, Link);
  RemoveEntryList(&Accumulator->Link);
  LIST_FOR_EACH_SAFE(Entry, Next, &Touched) {
    SystemMemoryResource *Other = BASE_CR(Entry, SystemMemoryResource, Link);
    EFI_PHYSICAL_ADDRESS Start =
        Accumulator->PhysicalStart < Other->PhysicalStart ? Accumulator->PhysicalStart : Other->PhysicalStart;
    EFI_PHYSICAL_ADDRESS AccumulatorEnd = Accumulator->PhysicalStart + Accumulator->ResourceLength;
    EFI_PHYSICAL_ADDRESS OtherEnd = Other->PhysicalStart + Other->ResourceLength;
    Accumulator->PhysicalStart = Start;
    Accumulator->ResourceLength = (AccumulatorEnd > OtherEnd ? AccumulatorEnd : OtherEnd) - Start;
    RemoveEntryList(Entry);
    FreePool(Other);
  }
  InsertTailList(List, &Accumulator->Link);
  return EFI_SUCCESS;
}

namespace {

// The RAM of the firmware's memory map, for a firmware without a HOB list.
bool CollectMapMemory(LIST_ENTRY *List) {
  FirmwareMemoryMap Map;
  if (EFI_ERROR(ReadMemoryMap(&Map, 0))) {
    return false;
  }
  bool Found = false;
  for (UINTN Index = 0; Index < Map.Count(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &Descriptor = Map.At(Index);
    if (!IsRamDescriptor(Descriptor)) {
      continue;
    }
    EFI_HOB_RESOURCE_DESCRIPTOR Range = {};
    Range.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Range.PhysicalStart = Descriptor.PhysicalStart;
    Range.ResourceLength = EFI_PAGES_TO_SIZE(Descriptor.NumberOfPages);
    Found = true;
    (void)AddSystemMemoryRange(List, &Range);
  }
  FreeMemoryMap(&Map);
  return Found;
}

}  // namespace

EFI_STATUS CollectSystemMemory(LIST_ENTRY *List) {
  InitializeListHead(List);
  bool Found = false;
  for (const VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobOf(Hob))) {
    // A descriptor too short to hold its fields is not read.
    if (GetHobLength(Hob) < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      continue;
    }
    const EFI_HOB_RESOURCE_DESCRIPTOR *ResHob = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    if (ResHob->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) {
      continue;
    }
    Found = true;
    // A range left out for want of memory is reported by the list itself.
    (void)AddSystemMemoryRange(List, ResHob);
  }
  if (!Found) {
    Found = CollectMapMemory(List);
  }
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_PHYSICAL_ADDRESS LowestSystemMemory(const LIST_ENTRY *List) {
  EFI_PHYSICAL_ADDRESS Lowest = MAX_UINT64;
  LIST_FOR_EACH(Entry, List) {
    const SystemMemoryResource *Resource = BASE_CR(Entry, SystemMemoryResource, Link);
    if (Resource->PhysicalStart < Lowest) {
      Lowest = Resource->PhysicalStart;
    }
  }
  return Lowest;
}

VOID FreeSystemMemory(LIST_ENTRY *List) {
  LIST_FOR_EACH_SAFE(Entry, Next, List) {
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, SystemMemoryResource, Link));
  }
}
