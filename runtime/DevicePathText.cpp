/*
 * Converts device paths and single nodes to text and back. Reading text, a PathScanner finds the
 * separators, AppendNodeText picks a parser from kForms or falls back to a file path, and the
 * parser appends one node to a growing Bytes buffer. Writing text, NodeToText looks the node up in
 * kPrintedForms, checks its length and lets the printer fill a growing Text buffer, with the
 * generic Path form when the printer declines. Parsers and printers must change together, because
 * a printer has to decline what its parser would refuse or lose. On success the pool buffer passes
 * to the caller; on failure it is freed and the result is null.
 */
#include "runtime/DevicePathText.h"

#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// A walk that has not met the end node after this many bytes is taken as
// a malformed path rather than followed further.
constexpr UINTN kMaxPathBytes = 64 * 1024;

// Most arguments a named node form takes.
constexpr UINTN kMaxArgs = 6;

// Longest name of a named node form ("MemoryMapped").
constexpr UINTN kMaxFormName = 12;

// Highest VLAN identifier; 4095 is reserved.
constexpr UINT16 kMaxVlanId = 4094;

// Address bytes a MAC node's text shows: Ethernet and unspecified links
// have 6, other links the whole 32-byte field.
UINTN MacShownBytes(UINT8 IfType) { return IfType == 0 || IfType == 1 ? 6 : 32; }

// A URI byte its text form can carry: printable ASCII other than the
// space, the parentheses, the comma and the double quote, which the
// path's text uses itself.
bool UriCharacter(UINT16 C) {
  return C > 0x20 && C < 0x7F && C != u'(' && C != u')' && C != u',' && C != u'"';
}

// ---------------------------------------------------------------------------
// Text pieces

struct Span {
  // A borrowed view into someone else's text: it has no terminator of its own and is not freed. A
  // default Span is the empty argument, which the number and IPv4 parsers read as zero.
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

// Folds only A to Z, which is enough for the ASCII keywords compared here.
CHAR16 Lower(CHAR16 C) { return (C >= u'A' && C <= u'Z') ? (CHAR16)(C - u'A' + u'a') : C; }

// Lengths are compared first, so a prefix such as "Pci" does not match "PciRoot" and the loop
// stays inside both texts.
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

// Removes spaces only; a tab or line break stays and makes the number or GUID parsers fail. Text
// of nothing but spaces ends with Length 0.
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

// Value is written only when C is a digit, so callers must test the result before using it.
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
    // A bare "0x" is refused, although a fully empty argument counts as 0.
    if (S.Length == 2) {
      return false;
    }
    for (UINTN I = 2; I < S.Length; I++) {
      UINT8 Digit;
      // Tested before the shift, which would otherwise push the top four bits out. The test looks
      // at the value and not at the digit count, so leading zeros are no problem.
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
      // Keeps Result * 10 + Digit within 64 bits. For 18446744073709551615 the last step compares
      // 1844674407370955161 with (MAX - 5) / 10, which is equal, and passes; a last digit of 6
      // lowers the bound by one and fails.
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

// Takes the limit from the field's own type, which must be unsigned: for UINT8 the all-ones value
// is 255, so "256" fails where a plain cast would store 0. Field is left alone on failure.
template <typename T>
bool ParseField(Span S, T *Field) {
  UINT64 Value;
  if (!ParseNumber(S, (UINT64)(T)~(T)0, &Value)) {
    return false;
  }
  *Field = (T)Value;
  return true;
}

// Reads exactly Digits characters without knowing where the text ends, so the caller must have
// checked the length. More than 16 digits would shift the first ones out.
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
  // 32 digits and 4 dashes make 36 characters. Fixing the length and the dash positions first
  // keeps the runs below inside the span.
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
  // The last eight bytes are stored in the order they are written, unlike the three numbers before
  // them: a fourth group of 8BE4 becomes the bytes 8B, E4.
  Guid->Data4[0] = (UINT8)(Clock >> 8);
  Guid->Data4[1] = (UINT8)Clock;
  for (UINTN I = 0; I < 6; I++) {
    // The shift goes from 40 down to 0, so the first digit pair of the last group lands in
    // Data4[2] and the last pair in Data4[7].
    Guid->Data4[2 + I] = (UINT8)(Node >> (8 * (5 - I)));
  }
  return true;
}

// Pairs of hexadecimal digits, first byte first.
bool ParseHexBytes(Span S, UINT8 *Out, UINTN Max, UINTN *Count) {
  S = Trim(S);
  // Half a byte cannot be stored, so an odd digit count fails. Empty text passes with a Count of
  // 0, which is how a node without data gets through.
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
    // The test for no digits is needed because ParseField reads empty text as 0, which would let
    // "1..2.3" pass. The UINT8 target turns away parts above 255.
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
  // Callers pass a null Port for addresses that carry none, such as a gateway or mask, and any
  // text after the fourth part then fails.
  if (S.Start[Index] != u':' || Port == nullptr) {
    return false;
  }
  return ParseField(Span{S.Start + Index + 1, S.Length - Index - 1}, Port) && Index + 1 < S.Length;
}

// Splits "a,b,c" at commas outside double quotes.
bool SplitArgs(Span S, Span *Args, UINTN *Count) {
  *Count = 0;
  // Blank text means no arguments, not one empty argument: "Scsi()" gives a Count of 0, while
  // "Scsi(,)" gives 2 empty spans.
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
      // Args has room for kMaxArgs spans, so a seventh argument fails before it could be written.
      if (*Count == kMaxArgs) {
        return false;
      }
      Args[(*Count)++] = Span{S.Start + Begin, I - Begin};
      Begin = I + 1;
    }
  }
  // Text that ends inside a quoted part is refused.
  return !Quoted;
}

// ---------------------------------------------------------------------------
// Growing byte and text buffers

struct Bytes {
  // Data holds Length used bytes out of Capacity allocated ones. There is no destructor: the owner
  // either calls Release or hands Data on to its caller.
  UINT8 *Data = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;

