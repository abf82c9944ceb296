#include "runtime/DevicePathText.h"

#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// A walk that has not met the end node after this many bytes is taken as
// a malformed path rather than followed further.
constexpr UINTN kMaxPathBytes = 64 * 1024;

// Most arguments a named node form takes.
constexpr UINTN kMaxArgs = 6;

// ---------------------------------------------------------------------------
// Text pieces

struct Span {
  const CHAR16 *Start = nullptr;
  UINTN Length = 0;
};

UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

CHAR16 Lower(CHAR16 C) { return (C >= u'A' && C <= u'Z') ? (CHAR16)(C - u'A' + u'a') : C; }

bool SpanIs(Span S, const CHAR16 *Word, bool IgnoreCase) {
  UINTN Length = TextLength(Word);
  if (S.Length != Length) {
    return false;
  }
  for (UINTN I = 0; I < Length; I++) {
    CHAR16 A = S.Start[I];
    CHAR16 B = Word[I];
    if (IgnoreCase ? Lower(A) != Lower(B) : A != B) {
      return false;
    }
  }
  return true;
}

Span Trim(Span S) {
  while (S.Length > 0 && S.Start[0] == u' ') {
    S.Start++;
    S.Length--;
  }
  while (S.Length > 0 && S.Start[S.Length - 1] == u' ') {
    S.Length--;
  }
  return S;
}

