// Device-tree addresses as both readers of trees use them: Tarnboot for
// its board devices and the platform network image for U-Boot's
// virtio-mmio NIC. Trees come from the device-tree compiler.
#include "runtime/FdtAddress.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/tarnboot/TestFiles.h"

namespace {

using tarnboot_test::CompileTree;

// The same eight bytes are placed at offsets 0 to 3, so three of the four passes read from an
// address that is not four-byte aligned. One cell gives the first 32 bits, two cells join as high
// then low, and a count of zero gives 0.
TEST(FdtAddress, CellsAtAnyAlignmentAndCountsAsTheKernelReadsThem) {
  const uint8_t Cells[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  for (size_t Offset = 0; Offset < 4; Offset++) {
    SCOPED_TRACE(Offset);
    uint8_t Buffer[16] = {};
    std::memcpy(Buffer + Offset, Cells, sizeof(Cells));
    EXPECT_EQ(FdtReadCells(Buffer + Offset, 1), 0x12345678u);
    EXPECT_EQ(FdtReadCells(Buffer + Offset, 2), 0x123456789ABCDEF0u);
    EXPECT_EQ(FdtReadCells(Buffer + Offset, 0), 0u);
  }

  std::vector<uint8_t> Bare = CompileTree("/ { bus { }; };");
  std::vector<uint8_t> Odd = CompileTree(
      "/ { #address-cells = <3>; #size-cells = <0>; bus { #address-cells = <1>; #size-cells = <2>; }; };");
  // An empty result has no tree header to read, so the test stops before libfdt gets it.
  ASSERT_FALSE(Bare.empty());
  ASSERT_FALSE(Odd.empty());
  // Without the properties: 1 and 1 at the root, 2 and 1 below a node.
  int BareBus = fdt_path_offset(Bare.data(), "/bus");
  EXPECT_EQ(FdtRootAddressCells(Bare.data()), 1);
  EXPECT_EQ(FdtRootSizeCells(Bare.data()), 1);
  EXPECT_EQ(FdtChildAddressCells(Bare.data(), BareBus), 2);
  EXPECT_EQ(FdtChildSizeCells(Bare.data(), BareBus), 1);
  // Counts other than 1 and 2 are refused.
  int OddBus = fdt_path_offset(Odd.data(), "/bus");
  EXPECT_EQ(FdtRootAddressCells(Odd.data()), -1);
  EXPECT_EQ(FdtRootSizeCells(Odd.data()), -1);
  // The node's own properties decide here: /bus has 1 and 2, so the refused counts at the root do
  // not spread to its children.
  EXPECT_EQ(FdtChildAddressCells(Odd.data(), OddBus), 1);
  EXPECT_EQ(FdtChildSizeCells(Odd.data(), OddBus), 2);
}

// A reg address starts on the parent's bus and passes through the ranges of each bus on the way to
// the root. Behind one bus, 0x3e00 + 0xa000000 gives 0xA003E00. Through the second range, 0x100200
// lies 0x200 into the window at 0x100000, which maps to 0x100000000, so the result is 0x100000200.
// Behind two buses, 0x10 + 0x200000 + 0x40000000 gives 0x40200010.
TEST(FdtAddress, RegAddressesAreReadWithTheParentsCellsAndTranslatedUpTheBuses) {
  struct Case {
    const char *Name;
    // In a ranges entry the child address and the size use the bus's own cell counts, and the
    // parent address uses those of the node above. So <0x0 0x0 0xa000000 0x100000> is child 0,
    // parent 0xA000000, size 0x100000.
    std::string Tree;
    const char *Path;
    // Empty when the address must be refused: no ranges on the bus, no window that holds the
    // address, a short or absent reg, or three address cells.
    std::optional<uint64_t> Address;
  } Cases[] = {
      {"under the root, two cells", R"(/ { #address-cells = <2>; #size-cells = <2>;
         virtio_mmio@a000000 { compatible = "virtio,mmio"; reg = <0x0 0xa000000 0x0 0x200>; }; };)",
       "/virtio_mmio@a000000", 0xA000000},
      {"under the root, one cell", R"(/ { #address-cells = <1>; #size-cells = <1>;
         virtio_mmio@a000000 { reg = <0xa000000 0x200>; }; };)",
       "/virtio_mmio@a000000", 0xA000000},
      {"above 4 GiB", R"(/ { #address-cells = <2>; #size-cells = <2>;
         dev@1 { reg = <0x1 0x2000 0x0 0x200>; }; };)",
       "/dev@1", 0x100002000},
      // The bus's own one cell, not the root's two, and its window.
      {"behind a bus with ranges", R"(/ { #address-cells = <2>; #size-cells = <2>;
         soc { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0xa000000 0x100000>;
           virtio_mmio@3e00 { reg = <0x3e00 0x200>; }; }; };)",
       "/soc/virtio_mmio@3e00", 0xA003E00},
      {"through the second range", R"(/ { #address-cells = <2>; #size-cells = <2>;
         soc { #address-cells = <1>; #size-cells = <1>;
           ranges = <0x0 0x0 0x8000000 0x1000>, <0x100000 0x1 0x0 0x10000>;
           dev@100200 { reg = <0x100200 0x100>; }; }; };)",
       "/soc/dev@100200", 0x100000200},
      {"behind two buses", R"(/ { #address-cells = <2>; #size-cells = <2>;
         outer { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0x40000000 0x1000000>;
           inner { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x200000 0x10000>;
             dev@10 { reg = <0x10 0x10>; }; }; }; };)",
       "/outer/inner/dev@10", 0x40200010},
      {"an empty ranges maps one to one", R"(/ { #address-cells = <2>; #size-cells = <2>;
         soc { #address-cells = <2>; #size-cells = <2>; ranges;
           dev@9000000 { reg = <0x0 0x9000000 0x0 0x1000>; }; }; };)",
       "/soc/dev@9000000", 0x9000000},
      {"a bus without ranges is not memory-mapped", R"(/ { #address-cells = <2>; #size-cells = <2>;
         i2c { #address-cells = <1>; #size-cells = <0>; dev@50 { reg = <0x50>; }; }; };)",
       "/i2c/dev@50", std::nullopt},
      {"an address in no range", R"(/ { #address-cells = <2>; #size-cells = <2>;
         soc { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0xa000000 0x1000>;
           dev@2000 { reg = <0x2000 0x100>; }; }; };)",
       "/soc/dev@2000", std::nullopt},
      {"a reg shorter than one address", R"(/ { #address-cells = <2>; #size-cells = <2>;
         dev@0 { reg = <0x0>; }; };)",
       "/dev@0", std::nullopt},
      {"no reg", R"(/ { dev { }; };)", "/dev", std::nullopt},
      {"three address cells", R"(/ { #address-cells = <3>; #size-cells = <1>;
         dev@0 { reg = <0x0 0x0 0x1000 0x10>; }; };)",
       "/dev@0", std::nullopt},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Tree = CompileTree(C.Tree);
    ASSERT_FALSE(Tree.empty());
    int Node = fdt_path_offset(Tree.data(), C.Path);
    // A path that is not in the tree gives a negative offset; stopping here keeps a mistyped case
    // from passing as a refusal.
    ASSERT_GE(Node, 0);
    // A value that no case expects as its address, so a write on a refused node shows.
    UINT64 Address = 0x5A5A5A5A;
    BOOLEAN Found = TranslatedRegAddress(Tree.data(), Node, &Address);
    EXPECT_EQ(Found != FALSE, C.Address.has_value());
    // A refused node leaves the output as it was.
    EXPECT_EQ(Address, C.Address.value_or(0x5A5A5A5A));
  }
}

}  // namespace