  // Makes room for Extra more bytes, doubling from 64: with 60 used and 100 wanted, the capacity
  // goes 64, 128, 256. AppendNode bounds the sum by kMaxPathBytes first, so the doubling cannot
  // overflow. When allocation fails the old buffer and its contents are unchanged.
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

// Appends a zeroed node of Length bytes with its header set; null when the
// path would grow too long or memory is short. The pointer is valid until
// the next append.
UINT8 *AppendNode(Bytes *Out, UINT8 Type, UINT8 SubType, UINTN Length) {
  // No path longer than the walks accept, so that whatever parses prints.
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > 0xFFFF || Out->Length + Length > kMaxPathBytes ||
      !Out->Reserve(Length)) {
    return nullptr;
  }
  // Computed after Reserve, which may have moved the buffer.
  UINT8 *Node = Out->Data + Out->Length;
  // Parsers rely on this clearing: fields they do not set, name terminators and unused address or
  // signature bytes are zero because of it.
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

// Appends a node whose length is the size of record T plus Extra bytes of data after it. The
// pointer has no promised alignment, since nodes follow one another without padding.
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
  // The node is sized from half the digit count: "Path(1,2,AABB)" gives 4 + 2 = 6 bytes. An odd
  // count rounds down here and is then refused by ParseHexBytes.
  UINT8 *Node = AppendNode(Out, Type, SubType, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Data.Length / 2);
  UINTN Used;
  return Node != nullptr && ParseHexBytes(Data, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Data.Length / 2, &Used);
}

// Like many parsers here, it appends the node before checking the arguments; AppendNodeText takes
// the node back when false is returned. AppendNodeText passes an array of kMaxArgs spans that
// start empty, so "Pci()" reads Args[0] as 0 and yields device 0, function 0.
bool ParsePci(const Span *Args, UINTN Count, Bytes *Out) {
  PCI_DEVICE_PATH *Node = AppendTyped<PCI_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  return Node != nullptr && Count <= 2 && ParseField(Args[0], &Node->Device) &&
         (Count < 2 || ParseField(Args[1], &Node->Function));
}

bool ParsePcCard(const Span *Args, UINTN Count, Bytes *Out) {
  PCCARD_DEVICE_PATH *Node = AppendTyped<PCCARD_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_PCCARD_DP);
  // Without an argument the function number keeps the zero from AppendNode.
  return Node != nullptr && Count <= 1 && (Count < 1 || ParseField(Args[0], &Node->FunctionNumber));
}

bool ParseMemoryMapped(const Span *Args, UINTN Count, Bytes *Out) {
  MEMMAP_DEVICE_PATH *Node = AppendTyped<MEMMAP_DEVICE_PATH>(Out, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  if (Node == nullptr || Count != 3) {
    return false;
  }
  UINT32 Type;
  UINT64 Start, End;
  // A range of one address, with End equal to Start, is accepted; PrintMemoryMapped declines the
  // same reversed ranges that are refused here.
  if (!ParseField(Args[0], &Type) || !ParseField(Args[1], &Start) || !ParseField(Args[2], &End) || End < Start) {
    return false;
  }
  Node->MemoryType = Type;
  Node->StartingAddress = Start;
  Node->EndingAddress = End;
  return true;
}

// Shared by the three vendor forms, which differ only in type and subtype. The data argument may
// be missing, and the node is then just the record with its GUID.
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
  // Copied as bytes because the GUID inside a packed node may sit at an unaligned address.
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
  // "Ctrl()" means controller 0; more than one argument is refused.
  if (Node == nullptr || Count > 1 || (Count == 1 && !ParseField(Args[0], &Number))) {
    return false;
  }
  Node->ControllerNumber = Number;
  return true;
}

// Writes the node behind the PciRoot, PcieRoot and Acpi forms. An empty UidText parses as 0, so
// the callers pass an empty span when the UID is left out.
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
  // The fixed identifier must match the one PrintAcpi tests for this name, or a printed root would
  // read back as a different node. The same holds for PcieRoot below.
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
  // The PNP prefix counts only in capitals and with exactly four hexadecimal digits after it:
  // "PNP0A03" gives the product 0x0A03. Other text has to be a plain number, so "pnp0a03" fails.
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
  // The zero defaults are what an omitted trailing argument means, so "Scsi(2)" is target 2 with
  // logical unit 0.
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
  // Arguments that are left out keep the zero written by AppendNode; here the fields are filled
  // directly and not through locals.
  return Node != nullptr && Count <= 2 && (Count < 1 || ParseField(Args[0], &Node->ParentPortNumber)) &&
         (Count < 2 || ParseField(Args[1], &Node->InterfaceNumber));
}

bool ParseUsbClass(const Span *Args, UINTN Count, Bytes *Out) {
  USB_CLASS_DEVICE_PATH *Node = AppendTyped<USB_CLASS_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  UINT16 Vendor = 0, Product = 0;
  UINT8 Class = 0, SubClass = 0, Protocol = 0;
  // An argument is parsed only when Count reaches it, so the form may stop after any of its five
  // values and the rest stay 0.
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
  // Quotes are stripped only as a pair; the length test stops a single quote mark from counting as
  // both ends. Inside the quotes a comma belongs to the serial number, because SplitArgs does not
  // split there.
  if (Serial.Length >= 2 && Serial.Start[0] == u'"' && Serial.Start[Serial.Length - 1] == u'"') {
    Serial.Start++;
    Serial.Length -= 2;
  }
  UINT16 Vendor, Product, Interface;
  if (!ParseField(Args[0], &Vendor) || !ParseField(Args[1], &Product) || !ParseField(Args[2], &Interface)) {
    return false;
  }
  // Two bytes are reserved per character: a serial number of "A,1" adds 3 characters, or 6 bytes,
  // after the record.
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
  // A missing argument means unit 0.
  return Node != nullptr && Count <= 1 && (Count < 1 || ParseField(Args[0], &Node->Lun));
}

