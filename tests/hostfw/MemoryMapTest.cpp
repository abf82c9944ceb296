#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "runtime/Pool.h"

namespace hostfw {
namespace {

class MemoryMapTest : public FirmwareTest {
 protected:
  Options FirmwareOptions() override {
    Options O;
    O.MemorySize = 16ull << 20;
    return O;
  }
  // The map as (start, pages, type) triples, and its key.
  std::vector<EFI_MEMORY_DESCRIPTOR> Map(UINTN *Key = nullptr) {
    UINTN Size = 0, DescSize = 0, LocalKey = 0;
    UINT32 Version = 0;
    EXPECT_EQ(BS()->GetMemoryMap(&Size, nullptr, &LocalKey, &DescSize, &Version), EFI_BUFFER_TOO_SMALL);
    EXPECT_GT(DescSize, sizeof(EFI_MEMORY_DESCRIPTOR));  // callers must step by DescriptorSize
    std::vector<uint8_t> Buffer(Size);
    EXPECT_EQ(BS()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &LocalKey,
                                 &DescSize, &Version),
              EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> Out;
    for (UINTN Offset = 0; Offset < Size; Offset += DescSize) {
      Out.push_back(*reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data() + Offset));
    }
    if (Key != nullptr) {
      *Key = LocalKey;
    }
    return Out;
  }
  static constexpr UINT64 kBase = 0x40000000;
  static constexpr UINT64 kTop = kBase + (16ull << 20);
};

TEST_F(MemoryMapTest, AllocationTypesBehaveAsOnABoard) {
  EFI_PHYSICAL_ADDRESS Any = 0, Max = kBase + 0x200000 - 1, At = kBase + 0x10000;
  ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &Any), EFI_SUCCESS);
  EXPECT_EQ(Any, kTop - 2 * EFI_PAGE_SIZE);  // top-down
  ASSERT_EQ(BS()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Max), EFI_SUCCESS);
  EXPECT_EQ(Max, kBase + 0x200000 - EFI_PAGE_SIZE);
  ASSERT_EQ(BS()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 3, &At), EFI_SUCCESS);
  EXPECT_EQ(At, kBase + 0x10000);
  // The pages are real memory.
  memset(reinterpret_cast<void *>(At), 0x5A, 3 * EFI_PAGE_SIZE);
  // Refusals as the board firmware answers them: pages at an address that
  // are taken, straddle a taken page or do not start on a page cannot be
  // found; a ceiling with no room below it and more than memory holds are
  // out of resources.
  struct Refusal {
    const char *What;
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    UINTN Pages;
    EFI_PHYSICAL_ADDRESS Address;
    EFI_STATUS Expected;
  } Refusals[] = {
      {"taken page", AllocateAddress, EfiLoaderData, 1, kBase + 0x12000, EFI_NOT_FOUND},
      {"straddling a taken page", AllocateAddress, EfiLoaderData, 2, kBase + 0xF000, EFI_NOT_FOUND},
      {"inside a page", AllocateAddress, EfiLoaderData, 1, kBase + 0x20010, EFI_NOT_FOUND},
      {"outside memory", AllocateAddress, EfiLoaderData, 1, 0x1000, EFI_NOT_FOUND},
      {"ceiling below memory", AllocateMaxAddress, EfiLoaderData, 1, kBase - 1, EFI_OUT_OF_RESOURCES},
      {"no room under the ceiling", AllocateMaxAddress, EfiLoaderData, 32, kBase + 0x10000 - 1, EFI_OUT_OF_RESOURCES},
      {"more than memory", AllocateAnyPages, EfiLoaderData, 4096, 0, EFI_OUT_OF_RESOURCES},
      {"conventional memory", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER},
  };
  for (const Refusal &R : Refusals) {
    EFI_PHYSICAL_ADDRESS Address = R.Address;
    EXPECT_EQ(BS()->AllocatePages(R.Type, static_cast<EFI_MEMORY_TYPE>(R.MemoryType), R.Pages, &Address), R.Expected)
        << R.What;
    EXPECT_EQ(Address, R.Address) << R.What << ": a refusal leaves the address alone";
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> M = Map();
  auto TypeAt = [&](UINT64 Address) {
    for (const auto &D : M) {
      if (D.PhysicalStart <= Address && Address < D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE) {
        return D.Type;
      }
    }
    return static_cast<UINT32>(0xFFFFFFFFu);
  };
  EXPECT_EQ(TypeAt(Any), (UINT32)EfiLoaderData);
  EXPECT_EQ(TypeAt(Max), (UINT32)EfiBootServicesData);
  EXPECT_EQ(TypeAt(At + 2 * EFI_PAGE_SIZE), (UINT32)EfiRuntimeServicesData);
  EXPECT_EQ(TypeAt(kBase), (UINT32)EfiConventionalMemory);
  UINT64 Pages = 0;
  for (const auto &D : M) {
    Pages += D.NumberOfPages;
  }
  EXPECT_EQ(Pages, (16ull << 20) / EFI_PAGE_SIZE);

  // Freeing part of a range is allowed; freeing what is not allocated is not.
  EXPECT_EQ(BS()->FreePages(At + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePages(At + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(BS()->FreePages(At + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw->LivePages(), 2u + 1u + 2u);
  EXPECT_EQ(BS()->FreePages(At, 1), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePages(At + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePages(Max, 1), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePages(Any, 2), EFI_SUCCESS);
  EXPECT_EQ(Map().size(), 1u);  // merged back into one free range
}

TEST_F(MemoryMapTest, LeakedPagesAppearInTheReport) {
  CheckLeaks = false;
  VOID *Pages = AllocatePages(3);
  ASSERT_NE(Pages, nullptr);
  std::string Report = Fw->LeakReport();
  EXPECT_NE(Report.find("1 page range(s), 3 pages"), std::string::npos) << Report;
  FreePages(Pages, 3);
  EXPECT_TRUE(Fw->LeakFree());
}

// Pool comes out of pages on a board, so a pool allocation or free may
// change the map: the key moves on, and a key read before is stale.
TEST_F(MemoryMapTest, PoolAllocationsAndFreesMoveTheKey) {
  UINTN Before = 0;
  Map(&Before);
  VOID *Block = AllocatePool(64);
  ASSERT_NE(Block, nullptr);
  UINTN AfterAllocation = Fw->MapKey();
  FreePool(Block);
  UINTN AfterFree = Fw->MapKey();
  EXPECT_NE(AfterAllocation, Before);
  EXPECT_NE(AfterFree, AfterAllocation);
  // A refused allocation changes nothing.
  VOID *Refused = nullptr;
  EXPECT_EQ(BS()->AllocatePool(EfiConventionalMemory, 64, &Refused), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw->MapKey(), AfterFree);
  EXPECT_EQ(BS()->ExitBootServices(Fw->CoreImage(), Before), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw->BootServicesExited());
}

// The first ExitBootServices signals the exit groups before it looks at
// the key, as firmware may; a notification that changes the map makes
// even a fresh key stale. From then on only GetMemoryMap and another try
// may be called, and after the exit no boot service at all.
TEST_F(MemoryMapTest, ExitBootServicesSignalsFirstAndThenNeedsTheCurrentKey) {
  CheckLeaks = false;
  std::vector<std::string> Reports;
  Fw->SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
  struct Notify {
    int Count = 0;
    VOID *Block = nullptr;
  } Seen;
  Seen.Block = AllocatePool(64);
  ASSERT_NE(Seen.Block, nullptr);
  EFI_EVENT Exit = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                              [](EFI_EVENT, VOID *Context) {
                                Notify *N = static_cast<Notify *>(Context);
                                N->Count++;
                                FreePool(N->Block);  // a driver letting go of its buffers
                              },
                              &Seen, &Exit),
            EFI_SUCCESS);
  UINTN Key = 0;
  Map(&Key);
  EXPECT_EQ(BS()->ExitBootServices(Fw->CoreImage(), Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Seen.Count, 1);
  EXPECT_FALSE(Fw->BootServicesExited());
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(AllocatePool(8), nullptr);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_NE(Reports[0].find("AllocatePool called after a failed ExitBootServices"), std::string::npos) << Reports[0];

  Map(&Key);
  ASSERT_EQ(BS()->ExitBootServices(Fw->CoreImage(), Key), EFI_SUCCESS);
  EXPECT_EQ(Seen.Count, 1) << "signalled again";
  EXPECT_TRUE(Fw->BootServicesExited());
  EXPECT_EQ(ST()->BootServices, nullptr);
  EXPECT_EQ(Reports.size(), 1u);
  // Any boot service now is a test failure; runtime services still work.
  EXPECT_EQ(AllocatePool(8), nullptr);
  BS()->Stall(1);
  ASSERT_EQ(Reports.size(), 3u);
  EXPECT_NE(Reports[1].find("AllocatePool called after ExitBootServices"), std::string::npos) << Reports[1];
  EFI_TIME Time{};
  EXPECT_EQ(RT()->GetTime(&Time, nullptr), EFI_SUCCESS);
}

}  // namespace
}  // namespace hostfw
