// The images of the aarch64 configuration as llvm-readobj sees them: the
// right machine and subsystem, code and data on their own pages, and one
// DIR64 base relocation for every R_AARCH64_RELATIVE of the linked ELF.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "PeTools.h"

namespace {

struct Image {
  std::string Name;
  uint64_t Subsystem;
};

// RAVO_PE_IMAGES is "Name.efi=10,Other.efi=11", set by tests/pe/CMakeLists.txt.
std::vector<Image> Images() {
  std::vector<Image> List;
  std::istringstream Items(RAVO_PE_IMAGES);
  std::string Item;
  while (std::getline(Items, Item, ',')) {
    size_t Equals = Item.find('=');
    List.push_back({Item.substr(0, Equals), std::stoull(Item.substr(Equals + 1))});
  }
  return List;
}

class PeImage : public testing::TestWithParam<Image> {};

TEST_P(PeImage, HeadersSectionsAndBaseRelocations) {
  const std::string Efi = std::string(RAVO_AARCH64_IMAGES) + "/" + GetParam().Name;
  const std::string Elf = Efi.substr(0, Efi.size() - 4) + ".elf";
  ASSERT_TRUE(std::filesystem::exists(Efi)) << Efi << " missing: build the aarch64 configuration (make build)";

  PeReport Report;
  std::string Error;
  ASSERT_TRUE(ReadPe(Efi, Report, Error)) << Error;
  EXPECT_EQ(Report.Machine, "IMAGE_FILE_MACHINE_ARM64 (0xAA64)");
  EXPECT_EQ(Report.Subsystem, GetParam().Subsystem);
  EXPECT_EQ(Report.SectionAlignment, 0x1000u);

  ASSERT_GE(Report.Sections.size(), 3u);
  EXPECT_EQ(Report.Sections.front().Name, ".text");
  EXPECT_EQ(Report.Sections.back().Name, ".reloc");
  EXPECT_EQ(Report.BaseRelocRva, Report.Sections.back().VirtualAddress);
  bool HaveData = false;
  for (const PeSection &Section : Report.Sections) {
    EXPECT_EQ(Section.VirtualAddress % 0x1000, 0u) << Section.Name;
    HaveData |= Section.Name == ".data";
  }
  EXPECT_TRUE(HaveData);
  const PeSection &Text = Report.Sections.front();
  EXPECT_GE(Report.EntryPoint, Text.VirtualAddress);
  EXPECT_LT(Report.EntryPoint, Text.VirtualAddress + Text.VirtualSize);

  // Every DIR64 entry matches one RELATIVE relocation of the ELF, at the
  // same address; nothing else but padding appears.
  std::string Output;
  ASSERT_EQ(RunCommand("llvm-readelf --relocs '" + Elf + "'", Output), 0) << Output;
  std::vector<uint64_t> Relative;
  std::istringstream Lines(Output);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (Line.find("R_AARCH64_") != std::string::npos) {
      ASSERT_NE(Line.find("R_AARCH64_RELATIVE"), std::string::npos) << Line;
      Relative.push_back(std::stoull(Line.substr(0, Line.find(' ')), nullptr, 16));
    }
  }
  std::vector<uint64_t> Dir64;
  for (const PeBaseReloc &Reloc : Report.Relocs) {
    if (Reloc.Type == "DIR64") {
      Dir64.push_back(Reloc.Address);
    } else {
      EXPECT_EQ(Reloc.Type, "ABSOLUTE");
    }
  }
  std::sort(Relative.begin(), Relative.end());
  EXPECT_FALSE(Dir64.empty()) << "a C++ image always has relocated pointers (GOT, tables)";
  EXPECT_EQ(Dir64, Relative);
}

INSTANTIATE_TEST_SUITE_P(Aarch64, PeImage, testing::ValuesIn(Images()), [](const auto &Info) {
  std::string Name = Info.param.Name;
  return Name.substr(0, Name.find('.'));
});

} // namespace
