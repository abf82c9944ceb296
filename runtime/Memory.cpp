#include "runtime/Memory.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  if (To < From || To >= From + Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *To = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length) {
  auto *A = static_cast<const UINT8 *>(First);
  auto *B = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  return CompareMem(First, Second, sizeof(EFI_GUID)) == 0;
}

VOID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  return CopyMem(Destination, Source, sizeof(EFI_GUID));
}
