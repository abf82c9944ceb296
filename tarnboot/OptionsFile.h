// Options from a text file (-o), for requests longer than a firmware
// prompt takes: U-Boot cuts a typed line at about 500 characters.
#pragma once

#include "uefi/Uefi.h"

// Largest options file read, in bytes: far more than any request needs.
inline constexpr UINTN kMaxOptionsFileSize = 64 * 1024;

// When the load-option text *Text holds "-o Path", replaces *Text (a pool
// string, freed here) by a new one with the file's options in the place of
// those two words: options before them come first, options after them
// last (so a later -c overrides the file's). Without -o, *Text is left as
// it is. The file is 8-bit text (ASCII or UTF-8, an initial byte-order
// mark skipped) or UCS-2 with its byte-order mark; line breaks and tabs
// separate words as spaces do, and lines whose first non-blank character
// is '#' are comments. Only one options file is read, and it may not name
// another. Failures print their line: EFI_INVALID_PARAMETER for misuse,
// EFI_BAD_BUFFER_SIZE for a file over kMaxOptionsFileSize, else the
// load's status.
[[nodiscard]] EFI_STATUS ExpandOptionsFile(EFI_HANDLE ImageHandle, CHAR16 **Text);

// Name of the options file read when the image is started without options.
inline constexpr const CHAR16 kDefaultOptionsFile[] = u"tarnboot.txt";

// For an image started without options: *Text (new pool string) is
// "-o <its directory>\tarnboot.txt" when that file exists on the device
// the image was loaded from. EFI_NOT_FOUND when it does not (nothing is
// printed), EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS DefaultOptionsText(EFI_HANDLE ImageHandle, CHAR16 **Text);
