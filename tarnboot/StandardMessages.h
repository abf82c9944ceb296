// The application's console messages, as an HII string package (language
// "en-US") registered at start and removed before the application returns.
#pragma once

#include "uefi/Hii.h"

// String identifiers inside the package.
enum TarnbootMessage : EFI_STRING_ID {
  MessageLanguageName = 1,    // "English"
  MessageInvalidParameter = 2,  // %s: the argument
  MessageLoaderError = 3,     // %r: the run's status, the failure line
  MessageInvalidFlag = 4,     // %s: the option
  MessageNoKernel = 5,
  MessageMissingValue = 6,    // %c: the flag letter
  MessageAtagAndFdt = 7,
  MessageUsage = 8,           // lines separated by "\r\n"
  MessageNoSystemMemory = 9,
  MessageStrayWord = 10,          // %s: the word
  MessageStrayWordAfterValue = 11,  // %s the word, %c the option, %s its value, %s the word
  MessageOneOptionsFile = 12,
};

// Lines of the usage text (MessageUsage).
inline constexpr UINTN kUsageLineCount = 33;

// The package in the form HiiAddPackages takes: a little-endian UINT32
// holding the total length including itself, then the string package
// (EFI_HII_STRING_PACKAGE_HDR, one UCS-2 string block per message, end
// block).
extern const UINT8 *const StandardMessages;

// The text of a message as built in, for a firmware without an HII
// database; null for an unknown identifier.
const CHAR16 *BuiltInMessage(UINTN MessageId);
