// The firmware's memory: pool and pages with accounting, the simulated
// physical address space and its memory map, the leak report, and the
// count of allocation attempts that fault injection acts on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/FirmwareBase.h"
#include "hostfw/PoolLedger.h"

namespace hostfw {

// An allocation that is still live: what the leak report lists.
struct LiveAllocation {
  bool Pages = false;
  uint64_t Sequence = 0;  // allocation number, counted from power-on
  UINT64 Address = 0;
  UINT64 Size = 0;  // bytes (pages: pages * 4096)
  UINT32 MemoryType = 0;
  std::string Tag;  // the allocation tag in force when it was made
  std::vector<void *> Frames;  // return addresses, innermost first
};

class FirmwareMemory : public FirmwareBase {
 public:
  // ---- Pool and pages: accounting, leak report, fault injection ----
  size_t LiveBlocks() const { return Ledger.LiveCount(); }
  size_t LiveBytes() const { return PoolBytes; }
  size_t PeakBytes() const { return PoolPeak; }
  size_t LivePages() const;
  // The most pages live at once since power-on or the last ResetPagePeak.
  size_t PeakPages() const { return PagePeak; }
  void ResetPagePeak() { PagePeak = PagesLive; }
  // Every live pool block and page range, oldest first.
  std::vector<LiveAllocation> LiveAllocations() const;
  bool LeakFree() const { return Ledger.LiveCount() == 0 && PageAllocs.empty(); }
  // Human-readable list of live allocations with their sites
  // (file+offset pairs that addr2line resolves; symbolized when possible).
  std::string LeakReport() const;
  // Label for allocations made from now on (for example a test phase).
  void SetAllocationTag(const std::string &Tag);

  // Allocation attempts counted from power-on: pool, pages, and the
  // services that allocate (CreateEvent, protocol installation and notify
  // registration, buffers returned by Locate*/OpenProtocolInformation/
  // ProtocolsPerHandle).
  uint64_t AllocationCount() const { return AllocAttempts; }
  // The N-th allocation attempt from now (1 = the next one) fails.
  void FailAllocation(uint64_t N);
  // The next N attempts succeed; every one after them fails.
  void FailAllocationsAfter(uint64_t N);
  void ClearAllocationFaults();
  uint64_t InjectedFailures() const { return Injected; }

  // ---- Memory map ----
  UINTN MapKey() const { return MapKeyValue; }
  // Declares the whole pages [Base, Base + Size), outside system memory, as
  // a device's registers: the memory map lists them as EfiMemoryMappedIO,
  // as a board's firmware lists the device ranges it maps, and no
  // allocation ever returns them.
  void AddDeviceMemory(UINT64 Base, UINT64 Size);

 protected:
  explicit FirmwareMemory(const Options &Opts) : FirmwareBase(Opts) {}
  // Gives back the pool blocks still held and the simulated memory.
  ~FirmwareMemory();

  EFI_STATUS PoolAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS PoolFree(VOID *Buffer);
  bool CountAllocation();  // false when fault injection fails this attempt
  // The full stack when the run asks for one (BacktraceDepth > 1), else null.
  std::vector<void *> *CaptureStack() const;
  std::vector<void *> FramesOf(void *Site, const std::vector<void *> *Stack) const;
  void InitMemory();
  void SetRange(UINT64 Start, UINT64 Pages, UINT32 Type);
  bool RangeIs(UINT64 Start, UINT64 Pages, UINT32 Type) const;
  EFI_STATUS PagesAllocate(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS PagesFree(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS MemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize, UINT32 *Version);

  // Pool.
  PoolLedger Ledger;
  size_t PoolBytes = 0;
  size_t PoolPeak = 0;
  size_t PagesLive = 0;
  size_t PagePeak = 0;
  uint64_t AllocSequence = 0;
  uint64_t AllocAttempts = 0;
  uint64_t FailAt = 0;  // attempt number that fails; 0 = none
  uint64_t FailAfter = UINT64_MAX;  // attempts above this number fail
  uint64_t Injected = 0;
  std::vector<std::string> TagNames{""};  // interned allocation tags
  uint32_t AllocTag = 0;                  // index into TagNames
  void *ServiceCaller = nullptr;  // return address of the current service call
  void ReleaseOldestQuarantined();

  // Pages.
  struct Region {
    UINT64 Pages;
    UINT32 Type;
  };
  struct PageAlloc {
    UINT64 Pages;
    UINT32 Type;
    uint64_t Sequence;
    uint32_t Tag;
    void *Site;
    std::shared_ptr<std::vector<void *>> Stack;  // shared by the parts of a split range
  };
  void *Mapping = nullptr;
  std::map<UINT64, Region> MemMap;
  std::map<UINT64, PageAlloc> PageAllocs;
  UINTN MapKeyValue = 1;
};

}  // namespace hostfw
