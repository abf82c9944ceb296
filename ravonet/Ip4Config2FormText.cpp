// Text conversions of the configuration form: dotted-decimal addresses and
// space-separated address lists in UCS-2.
#include "ravonet/Ip4Config2FormText.h"

#include "netlib/NetAddress.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"

namespace {

constexpr UINT32 kComponentMax = 255;

BOOLEAN IsDigit(CHAR16 C) {
  return C >= u'0' && C <= u'9';
}

// Writes the decimal text of Value (0..255) at Out, returns the digits written.
UINTN PutDecimal(UINT8 Value, CHAR16 *Out) {
  CHAR16 Digits[3];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR16)(u'0' + Value % 10);
    Value = (UINT8)(Value / 10);
  } while (Value != 0);
  for (UINTN I = 0; I < Count; I++) {
    Out[I] = Digits[Count - 1 - I];
  }
  return Count;
}

// The next token of a space-separated list at or after *At, with its
// length in *Length; null at the end. *At moves past the token.
const CHAR16 *NextToken(const CHAR16 **At, UINTN *Length) {
  const CHAR16 *Start = *At;
  while (*Start == u' ') {
    Start++;
  }
  if (*Start == 0) {
    *At = Start;
    return nullptr;
  }
  UINTN N = 0;
  while (Start[N] != 0 && Start[N] != u' ') {
    N++;
  }
  *At = Start + N;
  *Length = N;
  return Start;
}

// The dotted quad of Address at Out (room for 15 characters), returns its length.
UINTN PutDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 *Out) {
  UINTN Length = 0;
  for (UINTN I = 0; I < 4; I++) {
    if (I != 0) {
      Out[Length++] = u'.';
    }
    Length += PutDecimal(Address->Addr[I], Out + Length);
  }
  return Length;
}

}  // namespace

EFI_STATUS ParseDottedQuad(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Bytes[4] = {};
  UINTN Components = 0;
  const CHAR16 *At = Text;
  while (*At != 0) {
    if (Components == 4) {
      return EFI_INVALID_PARAMETER;
    }
    // Stop accumulating once above 255, so a long digit run cannot wrap.
    UINT32 Value = 0;
    while (IsDigit(*At)) {
      if (Value <= kComponentMax) {
        Value = Value * 10 + (UINT32)(*At - u'0');
      }
      At++;
    }
    if (Value > kComponentMax || (*At != 0 && *At != u'.')) {
      return EFI_INVALID_PARAMETER;
    }
    Bytes[Components++] = (UINT8)Value;
    if (*At == u'.') {
      At++;
    }
  }
  if (Components != 4) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Address->Addr, Bytes, 4);
  return EFI_SUCCESS;
}

EFI_STATUS ParseAddressList(const CHAR16 *Text, EFI_IPv4_ADDRESS **Addresses, UINT32 *Count) {
  if (Addresses == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Addresses = nullptr;
  *Count = 0;
  if (Text == nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Tokens = 0;
  UINTN Longest = 0;
  UINTN Length = 0;
  for (const CHAR16 *At = Text; NextToken(&At, &Length) != nullptr;) {
    Tokens++;
    Longest = Length > Longest ? Length : Longest;
  }
  if (Tokens == 0) {
    return EFI_SUCCESS;
  }

  auto *List = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  ScopeGuard FreeList([&] { FreePool(List); });
  auto *Token = static_cast<CHAR16 *>(AllocatePool((Longest + 1) * sizeof(CHAR16)));
  ScopeGuard FreeToken([&] { FreePool(Token); });
  if (List == nullptr || Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Index = 0;
  const CHAR16 *At = Text;
  for (const CHAR16 *Start; (Start = NextToken(&At, &Length)) != nullptr; Index++) {
    CopyMem(Token, Start, Length * sizeof(CHAR16));
    Token[Length] = 0;
    if (EFI_ERROR(ParseDottedQuad(Token, &List[Index]))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  FreeList.Dismiss();
  *Addresses = List;
  *Count = Tokens;
  return EFI_SUCCESS;
}

VOID FormatDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 (&Field)[kIp4AddressFieldChars]) {
  UINTN Length = PutDottedQuad(Address, Field);
  Field[Length] = 0;
}

UINT32 FormatAddressList(const EFI_IPv4_ADDRESS *Addresses, UINT32 Count, CHAR16 (&Field)[kIp4DnsFieldChars]) {
  UINTN Length = 0;
  UINT32 Written = 0;
  CHAR16 One[kIp4AddressFieldChars];
  for (UINT32 I = 0; I < Count; I++) {
    UINTN OneLength = PutDottedQuad(&Addresses[I], One);
    UINTN Needed = (Written == 0 ? 0 : 1) + OneLength;
    // Whole addresses only, and the terminator must still fit.
    if (Length + Needed + 1 > kIp4DnsFieldChars) {
      break;
    }
    if (Written != 0) {
      Field[Length++] = u' ';
    }
    CopyMem(&Field[Length], One, OneLength * sizeof(CHAR16));
    Length += OneLength;
    Written++;
  }
  Field[Length] = 0;
  return Written;
}

UINT32 MaskPrefixLength(const EFI_IPv4_ADDRESS *Mask) {
  UINT32 Length = MaskToPrefixLength(Ip4AddressToHost(*Mask));
  return Length == NET_PREFIX_INVALID ? 0 : Length;
}
