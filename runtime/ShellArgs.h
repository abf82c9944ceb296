// Parsing a shell argument list against an option table.
//
// Rules: Argv[0], the program's name, is always positional argument 0.
// Every later argument that begins with '-', '/' or '+' is an option
// (numbers are not exempt: "-5" is an option). An option is looked up by
// exact, case-sensitive name; "-?" is always accepted as a flag, and
// "-b" too when AutoPageBreak is set (the caller then switches the
// console's page break on when it is present). An option found nowhere
// stops the parse with EFI_VOLUME_CORRUPTED and names the argument. A
// value option takes the next argument as its value unless that argument
// is itself an option (the option is then present without a value, and
// the next argument is parsed on its own). Every other argument is
// positional. A leading '^' followed by '-', '/' or '+' is dropped from
// positional arguments and values, so they can begin with those
// characters. When an option is given twice, the first occurrence counts.
#pragma once

#include "uefi/Base.h"

enum SHELL_PARAM_TYPE : UINT32 {
  TypeFlag,   // stands alone
  TypeValue,  // takes the next argument
};

struct SHELL_PARAM_ITEM {
  const CHAR16 *Name;  // with its '-', e.g. u"-f"; null ends the table
  SHELL_PARAM_TYPE Type;
};

// The parse result. Its strings point into the argument list, which must
// outlive it.
struct SHELL_ARG_PACKAGE;

// Package receives the result, which the caller frees with
// ShellArgFreePackage. ProblemParam (optional) receives, on
// EFI_VOLUME_CORRUPTED only, a pool copy of the offending argument that the
// caller frees (null if that copy could not be made); otherwise null.
// EFI_INVALID_PARAMETER: null Table, Package, Argv or an Argv entry, or
// Argc 0. EFI_OUT_OF_RESOURCES: no memory.
[[nodiscard]] EFI_STATUS ShellParseArguments(const SHELL_PARAM_ITEM *Table, UINTN Argc,
                                             const CHAR16 *const *Argv, BOOLEAN AutoPageBreak,
                                             SHELL_ARG_PACKAGE **Package, CHAR16 **ProblemParam);
VOID ShellArgFreePackage(SHELL_ARG_PACKAGE *Package);

// True when the option (flag or value option) was given.
BOOLEAN ShellArgPresent(const SHELL_ARG_PACKAGE *Package, const CHAR16 *Name);
// The option's value; null when it is absent or has no value.
const CHAR16 *ShellArgValue(const SHELL_ARG_PACKAGE *Package, const CHAR16 *Name);
// Positional arguments, the program's name being number 0.
UINTN ShellArgPositionalCount(const SHELL_ARG_PACKAGE *Package);
// Null when Index is out of range.
const CHAR16 *ShellArgPositional(const SHELL_ARG_PACKAGE *Package, UINTN Index);