bool ParseSata(const Span *Args, UINTN Count, Bytes *Out) {
  SATA_DEVICE_PATH *Node = AppendTyped<SATA_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  // Parsed into locals and stored only once the whole argument list is accepted; values that were
  // left out are 0.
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
// Ethernet); an Ethernet or unspecified link has at most 6 of them.
bool ParseMac(const Span *Args, UINTN Count, Bytes *Out) {
  MAC_ADDR_DEVICE_PATH *Node = AppendTyped<MAC_ADDR_DEVICE_PATH>(Out, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  UINT8 Address[32];
  UINTN Used;
  UINT8 IfType = 1;
  // The interface type has to be parsed before the address, because it sets how many bytes the
  // address may have: with type 1 the limit is 6, so 14 digits fail, while type 2 allows up to 32
  // bytes. At least one byte is required.
  if (Node == nullptr || Count < 1 || Count > 2 || (Count == 2 && !ParseField(Args[1], &IfType)) ||
      !ParseHexBytes(Args[0], Address, MacShownBytes(IfType), &Used) || Used == 0) {
    return false;
  }
  // Copies only the bytes given; the rest of the address field stays zero, which PrintMac later
  // insists on for 6-byte links.
  CopyMem(Node->MacAddress.Addr, Address, Used);
  Node->IfType = IfType;
  return true;
}

// Turns a port between the machine's byte order and the network order kept in the node: 80 is
// 0x0050 and becomes 0x5000. Swapping twice gives the value back, so parser and printer share it.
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
  // Stands in for arguments that were left out, so that they take the same path as blank ones and
  // come out as zero.
  Span Empty{};
  if (!ParseIpv4(Args[0], &Remote, &RemotePort)) {
    return false;
  }
  Span ProtocolText = Trim(Count >= 2 ? Args[1] : Empty);
  // 17 and 6 are the IP protocol numbers of UDP and TCP. Other protocols are given as numbers, and
  // a blank one becomes 0.
  if (SpanIs(ProtocolText, u"UDP", true)) {
    Protocol = 17;
  } else if (SpanIs(ProtocolText, u"TCP", true)) {
    Protocol = 6;
  } else if (!ParseField(ProtocolText, &Protocol)) {
    return false;
  }
  Span TypeText = Trim(Count >= 3 ? Args[2] : Empty);
  if (SpanIs(TypeText, u"Static", true)) {
    // Blank text and "DHCP" both leave Static at FALSE; any other word is an error.
    Static = TRUE;
  } else if (TypeText.Length != 0 && !SpanIs(TypeText, u"DHCP", true)) {
    return false;
  }
  // Gateway and mask are parsed with a null Port, so a ":port" after them is refused.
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
  // The identifier must be given: "Vlan()" has a Count of 0 and fails, whereas many other forms
  // would default to 0.
  if (Node == nullptr || Count != 1 || !ParseField(Args[0], &Id) || Id > kMaxVlanId) {
    return false;
  }
  Node->VlanId = Id;
  return true;
}

// The URI is stored as ASCII without terminator; characters its text form
// cannot carry back (UriCharacter) are refused rather than cut.
bool ParseUri(const Span *Args, UINTN Count, Bytes *Out) {
  // "Uri()" is allowed and gives a node with no URI bytes after its record.
  Span Uri = Count == 1 ? Trim(Args[0]) : Span{};
  if (Count > 1) {
    return false;
  }
  UINT8 *Node = AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH) + Uri.Length);
  if (Node == nullptr) {
    return false;
  }
  for (UINTN I = 0; I < Uri.Length; I++) {
    // Accepted characters lie below 0x7F, so this check also ensures that the cast to one byte
    // loses nothing.
    if (!UriCharacter(Uri.Start[I])) {
      return false;
    }
    Node[sizeof(URI_DEVICE_PATH) + I] = (UINT8)Uri.Start[I];
  }
  return true;
}

// HD(Partition,MBR|GPT|Type,Signature[,Start,Size]).
bool ParseHd(const Span *Args, UINTN Count, Bytes *Out) {
  HARDDRIVE_DEVICE_PATH *Node = AppendTyped<HARDDRIVE_DEVICE_PATH>(Out, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  // Start and size come as a pair, so four arguments are refused. With three, both are stored as
  // 0, which is also how the shortened display text reads back.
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
    // An MBR signature fills only the first four bytes of the field; the others stay zero, and
    // PrintHd checks that before it uses this form.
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
    // The named types are written by name: a number carries no
    // partition-format byte and no GUID.
    UINT8 SignatureType;
    UINT32 Signature;
    // The numbers that stand for MBR and GPT are refused here, so a signature type has just one
    // spelling. For the other numbers MBRType stays 0, the value PrintHd expects of them.
    if (!ParseField(Type, &SignatureType) || SignatureType == SIGNATURE_TYPE_MBR ||
        SignatureType == SIGNATURE_TYPE_GUID || !ParseField(Args[2], &Signature)) {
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
  // The three values are optional from the right: "CDROM(1)" has boot entry 1 with start and size
  // 0.
  if (Node == nullptr || Count > 3 || (Count >= 1 && !ParseField(Args[0], &Entry)) ||
      (Count >= 2 && !ParseField(Args[1], &Start)) || (Count >= 3 && !ParseField(Args[2], &Size))) {
    return false;
  }
  Node->BootEntry = Entry;
  Node->PartitionStart = Start;
  Node->PartitionSize = Size;
  return true;
}

// Media, Fv and FvFile are the same shape, a header followed by one GUID, so a single record type
// serves for writing them and only the subtype differs.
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
  // Both ends must be present, and a range may not end before it starts. The record's Reserved
  // field is left at zero, as PrintOffset requires.
  if (Node == nullptr || Count != 2 || !ParseField(Args[0], &Start) || !ParseField(Args[1], &End) || End < Start) {
    return false;
  }
  Node->StartingOffset = Start;
  Node->EndingOffset = End;
  return true;
}

struct NamedForm {
  // Name is compared, with case, against the text before the first '('. It must not be longer than
  // kMaxFormName, or PrintFilePath would not recognise a file name that reads as this form.
  const CHAR16 *Name;
  NodeParser Parse;
};

// Whole names are compared, so the order of entries does not matter. A new form needs a parser
// here and, to be printed by name, a matching entry in kPrintedForms.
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
  // The extra character is the terminator, already zero from AppendNode: "boot" takes 5
  // characters, or 10 bytes, after the header.
  UINT8 *Node = AppendNode(Out, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                           SIZE_OF_FILEPATH_DEVICE_PATH + (Text.Length + 1) * sizeof(CHAR16));
  if (Node == nullptr) {
    return false;
  }
  CopyMem(Node + SIZE_OF_FILEPATH_DEVICE_PATH, Text.Start, Text.Length * sizeof(CHAR16));
  return true;
}

