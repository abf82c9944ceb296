#include <string>

#include "hostfw/Fixture.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"

namespace hostfw {
namespace {

using PoolTest = FirmwareTest;

#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Where the death tests' reads go, so that they are not optimised away.
volatile UINT8 Sink;

// The wrappers take no firmware argument, so the other tests depend on these globals pointing at
// the fixture's firmware.
TEST_F(PoolTest, ProductGlobalsReachThisFirmware) {
  EXPECT_EQ(gST, ST());
  EXPECT_EQ(gBS, BS());
  EXPECT_EQ(gRT, RT());
  EXPECT_EQ(ST()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST_F(PoolTest, AccountingCountsLiveBlocksBytesAndPeak) {
  VOID *A = AllocatePool(100);
  VOID *B = AllocatePool(28);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Fw->LiveBlocks(), 2u);
  EXPECT_EQ(Fw->LiveBytes(), 128u);
  FreePool(A);
  EXPECT_EQ(Fw->LiveBlocks(), 1u);
  EXPECT_EQ(Fw->LiveBytes(), 28u);
  // The peak keeps the earlier 100 + 28 after A is freed, while the live count falls to 28.
  EXPECT_EQ(Fw->PeakBytes(), 128u);
  FreePool(B);
  EXPECT_TRUE(Fw->LeakFree());
}

// A block larger than the board's memory is refused before the host is
// asked for it, even where the host would give it.
TEST_F(PoolTest, NoBlockLargerThanTheBoardsMemory) {
  const UINT64 Memory = Fw->Config().MemorySize;
  // From one byte too many up to the largest 64-bit value, where adding any overhead to the size
  // would wrap around.
  for (UINT64 Size : {Memory + 1, 2 * Memory, UINT64{1} << 40, ~UINT64{0}}) {
    // Starts as a non-null pointer, so the null check shows that the refusal cleared it.
    VOID *Block = &Block;
    EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, Size, &Block), EFI_OUT_OF_RESOURCES) << Size;
    EXPECT_EQ(Block, nullptr);
  }
  // A refusal for size is not counted as an injected failure.
  EXPECT_EQ(Fw->InjectedFailures(), 0u);
  EXPECT_TRUE(Fw->LeakFree());
}

TEST_F(PoolTest, FreshAndFreedMemoryCarryPatterns) {
  UINT8 *Block = static_cast<UINT8 *>(AllocatePool(16));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block[0], 0xA5);
  EXPECT_EQ(Block[15], 0xA5);
  FreePool(Block);
  if (kSanitized) {
    // Held back and poisoned for the sanitizer: the first read stops the run.
    EXPECT_DEATH(Sink = Block[3], "use-after-poison");
  } else {
    EXPECT_EQ(Block[3], 0xAF);  // held back, filled with the pattern
  }
}

