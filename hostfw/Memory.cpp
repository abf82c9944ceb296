// Pool and pages with accounting, the simulated physical address space
// and the memory map.
#include <dlfcn.h>
#include <execinfo.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hostfw/Memory.h"

namespace hostfw {

namespace {

// Fresh allocations and freed memory carry distinct patterns, so a read of
// uninitialised or freed memory shows up in a test's assertion.
constexpr uint8_t kFreshPattern = 0xA5;
constexpr uint8_t kPoisonPattern = 0xAF;
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;  // as boards do, to catch sizeof() walks

// Both allocators test the type here before doing any work. Values from EfiMaxMemoryType up to
// 0x6FFFFFFF are refused, and so are the types that describe memory nobody has allocated, such as
// EfiConventionalMemory: an allocation of that type would look free in the map.
bool ValidAllocationType(UINT32 Type) {
  if (Type >= 0x70000000u) {
    return true;  // OEM and OS loader ranges
  }
  return Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory &&
         Type != EfiUnacceptedMemoryType;
}

// dladdr gives the module that holds the address and its load base, so the text is a
// module-relative offset that addr2line can use. With a base of 0x400000 and a return address of
// 0x401234 the result ends in "+0x1233". An address in no known module is printed as a bare
// pointer, which Symbolize then returns unchanged because it has no '+'.
std::string FrameText(void *Address) {
  Dl_info Info{};
  char Text[512];
  if (dladdr(Address, &Info) != 0 && Info.dli_fname != nullptr) {
    uintptr_t Offset = reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(Info.dli_fbase);
    // Return addresses point after the call; step back into it.
    std::snprintf(Text, sizeof(Text), "%s+0x%" PRIxPTR, Info.dli_fname, Offset - 1);
  } else {
    std::snprintf(Text, sizeof(Text), "%p", Address);
  }
  return Text;
}

// Resolves "file+0xoffset" with addr2line when it is installed, with the
// functions inlined at that address; the raw text otherwise.
std::string Symbolize(const std::string &Frame) {
  // The last '+' is the separator, since the module path may itself contain one.
  size_t Plus = Frame.rfind('+');
  if (Plus == std::string::npos || std::getenv("HOSTFW_NO_SYMBOLIZE") != nullptr) {
    return Frame;
  }
  std::string Command = "addr2line -f -i -C -p -e '" + Frame.substr(0, Plus) + "' " + Frame.substr(Plus + 1) +
                        " 2>/dev/null";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return Frame;
  }
  char Line[1024];
  std::string Result;
  // With -i, addr2line prints one line per inlined function. They are joined with single spaces so
  // that each frame stays on one line of the report.
  while (std::fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::string Text = Line;
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
      Text.pop_back();
    }
    size_t Start = Text.find_first_not_of(' ');
    if (Start == std::string::npos) {
      continue;
    }
    Result += (Result.empty() ? "" : " ") + Text.substr(Start);
  }
  pclose(Pipe);
  if (Result.empty() || Result.rfind("??", 0) == 0) {
    return Frame;
  }
  return Result + "  [" + Frame + "]";
}

}  // namespace

FirmwareMemory::~FirmwareMemory() {
  // Covers live and quarantined blocks alike. Quarantined ones are still poisoned, so the poison
  // is lifted before the memory goes back to the host's allocator.
  Ledger.ForEach([](const PoolLedger::Record &R) {
    ASAN_UNPOISON_MEMORY_REGION(R.Block, R.Size);
    std::free(R.Block);
  });
  if (Mapping != nullptr) {
    munmap(Mapping, Opts.MemorySize);
  }
}

// ---- Accounting and fault injection ----

bool FirmwareMemory::CountAllocation() {
  // The count goes up before the tests, so attempts are numbered from 1 and a FailAt of 0 matches
  // none. FailAt hits one attempt and is then passed by, while FailAfter keeps failing until it is
  // moved or cleared.
  AllocAttempts++;
  if (AllocAttempts == FailAt || AllocAttempts > FailAfter) {
    Injected++;
    return false;
  }
  return true;
}

