// The variable store: get, set, enumerate and query, volatile and
// non-volatile variables, and saving the store to a file and loading it.
#pragma once

#include <string>
#include <vector>

#include "hostfw/Images.h"

namespace hostfw {

class FirmwareVariables : public FirmwareImages {
 public:
  bool SaveVariables(const std::string &Path) const;
  bool LoadVariables(const std::string &Path);  // replaces the store
  size_t VariableCount() const { return Variables.size(); }

 protected:
  explicit FirmwareVariables(const Options &Opts) : FirmwareImages(Opts) {}

  struct Variable {
    EFI_GUID Guid;
    std::u16string Name;
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  Variable *FindVariable(const CHAR16 *Name, const EFI_GUID *Guid);
  EFI_STATUS DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data);
  EFI_STATUS DoGetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid);
  EFI_STATUS DoSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                           const VOID *Data);
  EFI_STATUS DoQueryVariableInfo(UINT32 Attributes, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxVar);
  UINT64 VariableBytes() const;
  void PersistVariables();

  std::vector<Variable> Variables;
};

}  // namespace hostfw
