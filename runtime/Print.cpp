// One formatting engine for every output and format width. Output goes
// through a Sink that either stores (bounded) or only counts.
#include "runtime/Print.h"

#include "runtime/Globals.h"
#include "runtime/Pool.h"

namespace {

struct StatusName {
  EFI_STATUS Status;
  const CHAR8 *Name;
};

constexpr StatusName kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
    {EFI_HTTP_ERROR, "HTTP Error"},
    {EFI_NETWORK_UNREACHABLE, "Network Unreachable"},
    {EFI_HOST_UNREACHABLE, "Host Unreachable"},
    {EFI_PROTOCOL_UNREACHABLE, "Protocol Unreachable"},
    {EFI_PORT_UNREACHABLE, "Port Unreachable"},
    {EFI_CONNECTION_FIN, "Connection Fin"},
    {EFI_CONNECTION_RESET, "Connection Reset"},
    {EFI_CONNECTION_REFUSED, "Connection Refused"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_WARN_FILE_SYSTEM, "Warning File System"},
    {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
};

// Stores up to Capacity characters (the NUL is added by the caller) or,
// with no buffer, counts only.
template <typename Out>
struct Sink {
  Out *Buffer;
  // In characters, not bytes, and without the place kept for the NUL.
  UINTN Capacity;
  // Characters stored so far, or merely counted when Buffer is null. While storing it does not
  // pass Capacity, so it is also the index where FormatInto puts the NUL.
  UINTN Count;

