// Compile-time writer of the form's HII packages: one emit function runs
// twice, first only counting bytes and then filling an array of exactly
// that size, so the packages are constant data built from readable code.
#pragma once

#include "uefi/Base.h"

namespace ip4pkg {

struct Emitter {
  UINT8 *Out;  // null while counting
  UINTN Size;

  constexpr void Byte(UINT8 Value) {
    if (Out != nullptr) {
      Out[Size] = Value;
    }
    Size++;
  }
  constexpr void U16(UINT16 Value) {
    Byte((UINT8)Value);
    Byte((UINT8)(Value >> 8));
  }
  constexpr void U32(UINT32 Value) {
    U16((UINT16)Value);
    U16((UINT16)(Value >> 16));
  }
  constexpr void Guid(const EFI_GUID &Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 B : Value.Data4) {
      Byte(B);
    }
  }
  // Overwrites a little-endian 32-bit word already emitted at Offset.
  constexpr void Patch32(UINTN Offset, UINT32 Value) {
    if (Out != nullptr) {
      for (UINTN I = 0; I < 4; I++) {
        Out[Offset + I] = (UINT8)(Value >> (8 * I));
      }
    }
  }
  // A package starts with the 4-byte length word HiiAddPackages takes and
  // the package header; both are filled in by EndPackage. Returns the
  // offset to hand to it.
  constexpr UINTN BeginPackage() {
    UINTN Start = Size;
    U32(0);
    U32(0);
    return Start;
  }
  // The length word and the header (length without the word, and Type).
  constexpr void EndPackage(UINTN Start, UINT8 Type) {
    UINT32 Total = (UINT32)(Size - Start);
    Patch32(Start, Total);
    Patch32(Start + 4, (Total - 4) | ((UINT32)Type << 24));
  }
};

// Room for one package of N bytes.
template <UINTN N>
struct Bytes {
  UINT8 Data[N];
};

// Runs Emit(Emitter&) into a Bytes<N> (N from a counting run).
template <UINTN N, typename F>
constexpr Bytes<N> Build(F Emit) {
  Bytes<N> Result{};
  Emitter E{Result.Data, 0};
  Emit(E);
  return Result;
}

template <typename F>
constexpr UINTN Count(F Emit) {
  Emitter E{nullptr, 0};
  Emit(E);
  return E.Size;
}

constexpr UINTN Length(const char16_t *Text) {
  UINTN N = 0;
  while (Text[N] != 0) {
    N++;
  }
  return N;
}

}  // namespace ip4pkg
