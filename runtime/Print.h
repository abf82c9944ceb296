// Formatted printing with the firmware conventions.
//
// Conversions: %d %i (signed) %u %x %X, 32-bit unless 'l' or 'L' makes
// them 64-bit (a 32-bit conversion takes an int from the argument list);
// %p (pointer, 16 upper-case hex digits); %c (a CHAR16, promoted to int);
// %s and %S (UCS-2 string); %a (ASCII string); %g (EFI_GUID *, printed
// 8-4-4-4-12 in upper-case hex); %r (EFI_STATUS by name, unknown values
// in hex); %%. Flags: '-' left justify, '0' zero padding, '+' and ' '
// sign, ',' thousands separators for decimals; a width and a ".precision"
// (minimum digits, or at most that many characters of a string), either
// of which may be '*' to take an int from the argument list. Null string
// and GUID arguments print as "<null string>" and "<null guid>". An
// unknown conversion prints as written.
//
// BufferSize is in bytes. The output is always NUL-terminated (when the
// buffer holds at least the NUL) and cut at the buffer's end; the result
// is the number of characters written, without the NUL.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, va_list Marker);
UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker);
// Mixed forms: UCS-2 output from an ASCII format and the reverse. UCS-2
// characters above 0xFF print as '?' into ASCII output.
UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);

// Number of characters the format would produce, without the NUL.
UINTN SPrintLength(const CHAR16 *FormatString, va_list Marker);
UINTN SPrintLengthAsciiFormat(const CHAR8 *FormatString, va_list Marker);

// Writes to gST->ConOut; returns the number of characters printed (0 with
// no console). AsciiPrint widens its output to UCS-2.
UINTN Print(const CHAR16 *Format, ...);
UINTN AsciiPrint(const CHAR8 *Format, ...);

// A new pool string holding String (optional) followed by the formatted
// text; String itself is left alone (the caller still frees it). Null
// when out of memory. The caller frees the result.
CHAR16 *CatSPrint(const CHAR16 *String, const CHAR16 *FormatString, ...);

// The printable name of a status ("Invalid Parameter"), or null when the
// value has none.
const CHAR8 *StatusToText(EFI_STATUS Status);