// The named form called Name (case counts), or null.
const NamedForm *FindForm(Span Name) {
  for (const NamedForm &Form : kForms) {
    if (SpanIs(Name, Form.Name, false)) {
      return &Form;
    }
  }
  return nullptr;
}

// One node's text: a named form Name(args) or else a file path.
bool AppendNodeText(Span Text, Bytes *Out) {
  // The name is what stands before the first '('. Text without one, or with an unknown name before
  // it such as "a(b)", is taken whole as a file path.
  UINTN Open = 0;
  while (Open < Text.Length && Text.Start[Open] != u'(') {
    Open++;
  }
  const NamedForm *Form = Open < Text.Length ? FindForm(Span{Text.Start, Open}) : nullptr;
  if (Form == nullptr) {
    return AppendFilePath(Text, Out);
  }
  // Once the name is known, text after the closing parenthesis is an error and does not turn the
  // node into a file path: "Pci(1,0)x" fails.
  if (Text.Start[Text.Length - 1] != u')') {
    return false;
  }
  Span Args[kMaxArgs];
  UINTN Count;
  // Passes what lies between the outer parentheses: "Pci(1,0)" has length 8 and Open 3, so the
  // arguments start at 4 and are 8 - 3 - 2 = 3 characters long, "1,0".
  if (!SplitArgs(Span{Text.Start + Open + 1, Text.Length - Open - 2}, Args, &Count)) {
    return false;
  }
  // Parsers may fail after appending their node. Putting Length back drops the partial node, while
  // the capacity stays for later use.
  UINTN Before = Out->Length;
  if (!Form->Parse(Args, Count, Out)) {
    Out->Length = Before;
    return false;
  }
  return true;
}

bool AppendEnd(Bytes *Out, UINT8 SubType) {
  return AppendNode(Out, END_DEVICE_PATH_TYPE, SubType, END_DEVICE_PATH_LENGTH) != nullptr;
}

// The separators of a path's text: '/' between nodes and ',' between
// instances, outside double quotes and parentheses.
struct PathScanner {
  // Open parentheses and quote state at the current character. ParsePath and PrintFilePath use the
  // same scanner, so the printer's idea of a separator is exactly the parser's.
  UINTN Depth = 0;
  bool Quoted = false;

  // Takes the next character; true when it separates (the NUL that ends
  // the text always does).
  bool Separates(CHAR16 C) {
    // A quote toggles at any depth, and parentheses inside quotes are not counted. A ')' with
    // nothing open is ignored, so Depth cannot go below 0.
    if (C == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && C == u'(') {
      Depth++;
    } else if (!Quoted && C == u')' && Depth > 0) {
      Depth--;
    }
    // NUL separates even with a parenthesis or quote still open, so ParsePath always stops at the
    // end of its text.
    return C == 0 || (!Quoted && Depth == 0 && (C == u'/' || C == u','));
  }
  // No parenthesis or quote left open.
  bool Neutral() const { return Depth == 0 && !Quoted; }
};