bool HexDigit(CHAR16 C, UINT8 *Value) {
  if (C >= u'0' && C <= u'9') {
    *Value = (UINT8)(C - u'0');
  } else if (C >= u'a' && C <= u'f') {
    *Value = (UINT8)(C - u'a' + 10);
  } else if (C >= u'A' && C <= u'F') {
    *Value = (UINT8)(C - u'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Decimal, or hexadecimal with a 0x prefix; an empty argument is 0.
bool ParseNumber(Span S, UINT64 Max, UINT64 *Value) {
  S = Trim(S);
  UINT64 Result = 0;
  if (S.Length >= 2 && S.Start[0] == u'0' && (S.Start[1] == u'x' || S.Start[1] == u'X')) {
    if (S.Length == 2) {
      return false;
    }
    for (UINTN I = 2; I < S.Length; I++) {
      UINT8 Digit;
      if (!HexDigit(S.Start[I], &Digit) || Result > (MAX_UINT64 >> 4)) {
        return false;
      }
      Result = (Result << 4) | Digit;
    }
  } else {
    for (UINTN I = 0; I < S.Length; I++) {
      CHAR16 C = S.Start[I];
      if (C < u'0' || C > u'9') {
        return false;
      }
      UINT64 Digit = (UINT64)(C - u'0');
      if (Result > (MAX_UINT64 - Digit) / 10) {
        return false;
      }
      Result = Result * 10 + Digit;
    }
  }
  if (Result > Max) {
    return false;
  }
  *Value = Result;
  return true;
}

template <typename T>
bool ParseField(Span S, T *Field) {
  UINT64 Value;
  if (!ParseNumber(S, (UINT64)(T)~(T)0, &Value)) {
    return false;
  }
  *Field = (T)Value;
  return true;
}

bool ParseHexRun(const CHAR16 *Text, UINTN Digits, UINT64 *Value) {
  UINT64 Result = 0;
  for (UINTN I = 0; I < Digits; I++) {
    UINT8 Digit;
    if (!HexDigit(Text[I], &Digit)) {
      return false;
    }
    Result = (Result << 4) | Digit;
  }
  *Value = Result;
  return true;
}

// 8-4-4-4-12 hexadecimal digits.
bool ParseGuid(Span S, EFI_GUID *Guid) {
  S = Trim(S);
  if (S.Length != 36 || S.Start[8] != u'-' || S.Start[13] != u'-' || S.Start[18] != u'-' || S.Start[23] != u'-') {
    return false;
  }
  UINT64 Data1, Data2, Data3, Clock, Node;
  if (!ParseHexRun(S.Start, 8, &Data1) || !ParseHexRun(S.Start + 9, 4, &Data2) ||
      !ParseHexRun(S.Start + 14, 4, &Data3) || !ParseHexRun(S.Start + 19, 4, &Clock) ||
      !ParseHexRun(S.Start + 24, 12, &Node)) {
    return false;
  }
  Guid->Data1 = (UINT32)Data1;
  Guid->Data2 = (UINT16)Data2;
  Guid->Data3 = (UINT16)Data3;
  Guid->Data4[0] = (UINT8)(Clock >> 8);
  Guid->Data4[1] = (UINT8)Clock;
  for (UINTN I = 0; I < 6; I++) {
    Guid->Data4[2 + I] = (UINT8)(Node >> (8 * (5 - I)));
  }
  return true;
}

// Pairs of hexadecimal digits, first byte first.
bool ParseHexBytes(Span S, UINT8 *Out, UINTN Max, UINTN *Count) {
  S = Trim(S);
  if (S.Length % 2 != 0 || S.Length / 2 > Max) {
    return false;
  }
  for (UINTN I = 0; I < S.Length / 2; I++) {
    UINT64 Byte;
    if (!ParseHexRun(S.Start + 2 * I, 2, &Byte)) {
      return false;
    }
    Out[I] = (UINT8)Byte;
  }
  *Count = S.Length / 2;
  return true;
}

// a.b.c.d with an optional :port; empty is 0.0.0.0.
bool ParseIpv4(Span S, EFI_IPv4_ADDRESS *Address, UINT16 *Port) {
  S = Trim(S);
  ZeroMem(Address, sizeof(*Address));
  if (Port != nullptr) {
    *Port = 0;
  }
  if (S.Length == 0) {
    return true;
  }
  UINTN Index = 0;
  for (UINTN Part = 0; Part < 4; Part++) {
    UINTN Begin = Index;
    while (Index < S.Length && S.Start[Index] >= u'0' && S.Start[Index] <= u'9') {
      Index++;
    }
    UINT8 Value;
    if (Index == Begin || Index - Begin > 3 || !ParseField(Span{S.Start + Begin, Index - Begin}, &Value)) {
      return false;
    }
    Address->Addr[Part] = Value;
    if (Part < 3) {
      if (Index >= S.Length || S.Start[Index] != u'.') {
        return false;
      }
      Index++;
    }
  }
  if (Index == S.Length) {
    return true;
  }
  if (S.Start[Index] != u':' || Port == nullptr) {
    return false;
  }
  return ParseField(Span{S.Start + Index + 1, S.Length - Index - 1}, Port) && Index + 1 < S.Length;
}

// Splits "a,b,c" at commas outside double quotes.
bool SplitArgs(Span S, Span *Args, UINTN *Count) {
  *Count = 0;
  if (Trim(S).Length == 0) {
    return true;
  }
  bool Quoted = false;
  UINTN Begin = 0;
  for (UINTN I = 0; I <= S.Length; I++) {
    if (I < S.Length && S.Start[I] == u'"') {
      Quoted = !Quoted;
    }
    if (I == S.Length || (S.Start[I] == u',' && !Quoted)) {
      if (*Count == kMaxArgs) {
        return false;
      }
      Args[(*Count)++] = Span{S.Start + Begin, I - Begin};
      Begin = I + 1;
    }
  }
  return !Quoted;
}

// ---------------------------------------------------------------------------
// Growing byte and text buffers

struct Bytes {
  UINT8 *Data = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;

  bool Reserve(UINTN Extra) {
    if (Length + Extra <= Capacity) {
      return true;
    }
    UINTN NewCapacity = Capacity == 0 ? 64 : Capacity;
    while (NewCapacity < Length + Extra) {
      NewCapacity *= 2;
    }
    UINT8 *NewData = (UINT8 *)AllocatePool(NewCapacity);
    if (NewData == nullptr) {
      return false;
    }
    if (Length > 0) {
      CopyMem(NewData, Data, Length);
    }
    FreePool(Data);
    Data = NewData;
    Capacity = NewCapacity;
    return true;
  }

  void Release() {
    FreePool(Data);
    Data = nullptr;
    Length = Capacity = 0;
  }
};

// Appends a zeroed node of Length bytes with its header set; null when
// memory is short. The pointer is valid until the next append.
UINT8 *AppendNode(Bytes *Out, UINT8 Type, UINT8 SubType, UINTN Length) {
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > 0xFFFF || !Out->Reserve(Length)) {
    return nullptr;
  }
  UINT8 *Node = Out->Data + Out->Length;
  ZeroMem(Node, Length);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = (UINT8)Length;
  Node[3] = (UINT8)(Length >> 8);
  Out->Length += Length;
  return Node;
}

// ---------------------------------------------------------------------------
// Text to node: one parser per named form. Each appends exactly one node
// or fails.

typedef bool (*NodeParser)(const Span *Args, UINTN Count, Bytes *Out);

template <typename T>
T *AppendTyped(Bytes *Out, UINT8 Type, UINT8 SubType, UINTN Extra = 0) {
  return (T *)AppendNode(Out, Type, SubType, sizeof(T) + Extra);
}

bool ParseGeneric(const Span *Args, UINTN Count, Bytes *Out) {
  UINT8 Type, SubType;
  if (Count < 2 || Count > 3 || !ParseField(Args[0], &Type) || !ParseField(Args[1], &SubType)) {
    return false;
  }
  Span Data = Count == 3 ? Trim(Args[2]) : Span{};
  UINT8 *Node = AppendNode(Out, Type, SubType, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Data.Length / 2);
  UINTN Used;
  return Node != nullptr && ParseHexBytes(Data, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Data.Length / 2, &Used);
}

bool ParsePci(const Span *Args, UINTN Count, Bytes *Out) {
  PCI_DEVICE_PATH *Node = AppendTyped<PCI_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  return Node != nullptr && Count <= 2 && ParseField(Args[0], &Node->Device) &&
         (Count < 2 || ParseField(Args[1], &Node->Function));
}

bool ParsePcCard(const Span *Args, UINTN Count, Bytes *Out) {
  PCCARD_DEVICE_PATH *Node = AppendTyped<PCCARD_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_PCCARD_DP);
  return Node != nullptr && Count <= 1 && (Count < 1 || ParseField(Args[0], &Node->FunctionNumber));
}

bool ParseMemoryMapped(const Span *Args, UINTN Count, Bytes *Out) {
  MEMMAP_DEVICE_PATH *Node = AppendTyped<MEMMAP_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  if (Node == nullptr || Count != 3) {
    return false;
  }
  UINT32 Type;
  UINT64 Start, End;
  if (!ParseField(Args[0], &Type) || !ParseField(Args[1], &Start) || !ParseField(Args[2], &End) || End < Start) {
    return false;
  }
  Node->MemoryType = Type;
  Node->StartingAddress = Start;
  Node->EndingAddress = End;
  return true;
}

bool ParseVendor(const Span *Args, UINTN Count, Bytes *Out, UINT8 Type, UINT8 SubType) {
  if (Count < 1 || Count > 2) {
    return false;
  }
  Span Data = Count == 2 ? Trim(Args[1]) : Span{};
  VENDOR_DEVICE_PATH *Node = AppendTyped<VENDOR_DEVICE_PATH>(Out, Type, SubType, Data.Length / 2);
  EFI_GUID Guid;
  UINTN Used;
  if (Node == nullptr || !ParseGuid(Args[0], &Guid) ||
      !ParseHexBytes(Data, (UINT8 *)(Node + 1), Data.Length / 2, &Used)) {
    return false;
  }
  CopyMem(&Node->Guid, &Guid, sizeof(Guid));
  return true;
}

bool ParseVenHw(const Span *Args, UINTN Count, Bytes *Out) {
  return ParseVendor(Args, Count, Out, HARDWARE_DEVICE_PATH, HW_VENDOR_DP);
}
bool ParseVenMsg(const Span *Args, UINTN Count, Bytes *Out) {
  return ParseVendor(Args, Count, Out, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
}
bool ParseVenMedia(const Span *Args, UINTN Count, Bytes *Out) {
  return ParseVendor(Args, Count, Out, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP);
}

bool ParseCtrl(const Span *Args, UINTN Count, Bytes *Out) {
  CONTROLLER_DEVICE_PATH *Node = AppendTyped<CONTROLLER_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);
  UINT32 Number = 0;
  if (Node == nullptr || Count > 1 || (Count == 1 && !ParseField(Args[0], &Number))) {
    return false;
  }
  Node->ControllerNumber = Number;
  return true;
}

bool AppendAcpi(Bytes *Out, UINT32 Hid, Span UidText) {
  ACPI_HID_DEVICE_PATH *Node = AppendTyped<ACPI_HID_DEVICE_PATH>(Out, ACPI_DEVICE_PATH, ACPI_DP);
  UINT32 Uid;
  if (Node == nullptr || !ParseField(UidText, &Uid)) {
    return false;
  }
  Node->HID = Hid;
  Node->UID = Uid;
  return true;
}

bool ParsePciRoot(const Span *Args, UINTN Count, Bytes *Out) {
  return Count <= 1 && AppendAcpi(Out, EISA_PNP_ID(0x0A03), Count == 1 ? Args[0] : Span{});
}
bool ParsePcieRoot(const Span *Args, UINTN Count, Bytes *Out) {
  return Count <= 1 && AppendAcpi(Out, EISA_PNP_ID(0x0A08), Count == 1 ? Args[0] : Span{});
}

// HID as PNPxxxx (the compressed EISA form) or as a number.
bool ParseAcpi(const Span *Args, UINTN Count, Bytes *Out) {
  if (Count < 1 || Count > 2) {
    return false;
  }
  Span Hid = Trim(Args[0]);
  UINT32 Value;
  if (Hid.Length == 7 && Hid.Start[0] == u'P' && Hid.Start[1] == u'N' && Hid.Start[2] == u'P') {
    UINT64 Product;
    if (!ParseHexRun(Hid.Start + 3, 4, &Product)) {
      return false;
    }
    Value = EISA_PNP_ID((UINT32)Product);
  } else if (!ParseField(Hid, &Value)) {
    return false;
  }
  return AppendAcpi(Out, Value, Count == 2 ? Args[1] : Span{});
}

bool ParseScsi(const Span *Args, UINTN Count, Bytes *Out) {
  SCSI_DEVICE_PATH *Node = AppendTyped<SCSI_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_SCSI_DP);
  UINT16 Pun = 0, Lun = 0;
  if (Node == nullptr || Count > 2 || (Count >= 1 && !ParseField(Args[0], &Pun)) ||
      (Count == 2 && !ParseField(Args[1], &Lun))) {
    return false;
  }
  Node->Pun = Pun;
  Node->Lun = Lun;
  return true;
}

