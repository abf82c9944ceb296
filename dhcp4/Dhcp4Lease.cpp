#include "dhcp4/Dhcp4Lease.h"

#include "dhcp4/Dhcp4Option.h"
#include "netlib/NetAddress.h"
#include "runtime/Memory.h"

namespace {

// A fixed-size value joined from its pieces: Length counts every piece,
// Bytes keeps the first sizeof(Bytes).
struct Joined {
  UINT32 Length;
  UINT8 Bytes[4];
};

VOID Join(Joined *Value, const EFI_DHCP4_PACKET_OPTION *Option) {
  for (UINT32 Index = 0; Index < Option->Length; Index++) {
    if (Value->Length + Index < sizeof(Value->Bytes)) {
      Value->Bytes[Value->Length + Index] = Option->Data[Index];
    }
  }
  Value->Length += Option->Length;
}

UINT32 Word(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}

// True when Value was there; *Out set when it also has four bytes.
BOOLEAN ReadWord(const Joined &Value, BOOLEAN *Has, UINT32 *Out) {
  *Has = Value.Length == 4;
  if (*Has) {
    *Out = Word(Value.Bytes);
  }
  return Value.Length != 0;
}

BOOLEAN HostAddress(UINT32 Address, UINT32 Mask) {
  UINT8 First = (UINT8)(Address >> 24);
  return First != 0 && First != 127 && IsUnicastAddress(Address, Mask);
}

}  // namespace

EFI_STATUS Dhcp4ReadServerMessage(EFI_DHCP4_PACKET *Packet, Dhcp4ServerMessage *Message) {
  ZeroMem(Message, sizeof(*Message));
  Joined Type{}, ServerId{}, Mask{}, Lease{}, T1{}, T2{};
  UINT32 RouterBytes = 0;
  UINT8 Routers[kDhcp4RouterSlots * 4];
  Dhcp4OptionCursor Cursor;
  EFI_DHCP4_PACKET_OPTION *Option = nullptr;
  Dhcp4OpenOptions(Packet, &Cursor);
  while (Dhcp4NextOption(&Cursor, &Option)) {
    switch (Option->OpCode) {
      case DHCP4_TAG_MSG_TYPE:
        Join(&Type, Option);
        break;
      case DHCP4_TAG_SERVER_ID:
        Join(&ServerId, Option);
        break;
      case DHCP4_TAG_NETMASK:
        Join(&Mask, Option);
        break;
      case DHCP4_TAG_LEASE:
        Join(&Lease, Option);
        break;
      case DHCP4_TAG_T1:
        Join(&T1, Option);
        break;
      case DHCP4_TAG_T2:
        Join(&T2, Option);
        break;
      case DHCP4_TAG_ROUTER:
        for (UINT32 Index = 0; Index < Option->Length; Index++) {
          if (RouterBytes + Index < sizeof(Routers)) {
            Routers[RouterBytes + Index] = Option->Data[Index];
          }
        }
        RouterBytes += Option->Length;
        break;
      default:
        break;
    }
  }
  if (EFI_ERROR(Cursor.Status)) {
    return Cursor.Status;
  }
  Message->Type = Type.Length == 1 ? Type.Bytes[0] : 0;
  Message->YourAddress = Word(Packet->Dhcp4.Header.YourAddr.Addr);
  if (ReadWord(ServerId, &Message->HasServerId, &Message->ServerId) && !Message->HasServerId) {
    Message->Unreadable |= kDhcp4UnreadableServerId;
  }
  if (ReadWord(Mask, &Message->HasMask, &Message->Mask) && !Message->HasMask) {
    Message->Unreadable |= kDhcp4UnreadableMask;
  }
  if (ReadWord(Lease, &Message->HasLease, &Message->Lease) && !Message->HasLease) {
    Message->Unreadable |= kDhcp4UnreadableLease;
  }
  (void)ReadWord(T1, &Message->HasT1, &Message->T1);
  (void)ReadWord(T2, &Message->HasT2, &Message->T2);
  // A list with a broken length is not read at all.
  if (RouterBytes % 4 == 0) {
    UINT32 Count = RouterBytes / 4;
    Message->RouterCount = Count < kDhcp4RouterSlots ? Count : kDhcp4RouterSlots;
    for (UINT32 Index = 0; Index < Message->RouterCount; Index++) {
      Message->Routers[Index] = Word(Routers + 4 * Index);
    }
  }
  return EFI_SUCCESS;
}

Dhcp4Refusal Dhcp4CheckLease(const Dhcp4ServerMessage *Message, Dhcp4Lease *Lease) {
  if (!Message->HasServerId || !HostAddress(Message->ServerId, 0)) {
    return Dhcp4RefusedServerId;
  }
  if ((Message->Unreadable & kDhcp4UnreadableMask) != 0) {
    return Dhcp4RefusedMask;
  }
  UINT32 Address = Message->YourAddress;
  UINT8 First = (UINT8)(Address >> 24);
  if (Address == 0 || First == 0 || First == 127 || AddressClass(Address) > NetClassC) {
    return Dhcp4RefusedAddress;
  }
  UINT32 Mask = Message->HasMask ? Message->Mask : gNetPrefixMask[8 * AddressClass(Address)];
  UINT32 Prefix = MaskToPrefixLength(Mask);
  if (Prefix == NET_PREFIX_INVALID || Prefix < 1 || Prefix > 30) {
    return Dhcp4RefusedMask;
  }
  if (!HostAddress(Address, Mask)) {
    return Dhcp4RefusedAddress;
  }
  if ((Message->Unreadable & kDhcp4UnreadableLease) != 0 || (Message->HasLease && Message->Lease == 0)) {
    return Dhcp4RefusedLease;
  }

  Lease->ClientAddress = Address;
  Lease->SubnetMask = Mask;
  Lease->ServerId = Message->ServerId;
  Lease->Router = 0;
  for (UINT32 Index = 0; Index < Message->RouterCount; Index++) {
    UINT32 Router = Message->Routers[Index];
    if ((Router & Mask) == (Address & Mask) && Router != Address && HostAddress(Router, Mask)) {
      Lease->Router = Router;
      break;
    }
  }
  UINT32 Time = Message->HasLease ? Message->Lease : kDhcp4InfiniteLease;
  Lease->LeaseTime = Time;
  if (Time == kDhcp4InfiniteLease) {
    Lease->T1 = Lease->T2 = kDhcp4InfiniteLease;
    return Dhcp4Accepted;
  }
  UINT32 T1 = Message->HasT1 ? Message->T1 : Time / 2;
  UINT32 T2 = Message->HasT2 ? Message->T2 : (UINT32)((UINT64)Time * 7 / 8);
  if (!(T1 < T2 && T2 < Time)) {
    T1 = Time / 2;
    T2 = (UINT32)((UINT64)Time * 7 / 8);
  }
  Lease->T1 = T1;
  Lease->T2 = T2;
  return Dhcp4Accepted;
}

const CHAR8 *Dhcp4RefusalName(Dhcp4Refusal Refusal) {
  switch (Refusal) {
    case Dhcp4Accepted:
      return "accepted";
    case Dhcp4RefusedServerId:
      return "server identifier";
    case Dhcp4RefusedAddress:
      return "address";
    case Dhcp4RefusedMask:
      return "subnet mask";
    case Dhcp4RefusedLease:
      return "lease time";
  }
  return "unknown";
}
