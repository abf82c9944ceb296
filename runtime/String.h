// NUL-terminated UCS-2 (CHAR16) and ASCII (CHAR8) strings.
//
// Sizes follow the firmware convention: a "size" is in bytes and includes
// the NUL, a "length" is in characters without it, and the DestMax of the
// size-checked copies is the destination's capacity in characters,
// including room for the NUL. The size-checked functions check every
// parameter before writing anything; on failure the destination is left
// as it was.
#pragma once

#include "uefi/Base.h"

// Longest string the size-checked functions accept, in characters; bounds
// walks over unterminated input.
#define RAVO_MAX_STRING_LENGTH 0x100000

UINTN StrLen(const CHAR16 *String);
// Bytes including the NUL.
UINTN StrSize(const CHAR16 *String);
// Length, but at most MaxLength; 0 for null.
UINTN StrnLenS(const CHAR16 *String, UINTN MaxLength);
// <0, 0, >0 by the first differing character.
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second);
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length);
// Compares with ASCII letters folded to upper case.
INTN StriCmp(const CHAR16 *First, const CHAR16 *Second);
// First occurrence of SearchString in String; null when absent. An empty
// SearchString matches at String.
const CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);
CHAR16 *StrStr(CHAR16 *String, const CHAR16 *SearchString);

// EFI_INVALID_PARAMETER: null pointer, DestMax 0 or above the maximum;
// EFI_BUFFER_TOO_SMALL: the result and its NUL do not fit;
// EFI_ACCESS_DENIED: source and destination overlap.
[[nodiscard]] EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
// Copies at most Length characters of Source.
[[nodiscard]] EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
[[nodiscard]] EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
[[nodiscard]] EFI_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);

// Number conversion. Leading spaces and tabs are skipped; decimal reads
// digits, hex reads an optional "0x"/"0X" prefix and hex digits of either
// case. The S forms return EFI_INVALID_PARAMETER for null String or Data,
// EFI_UNSUPPORTED on overflow (Data = MAX_UINTN), and otherwise success
// with *EndPointer (optional) after the last digit read; with no digits
// Data is 0 and EndPointer is String. The plain forms return the value,
// MAX_UINTN on overflow and 0 for null or no digits.
[[nodiscard]] EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data);
[[nodiscard]] EFI_STATUS StrHexToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data);
UINTN StrDecimalToUintn(const CHAR16 *String);
UINTN StrHexToUintn(const CHAR16 *String);

// A pool copy the caller frees; null for null input or out of memory.
CHAR16 *StrDuplicate(const CHAR16 *String);

// ASCII letters to upper case; every other character unchanged.
CHAR16 CharToUpper(CHAR16 Char);
CHAR8 AsciiCharToUpper(CHAR8 Char);

// The ASCII twins, with the same contracts.
UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxLength);
INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second);
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length);
INTN AsciiStriCmp(const CHAR8 *First, const CHAR8 *Second);
const CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
CHAR8 *AsciiStrStr(CHAR8 *String, const CHAR8 *SearchString);
[[nodiscard]] EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
[[nodiscard]] EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
[[nodiscard]] EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
[[nodiscard]] EFI_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
[[nodiscard]] EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data);
[[nodiscard]] EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data);
UINTN AsciiStrDecimalToUintn(const CHAR8 *String);
UINTN AsciiStrHexToUintn(const CHAR8 *String);
CHAR8 *AsciiStrDuplicate(const CHAR8 *String);

// Conversions between the two. UCS-2 characters above 0xFF have no ASCII
// form: EFI_INVALID_PARAMETER, nothing written. DestMax in characters of
// the destination, including the NUL; errors as for StrCpyS.
[[nodiscard]] EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
[[nodiscard]] EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
