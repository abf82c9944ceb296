// The boot request from the UEFI Shell's argument list.
#include "tarnboot/ShellArguments.h"

#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "runtime/ShellArgs.h"
#include "runtime/String.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/LoadOptions.h"
#include "tarnboot/Messages.h"
#include "tarnboot/StandardMessages.h"
#include "uefi/Shell.h"

namespace {

// Every option takes a value but -h; -b (page break) and -? are always
// accepted as flags besides.
constexpr SHELL_PARAM_ITEM kOptions[] = {
    {u"-f", TypeValue},
    {u"-d", TypeValue},
    {u"-c", TypeValue},
    {u"-a", TypeValue},
    {u"-h", TypeFlag},
    {u"-l", TypeFlag},
    {nullptr, TypeFlag},
};

// A copy of Value, or of its inside when it is wrapped in double quotes.
CHAR16 *CopyCommandLine(const CHAR16 *Value) {
  UINTN Length = StrLen(Value);
  if (Length >= 2 && Value[0] == u'"' && Value[Length - 1] == u'"') {
    CHAR16 *Copy = (CHAR16 *)AllocatePool((Length - 1) * sizeof(CHAR16));
    if (Copy != nullptr) {
      for (UINTN I = 0; I < Length - 2; I++) {
        Copy[I] = Value[I + 1];
      }
      Copy[Length - 2] = 0;
    }
    return Copy;
  }
  return StrDuplicate(Value);
}

}  // namespace

EFI_STATUS ParseShellArguments(EFI_HANDLE ImageHandle, CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd,
                               CHAR16 **CommandLine, UINTN *MachineType) {
  *Kernel = *Fdt = *Initrd = *CommandLine = nullptr;
  *MachineType = kNoMachineType;

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
  EFI_SHELL_PROTOCOL *Shell;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&Parameters)) ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, (VOID **)&Shell))) {
    return EFI_ABORTED;
  }

  SHELL_ARG_PACKAGE *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ShellParseArguments(kOptions, Parameters->Argc, Parameters->Argv, TRUE, &Package, &Problem);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintMessage(MessageInvalidParameter, Problem);
    }
    FreePool(Problem);
    return Status;
  }
  if (ShellArgPresent(Package, u"-b")) {
    Shell->EnablePageBreak();
  }

  const CHAR16 *MachineValue = ShellArgValue(Package, u"-a");
  const CHAR16 *FdtValue = ShellArgValue(Package, u"-d");
  const CHAR16 *InitrdValue = ShellArgValue(Package, u"-f");
  const CHAR16 *CommandValue = ShellArgValue(Package, u"-c");

  // The application's own name is positional argument 0.
  if (ShellArgPresent(Package, u"-h") || ShellArgPresent(Package, u"-?")) {
    PrintUsage();  // only the usage was asked for: no kernel, no failure
  } else if (ShellArgPresent(Package, u"-l")) {
    ListBootSources(ImageHandle);  // only the list was asked for
  } else if (ShellArgPositionalCount(Package) > 2) {
    // A second word: most often a value with spaces that lost its quotes.
    PrintMessage(MessageStrayWord, ShellArgPositional(Package, 2));
    Status = EFI_INVALID_PARAMETER;
  } else if (ShellArgPositionalCount(Package) != 2) {
    PrintUsage();
    Status = EFI_INVALID_PARAMETER;
  } else if (MachineValue != nullptr && ShellArgPresent(Package, u"-d")) {
    PrintMessage(MessageAtagAndFdt);
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    if (MachineValue != nullptr) {
      *MachineType = StrDecimalToUintn(MachineValue);
    }
    *Kernel = StrDuplicate(ShellArgPositional(Package, 1));
    if (FdtValue != nullptr) {
      *Fdt = StrDuplicate(FdtValue);
    }
    if (InitrdValue != nullptr) {
      *Initrd = StrDuplicate(InitrdValue);
    }
    if (CommandValue != nullptr) {
      *CommandLine = CopyCommandLine(CommandValue);
    }
    if (*Kernel == nullptr || (FdtValue != nullptr && *Fdt == nullptr) ||
        (InitrdValue != nullptr && *Initrd == nullptr) || (CommandValue != nullptr && *CommandLine == nullptr)) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }

  ShellArgFreePackage(Package);
  if (EFI_ERROR(Status)) {
    ReleaseRequestTexts(Kernel, Fdt, Initrd, CommandLine);
    *MachineType = kNoMachineType;
  }
  return Status;
}
