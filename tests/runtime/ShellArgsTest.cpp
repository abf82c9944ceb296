/*
 * Runs ShellParseArguments over a table of command lines and compares the package, read back
 * through the ShellArg accessors, with the expected positionals and options. A failed parse has to
 * leave no package and name the offending argument; a successful one has to leave no problem
 * string. A second test covers bad parameters and pool exhaustion, which it provokes through the
 * fake firmware's FailPoolAfter counter.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Pool.h"
#include "runtime/ShellArgs.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

// The null name ends the table, since ShellParseArguments is given no length for it. -b and -?
// have no entry here: the parser knows them itself.
constexpr SHELL_PARAM_ITEM kTable[] = {{u"-f", TypeValue}, {u"-d", TypeValue}, {u"-c", TypeValue},
                                       {u"-a", TypeValue}, {u"-v", TypeFlag},  {nullptr, TypeFlag}};

// Option name -> expected value: nullopt for "absent", "" for "present
// without a value" (no test passes an empty value), else the value.
using Options = std::map<std::string, std::optional<std::string>>;

// One command line and its outcome. Args includes the program name at index 0. Positionals and
// Expected are not looked at when Status is an error.
struct Case {
  const char *Name;
  std::vector<std::u16string> Args;
  // True makes -b an accepted flag, false leaves it an unknown option.
  bool PageBreak;
  EFI_STATUS Status;
  const char *Problem;  // on EFI_VOLUME_CORRUPTED
  std::vector<std::string> Positionals;
  Options Expected;
};

class ShellArgs : public RuntimeTest {};

TEST_F(ShellArgs, ParseRules) {
  // The quotes are part of the argument and come back unchanged; the space inside does not split
  // it.
  const std::u16string Quoted = u"\"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"";
  const Case Cases[] = {
      {"first usage example",
       {u"Tarnboot", u"fs2:Image", u"-d", u"fs2:fdt.dtb", u"-f", u"fs2:ramdisk.img", u"-c", Quoted},
       true,
       EFI_SUCCESS,
       nullptr,
       {"Tarnboot", "fs2:Image"},
       {{"-d", "fs2:fdt.dtb"},
        {"-f", "fs2:ramdisk.img"},
        {"-c", "\"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\""},
        {"-a", std::nullopt},
        {"-b", std::nullopt}}},
      {"-b takes no value",
       {u"Tarnboot", u"Image", u"-b", u"fdt.dtb", u"-f", u"ramdisk.img"},
       true,
       EFI_SUCCESS,
       nullptr,
       {"Tarnboot", "Image", "fdt.dtb"},
       {{"-b", ""}, {"-f", "ramdisk.img"}, {"-d", std::nullopt}}},
      {"-b unknown without page break", {u"T", u"-b"}, false, EFI_VOLUME_CORRUPTED, "-b", {}, {}},
      {"-? always accepted", {u"T", u"-?", u"k"}, false, EFI_SUCCESS, nullptr, {"T", "k"}, {{"-?", ""}}},
      {"unknown option", {u"T", u"k", u"-x", u"y"}, true, EFI_VOLUME_CORRUPTED, "-x", {}, {}},
      {"numbers are options", {u"T", u"-5"}, true, EFI_VOLUME_CORRUPTED, "-5", {}, {}},
      {"slash and plus start options", {u"T", u"/f", u"x"}, true, EFI_VOLUME_CORRUPTED, "/f", {}, {}},
      {"plus", {u"T", u"+f"}, true, EFI_VOLUME_CORRUPTED, "+f", {}, {}},
      {"lone dash", {u"T", u"-"}, true, EFI_VOLUME_CORRUPTED, "-", {}, {}},
      {"names are case-sensitive", {u"T", u"-F", u"x"}, true, EFI_VOLUME_CORRUPTED, "-F", {}, {}},
      {"value option before a table option",
       {u"T", u"k", u"-c", u"-f", u"r"},
       true,
       EFI_SUCCESS,
       nullptr,
       {"T", "k"},
       {{"-c", ""}, {"-f", "r"}}},
      {"value option before an unknown option",
       {u"T", u"k", u"-c", u"-z"},
       true,
       EFI_VOLUME_CORRUPTED,
       "-z",
       {},
       {}},
      {"value option last", {u"T", u"k", u"-f"}, true, EFI_SUCCESS, nullptr, {"T", "k"}, {{"-f", ""}}},
      {"flag leaves the next argument positional",
       {u"T", u"-v", u"k"},
       true,
       EFI_SUCCESS,
       nullptr,
       {"T", "k"},
       {{"-v", ""}}},
      {"caret escapes",
       {u"T", u"^-k", u"^x", u"^", u"-c", u"^-quiet"},
       true,
       EFI_SUCCESS,
       nullptr,
       {"T", "-k", "^x", "^"},
       {{"-c", "-quiet"}}},
      {"first occurrence counts",
       {u"T", u"-f", u"a", u"-f", u"b"},
       true,
       EFI_SUCCESS,
       nullptr,
       {"T"},
       {{"-f", "a"}}},
      {"empty argument is positional", {u"T", u""}, true, EFI_SUCCESS, nullptr, {"T", ""}, {}},
      {"program name only", {u"Tarnboot"}, true, EFI_SUCCESS, nullptr, {"Tarnboot"}, {{"-f", std::nullopt}}},
      {"program name is never an option", {u"-T", u"k"}, true, EFI_SUCCESS, nullptr, {"-T", "k"}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Holds pointers into C.Args, which stays alive for the whole iteration.
    std::vector<const CHAR16 *> Argv;
    for (const auto &Arg : C.Args) {
      Argv.push_back(Arg.c_str());
    }
    SHELL_ARG_PACKAGE *Package = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status =
        ShellParseArguments(kTable, Argv.size(), Argv.data(), C.PageBreak, &Package, &Problem);
    ASSERT_EQ(Status, C.Status);
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Package, nullptr);
      EXPECT_EQ(Narrow(Problem), C.Problem);
      // The problem string is a pool copy that the caller has to free.
      FreePool(Problem);
      continue;
    }
    EXPECT_EQ(Problem, nullptr);
    // The program name counts too, so {T, k} gives 2. A wrong count ends the test before the loop
    // asks for positionals that do not exist.
    ASSERT_EQ(ShellArgPositionalCount(Package), C.Positionals.size());
    for (size_t Index = 0; Index < C.Positionals.size(); Index++) {
      EXPECT_EQ(Narrow(ShellArgPositional(Package, Index)), C.Positionals[Index]) << Index;
    }
    // One past the last index gives null.
    EXPECT_EQ(ShellArgPositional(Package, C.Positionals.size()), nullptr);
    for (const auto &[Name, Value] : C.Expected) {
      std::u16string WideName = Wide(Name);
      EXPECT_EQ(ShellArgPresent(Package, WideName.c_str()), Value.has_value()) << Name;
      const CHAR16 *Got = ShellArgValue(Package, WideName.c_str());
      // An absent option and one present without a value both read as null; ShellArgPresent is
      // what tells them apart.
      if (!Value.has_value() || Value->empty()) {
        EXPECT_EQ(Got, nullptr) << Name;
      } else {
        EXPECT_EQ(Narrow(Got), *Value) << Name;
      }
    }
    ShellArgFreePackage(Package);
  }
}

TEST_F(ShellArgs, ParameterAndAllocationFailures) {
  const CHAR16 *Argv[] = {u"T", u"-x"};
  SHELL_ARG_PACKAGE *Package = nullptr;
  CHAR16 *Problem = nullptr;
  // One bad input at a time: no table, no arguments, no place for the package, then a null string
  // among the arguments.
  EXPECT_EQ(ShellParseArguments(nullptr, 2, Argv, TRUE, &Package, &Problem), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellParseArguments(kTable, 0, Argv, TRUE, &Package, &Problem), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellParseArguments(kTable, 2, Argv, TRUE, nullptr, &Problem), EFI_INVALID_PARAMETER);
  const CHAR16 *WithNull[] = {u"T", nullptr};
  EXPECT_EQ(ShellParseArguments(kTable, 2, WithNull, TRUE, &Package, &Problem), EFI_INVALID_PARAMETER);

  // 0 makes the very first pool allocation fail. The argument count of 1 leaves -x out, so memory
  // is the one thing that can go wrong.
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(ShellParseArguments(kTable, 1, Argv, TRUE, &Package, &Problem), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Package, nullptr);
  // The parse fails as it should even when the copy of the argument cannot
  // be made; nothing is left allocated.
  Fw.FailPoolAfter = 1;
  EXPECT_EQ(ShellParseArguments(kTable, 2, Argv, TRUE, &Package, &Problem), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Problem, nullptr);
  // -1 switches the injected failure off again.
  Fw.FailPoolAfter = -1;
  // The problem argument is optional.
  EXPECT_EQ(ShellParseArguments(kTable, 2, Argv, TRUE, &Package, nullptr), EFI_VOLUME_CORRUPTED);
  // A null package behaves like an empty one.
  EXPECT_FALSE(ShellArgPresent(nullptr, u"-f"));
  EXPECT_EQ(ShellArgPositionalCount(nullptr), 0u);
}

}  // namespace