// Walks Text, calling AppendNodeText for every node between separators;
// ',' ends an instance.
bool ParsePath(const CHAR16 *Text, Bytes *Out) {
  PathScanner Scanner;
  UINTN Begin = 0;
  // There is no length test because the NUL counts as a separator and is handled last, where the
  // function returns.
  for (UINTN I = 0;; I++) {
    CHAR16 C = Text[I];
    if (!Scanner.Separates(C)) {
      continue;
    }
    // Empty pieces are skipped, so a leading '/' or a double "//" adds no node. In
    // "PciRoot(0x0)/Pci(0x1,0x0)" the comma sits at depth 1, which leaves two pieces.
    if (I > Begin && !AppendNodeText(Span{Text + Begin, I - Begin}, Out)) {
      return false;
    }
    Begin = I + 1;
    // The node before the comma was appended above, so the instance end follows it in the buffer.
    if (C == u',' && !AppendEnd(Out, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      return false;
    }
    if (C == 0) {
      // Empty text arrives here at once and gives a lone end node.
      return AppendEnd(Out, END_ENTIRE_DEVICE_PATH_SUBTYPE);
    }
  }
}

// ---------------------------------------------------------------------------
// Node to text

struct Text {
  // Length leaves out the terminator, which is rewritten after each added character, so Data is a
  // complete string whenever it is not null. Failed stays set after the first failed allocation
  // and turns later writes into no-ops; printers can therefore write without checking, and Finish
  // reports the failure.
  CHAR16 *Data = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;
  bool Failed = false;

  void Char(CHAR16 C) {
    if (Failed) {
      return;
    }
    // Room is needed for the new character and its terminator: with a capacity of 64, a Length of
    // 62 still fits, and 63 makes the buffer grow to 128.
    if (Length + 2 > Capacity) {
      UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
      CHAR16 *NewData = (CHAR16 *)AllocatePool(NewCapacity * sizeof(CHAR16));
      if (NewData == nullptr) {
        // The old buffer is kept, so whoever ends the conversion still has to free Data.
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
    // 24 places are enough: a 64-bit value has at most 20 decimal or 16 hexadecimal digits. They
    // are produced lowest first and written out in reverse.
    CHAR16 Buffer[24];
    UINTN Count = 0;
    // The body runs once even for 0, which therefore prints as "0" and not as nothing.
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
  // DigitCount counts bytes, and each one prints as two digits: HexFixed(0x0A03, 2) writes "0A03",
  // and a count of 4 writes eight digits.
  void HexFixed(UINT64 Value, UINTN DigitCount) {
    for (UINTN I = DigitCount; I > 0; I--) {
      HexByte((UINT8)((Value >> (8 * (I - 1))) & 0xFF));
    }
  }
  void Guid(const EFI_GUID *Value) {
    EFI_GUID G;
    // Copied to a local first, since the GUID in a packed node may be unaligned. The groups follow
    // the layout that ParseGuid reads.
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
    // Port 0 is left out, and ParseIpv4 reads a missing port as 0, so nothing is lost. Callers
    // with an address that has no port pass 0 for the same effect.
    if (NetPort != 0) {
      Char(u':');
      Dec(Swap16(NetPort));
    }
  }
  void Comma() { Char(u','); }
  // Drops what was written after Mark (a Length taken earlier).
  void Rewind(UINTN Mark) {
    // Data is null when nothing has been written yet, and there is then nothing to cut. After a
    // failure the text is going to be discarded anyway.
    if (!Failed && Data != nullptr) {
      Length = Mark;
      Data[Length] = 0;
    }
  }
};

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}

void HexBytes(const UINT8 *Data, UINTN Count, Text *Out) {
  for (UINTN I = 0; I < Count; I++) {
    Out->HexByte(Data[I]);
  }
}

// True for a Count of 0, which PrintMac relies on when the whole 32-byte field is shown and no
// rest remains.
bool AllZero(const UINT8 *Data, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    if (Data[I] != 0) {
      return false;
    }
  }
  return true;
}

// The UCS-2 text of Count bytes at Data when it is one or more characters
// ending in exactly one NUL at the last character; false otherwise.
bool TerminatedText(const UINT8 *Data, UINTN Count) {
  // At least two characters are needed, so a name that is only a terminator is refused and its
  // node prints generically.
  if (Count < 2 * sizeof(CHAR16) || Count % sizeof(CHAR16) != 0) {
    return false;
  }
  for (UINTN I = 0; I < Count; I += 2) {
    bool Nul = Data[I] == 0 && Data[I + 1] == 0;
    // The NUL test and the last-position test must agree, which catches both a NUL in the middle
    // and a missing one at the end.
    if (Nul != (I + 2 == Count)) {
      return false;
    }
  }
  return true;
}

// Joins two bytes, low byte first, because text inside a node may start at an odd address.
CHAR16 CharAt(const UINT8 *Data, UINTN Index) { return (CHAR16)(Data[2 * Index] | (Data[2 * Index + 1] << 8)); }

// Writes type and subtype in decimal and the remaining bytes in hexadecimal. A bare 4-byte node
// has no third argument, and ParseGeneric accepts that. Node must have a length of at least 4.
void GenericToText(const EFI_DEVICE_PATH_PROTOCOL *Node, Text *Out) {
  Out->Str(u"Path(");
  Out->Dec(Node->Type);
  Out->Comma();
  Out->Dec(Node->SubType);
  UINTN Length = NodeLength(Node);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Out->Comma();
    HexBytes((const UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Length - sizeof(EFI_DEVICE_PATH_PROTOCOL), Out);
  }
  Out->Char(u')');
}

// ---- One printer per named form -------------------------------------------
//
// A printer writes its node's named form and returns true, or returns
// false when that text would not parse back to exactly the node's bytes (a
// field the form cannot carry, a value its parser refuses); the node then
// prints generically as Path(Type,SubType,Data). Lengths are checked by
// the table before a printer runs.

// How a node is printed: DisplayOnly drops what a person need not see;
// InPath when the text is part of a path's, where '/' and ',' separate.
struct PrintOptions {
  bool DisplayOnly;
  bool InPath;
};

typedef bool (*NodePrinter)(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &Options,
                            Text *Out);

void Open(const CHAR16 *Name, Text *Out) {
  Out->Str(Name);
  Out->Char(u'(');
}

// Returns true so that a printer can end with it as its own success result.
bool Close(Text *Out) {
  Out->Char(u')');
  return true;
}

// Any value of the two fields can be written and read back, so this printer never declines; the
// same is true of the other printers here that contain no test.
bool PrintPci(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const PCI_DEVICE_PATH *Pci = (const PCI_DEVICE_PATH *)Node;
  Open(u"Pci", Out);
  Out->Hex(Pci->Device);
  Out->Comma();
  Out->Hex(Pci->Function);
  return Close(Out);
}

bool PrintPcCard(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  Open(u"PcCard", Out);
  Out->Hex(((const PCCARD_DEVICE_PATH *)Node)->FunctionNumber);
  return Close(Out);
}

bool PrintMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const MEMMAP_DEVICE_PATH *Map = (const MEMMAP_DEVICE_PATH *)Node;
  if (Map->StartingAddress > Map->EndingAddress) {
    return false;  // the parser refuses a range that ends before it starts
  }
  Open(u"MemoryMapped", Out);
  Out->Hex(Map->MemoryType);
  Out->Comma();
  Out->Hex(Map->StartingAddress);
  Out->Comma();
  Out->Hex(Map->EndingAddress);
  return Close(Out);
}

bool PrintVendor(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, Text *Out) {
  const VENDOR_DEVICE_PATH *Vendor = (const VENDOR_DEVICE_PATH *)Node;
  Open(Name, Out);
  Out->Guid(&Vendor->Guid);
  // The data length is what remains after the record. The table admits a vendor node only when it
  // is at least as long as the record, so the subtraction cannot go below zero.
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    Out->Comma();
    HexBytes((const UINT8 *)(Vendor + 1), Length - sizeof(VENDOR_DEVICE_PATH), Out);
  }
  return Close(Out);
}

bool PrintVenHw(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &, Text *Out) {
  return PrintVendor(u"VenHw", Node, Length, Out);
}
bool PrintVenMsg(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &, Text *Out) {
  return PrintVendor(u"VenMsg", Node, Length, Out);
}
bool PrintVenMedia(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &, Text *Out) {
  return PrintVendor(u"VenMedia", Node, Length, Out);
}

