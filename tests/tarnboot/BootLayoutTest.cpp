// The checks before the point of no return, one table: each layout with
// the tree that describes its memory, and every line it must print.
#include "tarnboot/BootLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "tests/tarnboot/TestFiles.h"

namespace {

using tarnboot_test::CompileTree;

// 256 MiB from 0x40000000, a reservation at 0x4F000000 (64 KiB) and a
// reserved-memory region at 0x4E000000 (1 MiB).
const char kTree[] = R"(/memreserve/ 0x4F000000 0x10000;
/ { #address-cells = <2>; #size-cells = <2>;
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; };
  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
    tee@4e000000 { reg = <0 0x4E000000 0 0x100000>; no-map; };
    gone@4d000000 { reg = <0 0x4D000000 0 0x100000>; status = "disabled"; }; };
  chosen { }; };)";

// Runs CheckBootLayout over a table of layouts and compares both the status and the whole console
// output. The trees are compiled first, and pages are allocated at TreeAt so that each case can
// copy its tree to the address its layout names. The cases share one simulated firmware, so the
// loop rewrites the tree and clears the console before each check. The pages are freed once the
// table is done.
class BootLayoutTest : public hostfw::FirmwareTest {};

TEST_F(BootLayoutTest, EveryViolationIsNamedWithItsAddresses) {
  std::vector<uint8_t> Tree = CompileTree(kTree);
  std::vector<uint8_t> NoMemory = CompileTree("/ { #address-cells = <2>; #size-cells = <2>; chosen { }; };");
  std::vector<uint8_t> Disabled = CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; status = "disabled"; }; };)");
  // Banks that meet at 0x48000000, in two nodes and in one; banks with a
  // page between them; a reservation whose end wraps past the top.
  std::vector<uint8_t> Adjacent = CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
    memory@48000000 { device_type = "memory"; reg = <0 0x48000000 0 0x8000000>; };
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x8000000>; }; };)");
  std::vector<uint8_t> OneNode = CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0 0x48000000 0 0x8000000>, <0 0x40000000 0 0x8000000>; }; };)");
  std::vector<uint8_t> Gap = CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x7FFF000>, <0 0x48000000 0 0x8000000>; }; };)");
  std::vector<uint8_t> Wrapping = CompileTree(R"(/memreserve/ 0x48000000 0xFFFFFFFFC0000000;
/ { #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; }; };)");
  // The checks read the tree where the layout says it is: in the
  // simulator's memory at TreeAt.
  const UINT64 TreeAt = 0x4C000000;
  EFI_PHYSICAL_ADDRESS Pages = TreeAt;
  ASSERT_EQ(BS()->AllocatePages(AllocateAddress, EfiBootServicesData, 16, &Pages), EFI_SUCCESS);
  struct Case {
    const char *Name;
    BootLayout Layout;
    const std::vector<uint8_t> *Tree;
    EFI_STATUS Expected;
    const char *Output;
  } Cases[] = {
      {"a sound layout", {0x40000000, 0x2020000, 0, 0x47F00000, 0x100000, TreeAt, 0x400}, &Tree,
       EFI_SUCCESS, ""},
      {"a reservation the tree allows", {0x40000000, 0x1000, 0, 0x4D000000, 0x100000, TreeAt, 0x400}, &Tree,
       EFI_SUCCESS, ""},
      {"kernel off its boundary", {0x40080000, 0x1000, 0, 0, 0, TreeAt, 0x400}, &Tree, EFI_LOAD_ERROR,
       "ERROR: The kernel 0x40080000-0x40081000 is not at a 2 MiB boundary + its text_offset 0x0.\n"},
      {"tree off 8 bytes and too large", {0x40000000, 0x1000, 0, 0, 0, TreeAt + 4, 0x200001}, &Tree,
       EFI_LOAD_ERROR,
       "ERROR: The device tree is 0x200001 bytes; the boot protocol allows at most 0x200000.\n"
       "ERROR: The device tree at 0x4C000004 is not on an 8-byte boundary.\n"},
      {"RAM disk beyond memory", {0x40000000, 0x1000, 0, 0x4FFF0000, 0x20000, TreeAt, 0x400}, &Tree,
       EFI_LOAD_ERROR,
       "ERROR: The RAM disk 0x4FFF0000-0x50010000 lies outside the system memory of the device tree.\n"},
      {"RAM disk inside the kernel's footprint", {0x40000000, 0x7800000, 0, 0x40800000, 0x100000, TreeAt, 0x400},
       &Tree, EFI_LOAD_ERROR,
       "ERROR: The RAM disk 0x40800000-0x40900000 overlaps the kernel 0x40000000-0x47800000.\n"},
      {"tree over the RAM disk", {0x40000000, 0x1000, 0, TreeAt - 0x100, 0x200, TreeAt, 0x400}, &Tree,
       EFI_LOAD_ERROR,
       "ERROR: The device tree 0x4C000000-0x4C000400 overlaps the RAM disk 0x4BFFFF00-0x4C000100.\n"},
      {"kernel over a reservation and a reserved region",
       {0x4E000000, 0x1100000, 0, 0, 0, TreeAt, 0x400}, &Tree, EFI_LOAD_ERROR,
       "ERROR: The kernel 0x4E000000-0x4F100000 overlaps reserved memory 0x4F000000-0x4F010000.\n"
       "ERROR: The kernel 0x4E000000-0x4F100000 overlaps reserved memory 0x4E000000-0x4E100000.\n"},
      {"a tree without memory", {0x40000000, 0x1000, 0, 0, 0, TreeAt, 0x400}, &NoMemory, EFI_LOAD_ERROR,
       "ERROR: The device tree describes no system memory.\n"},
      {"a kernel across two adjacent banks", {0x47000000, 0x2000000, 0, 0, 0, TreeAt, 0x400}, &Adjacent,
       EFI_SUCCESS, ""},
      {"a kernel across two adjacent banks of one node", {0x47000000, 0x2000000, 0, 0, 0, TreeAt, 0x400},
       &OneNode, EFI_SUCCESS, ""},
      {"a kernel across a gap between banks", {0x47000000, 0x2000000, 0, 0, 0, TreeAt, 0x400}, &Gap,
       EFI_LOAD_ERROR, "ERROR: The kernel 0x47000000-0x49000000 lies outside the system memory of the device tree.\n"},
      {"a reservation whose end wraps", {0x40000000, 0x1000, 0, 0x4A000000, 0x1000, TreeAt, 0x400}, &Wrapping,
       EFI_LOAD_ERROR,
       "ERROR: The RAM disk 0x4A000000-0x4A001000 overlaps reserved memory 0x48000000-0xFFFFFFFFFFFFFFFF.\n"
       "ERROR: The device tree 0x4C000000-0x4C000400 overlaps reserved memory 0x48000000-0xFFFFFFFFFFFFFFFF.\n"},
      {"a disabled memory node is none", {0x40000000, 0x1000, 0, 0, 0, TreeAt, 0x400}, &Disabled,
       EFI_LOAD_ERROR, "ERROR: The device tree describes no system memory.\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_FALSE(C.Tree->empty());
    std::memcpy(reinterpret_cast<void *>(C.Layout.Tree), C.Tree->data(), C.Tree->size());
    Fw->ClearConsole();
    EXPECT_EQ(CheckBootLayout(C.Layout), C.Expected);
    EXPECT_EQ(Fw->ConsoleUtf8(), C.Output);
  }
  EXPECT_EQ(BS()->FreePages(Pages, 16), EFI_SUCCESS);
}

}  // namespace
