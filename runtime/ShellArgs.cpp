/*
 * Sorts an argument list into options and positionals in a single pass, then answers queries from
 * the result. The result is one zeroed pool block holding pointers, not copies, so one free
 * releases it. It is handed to the caller only after the whole list has parsed. The query
 * functions take a null package as an empty one.
 */
#include "runtime/ShellArgs.h"

#include "runtime/Pool.h"
#include "runtime/String.h"

struct SHELL_ARG_OPTION {
  const CHAR16 *Name;
  // Null for a flag, and for a value option that was given without a value.
  const CHAR16 *Value;
};

// One allocation: the header, then Argc option slots and Argc positional
// slots (no more of either can occur).
struct SHELL_ARG_PACKAGE {
  UINTN OptionCount;
  UINTN PositionalCount;
  SHELL_ARG_OPTION *Options;
  const CHAR16 **Positionals;
};

namespace {

constexpr SHELL_PARAM_ITEM kHelpFlag = {u"-?", TypeFlag};
constexpr SHELL_PARAM_ITEM kPageBreakFlag = {u"-b", TypeFlag};

bool IsOption(const CHAR16 *Argument) {
  return Argument[0] == '-' || Argument[0] == '/' || Argument[0] == '+';
}

// Skips the '^' by moving the pointer, so no copy is needed: "^-x" yields "-x", while "^x" stays
// as it is.
const CHAR16 *Unescape(const CHAR16 *Argument) {
  if (Argument[0] == '^' && (Argument[1] == '-' || Argument[1] == '/' || Argument[1] == '+')) {
    return Argument + 1;
  }
  return Argument;
}

// The caller's table is searched first, so its own "-?" or "-b" entry, perhaps with another type,
// wins over the built-in one.
const SHELL_PARAM_ITEM *Lookup(const SHELL_PARAM_ITEM *Table, const CHAR16 *Name, BOOLEAN AutoPageBreak) {
  for (const SHELL_PARAM_ITEM *Item = Table; Item->Name != nullptr; Item++) {
    if (StrCmp(Item->Name, Name) == 0) {
      return Item;
    }
  }
  if (StrCmp(Name, kHelpFlag.Name) == 0) {
    return &kHelpFlag;
  }
  if (AutoPageBreak && StrCmp(Name, kPageBreakFlag.Name) == 0) {
    return &kPageBreakFlag;
  }
  return nullptr;
}

// Scans in the order given on the command line, which is why the first of two equal options
// counts.
const SHELL_ARG_OPTION *Find(const SHELL_ARG_PACKAGE *Package, const CHAR16 *Name) {
  if (Package == nullptr || Name == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Package->OptionCount; Index++) {
    if (StrCmp(Package->Options[Index].Name, Name) == 0) {
      return &Package->Options[Index];
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS ShellParseArguments(const SHELL_PARAM_ITEM *Table, UINTN Argc, const CHAR16 *const *Argv,
                               BOOLEAN AutoPageBreak, SHELL_ARG_PACKAGE **Package, CHAR16 **ProblemParam) {
  if (ProblemParam != nullptr) {
    *ProblemParam = nullptr;
  }
  if (Table == nullptr || Package == nullptr || Argv == nullptr || Argc == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Argc; Index++) {
    if (Argv[Index] == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  *Package = nullptr;

  // Each argument fills at most one slot of either kind, so Argc of each is enough and the parse
  // loop needs no bounds checks.
  UINTN Size = sizeof(SHELL_ARG_PACKAGE) + Argc * (sizeof(SHELL_ARG_OPTION) + sizeof(const CHAR16 *));
  auto *Result = static_cast<SHELL_ARG_PACKAGE *>(AllocateZeroPool(Size));
  if (Result == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Result->Options = reinterpret_cast<SHELL_ARG_OPTION *>(Result + 1);
  Result->Positionals = reinterpret_cast<const CHAR16 **>(Result->Options + Argc);
  Result->Positionals[Result->PositionalCount++] = Argv[0];

  for (UINTN Index = 1; Index < Argc; Index++) {
    const CHAR16 *Argument = Argv[Index];
    if (!IsOption(Argument)) {
      Result->Positionals[Result->PositionalCount++] = Unescape(Argument);
      continue;
    }
    const SHELL_PARAM_ITEM *Item = Lookup(Table, Argument, AutoPageBreak);
    if (Item == nullptr) {
      if (ProblemParam != nullptr) {
        *ProblemParam = StrDuplicate(Argument);
      }
      ShellArgFreePackage(Result);
      return EFI_VOLUME_CORRUPTED;
    }
    SHELL_ARG_OPTION &Option = Result->Options[Result->OptionCount++];
    // The name comes from the table, not from Argv, so the table's strings must outlive the
    // package too.
    Option.Name = Item->Name;
    Option.Value = nullptr;
    // The test looks at the raw argument, before Unescape. For a value option "-n", "-n ^-5" gives
    // the value "-5", while "-n -5" leaves it null and parses "-5" as an option next.
    if (Item->Type == TypeValue && Index + 1 < Argc && !IsOption(Argv[Index + 1])) {
      Option.Value = Unescape(Argv[++Index]);
    }
  }
  *Package = Result;
  return EFI_SUCCESS;
}

VOID ShellArgFreePackage(SHELL_ARG_PACKAGE *Package) {
  FreePool(Package);
}

BOOLEAN ShellArgPresent(const SHELL_ARG_PACKAGE *Package, const CHAR16 *Name) {
  return Find(Package, Name) != nullptr;
}

const CHAR16 *ShellArgValue(const SHELL_ARG_PACKAGE *Package, const CHAR16 *Name) {
  const SHELL_ARG_OPTION *Option = Find(Package, Name);
  return Option == nullptr ? nullptr : Option->Value;
}

UINTN ShellArgPositionalCount(const SHELL_ARG_PACKAGE *Package) {
  return Package == nullptr ? 0 : Package->PositionalCount;
}

const CHAR16 *ShellArgPositional(const SHELL_ARG_PACKAGE *Package, UINTN Index) {
  if (Package == nullptr || Index >= Package->PositionalCount) {
    return nullptr;
  }
  return Package->Positionals[Index];
}