  // Takes one character already widened to UINTN. When a real buffer is full the character is
  // dropped and Count stands still, so the result reports what was written and not what was
  // wanted.
  void Put(UINTN Char) {
    if (Buffer == nullptr) {
      Count++;
    } else if (Count < Capacity) {
      if constexpr (sizeof(Out) == 1) {
        Buffer[Count++] = (Out)(Char > 0xFF ? '?' : Char);
      } else {
        Buffer[Count++] = (Out)Char;
      }
    }
  }
  void Repeat(UINTN Char, UINTN Times) {
    for (UINTN Index = 0; Index < Times; Index++) {
      Put(Char);
    }
  }
};

enum : UINT32 {
  FlagLeft = 1,
  FlagZero = 2,
  FlagPlus = 4,
  FlagSpace = 8,
  FlagComma = 16,
  FlagLong = 32,
};

struct Spec {
  UINT32 Flags;
  UINTN Width;
  bool HasPrecision;
  UINTN Precision;
};

// Pads Body (of Length characters, written by Emit) to the width.
template <typename Out, typename EmitFn>
void Justify(Sink<Out> &Output, const Spec &Format, UINTN Length, EmitFn Emit) {
  // Length must equal the number of characters Emit will put, because the padding is worked out
  // before anything is written. Text wider than the field gets no padding and is not cut.
  UINTN Pad = Format.Width > Length ? Format.Width - Length : 0;
  if ((Format.Flags & FlagLeft) == 0) {
    Output.Repeat(' ', Pad);
  }
  Emit();
  if ((Format.Flags & FlagLeft) != 0) {
    Output.Repeat(' ', Pad);
  }
}

// Digits come out lowest first, so they are collected in a local buffer and written backwards.
// Sign, zeros and digits are counted together first, because Justify needs the total length before
// the first character goes out.
template <typename Out>
void PutNumber(Sink<Out> &Output, const Spec &Format, UINT64 Magnitude, bool Negative, UINTN Radix,
               bool UpperCase) {
  // 64-bit decimal with separators: 20 digits and 6 commas.
  CHAR8 Digits[32];
  UINTN DigitCount = 0;
  const CHAR8 *Alphabet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  bool Commas = (Format.Flags & FlagComma) != 0 && Radix == 10;
  // The test comes after the body so that zero still yields one digit.
  do {
    // DigitCount includes the commas already stored, so a separator falls at positions 3, 7, 11
    // and so on. 1234567 is stored as "765,432,1" and printed as "1,234,567".
    if (Commas && DigitCount % 4 == 3) {
      Digits[DigitCount++] = ',';
    }
    Digits[DigitCount++] = Alphabet[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);

  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if (Radix == 10 && (Format.Flags & FlagPlus) != 0) {
    Sign = '+';
  } else if (Radix == 10 && (Format.Flags & FlagSpace) != 0) {
    Sign = ' ';
  }
  UINTN Zeros = 0;
  if (Format.HasPrecision && Format.Precision > DigitCount) {
    Zeros = Format.Precision - DigitCount;
  }
  UINTN Length = (Sign != 0 ? 1 : 0) + Zeros + DigitCount;
  // Zero padding turns the field's spare width into zeros between sign and digits; '-' or a
  // precision switches it off. With %06d and -42, Length is 3, three zeros are added and "-00042"
  // results. Setting Length to the width keeps Justify from adding spaces as well.
  if ((Format.Flags & (FlagZero | FlagLeft)) == FlagZero && !Format.HasPrecision && Format.Width > Length) {
    Zeros += Format.Width - Length;
    Length = Format.Width;
  }
  Justify(Output, Format, Length, [&] {
    if (Sign != 0) {
      Output.Put((UINTN)Sign);
    }
    Output.Repeat('0', Zeros);
    for (UINTN Index = DigitCount; Index > 0; Index--) {
      Output.Put((UINTN)(UINT8)Digits[Index - 1]);
    }
  });
}

template <typename Out, typename Char>
void PutString(Sink<Out> &Output, const Spec &Format, const Char *String) {
  UINTN Length = 0;
  UINTN Limit = Format.HasPrecision ? Format.Precision : MAX_UINTN;
  // The limit is tested before the character is read, so with a precision the string needs no NUL
  // within that many characters.
  while (Length < Limit && String[Length] != 0) {
    Length++;
  }
  Justify(Output, Format, Length, [&] {
    for (UINTN Index = 0; Index < Length; Index++) {
      // Going through UINT8 keeps bytes from 0x80 up from being sign-extended into huge character
      // codes where CHAR8 is signed.
      if constexpr (sizeof(Char) == 1) {
        Output.Put((UINTN)(UINT8)String[Index]);
      } else {
        Output.Put((UINTN)String[Index]);
      }
    }
  });
}

template <typename Out>
void PutGuid(Sink<Out> &Output, const Spec &Format, const EFI_GUID *Guid) {
  if (Guid == nullptr) {
    PutString(Output, Format, "<null guid>");
    return;
  }
  // 32 hex digits and 4 hyphens; it must match what the lambda below puts, since Justify pads by
  // it.
  constexpr UINTN GuidTextLength = 36;
  const CHAR8 *Hex = "0123456789ABCDEF";
  // Writes exactly Digits hex digits, highest first, with leading zeros. Value 0x1F with 4 digits
  // gives "001F".
  auto PutHex = [&](UINT64 Value, UINTN Digits) {
    for (UINTN Index = Digits; Index > 0; Index--) {
      Output.Put((UINTN)(UINT8)Hex[(Value >> ((Index - 1) * 4)) & 0xF]);
    }
  };
  Justify(Output, Format, GuidTextLength, [&] {
    PutHex(Guid->Data1, 8);
    Output.Put('-');
    PutHex(Guid->Data2, 4);
    Output.Put('-');
    PutHex(Guid->Data3, 4);
    Output.Put('-');
    // Data4 is a byte array and is printed in memory order, unlike the three integer fields before
    // it, which print as numbers.
    PutHex(Guid->Data4[0], 2);
    PutHex(Guid->Data4[1], 2);
    Output.Put('-');
    for (UINTN Index = 2; Index < 8; Index++) {
      PutHex(Guid->Data4[Index], 2);
    }
  });
}

// Widens a format character without sign extension, so that both format widths can be compared and
// put in the same way.
template <typename Fmt>
UINTN FmtChar(Fmt Char) {
  if constexpr (sizeof(Fmt) == 1) {
    return (UINTN)(UINT8)Char;
  } else {
    return (UINTN)Char;
  }
}

// Copies plain characters and parses each conversion in a fixed order: flags, width, precision,
// length, letter. Arguments are taken from Marker in that same order, so a '*' width comes before
// a '*' precision and both before the value. On leaving the switch, At still stands on the
// conversion letter and the outer loop steps over it.
template <typename Out, typename Fmt>
void Format(Sink<Out> &Output, const Fmt *Format, va_list Marker) {
  if (Format == nullptr) {
    return;
  }
  for (const Fmt *At = Format; *At != 0; At++) {
    if (*At != '%') {
      Output.Put(FmtChar(*At));
      continue;
    }
    // Remembers the '%' so that an unknown conversion can be copied out whole.
    const Fmt *Start = At++;
    Spec Conversion = {0, 0, false, 0};
    // Flags may come in any order and repeat. Leading zeros are consumed here, so "%010d" gives
    // the zero flag and then a width of 10.
    for (;; At++) {
      UINTN Char = FmtChar(*At);
      if (Char == '-') {
        Conversion.Flags |= FlagLeft;
      } else if (Char == '0') {
        Conversion.Flags |= FlagZero;
      } else if (Char == '+') {
        Conversion.Flags |= FlagPlus;
      } else if (Char == ' ') {
        Conversion.Flags |= FlagSpace;
      } else if (Char == ',') {
        Conversion.Flags |= FlagComma;
      } else {
        break;
      }
    }
    if (*At == '*') {
      int Width = va_arg(Marker, int);
      // A negative width argument means left justify in its absolute value: -8 acts like "%-8".
      if (Width < 0) {
        Conversion.Flags |= FlagLeft;
        Width = -Width;
      }
      Conversion.Width = (UINTN)Width;
      At++;
    } else {
      while (*At >= '0' && *At <= '9') {
        Conversion.Width = Conversion.Width * 10 + (FmtChar(*At) - '0');
        At++;
      }
    }
    if (*At == '.') {
      At++;
      // Set even when no digits follow: a bare '.' is precision 0, which makes a string conversion
      // print no text.
      Conversion.HasPrecision = true;
      if (*At == '*') {
        int Precision = va_arg(Marker, int);
        // A negative argument counts as precision 0, not as no precision.
        Conversion.Precision = Precision < 0 ? 0 : (UINTN)Precision;
        At++;
      } else {
        while (*At >= '0' && *At <= '9') {
          Conversion.Precision = Conversion.Precision * 10 + (FmtChar(*At) - '0');
          At++;
        }
      }
    }
    // Repeated length letters add nothing, so "%lld" reads the same 64-bit argument as "%ld".
    while (*At == 'l' || *At == 'L') {
      Conversion.Flags |= FlagLong;
      At++;
    }
    bool Long = (Conversion.Flags & FlagLong) != 0;
    switch (FmtChar(*At)) {
      case 'd':
      case 'i': {
        // The type named here must match what the caller passed. Reading the wrong size can also
        // put the following arguments out of step.
        INT64 Value = Long ? va_arg(Marker, INT64) : (INT64)va_arg(Marker, int);
        // Negating in unsigned arithmetic also covers the most negative INT64, whose magnitude,
        // 0x8000000000000000, does not fit in an INT64.
        UINT64 Magnitude = Value < 0 ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
        PutNumber(Output, Conversion, Magnitude, Value < 0, 10, false);
        break;
      }
      case 'u': {
        UINT64 Value = Long ? va_arg(Marker, UINT64) : (UINT64)va_arg(Marker, unsigned int);
        PutNumber(Output, Conversion, Value, false, 10, false);
        break;
      }
      case 'x':
      case 'X': {
        UINT64 Value = Long ? va_arg(Marker, UINT64) : (UINT64)va_arg(Marker, unsigned int);
        PutNumber(Output, Conversion, Value, false, 16, *At == 'X');
        break;
      }
      case 'p': {
        UINT64 Value = (UINT64)(UINTN)va_arg(Marker, const VOID *);
        // Drops the sign and comma flags and asks for zero padding. The precision is cleared below
        // because PutNumber does not zero-pad when there is one.
        Conversion.Flags = (Conversion.Flags & FlagLeft) | FlagZero;
        Conversion.Width = Conversion.Width > 16 ? Conversion.Width : 16;
        Conversion.HasPrecision = false;
        PutNumber(Output, Conversion, Value, false, 16, true);
        break;
      }
      case 'c': {
        // The character becomes a one-character string so that PutString can pad it. A character
        // of 0 is an empty string there and leaves only the padding.
        CHAR16 Char[2] = {(CHAR16)(va_arg(Marker, int) & 0xFFFF), 0};
        Conversion.HasPrecision = false;
        PutString(Output, Conversion, Char);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *String = va_arg(Marker, const CHAR16 *);
        if (String == nullptr) {
          // The replacement text goes through the same path as a real string, so width and
          // precision apply to it too.
          PutString(Output, Conversion, "<null string>");
        } else {
          PutString(Output, Conversion, String);
        }
        break;
      }
      case 'a': {
        const CHAR8 *String = va_arg(Marker, const CHAR8 *);
        PutString(Output, Conversion, String == nullptr ? "<null string>" : String);
        break;
      }
      case 'g':
        PutGuid(Output, Conversion, va_arg(Marker, const EFI_GUID *));
        break;
      case 'r': {
        EFI_STATUS Status = va_arg(Marker, EFI_STATUS);
        const CHAR8 *Name = StatusToText(Status);
        if (Name != nullptr) {
          // Without this a precision would cut the name short. It stays in force for the hex form
          // of an unnamed status.
          Conversion.HasPrecision = false;
          PutString(Output, Conversion, Name);
        } else {
          PutNumber(Output, Conversion, Status, false, 16, true);
        }
        break;
      }
      case '%':
        Output.Put('%');
        break;
      default:
        // Unknown or truncated conversion: show it as written.
        for (const Fmt *Copy = Start; Copy <= At && *Copy != 0; Copy++) {
          Output.Put(FmtChar(*Copy));
        }
        // At stands on the format's NUL here. Leaving the function keeps the outer loop from
        // stepping past it and reading on.
        if (*At == 0) {
          return;
        }
        break;
    }
  }
}

// The common end of the buffer-printing functions; it turns a size in bytes into a capacity in
// characters. A 10-byte CHAR16 buffer holds 4 characters and the NUL. If not even the NUL fits,
// the buffer is left untouched and 0 is returned.
template <typename Out, typename Fmt>
UINTN FormatInto(Out *Buffer, UINTN BufferSize, const Fmt *FormatString, va_list Marker) {
  if (Buffer == nullptr || BufferSize < sizeof(Out)) {
    return 0;
  }
  Sink<Out> Output = {Buffer, BufferSize / sizeof(Out) - 1, 0};
  Format(Output, FormatString, Marker);
  Buffer[Output.Count] = 0;
  return Output.Count;
}

// Runs the whole formatter against a sink with no buffer. The CHAR16 sink serves ASCII output as
// well, since each character counts as one in either width. Marker is used up by the pass.
template <typename Fmt>
UINTN FormatLength(const Fmt *FormatString, va_list Marker) {
  Sink<CHAR16> Counter = {nullptr, 0, 0};
  Format(Counter, FormatString, Marker);
  return Counter.Count;
}

// Formats into a pool buffer sized by a first counting pass and writes it
// to the console.
template <typename Fmt>
UINTN ConsolePrint(const Fmt *FormatString, va_list Marker) {
  if (gST == nullptr || gST->ConOut == nullptr) {
    return 0;
  }
  va_list Again;
  // The counting pass consumes Marker, so the writing pass needs its own copy, taken before the
  // first one starts.
  va_copy(Again, Marker);
  UINTN Length = FormatLength(FormatString, Marker);
  auto *Buffer = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Buffer == nullptr) {
    va_end(Again);
    return 0;
  }
  // Formats the same arguments again; strings they point to must not change between the passes, or
  // the text may be cut at the measured length.
  UINTN Written = FormatInto(Buffer, (Length + 1) * sizeof(CHAR16), FormatString, Again);
  va_end(Again);
  gST->ConOut->OutputString(gST->ConOut, Buffer);
  FreePool(Buffer);
  return Written;
}

}  // namespace

