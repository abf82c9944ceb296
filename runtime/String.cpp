// Both character widths share one implementation per operation.
#include "runtime/String.h"

#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// String must not be null; callers that accept null test for it first.
template <typename Char>
UINTN Length(const Char *String) {
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Checks the limit before reading, so at most MaxLength characters are touched. A result equal to
// MaxLength means that no NUL was found within them.
template <typename Char>
UINTN BoundedLength(const Char *String, UINTN MaxLength) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  while (Count < MaxLength && String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Folds only the letters a to z. Other codes, accented letters included, come back unchanged.
template <typename Char>
UINTN Upper(Char Value) {
  UINTN Code = (UINTN)Value;
  if constexpr (sizeof(Char) == 1) {
    Code &= 0xFF;
  }
  return (Code >= 'a' && Code <= 'z') ? Code - ('a' - 'A') : Code;
}

// Stops at the first difference, at a NUL common to both strings, or after Limit characters. The
// result is the difference of the two codes, "a" against "c" giving -2, and with FoldCase the
// difference of the folded codes. Neither pointer may be null.
template <typename Char>
INTN Compare(const Char *First, const Char *Second, UINTN Limit, bool FoldCase) {
  for (UINTN Index = 0; Index < Limit; Index++) {
    // The mask makes characters compare as unsigned values, so bytes from 0x80 up sort after ASCII
    // even where CHAR8 is signed.
    UINTN A = FoldCase ? Upper(First[Index]) : (UINTN)(First[Index] & (sizeof(Char) == 1 ? 0xFF : 0xFFFF));
    UINTN B = FoldCase ? Upper(Second[Index]) : (UINTN)(Second[Index] & (sizeof(Char) == 1 ? 0xFF : 0xFFFF));
    if (A != B || A == 0) {
      return (INTN)A - (INTN)B;
    }
  }
  return 0;
}

template <typename Char>
const Char *Find(const Char *String, const Char *Search) {
  if (String == nullptr || Search == nullptr) {
    return nullptr;
  }
  UINTN SearchLength = Length(Search);
  for (const Char *At = String;; At++) {
    // Compare stops at String's NUL, so a search text longer than the remainder does not read past
    // the end. An empty search text matches at once and returns String itself.
    if (Compare(At, Search, SearchLength, false) == 0) {
      return At;
    }
    if (*At == 0) {
      return nullptr;
    }
  }
}

// Treats both as half-open byte ranges, so blocks that merely touch do not overlap.
bool Overlaps(const VOID *A, UINTN ASize, const VOID *B, UINTN BSize) {
  UINTN AStart = (UINTN)A, BStart = (UINTN)B;
  return AStart < BStart + BSize && BStart < AStart + ASize;
}

// Appends at most Length characters of Source after the first DestStart
// characters of Destination (which must be its current length).
template <typename Char>
EFI_STATUS CopyAt(Char *Destination, UINTN DestMax, UINTN DestStart, const Char *Source, UINTN Length) {
  // The cap bounds the scan of a source without a NUL. DestMax is no larger than the cap, so a
  // source that reaches it is refused as too long by the next check.
  UINTN SourceLength =
      BoundedLength(Source, Length < RAVO_MAX_STRING_LENGTH ? Length : RAVO_MAX_STRING_LENGTH);
  // Uses >= to keep room for the NUL: with DestMax 8 and 5 characters present, 2 more fit and 3
  // are refused. Both checks come before the first write, so a failed call leaves Destination as
  // it was.
  if (DestStart + SourceLength >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tests the whole destination capacity, not just the part to be written, so a source lying in
  // its unused tail is refused too.
  if (Overlaps(Destination, DestMax * sizeof(Char), Source, (SourceLength + 1) * sizeof(Char))) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[DestStart + Index] = Source[Index];
  }
  Destination[DestStart + SourceLength] = 0;
  return EFI_SUCCESS;
}

// Replaces the contents by appending at position 0. Text that does not fit is an error and is not
// cut; a caller who wants a shortened copy passes Length.
template <typename Char>
EFI_STATUS Copy(Char *Destination, UINTN DestMax, const Char *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > RAVO_MAX_STRING_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  return CopyAt(Destination, DestMax, 0, Source, Length);
}

template <typename Char>
EFI_STATUS Cat(Char *Destination, UINTN DestMax, const Char *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > RAVO_MAX_STRING_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DestLength = BoundedLength(Destination, DestMax);
  if (DestLength == DestMax) {
    return EFI_BAD_BUFFER_SIZE;  // destination holds no NUL within DestMax
  }
  return CopyAt(Destination, DestMax, DestLength, Source, Length);
}

// Gives -1 for anything that is not a digit in Radix. Letters are decoded whatever the radix, and
// the last line rejects them for decimal: 'a' is 10, which is not below 10.
template <typename Char>
INTN DigitValue(Char Value, UINTN Radix) {
  UINTN Code = (UINTN)Value & (sizeof(Char) == 1 ? 0xFF : 0xFFFF);
  INTN Digit = -1;
  if (Code >= '0' && Code <= '9') {
    Digit = (INTN)(Code - '0');
  } else if (Code >= 'a' && Code <= 'f') {
    Digit = (INTN)(Code - 'a' + 10);
  } else if (Code >= 'A' && Code <= 'F') {
    Digit = (INTN)(Code - 'A' + 10);
  }
  return Digit < (INTN)Radix ? Digit : -1;
}

// Skips blanks and an optional hex prefix, then reads digits up to the first other character. Text
// without digits is not an error: the value is 0 and EndPointer is set back to String, before the
// blanks, which is how a caller tells it from a real zero.
template <typename Char>
EFI_STATUS ToUintn(const Char *String, const Char **EndPointer, UINTN *Data, UINTN Radix) {
  if (String == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Char *At = String;
  while (*At == ' ' || *At == '\t') {
    At++;
  }
  // The prefix is skipped only if a hex digit follows. "0xg" therefore reads as 0 with EndPointer
  // at the 'x'.
  if (Radix == 16 && At[0] == '0' && (At[1] == 'x' || At[1] == 'X') && DigitValue(At[2], 16) >= 0) {
    At += 2;
  }
  *Data = 0;
  if (DigitValue(*At, Radix) < 0) {
    if (EndPointer != nullptr) {
      *EndPointer = String;
    }
    return EFI_SUCCESS;
  }
  UINTN Value = 0;
  bool Overflow = false;
  INTN Digit;
  while ((Digit = DigitValue(*At, Radix)) >= 0) {
    if (!Overflow) {
      // Tests before multiplying, because the product could wrap unnoticed. With a 64-bit UINTN
      // and decimal 1844674407370955161 read so far, a next digit 5 still fits and 6 does not.
      if (Value > (MAX_UINTN - (UINTN)Digit) / Radix) {
        Overflow = true;
      } else {
        Value = Value * Radix + (UINTN)Digit;
      }
    }
    // Digits are still consumed after an overflow, so EndPointer lands behind the whole number.
    At++;
  }
  if (EndPointer != nullptr) {
    *EndPointer = At;
  }
  if (Overflow) {
    *Data = MAX_UINTN;
    return EFI_UNSUPPORTED;
  }
  *Data = Value;
  return EFI_SUCCESS;
}

// Folds the status into the value: null gives 0, text without digits gives 0, and a number too
// large gives MAX_UINTN.
template <typename Char>
UINTN ToUintnPlain(const Char *String, UINTN Radix) {
  UINTN Value = 0;
  EFI_STATUS Status = ToUintn<Char>(String, nullptr, &Value, Radix);
  return Status == EFI_INVALID_PARAMETER ? 0 : Value;
}

// The copy includes the NUL and comes from the pool, so the caller frees it with FreePool. Null
// means a null String or no memory.
template <typename Char>
Char *Duplicate(const Char *String) {
  if (String == nullptr) {
    return nullptr;
  }
  return static_cast<Char *>(AllocateCopyPool((Length(String) + 1) * sizeof(Char), String));
}

// Copies between the two widths, one character to one character, with the same order of checks as
// CopyAt.
template <typename To, typename From>
EFI_STATUS Convert(const From *Source, To *Destination, UINTN DestMax) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > RAVO_MAX_STRING_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN SourceLength = BoundedLength(Source, RAVO_MAX_STRING_LENGTH);
  if (SourceLength >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(To), Source, (SourceLength + 1) * sizeof(From))) {
    return EFI_ACCESS_DENIED;
  }
  if constexpr (sizeof(To) < sizeof(From)) {
    for (UINTN Index = 0; Index < SourceLength; Index++) {
      // The whole source is checked before anything is written, so a character that does not fit
      // in a byte leaves the destination unchanged.
      if ((UINTN)Source[Index] > 0xFF) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    // The UINT8 step keeps a byte such as 0xE9 from widening to 0xFFE9 where CHAR8 is signed.
    Destination[Index] = (To)(UINT8)Source[Index];  // Latin-1 both ways
  }
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

}  // namespace

UINTN StrLen(const CHAR16 *String) {
  return String == nullptr ? 0 : Length(String);
}
// In bytes with the NUL, so a null or empty string gives 2.
UINTN StrSize(const CHAR16 *String) {
  return (StrLen(String) + 1) * sizeof(CHAR16);
}
UINTN StrnLenS(const CHAR16 *String, UINTN MaxLength) {
  return BoundedLength(String, MaxLength);
}
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second) {
  return Compare(First, Second, MAX_UINTN, false);
}
// A Length of 0 compares as equal without reading either string.
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length) {
  return Compare(First, Second, Length, false);
}
INTN StriCmp(const CHAR16 *First, const CHAR16 *Second) {
  return Compare(First, Second, MAX_UINTN, true);
}
const CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) {
  return Find(String, SearchString);
}
// The match lies inside the caller's own writable string, so taking const off again is sound.
CHAR16 *StrStr(CHAR16 *String, const CHAR16 *SearchString) {
  return const_cast<CHAR16 *>(Find<CHAR16>(String, SearchString));
}
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return Copy(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return Copy(Destination, DestMax, Source, Length);
}
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return Cat(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return Cat(Destination, DestMax, Source, Length);
}
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 10);
}
EFI_STATUS StrHexToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 16);
}
UINTN StrDecimalToUintn(const CHAR16 *String) {
  return ToUintnPlain(String, 10);
}
UINTN StrHexToUintn(const CHAR16 *String) {
  return ToUintnPlain(String, 16);
}
CHAR16 *StrDuplicate(const CHAR16 *String) {
  return Duplicate(String);
}
CHAR16 CharToUpper(CHAR16 Char) {
  return (CHAR16)Upper(Char);
}
CHAR8 AsciiCharToUpper(CHAR8 Char) {
  return (CHAR8)Upper(Char);
}

