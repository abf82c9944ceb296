#include "dhcp4/Dhcp4Option.h"

#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

constexpr UINT32 kOptionHead = 2;  // code and length

// The bytes of one area of Packet.
UINT8 *AreaStart(EFI_DHCP4_PACKET *Packet, Dhcp4Area Area, UINT32 *Size) {
  switch (Area) {
    case Dhcp4AreaOptions:
      *Size = Packet->Length - kDhcp4FixedSize;
      return Packet->Dhcp4.Option;
    case Dhcp4AreaFile:
      *Size = sizeof(Packet->Dhcp4.Header.BootFileName);
      return reinterpret_cast<UINT8 *>(Packet->Dhcp4.Header.BootFileName);
    case Dhcp4AreaServerName:
      *Size = sizeof(Packet->Dhcp4.Header.ServerName);
      return reinterpret_cast<UINT8 *>(Packet->Dhcp4.Header.ServerName);
    default:
      *Size = 0;
      return nullptr;
  }
}

// The area after Area that option 52 opened, or Dhcp4AreaDone.
Dhcp4Area NextArea(Dhcp4Area Area, UINT8 Overload) {
  if (Area == Dhcp4AreaOptions && (Overload & kDhcp4OverloadFile) != 0) {
    return Dhcp4AreaFile;
  }
  if (Area != Dhcp4AreaServerName && Area != Dhcp4AreaDone && (Overload & kDhcp4OverloadServerName) != 0) {
    return Dhcp4AreaServerName;
  }
  return Dhcp4AreaDone;
}

BOOLEAN InList(UINT8 Code, UINT32 Count, const UINT8 *List) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (List[Index] == Code) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN Appended(UINT8 Code, UINT32 Count, EFI_DHCP4_PACKET_OPTION *const *List) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (List[Index]->OpCode == Code) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

BOOLEAN Dhcp4PacketSized(const EFI_DHCP4_PACKET *Packet) {
  return Packet != nullptr && Packet->Length >= kDhcp4FixedSize && Packet->Size >= kDhcp4PacketPrefix &&
         Packet->Size - kDhcp4PacketPrefix >= Packet->Length && Packet->Dhcp4.Magik == DHCP4_MAGIK;
}

VOID Dhcp4OpenOptions(EFI_DHCP4_PACKET *Packet, Dhcp4OptionCursor *Cursor) {
  Cursor->Packet = Packet;
  Cursor->Area = Dhcp4AreaOptions;
  Cursor->Offset = 0;
  Cursor->Overload = 0;
  Cursor->Status = Dhcp4PacketSized(Packet) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Cursor->Status)) {
    Cursor->Area = Dhcp4AreaDone;
  }
}

BOOLEAN Dhcp4NextOption(Dhcp4OptionCursor *Cursor, EFI_DHCP4_PACKET_OPTION **Option) {
  while (Cursor->Area != Dhcp4AreaDone) {
    UINT32 Size = 0;
    UINT8 *Start = AreaStart(Cursor->Packet, Cursor->Area, &Size);
    UINT32 At = Cursor->Offset;
    if (At >= Size || Start[At] == DHCP4_TAG_EOP) {
      Cursor->Area = NextArea(Cursor->Area, Cursor->Overload);
      Cursor->Offset = 0;
      continue;
    }
    if (Start[At] == DHCP4_TAG_PAD) {
      Cursor->Offset = At + 1;
      continue;
    }
    // Code and length first, then the data they announce.
    if (Size - At < kOptionHead || Size - At - kOptionHead < Start[At + 1]) {
      break;
    }
    auto *Found = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Start + At);
    if (Found->OpCode == DHCP4_TAG_OVERLOAD) {
      UINT8 Value = Found->Length == 1 ? Found->Data[0] : 0;
      if (Cursor->Area != Dhcp4AreaOptions || Cursor->Overload != 0 || Value < 1 || Value > 3) {
        break;
      }
      Cursor->Overload = Value;
    }
    Cursor->Offset = At + kOptionHead + Found->Length;
    *Option = Found;
    return TRUE;
  }
  if (Cursor->Area != Dhcp4AreaDone) {
    Cursor->Status = EFI_INVALID_PARAMETER;
    Cursor->Area = Dhcp4AreaDone;
  }
  return FALSE;
}

EFI_STATUS Dhcp4CheckPacket(const EFI_DHCP4_PACKET *Packet) {
  Dhcp4OptionCursor Cursor;
  // The walk only reads; the cursor's pointer type serves both uses.
  Dhcp4OpenOptions(const_cast<EFI_DHCP4_PACKET *>(Packet), &Cursor);
  EFI_DHCP4_PACKET_OPTION *Option = nullptr;
  while (Dhcp4NextOption(&Cursor, &Option)) {
  }
  return Cursor.Status;
}