bool PrintCtrl(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  Open(u"Ctrl", Out);
  Out->Hex(((const CONTROLLER_DEVICE_PATH *)Node)->ControllerNumber);
  return Close(Out);
}

// The two root bridge identifiers have forms of their own, which carry only the UID. Any other
// node names its identifier first, as PNP and four digits where the masked part matches and as a
// number otherwise.
bool PrintAcpi(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const ACPI_HID_DEVICE_PATH *Acpi = (const ACPI_HID_DEVICE_PATH *)Node;
  UINT32 Hid = Acpi->HID;
  if (Hid == EISA_PNP_ID(0x0A03)) {
    Open(u"PciRoot", Out);
  } else if (Hid == EISA_PNP_ID(0x0A08)) {
    Open(u"PcieRoot", Out);
  } else {
    Open(u"Acpi", Out);
    if ((Hid & PNP_EISA_ID_MASK) == PNP_EISA_ID_CONST) {
      Out->Str(u"PNP");
      Out->HexFixed(EISA_ID_TO_NUM(Hid), 2);
    } else {
      Out->Hex(Hid);
    }
    // Belongs to the Acpi form alone, since the root forms have no argument before the UID.
    Out->Comma();
  }
  Out->Hex(Acpi->UID);
  return Close(Out);
}

bool PrintScsi(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const SCSI_DEVICE_PATH *Scsi = (const SCSI_DEVICE_PATH *)Node;
  Open(u"Scsi", Out);
  Out->Hex(Scsi->Pun);
  Out->Comma();
  Out->Hex(Scsi->Lun);
  return Close(Out);
}

bool PrintUsb(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const USB_DEVICE_PATH *Usb = (const USB_DEVICE_PATH *)Node;
  Open(u"USB", Out);
  Out->Hex(Usb->ParentPortNumber);
  Out->Comma();
  Out->Hex(Usb->InterfaceNumber);
  return Close(Out);
}

bool PrintUsbClass(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const USB_CLASS_DEVICE_PATH *Usb = (const USB_CLASS_DEVICE_PATH *)Node;
  Open(u"UsbClass", Out);
  Out->Hex(Usb->VendorId);
  Out->Comma();
  Out->Hex(Usb->ProductId);
  Out->Comma();
  Out->Hex(Usb->DeviceClass);
  Out->Comma();
  Out->Hex(Usb->DeviceSubClass);
  Out->Comma();
  Out->Hex(Usb->DeviceProtocol);
  return Close(Out);
}

// The serial number prints in double quotes: it must be whole characters
// without a NUL or a double quote of its own.
bool PrintUsbWwid(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &, Text *Out) {
  const USB_WWID_DEVICE_PATH *Usb = (const USB_WWID_DEVICE_PATH *)Node;
  const UINT8 *Serial = (const UINT8 *)(Usb + 1);
  UINTN SerialBytes = Length - sizeof(USB_WWID_DEVICE_PATH);
  if (SerialBytes % sizeof(CHAR16) != 0) {
    return false;
  }
  for (UINTN I = 0; I < SerialBytes / sizeof(CHAR16); I++) {
    CHAR16 C = CharAt(Serial, I);
    // A quote mark would end the quoted text early on reading back, and a NUL would end the whole
    // path text.
    if (C == 0 || C == u'"') {
      return false;
    }
  }
  Open(u"UsbWwid", Out);
  Out->Hex(Usb->VendorId);
  Out->Comma();
  Out->Hex(Usb->ProductId);
  Out->Comma();
  Out->Hex(Usb->InterfaceNumber);
  // The quotes are written even around an empty serial number; ParseUsbWwid strips them and gets
  // length 0 back.
  Out->Str(u",\"");
  for (UINTN I = 0; I < SerialBytes / sizeof(CHAR16); I++) {
    Out->Char(CharAt(Serial, I));
  }
  Out->Char(u'"');
  return Close(Out);
}

bool PrintUnit(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  Open(u"Unit", Out);
  Out->Hex(((const DEVICE_LOGICAL_UNIT_DEVICE_PATH *)Node)->Lun);
  return Close(Out);
}

bool PrintSata(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const SATA_DEVICE_PATH *Sata = (const SATA_DEVICE_PATH *)Node;
  Open(u"Sata", Out);
  Out->Hex(Sata->HBAPortNumber);
  Out->Comma();
  Out->Hex(Sata->PortMultiplierPortNumber);
  Out->Comma();
  Out->Hex(Sata->Lun);
  return Close(Out);
}

// Ethernet and unspecified links print their 6-byte address, so the rest
// of the field must be zero; other links print the whole field.
bool PrintMac(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const MAC_ADDR_DEVICE_PATH *Mac = (const MAC_ADDR_DEVICE_PATH *)Node;
  UINTN Size = MacShownBytes(Mac->IfType);
  // For type 1 this looks at the 26 bytes after the address. A nonzero one among them could not be
  // written in 12 digits, so the node prints generically.
  if (!AllZero(Mac->MacAddress.Addr + Size, sizeof(Mac->MacAddress.Addr) - Size)) {
    return false;
  }
  Open(u"MAC", Out);
  HexBytes(Mac->MacAddress.Addr, Size, Out);
  Out->Comma();
  Out->Hex(Mac->IfType);
  return Close(Out);
}

bool PrintIpv4(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions & Options, Text *Out) {
  const IPv4_DEVICE_PATH *Ip = (const IPv4_DEVICE_PATH *)Node;
  if (Ip->StaticIpAddress > 1) {
    return false;  // the form says Static or DHCP
  }
  Open(u"IPv4", Out);
  Out->Ipv4(Ip->RemoteIpAddress, Ip->RemotePort);
  // The display text stops after the remote address, so reading it back gives zeros and DHCP for
  // the remaining fields.
  if (!Options.DisplayOnly) {
    Out->Comma();
    if (Ip->Protocol == 17) {
      Out->Str(u"UDP");
    } else if (Ip->Protocol == 6) {
      Out->Str(u"TCP");
    } else {
      Out->Hex(Ip->Protocol);
    }
    // The literal carries the commas on both sides of the word, so none is written before the
    // local address.
    Out->Str(Ip->StaticIpAddress ? u",Static," : u",DHCP,");
    Out->Ipv4(Ip->LocalIpAddress, Ip->LocalPort);
    Out->Comma();
    Out->Ipv4(Ip->GatewayIpAddress, 0);
    Out->Comma();
    Out->Ipv4(Ip->SubnetMask, 0);
  }
  return Close(Out);
}