bool ParseUsb(const Span *Args, UINTN Count, Bytes *Out) {
  USB_DEVICE_PATH *Node = AppendTyped<USB_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_USB_DP);
  return Node != nullptr && Count <= 2 && (Count < 1 || ParseField(Args[0], &Node->ParentPortNumber)) &&
         (Count < 2 || ParseField(Args[1], &Node->InterfaceNumber));
}

bool ParseUsbClass(const Span *Args, UINTN Count, Bytes *Out) {
  USB_CLASS_DEVICE_PATH *Node = AppendTyped<USB_CLASS_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  UINT16 Vendor = 0, Product = 0;
  UINT8 Class = 0, SubClass = 0, Protocol = 0;
  if (Node == nullptr || Count > 5 || (Count >= 1 && !ParseField(Args[0], &Vendor)) ||
      (Count >= 2 && !ParseField(Args[1], &Product)) || (Count >= 3 && !ParseField(Args[2], &Class)) ||
      (Count >= 4 && !ParseField(Args[3], &SubClass)) || (Count >= 5 && !ParseField(Args[4], &Protocol))) {
    return false;
  }
  Node->VendorId = Vendor;
  Node->ProductId = Product;
  Node->DeviceClass = Class;
  Node->DeviceSubClass = SubClass;
  Node->DeviceProtocol = Protocol;
  return true;
}

// The serial number is the fourth argument, optionally in double quotes,
// stored as UCS-2 without terminator.
bool ParseUsbWwid(const Span *Args, UINTN Count, Bytes *Out) {
  if (Count < 3 || Count > 4) {
    return false;
  }
  Span Serial = Count == 4 ? Trim(Args[3]) : Span{};
  if (Serial.Length >= 2 && Serial.Start[0] == u'"' && Serial.Start[Serial.Length - 1] == u'"') {
    Serial.Start++;
    Serial.Length -= 2;
  }
  UINT16 Vendor, Product, Interface;
  if (!ParseField(Args[0], &Vendor) || !ParseField(Args[1], &Product) || !ParseField(Args[2], &Interface)) {
    return false;
  }
  USB_WWID_DEVICE_PATH *Node =
      AppendTyped<USB_WWID_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Serial.Length * 2);
  if (Node == nullptr) {
    return false;
  }
  Node->VendorId = Vendor;
  Node->ProductId = Product;
  Node->InterfaceNumber = Interface;
  CopyMem(Node + 1, Serial.Start, Serial.Length * sizeof(CHAR16));
  return true;
}

bool ParseUnit(const Span *Args, UINTN Count, Bytes *Out) {
  DEVICE_LOGICAL_UNIT_DEVICE_PATH *Node =
      AppendTyped<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP);
  return Node != nullptr && Count <= 1 && (Count < 1 || ParseField(Args[0], &Node->Lun));
}

