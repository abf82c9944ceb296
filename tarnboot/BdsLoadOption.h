// Boot manager options (Boot####) as the boot application reads them:
// the variable read with an optional default, and the parsed record.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/LoadOption.h"
#include "uefi/Uefi.h"

// One Boot#### variable, parsed. Every pointer below points into
// LoadOption, which the record owns; release with FreeBdsLoadOption.
struct BdsLoadOption {
  UINT16 OptionIndex;  // the #### number
  VOID *LoadOption;    // the variable's data
  UINTN LoadOptionSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;                     // NUL-terminated, inside LoadOption
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;  // FilePathListLength bytes, not checked as a path
  VOID *OptionalData;                      // null when nothing follows the file paths
  UINTN OptionalDataSize;
};

// Smallest option: attributes, path-list length, an empty description and
// an end node.
#define BDS_LOAD_OPTION_MIN_SIZE 12

// Parses Size bytes of option Data into a new record, which takes Data
// over on success (the caller keeps it on failure).
// EFI_INVALID_PARAMETER: no data, a description without NUL inside the
// data, or a file-path list longer than what follows the description.
// EFI_BAD_BUFFER_SIZE: fewer than BDS_LOAD_OPTION_MIN_SIZE bytes.
// EFI_OUT_OF_RESOURCES: no memory for the record.
[[nodiscard]] EFI_STATUS ParseBdsLoadOption(VOID *Data, UINTN Size, BdsLoadOption **Option);

// Reads and parses Boot<OptionNumber as four upper-case hex digits>.
// The caller frees *Option with FreeBdsLoadOption. Fails with the status
// of the read (EFI_NOT_FOUND when there is no such variable) or of the
// parse; never creates a variable.
[[nodiscard]] EFI_STATUS ReadBootOption(UINT16 OptionNumber, BdsLoadOption **Option);

// Accepts null.
VOID FreeBdsLoadOption(BdsLoadOption *Option);

// Reads variable Name of VendorGuid into a new pool buffer (*Value, its
// size in *Size; the caller frees it).
// When the variable does not exist and DefaultValue is given with a
// non-zero *Size, the variable is created from it (non-volatile, boot and
// runtime access) and a copy of the default is returned; a failed
// creation is returned as SetVariable's status. Without a default:
// EFI_NOT_FOUND. A variable that cannot be read into its reported size:
// EFI_INVALID_PARAMETER. Other GetVariable failures are returned as they
// come. *Value is null after any failure.
[[nodiscard]] EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid,
                                            const VOID *DefaultValue, UINTN *Size, VOID **Value);
