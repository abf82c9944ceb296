// The persisted configuration variable.

#include "ravonet/Ip4Config2Nv.h"

#include "netlib/NetBuffer.h"
#include "netlib/NetChecksum.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"

// Largest variable whose every data offset fits the 16-bit DataOffset.
inline constexpr UINTN kStoredConfigMaxSize = 0xFFFF;

static BOOLEAN ItemStored(const Ip4Config2DataItem *Item) {
  return (Item->ItemFlags & ItemVolatile) == 0 && Item->Status == EFI_SUCCESS && Item->Data != nullptr &&
         Item->DataSize != 0;
}

static VOID DeleteStoredConfig(const CHAR16 *Name) {
  (void)gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, kStoredConfigAttributes, 0, nullptr);
}

// The data each stored item holds: entries of EntrySize bytes, exactly one
// or a list of one or more. Index: the data type (the interface information
// is never stored).
struct StoredItemShape {
  UINT32 EntrySize;
  BOOLEAN Single;
};
static constexpr StoredItemShape kStoredItemShapes[Ip4Config2DataTypeMaximum] = {
    {0, TRUE},
    {sizeof(EFI_IP4_CONFIG2_POLICY), TRUE},
    {sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS), FALSE},
    {sizeof(EFI_IPv4_ADDRESS), FALSE},
    {sizeof(EFI_IPv4_ADDRESS), FALSE},
};

// One record into its item. A record is taken only when it lies wholly in
// the variable, names a stored kind of item and holds what that item
// holds; anything else is skipped, so that no variable can make the reader
// leave its buffer nor leave an item that its users would read past.
static VOID LoadRecord(Ip4Config2Instance *Instance, const UINT8 *Variable, UINTN VariableSize,
                       const StoredConfigRecord &Record) {
  if (Record.DataType >= Ip4Config2DataTypeMaximum) {
    return;
  }
  Ip4Config2DataItem *Item = &Instance->DataItem[Record.DataType];
  if ((Item->ItemFlags & ItemVolatile) != 0 || Record.DataSize == 0 || Record.DataOffset > VariableSize ||
      Record.DataSize > VariableSize - Record.DataOffset) {
    return;
  }
  const StoredItemShape &Shape = kStoredItemShapes[Record.DataType];
  if (Record.DataSize % Shape.EntrySize != 0 || (Shape.Single && Record.DataSize != Shape.EntrySize)) {
    return;
  }
  const UINT8 *Source = Variable + Record.DataOffset;
  if (Record.DataType == Ip4Config2DataTypePolicy) {
    // An unknown policy would leave the service under neither policy.
    UINT32 Policy;
    CopyMem(&Policy, Source, sizeof(Policy));
    if (Policy >= Ip4Config2PolicyMax) {
      return;
    }
  }
  if ((Item->ItemFlags & ItemFixedSize) != 0) {
    if (Record.DataSize != Item->DataSize) {
      return;
    }
    CopyMem(Item->Data, Source, Record.DataSize);
  } else {
    VOID *Copy = AllocateCopyPool(Record.DataSize, Source);
    if (Copy == nullptr) {
      return;
    }
    // A second record of the same type replaces the first.
    FreePool(Item->Data);
    Item->Data = Copy;
  }
  Item->DataSize = Record.DataSize;
  Item->Status = EFI_SUCCESS;
}

EFI_STATUS LoadStoredConfig(const CHAR16 *Name, Ip4Config2Instance *Instance) {
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  auto *Variable = static_cast<UINT8 *>(AllocatePool(Size));
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeVariable([&] { FreePool(Variable); });
  Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Variable);
  if (EFI_ERROR(Status) || Size < sizeof(StoredConfigHeader) || Size > 0xFFFFFFFFu ||
      NetBlockChecksum(Variable, (UINT32)Size) != 0xFFFF) {
    DeleteStoredConfig(Name);
    return EFI_NOT_FOUND;
  }

  StoredConfigHeader Header;
  CopyMem(&Header, Variable, sizeof(Header));
  // Only the records that lie within the variable are read.
  UINTN Fitting = (Size - sizeof(StoredConfigHeader)) / sizeof(StoredConfigRecord);
  UINTN Count = Header.RecordCount < Fitting ? Header.RecordCount : Fitting;
  for (UINTN Index = 0; Index < Count; Index++) {
    StoredConfigRecord Record;
    CopyMem(&Record, Variable + sizeof(StoredConfigHeader) + Index * sizeof(StoredConfigRecord), sizeof(Record));
    LoadRecord(Instance, Variable, Size, Record);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SaveStoredConfig(const CHAR16 *Name, Ip4Config2Instance *Instance) {
  UINTN Total = sizeof(StoredConfigHeader);
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    const Ip4Config2DataItem *Item = &Instance->DataItem[Type];
    if (ItemStored(Item)) {
      if (Item->DataSize > kStoredConfigMaxSize) {
        return EFI_BAD_BUFFER_SIZE;
      }
      Total += sizeof(StoredConfigRecord) + Item->DataSize;
    }
  }
  // The lowest type's data ends the variable, so the whole variable must
  // stay addressable by the 16-bit offsets.
  if (Total > kStoredConfigMaxSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Variable = static_cast<UINT8 *>(AllocateZeroPool(Total));
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 RecordCount = 0;
  UINTN Position = Total;
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    const Ip4Config2DataItem *Item = &Instance->DataItem[Type];
    if (!ItemStored(Item)) {
      continue;
    }
    Position -= Item->DataSize;
    CopyMem(Variable + Position, Item->Data, Item->DataSize);
    StoredConfigRecord Record = {(UINT16)Position, 0, (UINT32)Item->DataSize, (UINT32)Type};
    CopyMem(Variable + sizeof(StoredConfigHeader) + RecordCount * sizeof(StoredConfigRecord), &Record,
            sizeof(Record));
    RecordCount++;
  }
  StoredConfigHeader Header = {0, RecordCount};
  CopyMem(Variable, &Header, sizeof(Header));
  Header.VariableChecksum = (UINT16)~NetBlockChecksum(Variable, (UINT32)Total);
  CopyMem(Variable, &Header, sizeof(Header));

  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, kStoredConfigAttributes, Total, Variable);
  FreePool(Variable);
  return Status;
}