// Turns the relative N into an absolute attempt number: after 10 attempts, N = 1 stores 11 and the
// next attempt fails. N = 0 cancels a pending single failure and leaves FailAfter alone.
void FirmwareMemory::FailAllocation(uint64_t N) { FailAt = N == 0 ? 0 : AllocAttempts + N; }

// After 10 attempts, N = 2 stores 12: attempts 11 and 12 pass, 13 and later fail.
void FirmwareMemory::FailAllocationsAfter(uint64_t N) { FailAfter = AllocAttempts + N; }

void FirmwareMemory::ClearAllocationFaults() {
  FailAt = 0;
  FailAfter = UINT64_MAX;
}

void FirmwareMemory::SetAllocationTag(const std::string &Tag) {
  // Records keep only the index of their tag, so a known tag reuses its entry, and entries must
  // not be removed or reordered while records refer to them.
  for (uint32_t Index = 0; Index < TagNames.size(); Index++) {
    if (TagNames[Index] == Tag) {
      AllocTag = Index;
      return;
    }
  }
  TagNames.push_back(Tag);
  AllocTag = (uint32_t)(TagNames.size() - 1);
}

// The service's caller is always recorded (it costs nothing); a run that
// asks for more gets what the unwinder finds from there on (product code
// carries unwind tables on the host).
std::vector<void *> *FirmwareMemory::CaptureStack() const {
  // The caller gets ownership of the returned vector: PoolAllocate passes it to the ledger,
  // PagesAllocate to a shared_ptr.
  if (Opts.BacktraceDepth <= 1 || ServiceCaller == nullptr) {
    return nullptr;
  }
  void *Buffer[64];
  int Count = backtrace(Buffer, 64);
  int Index = 0;
  // Skips the simulator's own frames, so the stack starts at the code that called the service. If
  // that address is not among the 64 captured frames the result is null, and FramesOf falls back
  // to the single call site.
  while (Index < Count && Buffer[Index] != ServiceCaller) {
    Index++;
  }
  if (Index == Count) {
    return nullptr;
  }
  auto *Stack = new std::vector<void *>;
  for (; Index < Count && Stack->size() < Opts.BacktraceDepth; Index++) {
    Stack->push_back(Buffer[Index]);
  }
  return Stack;
}

std::vector<void *> FirmwareMemory::FramesOf(void *Site, const std::vector<void *> *Stack) const {
  if (Stack != nullptr && !Stack->empty()) {
    return *Stack;
  }
  if (Site != nullptr) {
    return {Site};
  }
  return {};
}

// ---- Pool ----

EFI_STATUS FirmwareMemory::PoolAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  // These checks, and the size check below, come before CountAllocation, so a rejected call does
  // not use up an attempt number that fault injection is waiting for.
  if (Buffer == nullptr || !ValidAllocationType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  // No block larger than the board's memory, whatever the host could give.
  if (Size > Opts.MemorySize) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A request for zero bytes still gets a distinct block that can be found and freed; the ledger
  // records its size as 0.
  void *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Block, kFreshPattern, Size);
  Ledger.Add(Block, Size, Type, ++AllocSequence, AllocTag, ServiceCaller, CaptureStack());
  PoolBytes += Size;
  PoolPeak = std::max(PoolPeak, PoolBytes);
  // Board firmware carves pool out of pages, so an allocation can change
  // the memory map: the key moves on with every one.
  MapKeyValue++;
  *Buffer = Block;
  return EFI_SUCCESS;
}

// Offset of the first byte of Bytes[0, Size) that is not the poison, or Size.
static size_t FirstUnpoisoned(const uint8_t *Bytes, size_t Size) {
  // The multiplication repeats the pattern byte in all eight positions, so intact memory is
  // compared a word at a time.
  constexpr uint64_t kPoisonWord = 0x0101010101010101ull * kPoisonPattern;
  size_t Index = 0;
  for (; Index + 8 <= Size; Index += 8) {
    uint64_t Word;
    std::memcpy(&Word, Bytes + Index, 8);
    if (Word != kPoisonWord) {
      break;
    }
  }
  // Finds the exact byte inside the word that differed, and also checks the tail shorter than a
  // word: for 20 bytes the word loop covers 0 to 15 and this one 16 to 19.
  while (Index < Size && Bytes[Index] == kPoisonPattern) {
    Index++;
  }
  return Index;
}