bool PrintVlan(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  UINT16 Id = ((const VLAN_DEVICE_PATH *)Node)->VlanId;
  // ParseVlan refuses such identifiers, so the named text could not be read back.
  if (Id > kMaxVlanId) {
    return false;
  }
  Open(u"Vlan", Out);
  Out->Dec(Id);
  return Close(Out);
}

bool PrintUri(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &, Text *Out) {
  const UINT8 *Uri = (const UINT8 *)Node + sizeof(URI_DEVICE_PATH);
  UINTN Count = Length - sizeof(URI_DEVICE_PATH);
  // Checked in full before writing: one byte the form cannot carry sends the whole node to the
  // generic form.
  for (UINTN I = 0; I < Count; I++) {
    if (!UriCharacter(Uri[I])) {
      return false;
    }
  }
  Open(u"Uri", Out);
  for (UINTN I = 0; I < Count; I++) {
    Out->Char(Uri[I]);
  }
  return Close(Out);
}

// MBR and GPT carry their partition-format byte; a numeric signature type
// carries none, so it prints only with that byte zero, and each form only
// with the signature bytes it holds.
bool PrintHd(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions & Options, Text *Out) {
  const HARDDRIVE_DEVICE_PATH *Hd = (const HARDDRIVE_DEVICE_PATH *)Node;
  UINT32 Signature32;
  CopyMem(&Signature32, Hd->Signature, sizeof(Signature32));
  bool Guid = Hd->SignatureType == SIGNATURE_TYPE_GUID;
  // The partition-format byte is not printed, so it must equal what ParseHd would fill in for this
  // signature type: one fixed value each for MBR and GPT, and 0 for a numeric type.
  UINT8 Format = Hd->SignatureType == SIGNATURE_TYPE_MBR ? MBR_TYPE_PCAT
                 : Guid                                 ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER
                                                        : 0;
  // Forms other than GPT print only four signature bytes, so the rest of the field must be zero. A
  // numeric type with a nonzero MBRType fails the first test and prints generically.
  if (Hd->MBRType != Format ||
      (!Guid && !AllZero(Hd->Signature + sizeof(Signature32), sizeof(Hd->Signature) - sizeof(Signature32)))) {
    return false;
  }
  Open(u"HD", Out);
  Out->Dec(Hd->PartitionNumber);
  Out->Comma();
  if (Hd->SignatureType == SIGNATURE_TYPE_MBR) {
    Out->Str(u"MBR,");
    Out->Hex(Signature32);
  } else if (Guid) {
    EFI_GUID Value;
    CopyMem(&Value, Hd->Signature, sizeof(Value));
    Out->Str(u"GPT,");
    Out->Guid(&Value);
  } else {
    Out->Dec(Hd->SignatureType);
    Out->Comma();
    Out->Hex(Signature32);
  }
  // Start and size are left out together, giving the three-argument form that ParseHd also
  // accepts.
  if (!Options.DisplayOnly) {
    Out->Comma();
    Out->Hex(Hd->PartitionStart);
    Out->Comma();
    Out->Hex(Hd->PartitionSize);
  }
  return Close(Out);
}

bool PrintCdrom(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions & Options, Text *Out) {
  const CDROM_DEVICE_PATH *Cd = (const CDROM_DEVICE_PATH *)Node;
  Open(u"CDROM", Out);
  Out->Hex(Cd->BootEntry);
  // Leaving these out still gives text that ParseCdrom reads, with start and size 0.
  if (!Options.DisplayOnly) {
    Out->Comma();
    Out->Hex(Cd->PartitionStart);
    Out->Comma();
    Out->Hex(Cd->PartitionSize);
  }
  return Close(Out);
}

