#include "mtftp4/TftpOption.h"

#include "mtftp4/TftpPacket.h"
#include "runtime/Memory.h"

namespace {

struct OptionRule {
  const CHAR8 *Name;
  UINT64 Min;
  UINT64 Max;
};

// By kind: the name and the range of a value a caller may ask for.
constexpr OptionRule kRules[TftpOptionKinds] = {
    {"blksize", kTftpMinBlockSize, kTftpMaxBlockSize},
    {"timeout", 1, kTftpMaxTimeout},
    {"tsize", 0, ~0ull},
    {"windowsize", 1, 65535},
};

constexpr const CHAR8 *kUnsupported[kTftpUnsupportedOptionCount] = {"multicast"};

UINT8 Lower(UINT8 Char) { return Char >= 'A' && Char <= 'Z' ? (UINT8)(Char - 'A' + 'a') : Char; }

BOOLEAN SameName(const UINT8 *Name, const CHAR8 *Wanted) {
  for (; *Wanted != '\0'; Name++, Wanted++) {
    if (Lower(*Name) != (UINT8)*Wanted) {
      return FALSE;
    }
  }
  return *Name == 0;
}

// Appends the NUL-terminated Text; FALSE when it does not fit.
BOOLEAN Put(UINT8 *Out, UINT32 Room, UINT32 *At, const UINT8 *Text) {
  do {
    if (*At == Room) {
      return FALSE;
    }
    Out[(*At)++] = *Text;
  } while (*Text++ != 0);
  return TRUE;
}

// Value as decimal digits into Text (21 bytes hold any 64-bit value).
VOID Decimal(UINT64 Value, UINT8 Text[21]) {
  UINT8 Digits[20];
  UINT32 Count = 0;
  do {
    Digits[Count++] = (UINT8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINT32 Index = 0; Index < Count; Index++) {
    Text[Index] = Digits[Count - 1 - Index];
  }
  Text[Count] = 0;
}

}  // namespace

const CHAR8 *TftpOptionName(TftpOptionKind Kind) { return kRules[Kind].Name; }

const CHAR8 *TftpUnsupportedOptionName(UINT32 Index) { return kUnsupported[Index]; }

BOOLEAN TftpOptionKindOf(const UINT8 *Name, TftpOptionKind *Kind) {
  for (UINT32 Index = 0; Index < TftpOptionKinds; Index++) {
    if (SameName(Name, kRules[Index].Name)) {
      *Kind = (TftpOptionKind)Index;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN TftpDecimal(const UINT8 *Text, UINT64 Max, UINT64 *Value) {
  if (Text == nullptr || *Text == 0) {
    return FALSE;
  }
  UINT64 Result = 0;
  for (; *Text != 0; Text++) {
    if (*Text < '0' || *Text > '9') {
      return FALSE;
    }
    UINT64 Digit = (UINT64)(*Text - '0');
    if (Result > (Max - Digit) / 10) {
      return FALSE;
    }
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return TRUE;
}

EFI_STATUS TftpParseRequestOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, TftpOptions *Options) {
  ZeroMem(Options, sizeof(*Options));
  if (Count != 0 && List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Every entry is checked for its form before any is refused as not
  // offered, so that a malformed list is always EFI_INVALID_PARAMETER.
  BOOLEAN Unsupported = FALSE;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const EFI_MTFTP4_OPTION &Option = List[Index];
    if (Option.OptionStr == nullptr || Option.ValueStr == nullptr || Option.OptionStr[0] == 0) {
      return EFI_INVALID_PARAMETER;
    }
    TftpOptionKind Kind;
    if (!TftpOptionKindOf(Option.OptionStr, &Kind)) {
      Unsupported = TRUE;
      continue;
    }
    UINT64 Value = 0;
    if (TftpHas(*Options, Kind) || !TftpDecimal(Option.ValueStr, kRules[Kind].Max, &Value) ||
        Value < kRules[Kind].Min) {
      return EFI_INVALID_PARAMETER;
    }
    if (Kind == TftpOptionWindowSize && Value > kTftpMaxWindowSize) {
      Value = kTftpMaxWindowSize;
    }
    Options->Present |= 1u << Kind;
    Options->Value[Kind] = Value;
  }
  return Unsupported ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS TftpBuildRequest(UINT16 Opcode, const UINT8 *Filename, const UINT8 *Mode, const TftpOptions &Options,
                            UINT8 *Out, UINT32 Room, UINT32 *Length) {
  if (Room > kTftpMaxRequestSize) {
    Room = kTftpMaxRequestSize;
  }
  if (Room < 2) {
    return EFI_BUFFER_TOO_SMALL;
  }
  StoreBe16(Out, Opcode);
  UINT32 At = 2;
  const UINT8 *ModeText = Mode != nullptr ? Mode : reinterpret_cast<const UINT8 *>("octet");
  if (!Put(Out, Room, &At, Filename) || !Put(Out, Room, &At, ModeText)) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINT32 Index = 0; Index < TftpOptionKinds; Index++) {
    TftpOptionKind Kind = (TftpOptionKind)Index;
    if (!TftpHas(Options, Kind)) {
      continue;
    }
    UINT8 Value[21];
    Decimal(Options.Value[Kind], Value);
    if (!Put(Out, Room, &At, reinterpret_cast<const UINT8 *>(kRules[Kind].Name)) || !Put(Out, Room, &At, Value)) {
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  *Length = At;
  return EFI_SUCCESS;
}

EFI_STATUS TftpNegotiate(const TftpOptions &Asked, BOOLEAN Write, const UINT8 *Body, UINT32 Length,
                         TftpOptions *Granted) {
  ZeroMem(Granted, sizeof(*Granted));
  UINT32 Count = 0;
  EFI_STATUS Status = TftpParseOptionPairs(Body, Length, nullptr, 0, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Each pair is read in turn; a body of Count pairs was checked above.
  UINT32 At = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8 *Name = Body + At;
    while (Body[At] != 0) {
      At++;
    }
    const UINT8 *ValueText = Body + ++At;
    while (Body[At] != 0) {
      At++;
    }
    At++;
    TftpOptionKind Kind;
    if (!TftpOptionKindOf(Name, &Kind) || !TftpHas(Asked, Kind) || TftpHas(*Granted, Kind)) {
      return EFI_PROTOCOL_ERROR;  // not asked for, or named twice
    }
    UINT64 Value = 0;
    if (!TftpDecimal(ValueText, kRules[Kind].Max, &Value)) {
      return EFI_PROTOCOL_ERROR;
    }
    BOOLEAN Acceptable = FALSE;
    switch (Kind) {
      case TftpOptionBlockSize:
      case TftpOptionWindowSize:
        Acceptable = Value >= kRules[Kind].Min && Value <= Asked.Value[Kind];
        break;
      case TftpOptionTimeout:
        Acceptable = Value == Asked.Value[Kind];
        break;
      case TftpOptionTransferSize:
        Acceptable = !Write || Value == Asked.Value[Kind];
        break;
      default:
        break;
    }
    if (!Acceptable) {
      return EFI_PROTOCOL_ERROR;
    }
    Granted->Present |= 1u << Kind;
    Granted->Value[Kind] = Value;
  }
  return EFI_SUCCESS;
}