bool ParseSata(const Span *Args, UINTN Count, Bytes *Out) {
  SATA_DEVICE_PATH *Node = AppendTyped<SATA_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  UINT16 Hba = 0, Multiplier = 0, Lun = 0;
  if (Node == nullptr || Count > 3 || (Count >= 1 && !ParseField(Args[0], &Hba)) ||
      (Count >= 2 && !ParseField(Args[1], &Multiplier)) || (Count >= 3 && !ParseField(Args[2], &Lun))) {
    return false;
  }
  Node->HBAPortNumber = Hba;
  Node->PortMultiplierPortNumber = Multiplier;
  Node->Lun = Lun;
  return true;
}

// Link address bytes in hexadecimal, then the interface type (default 1,
// Ethernet).
bool ParseMac(const Span *Args, UINTN Count, Bytes *Out) {
  MAC_ADDR_DEVICE_PATH *Node = AppendTyped<MAC_ADDR_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  UINT8 Address[32];
  UINTN Used;
  UINT8 IfType = 1;
  if (Node == nullptr || Count < 1 || Count > 2 || !ParseHexBytes(Args[0], Address, sizeof(Address), &Used) ||
      Used == 0 || (Count == 2 && !ParseField(Args[1], &IfType))) {
    return false;
  }
  CopyMem(Node->MacAddress.Addr, Address, Used);
  Node->IfType = IfType;
  return true;
}

UINT16 Swap16(UINT16 Value) { return (UINT16)((Value >> 8) | (Value << 8)); }

// IPv4(Remote[:Port],Protocol,Static|DHCP,Local[:Port],Gateway,Mask).
bool ParseIpv4Node(const Span *Args, UINTN Count, Bytes *Out) {
  IPv4_DEVICE_PATH *Node = AppendTyped<IPv4_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  if (Node == nullptr || Count < 1) {
    return false;
  }
  EFI_IPv4_ADDRESS Remote, Local, Gateway, Mask;
  UINT16 RemotePort, LocalPort;
  UINT16 Protocol = 0;
  BOOLEAN Static = FALSE;
  Span Empty{};
  if (!ParseIpv4(Args[0], &Remote, &RemotePort)) {
    return false;
  }
  Span ProtocolText = Trim(Count >= 2 ? Args[1] : Empty);
  if (SpanIs(ProtocolText, u"UDP", true)) {
    Protocol = 17;
  } else if (SpanIs(ProtocolText, u"TCP", true)) {
    Protocol = 6;
  } else if (!ParseField(ProtocolText, &Protocol)) {
    return false;
  }
  Span TypeText = Trim(Count >= 3 ? Args[2] : Empty);
  if (SpanIs(TypeText, u"Static", true)) {
    Static = TRUE;
  } else if (TypeText.Length != 0 && !SpanIs(TypeText, u"DHCP", true)) {
    return false;
  }
  if (!ParseIpv4(Count >= 4 ? Args[3] : Empty, &Local, &LocalPort) ||
      !ParseIpv4(Count >= 5 ? Args[4] : Empty, &Gateway, nullptr) ||
      !ParseIpv4(Count >= 6 ? Args[5] : Empty, &Mask, nullptr)) {
    return false;
  }
  Node->RemoteIpAddress = Remote;
  Node->LocalIpAddress = Local;
  Node->GatewayIpAddress = Gateway;
  Node->SubnetMask = Mask;
  Node->RemotePort = Swap16(RemotePort);
  Node->LocalPort = Swap16(LocalPort);
  Node->Protocol = Protocol;
  Node->StaticIpAddress = Static;
  return true;
}

bool ParseVlan(const Span *Args, UINTN Count, Bytes *Out) {
  VLAN_DEVICE_PATH *Node = AppendTyped<VLAN_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_VLAN_DP);
  UINT16 Id;
  if (Node == nullptr || Count != 1 || !ParseField(Args[0], &Id) || Id > 4094) {
    return false;
  }
  Node->VlanId = Id;
  return true;
}

// The URI is stored as ASCII without terminator; it may hold no commas
// here, and characters above 0x7F are refused rather than cut.
bool ParseUri(const Span *Args, UINTN Count, Bytes *Out) {
  Span Uri = Count == 1 ? Trim(Args[0]) : Span{};
  if (Count > 1) {
    return false;
  }
  UINT8 *Node = AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH) + Uri.Length);
  if (Node == nullptr) {
    return false;
  }
  for (UINTN I = 0; I < Uri.Length; I++) {
    if (Uri.Start[I] > 0x7F) {
      return false;
    }
    Node[sizeof(URI_DEVICE_PATH) + I] = (UINT8)Uri.Start[I];
  }
  return true;
}