// A file name prints as itself when its text gives it back as one
// file-path node: a terminated name that does not read as a named form
// and, in a path, that no separator splits and that leaves no parenthesis
// or quote open for the nodes after it. (Alone, a name such as "boot/Image"
// prints as itself: the text of one node has no separators.)
bool PrintFilePath(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length, const PrintOptions &Options, Text *Out) {
  const UINT8 *Name = (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH;
  UINTN Bytes = Length - SIZE_OF_FILEPATH_DEVICE_PATH;
  if (!TerminatedText(Name, Bytes)) {
    return false;
  }
  UINTN Count = Bytes / sizeof(CHAR16) - 1;
  PathScanner Scanner;
  // Count serves as the mark for "no parenthesis found", since a real index is below it.
  UINTN Paren = Count;
  for (UINTN I = 0; I < Count; I++) {
    CHAR16 C = CharAt(Name, I);
    if (Paren == Count && C == u'(') {
      Paren = I;
    }
    // Separates also updates the scanner, so it has to see the characters in order. TerminatedText
    // has ruled out an inner NUL, which means true here stands for a real '/' or ','.
    if (Options.InPath && Scanner.Separates(C)) {
      return false;
    }
  }
  // A name such as "a(b" would hide the next '/' from ParsePath and swallow the nodes after it.
  if (Options.InPath && !Scanner.Neutral()) {
    return false;
  }
  if (Paren < Count) {
    CHAR16 Prefix[kMaxFormName + 1];
    // A longer prefix cannot be the name of a form, and this limit also keeps the copy inside
    // Prefix. No terminator is needed because the Span carries the length.
    if (Paren <= kMaxFormName) {
      for (UINTN I = 0; I < Paren; I++) {
        Prefix[I] = CharAt(Name, I);
      }
      // A file really named "Pci(1)" would be read back as a PCI node, so it is left to the
      // generic form.
      if (FindForm(Span{Prefix, Paren}) != nullptr) {
        return false;
      }
    }
  }
  for (UINTN I = 0; I < Count; I++) {
    Out->Char(CharAt(Name, I));
  }
  return true;
}

// Reads the GUID through one record type for the three forms, as AppendGuidNode does when writing
// it.
bool PrintGuidNode(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node, Text *Out) {
  Open(Name, Out);
  Out->Guid(&((const MEDIA_FW_VOL_DEVICE_PATH *)Node)->FvName);
  return Close(Out);
}

bool PrintMedia(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  return PrintGuidNode(u"Media", Node, Out);
}
bool PrintFv(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) { return PrintGuidNode(u"Fv", Node, Out); }
bool PrintFvFile(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  return PrintGuidNode(u"FvFile", Node, Out);
}

bool PrintOffset(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN, const PrintOptions &, Text *Out) {
  const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *Range = (const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *)Node;
  // The text has no place for Reserved, and ParseOffset refuses a reversed range, so either case
  // goes to the generic form.
  if (Range->Reserved != 0 || Range->StartingOffset > Range->EndingOffset) {
    return false;
  }
  Open(u"Offset", Out);
  Out->Hex(Range->StartingOffset);
  Out->Comma();
  Out->Hex(Range->EndingOffset);
  return Close(Out);
}

// The nodes with a named form: their record's size (exactly that, or at
// least that with data of the node's own after it) and their printer. A
// node of another length prints generically, so none is read past its end.
struct PrintedForm {
  // Type and SubType are the lookup key. Size and Variable are the guarantee printers depend on:
  // they read their record without checking the length again.
  UINT8 Type;
  UINT8 SubType;
  UINTN Size;
  bool Variable;
  NodePrinter Print;
};

// The first entry with a matching type and subtype decides, so a pair belongs here only once.
constexpr PrintedForm kPrintedForms[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), false, PrintPci},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), false, PrintPcCard},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), false, PrintMemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), true, PrintVenHw},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), false, PrintCtrl},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), false, PrintAcpi},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), false, PrintScsi},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), false, PrintUsb},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), false, PrintUsbClass},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), true, PrintUsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), false, PrintUnit},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), false, PrintSata},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), false, PrintMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH), false, PrintIpv4},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), false, PrintVlan},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), true, PrintVenMsg},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), true, PrintUri},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), false, PrintHd},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), false, PrintCdrom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), true, PrintVenMedia},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, true, PrintFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), false, PrintMedia},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), false, PrintFvFile},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), false, PrintFv},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), false,
     PrintOffset},
};

// A node that is not an end node: its named form when it has one and that
// form can carry it, else the generic form.
void NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, const PrintOptions &Options, Text *Out) {
  UINTN Length = NodeLength(Node);
  for (const PrintedForm &Form : kPrintedForms) {
    if (Form.Type != Node->Type || Form.SubType != Node->SubType) {
      continue;
    }
    // A wrong length ends the search, since no other entry can match the same type and subtype,
    // and the generic form below takes over.
    if (Form.Variable ? Length < Form.Size : Length != Form.Size) {
      break;
    }
    // A printer may decline after it has started writing, so the length is noted and Rewind
    // removes any partial text before the generic form is written.
    UINTN Mark = Out->Length;
    if (Form.Print(Node, Length, Options, Out)) {
      return;
    }
    Out->Rewind(Mark);
    break;
  }
  GenericToText(Node, Out);
}

// Hands the buffer to the caller, or frees it and returns null after a failed allocation.
CHAR16 *Finish(Text *Out) {
  if (Out->Failed) {
    FreePool(Out->Data);
    return nullptr;
  }
  // A path with only its end node writes nothing. It still returns an allocated empty string,
  // which keeps null for bad input and lack of memory.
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
  // On failure the nodes parsed so far are dropped with the buffer, so the caller never gets a
  // partial path.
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
  // Empty text would otherwise become a file node with an empty name. No separators are looked
  // for, so "boot/Image" becomes one file node, and no end node is added after it.
  if (Length == 0 || !AppendNodeText(Span{TextNode, Length}, &Out)) {
    Out.Release();
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Out.Data;
}

CHAR16 *DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // Length is checked here because the generic printer and the table lookup count on a whole
  // header.
  if (Node == nullptr || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  // An end node alone prints generically: a lone ',' or nothing would read
  // back as a file path or not at all.
  Text Out;
  if (Node->Type == END_DEVICE_PATH_TYPE) {
    GenericToText(Node, &Out);
  } else {
    // InPath is false, so a file name may keep its '/' and ',' as they are.
    NodeToText(Node, PrintOptions{DisplayOnly != FALSE, false}, &Out);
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
  // Starts true so that the first node gets no '/' before it; after an instance end it is set
  // again for the same reason. Nodes A and B, an instance end and node C print as "A/B,C".
  bool AfterInstanceEnd = true;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)Cursor;
    UINTN Length = NodeLength(Node);
    // A length below 4 might not move the cursor at all, and the running total bounds a path whose
    // end node never comes. The text written so far is freed, since Finish is not reached.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Walked + Length > kMaxPathBytes) {
      FreePool(Out.Data);
      return nullptr;
    }
    // The end of the entire path writes nothing, because ParsePath adds that node by itself.
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
    // ',' stands for the 4-byte end of an instance; other end-type nodes
    // print generically, as nodes.
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE &&
        Length == END_DEVICE_PATH_LENGTH) {
      Out.Char(u',');
      AfterInstanceEnd = true;
    } else {
      if (!AfterInstanceEnd) {
        Out.Char(u'/');
      }
      // InPath is true here, so file names that contain a separator fall back to the generic form
      // and do not split into several nodes.
      NodeToText(Node, PrintOptions{DisplayOnly != FALSE, true}, &Out);
      AfterInstanceEnd = false;
    }
    Cursor += Length;
    Walked += Length;
  }
  return Finish(&Out);
}