TEST_F(PoolTest, DoubleAndForeignFreesAreReportedAndRefused) {
  std::vector<std::string> Reports;
  Fw->SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
  VOID *Block = AllocatePool(8);
  EXPECT_EQ(BS()->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePool(Block), EFI_INVALID_PARAMETER);
  // A stack address was never handed out by the pool, so its report differs from that of the
  // double free.
  int Local = 0;
  EXPECT_EQ(BS()->FreePool(&Local), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_NE(Reports[0].find("already free"), std::string::npos) << Reports[0];
  EXPECT_NE(Reports[1].find("did not return"), std::string::npos) << Reports[1];
}

// Allocates through the product's pool wrapper from a function of its own.
[[gnu::noinline]] VOID *AllocateAtNamedSite(UINTN Size) {
  VOID *Block = AllocatePool(Size);
  asm volatile("" ::: "memory");  // keeps the call out of the caller
  return Block;
}

TEST_F(PoolTest, LeakReportNamesTheFunctionThatAllocated) {
  CheckLeaks = false;
  // The block stays live until the reports are read, as they list only what is still allocated.
  VOID *Kept = AllocateAtNamedSite(24);
  ASSERT_NE(Kept, nullptr);
  std::vector<LiveAllocation> Live = Fw->LiveAllocations();
  ASSERT_EQ(Live.size(), 1u);
  // By default only the service's caller is kept: the allocating function.
  EXPECT_EQ(Live[0].Frames.size(), 1u);
  std::string Report = Fw->LeakReport();
  EXPECT_NE(Report.find("AllocateAtNamedSite"), std::string::npos) << Report;
  FreePool(Kept);
}

TEST(PoolStacks, FullStacksWhenTheRunAsksForThem) {
  Options Deep;
  // The depth is an upper limit: two or three frames pass. The caller's name in the report proves
  // that the stack goes beyond the allocating function.
  Deep.BacktraceDepth = 3;
  Firmware Fw(Deep);
  VOID *Kept = AllocateAtNamedSite(24);
  ASSERT_NE(Kept, nullptr);
  std::vector<LiveAllocation> Live = Fw.LiveAllocations();
  ASSERT_EQ(Live.size(), 1u);
  EXPECT_GT(Live[0].Frames.size(), 1u);
  EXPECT_LE(Live[0].Frames.size(), 3u);
  std::string Report = Fw.LeakReport();
  EXPECT_NE(Report.find("AllocateAtNamedSite"), std::string::npos) << Report;
  EXPECT_NE(Report.find("FullStacksWhenTheRunAsksForThem"), std::string::npos) << Report;
  FreePool(Kept);
  EXPECT_TRUE(Fw.LeakFree());
}

TEST(PoolQuarantine, WritesAfterFreeAreReportedWhenTheBlockLeaves) {
  Options Small;
  Small.QuarantineBytes = 64;
  Firmware Fw(Small);
  std::vector<std::string> Reports;
  Fw.SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
  auto *Victim = static_cast<UINT8 *>(AllocatePool(32));
  ASSERT_NE(Victim, nullptr);
  FreePool(Victim);
  if (kSanitized) {
    EXPECT_DEATH(Victim[5] = 0, "use-after-poison");  // the sanitizer stops the write itself
  } else {
    Victim[5] = 0;  // still held by the quarantine, so the write lands in its poison
  }
  EXPECT_EQ(Fw.BootServices()->FreePool(Victim), EFI_INVALID_PARAMETER);  // a second free, while held
  for (int Index = 0; Index < 3 && Reports.size() < 2; Index++) {
    FreePool(AllocatePool(32));  // later frees push the victim out, unpoisoned to be checked
  }
  ASSERT_EQ(Reports.size(), kSanitized ? 1u : 2u);
  EXPECT_NE(Reports[0].find("already free"), std::string::npos) << Reports[0];
  if (!kSanitized) {
    EXPECT_NE(Reports[1].find("#1 of 32 bytes was written after it was freed (offset 5)"), std::string::npos)
        << Reports[1];
  }
  EXPECT_TRUE(Fw.LeakFree());
}

TEST_F(PoolTest, LeakReportNamesSequenceTagAndSite) {
  CheckLeaks = false;
  // Set before the allocation that is meant to carry it.
  Fw->SetAllocationTag("phase two");
  VOID *Kept = AllocatePool(40);
  ASSERT_NE(Kept, nullptr);
  EXPECT_FALSE(Fw->LeakFree());
  std::string Report = Fw->LeakReport();
  EXPECT_NE(Report.find("1 pool block(s), 40 bytes"), std::string::npos) << Report;
  EXPECT_NE(Report.find("tag \"phase two\""), std::string::npos) << Report;
  // The first frame is the product wrapper that called the service.
  std::vector<LiveAllocation> Live = Fw->LiveAllocations();
  ASSERT_EQ(Live.size(), 1u);
  ASSERT_FALSE(Live[0].Frames.empty());
  EXPECT_NE(Report.find("AllocatePool"), std::string::npos) << Report;
  FreePool(Kept);
}

TEST_F(PoolTest, FaultInjectionFailsTheNthAttemptFromNow) {
  VOID *First = AllocatePool(1);
  // Counting starts at this call, so First does not matter: A is attempt 1, B is attempt 2 and
  // fails, C is attempt 3.
  Fw->FailAllocation(2);
  VOID *A = AllocatePool(1);
  VOID *B = AllocatePool(1);
  VOID *C = AllocatePool(1);
  EXPECT_NE(A, nullptr);
  EXPECT_EQ(B, nullptr);
  EXPECT_NE(C, nullptr);
  EXPECT_EQ(Fw->InjectedFailures(), 1u);
  // The total does include First and the failed B.
  EXPECT_EQ(Fw->AllocationCount(), 4u);
  FreePool(First);
  FreePool(A);
  FreePool(C);
}

TEST_F(PoolTest, FaultInjectionFailsEverythingAfterN) {
  Fw->FailAllocationsAfter(1);
  VOID *A = AllocatePool(1);
  EFI_EVENT Event = nullptr;
  EXPECT_NE(A, nullptr);
  EXPECT_EQ(AllocatePool(1), nullptr);
  // Pool blocks, events and pages share the same fault setting. With A as the one success, these
  // three calls fail, which gives the three injected failures below.
  EXPECT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocatePages(1), nullptr);
  Fw->ClearAllocationFaults();
  VOID *B = AllocatePool(1);
  EXPECT_NE(B, nullptr);
  EXPECT_EQ(Fw->InjectedFailures(), 3u);
  FreePool(A);
  FreePool(B);
}

// The sweep pattern later tests use: fail each allocation once until a run
// sees no injected failure.
static EFI_STATUS ThreeAllocations() {
  // The three are attempted before any result is checked, so a failure does not change the number
  // of attempts. In a failing run one pointer is null, and FreePool has to accept it.
  VOID *A = AllocatePool(4);
  VOID *B = AllocatePool(4);
  VOID *C = AllocatePool(4);
  EFI_STATUS Status = (A && B && C) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  FreePool(C);
  FreePool(B);
  FreePool(A);
  return Status;
}

TEST(PoolSweep, EachAllocationFailsOnceUntilCovered) {
  int Runs = 0;
  for (uint64_t N = 1;; N++) {
    // A new firmware for each pass restarts the attempt count and the leak accounting.
    Firmware Fw;
    Fw.FailAllocation(N);
    EFI_STATUS Status = ThreeAllocations();
    ASSERT_TRUE(Fw.LeakFree()) << Fw.LeakReport();
    // Passes 1 to 3 each lose one allocation. In pass 4 the fourth attempt never comes, nothing is
    // injected and the sweep ends with Runs at 3.
    if (Fw.InjectedFailures() == 0) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    Runs++;
  }
  EXPECT_EQ(Runs, 3);
}

TEST_F(PoolTest, InvalidPoolTypesAreRejected) {
  VOID *Buffer = nullptr;
  EXPECT_EQ(BS()->AllocatePool(EfiConventionalMemory, 8, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->AllocatePool(EfiMaxMemoryType, 8, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Calls rejected for their arguments are not counted as attempts, so they do not shift the
  // numbering that FailAllocation uses.
  EXPECT_EQ(Fw->AllocationCount(), 0u);
}

}  // namespace
}  // namespace hostfw