void FirmwareMemory::ReleaseOldestQuarantined() {
  // The result is used without a null test, so the quarantine must not be empty. PoolFree calls
  // this only while the held bytes exceed the limit, which implies a held block.
  PoolLedger::Record *R = Ledger.OldestQuarantined();
  // The check below reads the whole block, which AddressSanitizer would report while it is still
  // poisoned.
  ASAN_UNPOISON_MEMORY_REGION(R->Block, R->Size);
  size_t Offset = FirstUnpoisoned(static_cast<const uint8_t *>(R->Block), R->Size);
  if (Offset != R->Size) {
    Fail("pool block #" + std::to_string(R->Sequence) + " of " + std::to_string(R->Size) +
         " bytes was written after it was freed (offset " + std::to_string(Offset) + ")");
  }
  // The address is copied first because R must not be used once Release has dropped the record.
  void *Block = R->Block;
  Ledger.Release(R);
  std::free(Block);
}

EFI_STATUS FirmwareMemory::PoolFree(VOID *Buffer) {
  PoolLedger::Record *R = Ledger.Find(Buffer);
  // A quarantined block keeps its record, which is how a second free is recognised and reported by
  // its number. Once the block has left the ledger, its address counts as unknown.
  if (R == nullptr || R->Freed) {
    if (R != nullptr) {
      Fail("FreePool of block #" + std::to_string(R->Sequence) + " which is already free");
    } else {
      std::ostringstream Text;
      Text << "FreePool of " << Buffer << ", which AllocatePool did not return";
      Fail(Text.str());
    }
    return EFI_INVALID_PARAMETER;
  }
  // The bytes stop counting as live here, even though the host memory may stay held in the
  // quarantine.
  PoolBytes -= R->Size;
  MapKeyValue++;  // as for the allocation
  if (Opts.QuarantineBytes == 0) {
    Ledger.Release(R);
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  std::memset(Buffer, kPoisonPattern, R->Size);
  // Under AddressSanitizer any access to a held-back block fails at once;
  // the pattern alone shows only writes, when the block leaves.
  ASAN_POISON_MEMORY_REGION(Buffer, R->Size);
  Ledger.Quarantine(R);
  // A block larger than the whole limit pushes out everything, itself included, so its pattern is
  // checked at once.
  while (Ledger.QuarantinedBytes() > Opts.QuarantineBytes) {
    ReleaseOldestQuarantined();
  }
  return EFI_SUCCESS;
}

std::vector<LiveAllocation> FirmwareMemory::LiveAllocations() const {
  std::vector<LiveAllocation> Out;
  Ledger.ForEach([&](const PoolLedger::Record &R) {
    if (!R.Freed) {
      Out.push_back(LiveAllocation{false, R.Sequence, reinterpret_cast<UINT64>(R.Block), R.Size, R.Type,
                                   TagNames[R.Tag], FramesOf(R.Site, R.Stack)});
    }
  });
  for (const auto &[Base, Record] : PageAllocs) {
    Out.push_back(LiveAllocation{true, Record.Sequence, Base, Record.Pages * EFI_PAGE_SIZE, Record.Type,
                                 TagNames[Record.Tag], FramesOf(Record.Site, Record.Stack.get())});
  }
  // Pool and pages draw from the same AllocSequence, so sorting by it gives one order of
  // allocation across both. The parts left from a partly freed page range share one number.
  std::sort(Out.begin(), Out.end(),
            [](const LiveAllocation &A, const LiveAllocation &B) { return A.Sequence < B.Sequence; });
  return Out;
}

size_t FirmwareMemory::LivePages() const {
  size_t Pages = 0;
  for (const auto &Entry : PageAllocs) {
    Pages += Entry.second.Pages;
  }
  return Pages;
}

std::string FirmwareMemory::LeakReport() const {
  std::vector<LiveAllocation> Live = LiveAllocations();
  std::ostringstream Text;
  if (Live.empty()) {
    return "no live allocations\n";
  }
  // The page figure counts ranges, not calls: one allocation freed in the middle appears as two.
  Text << Ledger.LiveCount() << " pool block(s), " << PoolBytes << " bytes, and " << PageAllocs.size()
       << " page range(s), " << LivePages() << " pages, still allocated:\n";
  for (const LiveAllocation &A : Live) {
    char Line[160];
    std::snprintf(Line, sizeof(Line), "  #%" PRIu64 " %s 0x%" PRIx64 " %" PRIu64 " bytes, type %u", A.Sequence,
                  A.Pages ? "pages" : "pool", A.Address, A.Size, A.MemoryType);
    Text << Line;
    if (!A.Tag.empty()) {
      Text << ", tag \"" << A.Tag << "\"";
    }
    Text << "\n";
    for (void *Frame : A.Frames) {
      Text << "      at " << Symbolize(FrameText(Frame)) << "\n";
    }
  }
  return Text.str();
}

// ---- Pages ----

void FirmwareMemory::InitMemory() {
  // Simulated physical addresses are used directly as host pointers, so the mapping must land
  // exactly at MemoryBase. On failure Mapping stays null, and PagesAllocate then returns
  // EFI_OUT_OF_RESOURCES.
  if (Opts.MemorySize == 0 || (Opts.MemorySize & EFI_PAGE_MASK) != 0 || (Opts.MemoryBase & EFI_PAGE_MASK) != 0) {
    Fail("simulated memory base and size must be whole pages");
    return;
  }
  void *Address = mmap(reinterpret_cast<void *>(Opts.MemoryBase), Opts.MemorySize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere; such a mapping is given back.
  if (Address == MAP_FAILED || Address != reinterpret_cast<void *>(Opts.MemoryBase)) {
    if (Address != MAP_FAILED) {
      munmap(Address, Opts.MemorySize);
    }
    char Text[128];
    std::snprintf(Text, sizeof(Text), "cannot map simulated memory at 0x%" PRIx64 " (%" PRIu64 " bytes)",
                  Opts.MemoryBase, Opts.MemorySize);
    Fail(Text);
    return;
  }
  Mapping = Address;
  // The map starts as one free region covering all system memory. SetRange only splits and merges
  // it, so system memory stays covered without gaps, which RangeIs relies on.
  MemMap[Opts.MemoryBase] = Region{Opts.MemorySize >> EFI_PAGE_SHIFT, EfiConventionalMemory};
}

// Gives [Start, Start + Pages) one type, keeping neighbours of equal type merged.
void FirmwareMemory::SetRange(UINT64 Start, UINT64 Pages, UINT32 Type) {
  // Cuts the map at both ends of the range, replaces what lies between with one region, then
  // merges. With 16 free pages at 0x10000, typing 2 pages at 0x14000 leaves regions of 4, 2 and 10
  // pages; setting them back to free merges all three into 16 again.
  UINT64 End = Start + Pages * EFI_PAGE_SIZE;
  // Makes At the start of a region by cutting the one that contains it. Nothing happens when At is
  // already a boundary or lies in no region.
  auto Split = [this](UINT64 At) {
    auto It = MemMap.upper_bound(At);
    if (It == MemMap.begin()) {
      return;
    }
    --It;
    UINT64 RegionEnd = It->first + It->second.Pages * EFI_PAGE_SIZE;
    if (It->first < At && At < RegionEnd) {
      UINT64 Left = (At - It->first) >> EFI_PAGE_SHIFT;
      MemMap[At] = Region{It->second.Pages - Left, It->second.Type};
      It->second.Pages = Left;
    }
  };
  Split(Start);
  Split(End);
  auto It = MemMap.find(Start);
  while (It != MemMap.end() && It->first < End) {
    It = MemMap.erase(It);
  }
  MemMap[Start] = Region{Pages, Type};
  // Merge with the neighbours.
  It = MemMap.find(Start);
  auto Next = std::next(It);
  if (Next != MemMap.end() && Next->second.Type == Type) {
    It->second.Pages += Next->second.Pages;
    MemMap.erase(Next);
  }
  if (It != MemMap.begin()) {
    auto Prev = std::prev(It);
    if (Prev->second.Type == Type) {
      Prev->second.Pages += It->second.Pages;
      MemMap.erase(It);
    }
  }
  MapKeyValue++;
}

bool FirmwareMemory::RangeIs(UINT64 Start, UINT64 Pages, UINT32 Type) const {
  UINT64 End = Start + Pages * EFI_PAGE_SIZE;
  // The last test refuses zero pages and a range whose end wraps past the top of the address
  // space.
  if (Start < Opts.MemoryBase || End > Opts.MemoryBase + Opts.MemorySize || End <= Start) {
    return false;
  }
  auto It = MemMap.upper_bound(Start);
  // Stepping back gives the region containing Start. It is valid because Start is at or above
  // MemoryBase, where InitMemory placed the first system region.
  --It;
  while (It != MemMap.end() && It->first < End) {
    if (It->second.Type != Type) {
      return false;
    }
    ++It;
  }
  return true;
}

EFI_STATUS FirmwareMemory::PagesAllocate(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory) {
  if (Type >= MaxAllocateType || !ValidAllocationType(MemoryType) || Memory == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Mapping == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Pages == 0 || Pages > (Opts.MemorySize >> EFI_PAGE_SHIFT)) {
    return Pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  UINT64 Bytes = Pages * EFI_PAGE_SIZE;
  UINT64 Found = 0;
  bool Have = false;
  if (Type == AllocateAddress) {
    // A start inside a page names pages that cannot be found.
    if ((*Memory & EFI_PAGE_MASK) != 0 || !RangeIs(*Memory, Pages, EfiConventionalMemory)) {
      return EFI_NOT_FOUND;
    }
    Found = *Memory;
    Have = true;
  } else {
    // Highest fit below the ceiling, as board firmware allocates top-down.
    UINT64 Ceiling = Opts.MemoryBase + Opts.MemorySize;  // exclusive
    if (Type == AllocateMaxAddress) {
      // No page of system memory lies wholly at or below such an address.
      if (*Memory < Opts.MemoryBase) {
        return EFI_OUT_OF_RESOURCES;
      }
      // The caller's limit is the last usable byte, while Ceiling is exclusive. A limit of
      // 0x80007FFF ends a page and gives 0x80008000; 0x80007800 cuts into that page and gives
      // 0x80007000.
      Ceiling = std::min<UINT64>(Ceiling, (*Memory & ~static_cast<UINT64>(EFI_PAGE_MASK)) +
                                              ((*Memory & EFI_PAGE_MASK) == EFI_PAGE_MASK ? EFI_PAGE_SIZE : 0));
    }
    for (auto It = MemMap.rbegin(); It != MemMap.rend(); ++It) {
      if (It->second.Type != EfiConventionalMemory) {
        continue;
      }
      // For 2 pages in a free region from 0x80000000 to 0x80010000 the result is 0x8000E000; with
      // a ceiling of 0x80008000 it is 0x80006000. The size is added to the region's start, not
      // subtracted from its end, so a region wholly above the ceiling simply fails the test.
      UINT64 RegionEnd = std::min<UINT64>(It->first + It->second.Pages * EFI_PAGE_SIZE, Ceiling);
      if (RegionEnd >= It->first + Bytes) {
        Found = RegionEnd - Bytes;
        Have = true;
        break;
      }
    }
    if (!Have) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // Counted only once a place is found, and before any state changes, so an injected failure
  // leaves the map, its key and *Memory as they were.
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  SetRange(Found, Pages, MemoryType);
  PageAlloc Record{Pages, MemoryType, ++AllocSequence, AllocTag, ServiceCaller,
                   std::shared_ptr<std::vector<void *>>(CaptureStack())};
  PageAllocs.emplace(Found, std::move(Record));
  PagesLive += Pages;
  PagePeak = std::max(PagePeak, PagesLive);
  std::memset(reinterpret_cast<void *>(Found), kFreshPattern, Bytes);
  *Memory = Found;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareMemory::PagesFree(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 End = Memory + Pages * EFI_PAGE_SIZE;
  // Every page must belong to a live allocation; ranges may be freed in parts.
  UINT64 Cursor = Memory;
  auto It = PageAllocs.upper_bound(Memory);
  if (It == PageAllocs.begin()) {
    return EFI_NOT_FOUND;
  }
  --It;
  auto First = It;
  // This pass only checks that the allocations join up without a gap. Nothing has been modified
  // yet, so a refusal leaves the records and the map intact.
  while (Cursor < End) {
    if (It == PageAllocs.end() || It->first > Cursor || It->first + It->second.Pages * EFI_PAGE_SIZE <= Cursor) {
      return EFI_NOT_FOUND;
    }
    Cursor = It->first + It->second.Pages * EFI_PAGE_SIZE;
    ++It;
  }
  // Trim the allocation records to what stays allocated.
  It = First;
  while (It != PageAllocs.end() && It->first < End) {
    UINT64 Base = It->first;
    UINT64 Limit = Base + It->second.Pages * EFI_PAGE_SIZE;
    // A copy, because the erase below destroys the original while both remainders still need its
    // type, number, tag and stack.
    PageAlloc Record = It->second;
    It = PageAllocs.erase(It);
    // Freeing 2 pages at 0x80003000 out of 8 at 0x80000000 keeps 3 pages at 0x80000000 on the left
    // and 3 at 0x80005000 on the right.
    if (Base < Memory) {
      PageAlloc Left = Record;
      Left.Pages = (Memory - Base) >> EFI_PAGE_SHIFT;
      PageAllocs.emplace(Base, Left);
    }
    if (Limit > End) {
      PageAlloc Right = Record;
      Right.Pages = (Limit - End) >> EFI_PAGE_SHIFT;
      It = PageAllocs.emplace(End, Right).first;
      break;
    }
  }
  PagesLive -= Pages;
  std::memset(reinterpret_cast<void *>(Memory), kPoisonPattern, Pages * EFI_PAGE_SIZE);
  SetRange(Memory, Pages, EfiConventionalMemory);
  return EFI_SUCCESS;
}

void FirmwareMemory::AddDeviceMemory(UINT64 Base, UINT64 Size) {
  UINT64 RamEnd = Opts.MemoryBase + Opts.MemorySize;
  if (Size == 0 || ((Base | Size) & EFI_PAGE_MASK) != 0 || Base + Size < Base ||
      (Base < RamEnd && Base + Size > Opts.MemoryBase)) {
    Fail("device memory must be whole pages outside system memory");
    return;
  }
  // Regions are sorted and do not overlap, so checking the first one at or after Base and the one
  // before it is enough.
  auto Next = MemMap.lower_bound(Base);
  if ((Next != MemMap.end() && Next->first < Base + Size) ||
      (Next != MemMap.begin() && std::prev(Next)->first + std::prev(Next)->second.Pages * EFI_PAGE_SIZE > Base)) {
    Fail("device memory declared twice");
    return;
  }
  // Inserted directly instead of through SetRange, so touching device ranges are not merged here
  // and keep their own descriptors.
  MemMap[Base] = Region{Size >> EFI_PAGE_SHIFT, EfiMemoryMappedIO};
  MapKeyValue++;
}

EFI_STATUS FirmwareMemory::MemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize,
                                     UINT32 *Version) {
  if (MapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Callers usually ask twice, first with a small size. The stride and version are therefore
  // filled in even when the buffer is too small, but the key only comes with a complete map. With
  // 40-byte descriptors the stride is 48, so three regions need 144 bytes.
  UINTN Needed = MemMap.size() * kDescriptorSize;
  if (DescSize != nullptr) {
    *DescSize = kDescriptorSize;
  }
  if (Version != nullptr) {
    *Version = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Out = reinterpret_cast<uint8_t *>(Map);
  for (const auto &[Base, R] : MemMap) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = R.Type;
    D.PhysicalStart = Base;
    D.VirtualStart = 0;
    D.NumberOfPages = R.Pages;
    D.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (R.Type == EfiRuntimeServicesCode || R.Type == EfiRuntimeServicesData) {
      D.Attribute |= EFI_MEMORY_RUNTIME;
    }
    // Clears the whole stride, so the extra bytes after the descriptor are zero and not leftovers
    // from the caller's buffer.
    std::memset(Out, 0, kDescriptorSize);
    std::memcpy(Out, &D, sizeof(D));
    Out += kDescriptorSize;
  }
  *MapSize = Needed;
  if (Key != nullptr) {
    *Key = MapKeyValue;
  }
  return EFI_SUCCESS;
}

}  // namespace hostfw