// HD(Partition,MBR|GPT|Type,Signature[,Start,Size]).
bool ParseHd(const Span *Args, UINTN Count, Bytes *Out) {
  HARDDRIVE_DEVICE_PATH *Node = AppendTyped<HARDDRIVE_DEVICE_PATH>(Out, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  if (Node == nullptr || Count < 3 || Count == 4 || Count > 5) {
    return false;
  }
  UINT32 Partition;
  UINT64 Start = 0, Size = 0;
  if (!ParseField(Args[0], &Partition) || (Count == 5 && (!ParseField(Args[3], &Start) || !ParseField(Args[4], &Size)))) {
    return false;
  }
  Node->PartitionNumber = Partition;
  Node->PartitionStart = Start;
  Node->PartitionSize = Size;
  Span Type = Trim(Args[1]);
  if (SpanIs(Type, u"MBR", true)) {
    UINT32 Signature;
    if (!ParseField(Args[2], &Signature)) {
      return false;
    }
    Node->MBRType = MBR_TYPE_PCAT;
    Node->SignatureType = SIGNATURE_TYPE_MBR;
    CopyMem(Node->Signature, &Signature, sizeof(Signature));
  } else if (SpanIs(Type, u"GPT", true)) {
    EFI_GUID Guid;
    if (!ParseGuid(Args[2], &Guid)) {
      return false;
    }
    Node->MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Node->SignatureType = SIGNATURE_TYPE_GUID;
    CopyMem(Node->Signature, &Guid, sizeof(Guid));
  } else {
    UINT8 SignatureType;
    UINT32 Signature;
    if (!ParseField(Type, &SignatureType) || !ParseField(Args[2], &Signature)) {
      return false;
    }
    Node->SignatureType = SignatureType;
    CopyMem(Node->Signature, &Signature, sizeof(Signature));
  }
  return true;
}

bool ParseCdrom(const Span *Args, UINTN Count, Bytes *Out) {
  CDROM_DEVICE_PATH *Node = AppendTyped<CDROM_DEVICE_PATH>(Out, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
  UINT32 Entry = 0;
  UINT64 Start = 0, Size = 0;
  if (Node == nullptr || Count > 3 || (Count >= 1 && !ParseField(Args[0], &Entry)) ||
      (Count >= 2 && !ParseField(Args[1], &Start)) || (Count >= 3 && !ParseField(Args[2], &Size))) {
    return false;
  }
  Node->BootEntry = Entry;
  Node->PartitionStart = Start;
  Node->PartitionSize = Size;
  return true;
}

bool AppendGuidNode(const Span *Args, UINTN Count, Bytes *Out, UINT8 SubType) {
  MEDIA_FW_VOL_DEVICE_PATH *Node = AppendTyped<MEDIA_FW_VOL_DEVICE_PATH>(Out, MEDIA_DEVICE_PATH, SubType);
  EFI_GUID Guid;
  if (Node == nullptr || Count != 1 || !ParseGuid(Args[0], &Guid)) {
    return false;
  }
  CopyMem(&Node->FvName, &Guid, sizeof(Guid));
  return true;
}

bool ParseMedia(const Span *Args, UINTN Count, Bytes *Out) {
  return AppendGuidNode(Args, Count, Out, MEDIA_PROTOCOL_DP);
}
bool ParseFv(const Span *Args, UINTN Count, Bytes *Out) {
  return AppendGuidNode(Args, Count, Out, MEDIA_PIWG_FW_VOL_DP);
}
bool ParseFvFile(const Span *Args, UINTN Count, Bytes *Out) {
  return AppendGuidNode(Args, Count, Out, MEDIA_PIWG_FW_FILE_DP);
}

bool ParseOffset(const Span *Args, UINTN Count, Bytes *Out) {
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *Node = AppendTyped<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(
      Out, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  UINT64 Start, End;
  if (Node == nullptr || Count != 2 || !ParseField(Args[0], &Start) || !ParseField(Args[1], &End) || End < Start) {
    return false;
  }
  Node->StartingOffset = Start;
  Node->EndingOffset = End;
  return true;
}

struct NamedForm {
  const CHAR16 *Name;
  NodeParser Parse;
};

constexpr NamedForm kForms[] = {
    {u"Path", ParseGeneric},        {u"Pci", ParsePci},           {u"PcCard", ParsePcCard},
    {u"MemoryMapped", ParseMemoryMapped}, {u"VenHw", ParseVenHw}, {u"Ctrl", ParseCtrl},
    {u"PciRoot", ParsePciRoot},     {u"PcieRoot", ParsePcieRoot}, {u"Acpi", ParseAcpi},
    {u"Scsi", ParseScsi},           {u"USB", ParseUsb},           {u"UsbClass", ParseUsbClass},
    {u"UsbWwid", ParseUsbWwid},     {u"Unit", ParseUnit},         {u"Sata", ParseSata},
    {u"MAC", ParseMac},             {u"IPv4", ParseIpv4Node},     {u"Vlan", ParseVlan},
    {u"VenMsg", ParseVenMsg},       {u"Uri", ParseUri},           {u"HD", ParseHd},
    {u"CDROM", ParseCdrom},         {u"VenMedia", ParseVenMedia}, {u"Media", ParseMedia},
    {u"Fv", ParseFv},               {u"FvFile", ParseFvFile},     {u"Offset", ParseOffset},
};

// A file-path node holding Text as its NUL-terminated path name.
bool AppendFilePath(Span Text, Bytes *Out) {
  UINT8 *Node = AppendNode(Out, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                           SIZE_OF_FILEPATH_DEVICE_PATH + (Text.Length + 1) * sizeof(CHAR16));
  if (Node == nullptr) {
    return false;
  }
  CopyMem(Node + SIZE_OF_FILEPATH_DEVICE_PATH, Text.Start, Text.Length * sizeof(CHAR16));
  return true;
}

// One node's text: a named form Name(args) or else a file path.
bool AppendNodeText(Span Text, Bytes *Out) {
  UINTN Open = 0;
  while (Open < Text.Length && Text.Start[Open] != u'(') {
    Open++;
  }
  if (Open < Text.Length) {
    Span Name{Text.Start, Open};
    for (const NamedForm &Form : kForms) {
      if (!SpanIs(Name, Form.Name, false)) {
        continue;
      }
      if (Text.Start[Text.Length - 1] != u')') {
        return false;
      }
      Span Args[kMaxArgs];
      UINTN Count;
      if (!SplitArgs(Span{Text.Start + Open + 1, Text.Length - Open - 2}, Args, &Count)) {
        return false;
      }
      UINTN Before = Out->Length;
      if (!Form.Parse(Args, Count, Out)) {
        Out->Length = Before;
        return false;
      }
      return true;
    }
  }
  return AppendFilePath(Text, Out);
}

bool AppendEnd(Bytes *Out, UINT8 SubType) {
  return AppendNode(Out, END_DEVICE_PATH_TYPE, SubType, END_DEVICE_PATH_LENGTH) != nullptr;
}

// Walks Text, calling AppendNodeText for every node between separators
// outside parentheses and quotes; ',' ends an instance.
bool ParsePath(const CHAR16 *Text, Bytes *Out) {
  UINTN Depth = 0;
  bool Quoted = false;
  UINTN Begin = 0;
  for (UINTN I = 0;; I++) {
    CHAR16 C = Text[I];
    if (C == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && C == u'(') {
      Depth++;
    } else if (!Quoted && C == u')' && Depth > 0) {
      Depth--;
    }
    bool Separator = C == 0 || (!Quoted && Depth == 0 && (C == u'/' || C == u','));
    if (!Separator) {
      continue;
    }
    if (I > Begin && !AppendNodeText(Span{Text + Begin, I - Begin}, Out)) {
      return false;
    }
    Begin = I + 1;
    if (C == u',' && !AppendEnd(Out, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      return false;
    }
    if (C == 0) {
      return AppendEnd(Out, END_ENTIRE_DEVICE_PATH_SUBTYPE);
    }
  }
}

// ---------------------------------------------------------------------------
// Node to text

struct Text {
  CHAR16 *Data = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;
  bool Failed = false;

  void Char(CHAR16 C) {
    if (Failed) {
      return;
    }
    if (Length + 2 > Capacity) {
      UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
      CHAR16 *NewData = (CHAR16 *)AllocatePool(NewCapacity * sizeof(CHAR16));
      if (NewData == nullptr) {
        Failed = true;
        return;
      }
      if (Length > 0) {
        CopyMem(NewData, Data, Length * sizeof(CHAR16));
      }
      FreePool(Data);
      Data = NewData;
      Capacity = NewCapacity;
    }
    Data[Length++] = C;
    Data[Length] = 0;
  }
  void Str(const CHAR16 *S) {
    while (*S != 0) {
      Char(*S++);
    }
  }
  void Digits(UINT64 Value, UINT64 Base) {
    CHAR16 Buffer[24];
    UINTN Count = 0;
    do {
      UINT64 Digit = Value % Base;
      Buffer[Count++] = (CHAR16)(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
      Value /= Base;
    } while (Value != 0);
    while (Count > 0) {
      Char(Buffer[--Count]);
    }
  }
  void Dec(UINT64 Value) { Digits(Value, 10); }
  void Hex(UINT64 Value) {
    Str(u"0x");
    Digits(Value, 16);
  }
  void HexByte(UINT8 Byte) {
    constexpr CHAR16 kHex[] = u"0123456789ABCDEF";
    Char(kHex[Byte >> 4]);
    Char(kHex[Byte & 0xF]);
  }
  void HexFixed(UINT64 Value, UINTN DigitCount) {
    for (UINTN I = DigitCount; I > 0; I--) {
      HexByte((UINT8)((Value >> (8 * (I - 1))) & 0xFF));
    }
  }
  void Guid(const EFI_GUID *Value) {
    EFI_GUID G;
    CopyMem(&G, Value, sizeof(G));
    HexFixed(G.Data1, 4);
    Char(u'-');
    HexFixed(G.Data2, 2);
    Char(u'-');
    HexFixed(G.Data3, 2);
    Char(u'-');
    HexByte(G.Data4[0]);
    HexByte(G.Data4[1]);
    Char(u'-');
    for (UINTN I = 2; I < 8; I++) {
      HexByte(G.Data4[I]);
    }
  }
  void Ipv4(const EFI_IPv4_ADDRESS &Address, UINT16 NetPort) {
    for (UINTN I = 0; I < 4; I++) {
      if (I > 0) {
        Char(u'.');
      }
      Dec(Address.Addr[I]);
    }
    if (NetPort != 0) {
      Char(u':');
      Dec(Swap16(NetPort));
    }
  }
  void Comma() { Char(u','); }
};

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}

void GenericToText(const EFI_DEVICE_PATH_PROTOCOL *Node, Text *Out) {
  Out->Str(u"Path(");
  Out->Dec(Node->Type);
  Out->Comma();
  Out->Dec(Node->SubType);
  UINTN Length = NodeLength(Node);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Out->Comma();
    const UINT8 *Data = (const UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    for (UINTN I = 0; I < Length - sizeof(EFI_DEVICE_PATH_PROTOCOL); I++) {
      Out->HexByte(Data[I]);
    }
  }
  Out->Char(u')');
}

void VendorToText(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node, Text *Out) {
  const VENDOR_DEVICE_PATH *Vendor = (const VENDOR_DEVICE_PATH *)Node;
  Out->Str(Name);
  Out->Char(u'(');
  Out->Guid(&Vendor->Guid);
  UINTN Extra = NodeLength(Node) - sizeof(VENDOR_DEVICE_PATH);
  if (Extra > 0) {
    Out->Comma();
    const UINT8 *Data = (const UINT8 *)(Vendor + 1);
    for (UINTN I = 0; I < Extra; I++) {
      Out->HexByte(Data[I]);
    }
  }
  Out->Char(u')');
}

// Minimum length of each known node, so that a short node falls back to
// the generic form instead of being read past its end.
struct KnownNode {
  UINT8 Type;
  UINT8 SubType;
  UINTN MinLength;
};

constexpr KnownNode kKnown[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH)},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)},
};

