// Reading and parsing Boot#### options. Everything in an option comes
// from a variable anyone with runtime access could have written, so
// every length is checked against the variable's size before use.
#include "tarnboot/BdsLoadOption.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"

// "Boot" + four hex digits + NUL.
#define BOOT_OPTION_NAME_LENGTH 9

// Works in two passes: the lengths are proved against Size first, and the record is allocated only
// then, so no failure path has anything to free and Data stays with the caller.
EFI_STATUS ParseBdsLoadOption(VOID *Data, UINTN Size, BdsLoadOption **Option) {
  if (Data == nullptr || Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // This minimum also keeps the first Size - Offset below from wrapping around.
  if (Size < BDS_LOAD_OPTION_MIN_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }

  UINT8 *Bytes = static_cast<UINT8 *>(Data);
  EFI_LOAD_OPTION Fixed;
  CopyMem(&Fixed, Bytes, sizeof(Fixed));

  // The description ends at its first NUL character, which must lie
  // wholly inside the data; characters are read bytewise, so the record
  // needs no alignment.
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  for (;;) {
    // Offset grows only after this check, so it never passes Size; a lone trailing byte is refused
    // here.
    if (Size - Offset < sizeof(CHAR16)) {
      return EFI_INVALID_PARAMETER;
    }
    // Both bytes must be zero: u"A" is stored as 0x41 0x00 and must not end the text.
    BOOLEAN Nul = Bytes[Offset] == 0 && Bytes[Offset + 1] == 0;
    Offset += sizeof(CHAR16);
    if (Nul) {
      break;
    }
  }
  UINTN PathsOffset = Offset;
  // Comparing with the remainder avoids a sum that could overflow. With Size 40 and PathsOffset
  // 16, a list of up to 24 bytes passes; one of 20 puts OptionalOffset at 36 and leaves 4 bytes of
  // optional data.
  if (Fixed.FilePathListLength > Size - PathsOffset) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN OptionalOffset = PathsOffset + Fixed.FilePathListLength;

  // Zeroed memory leaves OptionalData null and OptionalDataSize 0 when nothing follows the paths.
  BdsLoadOption *Record = static_cast<BdsLoadOption *>(AllocateZeroPool(sizeof(BdsLoadOption)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->LoadOption = Data;
  Record->LoadOptionSize = Size;
  Record->Attributes = Fixed.Attributes;
  Record->FilePathListLength = Fixed.FilePathListLength;
  Record->Description = reinterpret_cast<CHAR16 *>(Bytes + sizeof(EFI_LOAD_OPTION));
  Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + PathsOffset);
  if (OptionalOffset < Size) {
    Record->OptionalData = Bytes + OptionalOffset;
    Record->OptionalDataSize = Size - OptionalOffset;
  }
  *Option = Record;
  return EFI_SUCCESS;
}

EFI_STATUS ReadBootOption(UINT16 OptionNumber, BdsLoadOption **Option) {
  if (Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Name[BOOT_OPTION_NAME_LENGTH];
  // Option 0x1A gives "Boot001A", whose eight characters and NUL exactly fill Name.
  UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", (UINT32)OptionNumber);

  UINTN Size = 0;
  VOID *Data = nullptr;
  EFI_STATUS Status = ReadGlobalVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BdsLoadOption *Record = nullptr;
  Status = ParseBdsLoadOption(Data, Size, &Record);
  if (EFI_ERROR(Status)) {
    // The parser takes the buffer over only on success, so it is still ours to free here.
    FreePool(Data);
    return Status;
  }
  Record->OptionIndex = OptionNumber;
  *Option = Record;
  return EFI_SUCCESS;
}

VOID FreeBdsLoadOption(BdsLoadOption *Option) {
  if (Option == nullptr) {
    return;
  }
  // The data goes first because its pointer is read from the record; Description, FilePathList and
  // OptionalData die with it.
  FreePool(Option->LoadOption);
  FreePool(Option);
}

EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, const VOID *DefaultValue,
                              UINTN *Size, VOID **Value) {
  if (Name == nullptr || VendorGuid == nullptr || Size == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = nullptr;

  UINTN DataSize = 0;
  // A zero size with no buffer asks only for the length: an existing variable with data answers
  // EFI_BUFFER_TOO_SMALL and sets DataSize.
  EFI_STATUS Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, nullptr);
  if (Status == EFI_NOT_FOUND) {
    // On entry *Size is the default's length.
    if (DefaultValue == nullptr || *Size == 0) {
      return EFI_NOT_FOUND;
    }
    Status = gRT->SetVariable(
        Name, VendorGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, *Size,
        DefaultValue);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    VOID *Copy = AllocateCopyPool(*Size, DefaultValue);
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Value = Copy;
    return EFI_SUCCESS;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  VOID *Buffer = AllocatePool(DataSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The variable can change between the two reads; DataSize then holds the length actually read.
  Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  *Value = Buffer;
  *Size = DataSize;
  return EFI_SUCCESS;
}