UINTN AsciiStrLen(const CHAR8 *String) {
  return String == nullptr ? 0 : Length(String);
}
UINTN AsciiStrSize(const CHAR8 *String) {
  return AsciiStrLen(String) + 1;
}
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxLength) {
  return BoundedLength(String, MaxLength);
}
INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second) {
  return Compare(First, Second, MAX_UINTN, false);
}
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length) {
  return Compare(First, Second, Length, false);
}
INTN AsciiStriCmp(const CHAR8 *First, const CHAR8 *Second) {
  return Compare(First, Second, MAX_UINTN, true);
}
const CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) {
  return Find(String, SearchString);
}
CHAR8 *AsciiStrStr(CHAR8 *String, const CHAR8 *SearchString) {
  return const_cast<CHAR8 *>(Find<CHAR8>(String, SearchString));
}
EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return Copy(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return Copy(Destination, DestMax, Source, Length);
}
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return Cat(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return Cat(Destination, DestMax, Source, Length);
}
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 10);
}
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 16);
}
UINTN AsciiStrDecimalToUintn(const CHAR8 *String) {
  return ToUintnPlain(String, 10);
}
UINTN AsciiStrHexToUintn(const CHAR8 *String) {
  return ToUintnPlain(String, 16);
}
CHAR8 *AsciiStrDuplicate(const CHAR8 *String) {
  return Duplicate(String);
}

// DestMax counts characters of the destination, here bytes, and includes the NUL.
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return Convert(Source, Destination, DestMax);
}
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return Convert(Source, Destination, DestMax);
}