bool IsKnown(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const KnownNode &Known : kKnown) {
    if (Known.Type == Node->Type && Known.SubType == Node->SubType) {
      return NodeLength(Node) >= Known.MinLength;
    }
  }
  return false;
}

void NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly, Text *Out) {
  if (!IsKnown(Node)) {
    GenericToText(Node, Out);
    return;
  }
  UINTN Length = NodeLength(Node);
  switch ((Node->Type << 8) | Node->SubType) {
    case (HARDWARE_DEVICE_PATH << 8) | HW_PCI_DP: {
      const PCI_DEVICE_PATH *Pci = (const PCI_DEVICE_PATH *)Node;
      Out->Str(u"Pci(");
      Out->Hex(Pci->Device);
      Out->Comma();
      Out->Hex(Pci->Function);
      break;
    }
    case (HARDWARE_DEVICE_PATH << 8) | HW_PCCARD_DP:
      Out->Str(u"PcCard(");
      Out->Hex(((const PCCARD_DEVICE_PATH *)Node)->FunctionNumber);
      break;
    case (HARDWARE_DEVICE_PATH << 8) | HW_MEMMAP_DP: {
      const MEMMAP_DEVICE_PATH *Map = (const MEMMAP_DEVICE_PATH *)Node;
      Out->Str(u"MemoryMapped(");
      Out->Hex(Map->MemoryType);
      Out->Comma();
      Out->Hex(Map->StartingAddress);
      Out->Comma();
      Out->Hex(Map->EndingAddress);
      break;
    }
    case (HARDWARE_DEVICE_PATH << 8) | HW_VENDOR_DP:
      VendorToText(u"VenHw", Node, Out);
      return;
    case (HARDWARE_DEVICE_PATH << 8) | HW_CONTROLLER_DP:
      Out->Str(u"Ctrl(");
      Out->Hex(((const CONTROLLER_DEVICE_PATH *)Node)->ControllerNumber);
      break;
    case (ACPI_DEVICE_PATH << 8) | ACPI_DP: {
      const ACPI_HID_DEVICE_PATH *Acpi = (const ACPI_HID_DEVICE_PATH *)Node;
      UINT32 Hid = Acpi->HID;
      if (Hid == EISA_PNP_ID(0x0A03)) {
        Out->Str(u"PciRoot(");
      } else if (Hid == EISA_PNP_ID(0x0A08)) {
        Out->Str(u"PcieRoot(");
      } else {
        Out->Str(u"Acpi(");
        if ((Hid & PNP_EISA_ID_MASK) == PNP_EISA_ID_CONST) {
          Out->Str(u"PNP");
          Out->HexFixed(EISA_ID_TO_NUM(Hid), 2);
        } else {
          Out->Hex(Hid);
        }
        Out->Comma();
      }
      Out->Hex(Acpi->UID);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SCSI_DP: {
      const SCSI_DEVICE_PATH *Scsi = (const SCSI_DEVICE_PATH *)Node;
      Out->Str(u"Scsi(");
      Out->Hex(Scsi->Pun);
      Out->Comma();
      Out->Hex(Scsi->Lun);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_DP: {
      const USB_DEVICE_PATH *Usb = (const USB_DEVICE_PATH *)Node;
      Out->Str(u"USB(");
      Out->Hex(Usb->ParentPortNumber);
      Out->Comma();
      Out->Hex(Usb->InterfaceNumber);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_CLASS_DP: {
      const USB_CLASS_DEVICE_PATH *Usb = (const USB_CLASS_DEVICE_PATH *)Node;
      Out->Str(u"UsbClass(");
      Out->Hex(Usb->VendorId);
      Out->Comma();
      Out->Hex(Usb->ProductId);
      Out->Comma();
      Out->Hex(Usb->DeviceClass);
      Out->Comma();
      Out->Hex(Usb->DeviceSubClass);
      Out->Comma();
      Out->Hex(Usb->DeviceProtocol);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_WWID_DP: {
      const USB_WWID_DEVICE_PATH *Usb = (const USB_WWID_DEVICE_PATH *)Node;
      Out->Str(u"UsbWwid(");
      Out->Hex(Usb->VendorId);
      Out->Comma();
      Out->Hex(Usb->ProductId);
      Out->Comma();
      Out->Hex(Usb->InterfaceNumber);
      Out->Str(u",\"");
      const UINT8 *Serial = (const UINT8 *)(Usb + 1);
      UINTN SerialBytes = Length - sizeof(USB_WWID_DEVICE_PATH);
      for (UINTN I = 0; I + 1 < SerialBytes; I += 2) {
        CHAR16 C = (CHAR16)(Serial[I] | (Serial[I + 1] << 8));
        if (C == 0) {
          break;
        }
        Out->Char(C);
      }
      Out->Char(u'"');
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_DEVICE_LOGICAL_UNIT_DP:
      Out->Str(u"Unit(");
      Out->Hex(((const DEVICE_LOGICAL_UNIT_DEVICE_PATH *)Node)->Lun);
      break;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SATA_DP: {
      const SATA_DEVICE_PATH *Sata = (const SATA_DEVICE_PATH *)Node;
      Out->Str(u"Sata(");
      Out->Hex(Sata->HBAPortNumber);
      Out->Comma();
      Out->Hex(Sata->PortMultiplierPortNumber);
      Out->Comma();
      Out->Hex(Sata->Lun);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_MAC_ADDR_DP: {
      const MAC_ADDR_DEVICE_PATH *Mac = (const MAC_ADDR_DEVICE_PATH *)Node;
      // Ethernet and unspecified links carry a 6-byte address.
      UINTN Size = (Mac->IfType == 0 || Mac->IfType == 1) ? 6 : sizeof(Mac->MacAddress.Addr);
      Out->Str(u"MAC(");
      for (UINTN I = 0; I < Size; I++) {
        Out->HexByte(Mac->MacAddress.Addr[I]);
      }
      Out->Comma();
      Out->Hex(Mac->IfType);
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_IPv4_DP: {
      const IPv4_DEVICE_PATH *Ip = (const IPv4_DEVICE_PATH *)Node;
      Out->Str(u"IPv4(");
      Out->Ipv4(Ip->RemoteIpAddress, Ip->RemotePort);
      if (!DisplayOnly) {
        Out->Comma();
        if (Ip->Protocol == 17) {
          Out->Str(u"UDP");
        } else if (Ip->Protocol == 6) {
          Out->Str(u"TCP");
        } else {
          Out->Hex(Ip->Protocol);
        }
        Out->Str(Ip->StaticIpAddress ? u",Static," : u",DHCP,");
        Out->Ipv4(Ip->LocalIpAddress, Ip->LocalPort);
        Out->Comma();
        Out->Ipv4(Ip->GatewayIpAddress, 0);
        Out->Comma();
        Out->Ipv4(Ip->SubnetMask, 0);
      }
      break;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_VLAN_DP:
      Out->Str(u"Vlan(");
      Out->Dec(((const VLAN_DEVICE_PATH *)Node)->VlanId);
      break;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_VENDOR_DP:
      VendorToText(u"VenMsg", Node, Out);
      return;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_URI_DP: {
      Out->Str(u"Uri(");
      const UINT8 *Uri = (const UINT8 *)Node + sizeof(URI_DEVICE_PATH);
      for (UINTN I = 0; I < Length - sizeof(URI_DEVICE_PATH); I++) {
        Out->Char(Uri[I]);
      }
      break;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_HARDDRIVE_DP: {
      const HARDDRIVE_DEVICE_PATH *Hd = (const HARDDRIVE_DEVICE_PATH *)Node;
      Out->Str(u"HD(");
      Out->Dec(Hd->PartitionNumber);
      Out->Comma();
      UINT32 Signature32;
      CopyMem(&Signature32, Hd->Signature, sizeof(Signature32));
      if (Hd->SignatureType == SIGNATURE_TYPE_MBR) {
        Out->Str(u"MBR,");
        Out->Hex(Signature32);
      } else if (Hd->SignatureType == SIGNATURE_TYPE_GUID) {
        EFI_GUID Guid;
        CopyMem(&Guid, Hd->Signature, sizeof(Guid));
        Out->Str(u"GPT,");
        Out->Guid(&Guid);
      } else {
        Out->Dec(Hd->SignatureType);
        Out->Comma();
        Out->Hex(Signature32);
      }
      if (!DisplayOnly) {
        Out->Comma();
        Out->Hex(Hd->PartitionStart);
        Out->Comma();
        Out->Hex(Hd->PartitionSize);
      }
      break;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_CDROM_DP: {
      const CDROM_DEVICE_PATH *Cd = (const CDROM_DEVICE_PATH *)Node;
      Out->Str(u"CDROM(");
      Out->Hex(Cd->BootEntry);
      if (!DisplayOnly) {
        Out->Comma();
        Out->Hex(Cd->PartitionStart);
        Out->Comma();
        Out->Hex(Cd->PartitionSize);
      }
      break;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_VENDOR_DP:
      VendorToText(u"VenMedia", Node, Out);
      return;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_FILEPATH_DP: {
      // The name ends at its NUL or at the node's end, whichever comes first.
      const UINT8 *Name = (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH;
      for (UINTN I = 0; I + 1 < Length - SIZE_OF_FILEPATH_DEVICE_PATH; I += 2) {
        CHAR16 C = (CHAR16)(Name[I] | (Name[I + 1] << 8));
        if (C == 0) {
          break;
        }
        Out->Char(C);
      }
      return;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PROTOCOL_DP:
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_FILE_DP:
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_VOL_DP: {
      const MEDIA_FW_VOL_DEVICE_PATH *Fv = (const MEDIA_FW_VOL_DEVICE_PATH *)Node;
      Out->Str(Node->SubType == MEDIA_PROTOCOL_DP      ? u"Media("
               : Node->SubType == MEDIA_PIWG_FW_FILE_DP ? u"FvFile("
                                                        : u"Fv(");
      Out->Guid(&Fv->FvName);
      break;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_RELATIVE_OFFSET_RANGE_DP: {
      const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *Range = (const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *)Node;
      Out->Str(u"Offset(");
      Out->Hex(Range->StartingOffset);
      Out->Comma();
      Out->Hex(Range->EndingOffset);
      break;
    }
    default:
      GenericToText(Node, Out);
      return;
  }
  Out->Char(u')');
}

CHAR16 *Finish(Text *Out) {
  if (Out->Failed) {
    FreePool(Out->Data);
    return nullptr;
  }
  if (Out->Data == nullptr) {
    CHAR16 *Empty = (CHAR16 *)AllocateZeroPool(sizeof(CHAR16));
    return Empty;
  }
  return Out->Data;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromText(const CHAR16 *TextPath) {
  if (TextPath == nullptr) {
    return nullptr;
  }
  Bytes Out;
  if (!ParsePath(TextPath, &Out)) {
    Out.Release();
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Out.Data;
}

EFI_DEVICE_PATH_PROTOCOL *DeviceNodeFromText(const CHAR16 *TextNode) {
  if (TextNode == nullptr) {
    return nullptr;
  }
  UINTN Length = TextLength(TextNode);
  Bytes Out;
  if (Length == 0 || !AppendNodeText(Span{TextNode, Length}, &Out)) {
    Out.Release();
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Out.Data;
}

CHAR16 *DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (Node == nullptr || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  Text Out;
  if (Node->Type == END_DEVICE_PATH_TYPE) {
    if (Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
      Out.Char(u',');
    }
  } else {
    NodeToText(Node, DisplayOnly, &Out);
  }
  return Finish(&Out);
}

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (Path == nullptr) {
    return nullptr;
  }
  Text Out;
  const UINT8 *Cursor = (const UINT8 *)Path;
  UINTN Walked = 0;
  bool AfterInstanceEnd = true;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)Cursor;
    UINTN Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Walked + Length > kMaxPathBytes) {
      FreePool(Out.Data);
      return nullptr;
    }
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      Out.Char(u',');
      AfterInstanceEnd = true;
    } else {
      if (!AfterInstanceEnd) {
        Out.Char(u'/');
      }
      NodeToText(Node, DisplayOnly, &Out);
      AfterInstanceEnd = false;
    }
    Cursor += Length;
    Walked += Length;
  }
  return Finish(&Out);
}
