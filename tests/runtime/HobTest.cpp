/*
 * Checks HOB lookup and walking against lists laid out by hand in memory. HobList appends headers
 * back to back, and a test then either publishes the list through the fake firmware's
 * configuration tables or hands it straight to the walker. The end marker must be in place before
 * a walk starts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/HobLib.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

// A HOB list built in 8-byte-aligned storage.
struct HobList {
  std::vector<UINT64> Storage;
  size_t Used = 0;
  HobList() : Storage(64) {}
  void *Add(UINT16 Type, UINT16 Length) {
    // The total must stay within the 512 bytes of Storage, which is never resized, so returned
    // pointers stay valid.
    auto *Header =
        reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(Storage.data()) + Used);
    memset(Header, 0, Length < 8 ? 8 : Length);
    Header->HobType = Type;
    // A short length is stored as given while 8 bytes are still used up, so well-formed HOBs can
    // follow a malformed one.
    Header->HobLength = Length;
    Used += Length < 8 ? 8 : Length;
    return Header;
  }
  const void *First() const { return Storage.data(); }
};

class Hob : public RuntimeTest {};

TEST_F(Hob, FindsListAndWalksByType) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  auto *Ram1 = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  Ram1->PhysicalStart = 0x40000000;
  List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);
  auto *Ram2 = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  Ram2->PhysicalStart = 0x80000000;
  List.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // Past the end: never reached.
  List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));

  EXPECT_EQ(GetHobList(), nullptr);
  int Other = 0;
  // An unrelated table comes first, so the lookup has to compare GUIDs.
  Fw.AddConfigurationTable(EFI_GUID{1, 2, 3, {4}}, &Other);
  Fw.AddConfigurationTable(gEfiHobListGuid, List.Storage.data());
  ASSERT_EQ(GetHobList(), List.First());

  std::vector<UINT64> Starts;
  // GetNextHob also considers the HOB it is given, so the loop steps past each match first.
  for (const VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobOf(Hob))) {
    Starts.push_back(static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob)->PhysicalStart);
  }
  EXPECT_EQ(Starts, (std::vector<UINT64>{0x40000000, 0x80000000}));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);
  EXPECT_EQ(GetHobType(GetFirstHob(EFI_HOB_TYPE_HANDOFF)), EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_HANDOFF, nullptr), nullptr);
}

TEST_F(Hob, ShortHobEndsTheWalk) {
  for (UINT16 BadLength : {0, 4}) {
    HobList List;
    List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);
    List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, BadLength);  // would loop or misalign
    List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
    List.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    // The short HOB sits at byte 48; the intact descriptor at byte 56 must stay out of reach.
    EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, List.First()), nullptr) << BadLength;
    EXPECT_TRUE(IsEndOfHobList(GetNextHobOf(List.First())));
  }
}

}  // namespace