// Returns a pointer to constant text that the caller must not free.
const CHAR8 *StatusToText(EFI_STATUS Status) {
  for (const StatusName &Entry : kStatusNames) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}

// The va_list forms leave va_end to the caller, who must not read further arguments from Marker
// after the call.
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, va_list Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

// Only the format string's width differs from UnicodeSPrint. %s still takes a UCS-2 string and %a
// an ASCII one, whatever the width of format or output.
UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

// A caller that goes on to format the same arguments must va_copy Marker before this call.
UINTN SPrintLength(const CHAR16 *FormatString, va_list Marker) {
  return FormatLength(FormatString, Marker);
}
UINTN SPrintLengthAsciiFormat(const CHAR8 *FormatString, va_list Marker) {
  return FormatLength(FormatString, Marker);
}

// Also returns 0 when the temporary buffer cannot be allocated; nothing is printed then.
UINTN Print(const CHAR16 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Count = ConsolePrint(Format, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiPrint(const CHAR8 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Count = ConsolePrint(Format, Marker);
  va_end(Marker);
  return Count;
}

// Measures the prefix and the formatted text, allocates once, and writes both into the new block.
// Since the result is separate memory, String may also be one of the arguments being formatted.
CHAR16 *CatSPrint(const CHAR16 *String, const CHAR16 *FormatString, ...) {
  UINTN Prefix = 0;
  if (String != nullptr) {
    while (String[Prefix] != 0) {
      Prefix++;
    }
  }
  va_list Marker;
  va_start(Marker, FormatString);
  va_list Again;
  va_copy(Again, Marker);
  UINTN Length = FormatLength(FormatString, Marker);
  va_end(Marker);
  UINTN Size = (Prefix + Length + 1) * sizeof(CHAR16);
  auto *Result = static_cast<CHAR16 *>(AllocatePool(Size));
  if (Result != nullptr) {
    for (UINTN Index = 0; Index < Prefix; Index++) {
      Result[Index] = String[Index];
    }
    // Passes the bytes left after the prefix. With a prefix of 3 and text of 5, Size is 18 bytes,
    // 12 remain, and FormatInto can store exactly 5 characters and the NUL.
    FormatInto(Result + Prefix, Size - Prefix * sizeof(CHAR16), FormatString, Again);
  }
  va_end(Again);
  return Result;
}