EFI_STATUS Dhcp4ParseOptions(EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List) {
  Dhcp4OptionCursor Cursor;
  EFI_DHCP4_PACKET_OPTION *Option = nullptr;
  UINT32 Found = 0;
  Dhcp4OpenOptions(Packet, &Cursor);
  while (Dhcp4NextOption(&Cursor, &Option)) {
    Found++;
  }
  if (EFI_ERROR(Cursor.Status)) {
    return Cursor.Status;
  }
  if (Found > *Count || (Found != 0 && List == nullptr)) {
    *Count = Found;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Count = Found;
  UINT32 Index = 0;
  Dhcp4OpenOptions(Packet, &Cursor);
  while (Dhcp4NextOption(&Cursor, &Option)) {
    List[Index++] = Option;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4AppendOption(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT8 Length, const VOID *Data) {
  UINT32 Room = Packet->Size - kDhcp4PacketPrefix - Packet->Length;
  if (Room < kOptionHead + (UINT32)Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *At = reinterpret_cast<UINT8 *>(&Packet->Dhcp4) + Packet->Length;
  At[0] = Code;
  At[1] = Length;
  CopyMem(At + kOptionHead, Data, Length);
  Packet->Length += kOptionHead + Length;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4FinishOptions(EFI_DHCP4_PACKET *Packet) {
  UINT32 Capacity = Packet->Size - kDhcp4PacketPrefix;
  if (Capacity == Packet->Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Message = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  Message[Packet->Length++] = DHCP4_TAG_EOP;
  UINT32 Padded = Capacity < kDhcp4MinimumMessage ? Capacity : kDhcp4MinimumMessage;
  if (Packet->Length < Padded) {
    ZeroMem(Message + Packet->Length, Padded - Packet->Length);
    Packet->Length = Padded;
  }
  return EFI_SUCCESS;
}

EFI_DHCP4_PACKET *Dhcp4AllocatePacket(UINT32 Capacity) {
  if (Capacity < kDhcp4FixedSize || Capacity > MAX_UINT32 - kDhcp4PacketPrefix) {
    return nullptr;
  }
  auto *Packet = static_cast<EFI_DHCP4_PACKET *>(AllocatePool(kDhcp4PacketPrefix + Capacity));
  if (Packet == nullptr) {
    return nullptr;
  }
  Packet->Size = kDhcp4PacketPrefix + Capacity;
  Packet->Length = kDhcp4FixedSize;
  ZeroMem(&Packet->Dhcp4.Header, sizeof(Packet->Dhcp4.Header));
  Packet->Dhcp4.Magik = DHCP4_MAGIK;
  return Packet;
}

EFI_DHCP4_PACKET *Dhcp4CopyPacket(const EFI_DHCP4_PACKET *Packet) {
  UINT32 Size = kDhcp4PacketPrefix + Packet->Length;
  auto *Copy = static_cast<EFI_DHCP4_PACKET *>(AllocatePool(Size));
  if (Copy == nullptr) {
    return nullptr;
  }
  CopyMem(Copy, Packet, Size);
  Copy->Size = Size;
  return Copy;
}

EFI_STATUS Dhcp4BuildPacket(EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount, const UINT8 *DeleteList, UINT32 AppendCount,
                            EFI_DHCP4_PACKET_OPTION *const *AppendList, EFI_DHCP4_PACKET **NewPacket) {
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = AppendList[Index];
    if (Option == nullptr || Option->OpCode == DHCP4_TAG_PAD || Option->OpCode == DHCP4_TAG_EOP ||
        Option->OpCode == DHCP4_TAG_OVERLOAD) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto Kept = [&](const EFI_DHCP4_PACKET_OPTION *Option) {
    return Option->OpCode != DHCP4_TAG_OVERLOAD && !InList(Option->OpCode, DeleteCount, DeleteList) &&
           !Appended(Option->OpCode, AppendCount, AppendList);
  };

  // Sizes first: a malformed seed is refused before anything is allocated.
  UINT64 OptionBytes = 1;  // the end option
  Dhcp4OptionCursor Cursor;
  EFI_DHCP4_PACKET_OPTION *Option = nullptr;
  Dhcp4OpenOptions(Seed, &Cursor);
  while (Dhcp4NextOption(&Cursor, &Option)) {
    if (Kept(Option)) {
      OptionBytes += kOptionHead + Option->Length;
    }
  }
  if (EFI_ERROR(Cursor.Status)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Overload = Cursor.Overload;
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    OptionBytes += kOptionHead + AppendList[Index]->Length;
  }
  if (OptionBytes > MAX_UINT32 - kDhcp4PacketPrefix - kDhcp4FixedSize) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(kDhcp4FixedSize + (UINT32)OptionBytes);
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(&Packet->Dhcp4.Header, &Seed->Dhcp4.Header, sizeof(Packet->Dhcp4.Header));
  if ((Overload & kDhcp4OverloadFile) != 0) {
    ZeroMem(Packet->Dhcp4.Header.BootFileName, sizeof(Packet->Dhcp4.Header.BootFileName));
  }
  if ((Overload & kDhcp4OverloadServerName) != 0) {
    ZeroMem(Packet->Dhcp4.Header.ServerName, sizeof(Packet->Dhcp4.Header.ServerName));
  }
  Dhcp4OpenOptions(Seed, &Cursor);
  while (Dhcp4NextOption(&Cursor, &Option)) {
    if (Kept(Option)) {
      // Sized above: the packet holds every option.
      (void)Dhcp4AppendOption(Packet, Option->OpCode, Option->Length, Option->Data);
    }
  }
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    (void)Dhcp4AppendOption(Packet, AppendList[Index]->OpCode, AppendList[Index]->Length, AppendList[Index]->Data);
  }
  reinterpret_cast<UINT8 *>(&Packet->Dhcp4)[Packet->Length++] = DHCP4_TAG_EOP;
  *NewPacket = Packet;
  return EFI_SUCCESS;
}
