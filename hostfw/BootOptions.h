// Boot manager options in the simulated variable store: Boot#### load
// options built from a description, file paths and optional data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace hostfw {

// The bytes of an EFI_LOAD_OPTION: attributes, path-list length, the
// description with its NUL, FilePaths (whole paths with end nodes), then
// OptionalData.
std::vector<uint8_t> MakeLoadOption(UINT32 Attributes, const std::u16string &Description,
                                    const std::vector<uint8_t> &FilePaths,
                                    const std::vector<uint8_t> &OptionalData = {});

// Stores Data as Boot<Number in four upper-case hex digits> under the
// global variable GUID (non-volatile, boot and runtime access) through the
// active firmware's SetVariable.
EFI_STATUS SetBootOption(UINT16 Number, const std::vector<uint8_t> &Data);

}  // namespace hostfw
