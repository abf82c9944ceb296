// DHCP options inside a packet: walking them in the order a client reads
// them (the options field, then the file and server-name fields when option
// 52 overloads them) with every length checked before the bytes behind it
// are read, and appending options to a packet being built.
//
// A packet is well-formed when Length covers at least the BOOTP header and
// the magic cookie, Size holds Length and the two counts in front of the
// header, the cookie is right, and every option of every area it uses ends
// inside that area. Option 52 must appear at most once, in the options
// field, with one byte of value 1, 2 or 3.
#pragma once

#include "uefi/Dhcp4.h"

// Bytes of EFI_DHCP4_PACKET in front of its Dhcp4 member (Size, Length).
inline constexpr UINT32 kDhcp4PacketPrefix = 8;
// The BOOTP header and the magic cookie: the smallest Length.
inline constexpr UINT32 kDhcp4FixedSize = sizeof(EFI_DHCP4_HEADER) + sizeof(UINT32);
// The smallest BOOTP message relays must forward (RFC 1542); what is sent
// is padded to it.
inline constexpr UINT32 kDhcp4MinimumMessage = 300;

// Values of option 52: which of the two header fields carry options.
inline constexpr UINT8 kDhcp4OverloadFile = 1;
inline constexpr UINT8 kDhcp4OverloadServerName = 2;

enum Dhcp4Area : UINT8 {
  Dhcp4AreaOptions = 0,
  Dhcp4AreaFile = 1,
  Dhcp4AreaServerName = 2,
  Dhcp4AreaDone = 3,
};

// A walk over the options of one packet. Status stays EFI_SUCCESS while
// the walk has met only sound options and becomes EFI_INVALID_PARAMETER at
// the first malformed one; Overload holds option 52's value once read.
struct Dhcp4OptionCursor {
  EFI_DHCP4_PACKET *Packet;
  Dhcp4Area Area;
  UINT32 Offset;
  UINT8 Overload;
  EFI_STATUS Status;
};

// True when Packet's counts and cookie are sound (its options unchecked).
BOOLEAN Dhcp4PacketSized(const EFI_DHCP4_PACKET *Packet);

// Starts a walk over Packet. A packet whose counts or cookie are wrong
// gives a cursor already failed.
VOID Dhcp4OpenOptions(EFI_DHCP4_PACKET *Packet, Dhcp4OptionCursor *Cursor);

// The next option, pad and end left out: TRUE with *Option pointing into
// the packet, FALSE at the end of the last area or at a malformed option
// (Cursor->Status says which).
BOOLEAN Dhcp4NextOption(Dhcp4OptionCursor *Cursor, EFI_DHCP4_PACKET_OPTION **Option);

// EFI_SUCCESS for a well-formed packet, else EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS Dhcp4CheckPacket(const EFI_DHCP4_PACKET *Packet);

// The options of Packet in walking order, pad and end left out, as
// pointers into it (the Parse function of EFI_DHCP4_PROTOCOL). *Count is
// the capacity of List on entry and the number of options on return;
// EFI_BUFFER_TOO_SMALL when they do not fit (List is then untouched).
[[nodiscard]] EFI_STATUS Dhcp4ParseOptions(EFI_DHCP4_PACKET *Packet, UINT32 *Count,
                                           EFI_DHCP4_PACKET_OPTION **List);

// Appends option Code with Length bytes of Data to the options of Packet at
// Packet->Length. EFI_BUFFER_TOO_SMALL, with Packet unchanged, when Size
// cannot hold it.
[[nodiscard]] EFI_STATUS Dhcp4AppendOption(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT8 Length, const VOID *Data);
// Appends the end option and pads the message to kDhcp4MinimumMessage
// where Size allows.
[[nodiscard]] EFI_STATUS Dhcp4FinishOptions(EFI_DHCP4_PACKET *Packet);

// A new packet from Seed (the Build function of EFI_DHCP4_PROTOCOL): the
// header of Seed; its options in walking order without option 52, without
// every code in DeleteList and without every code that AppendList brings;
// then the options of AppendList in their order and an end option. Options
// that Seed kept in overloaded header fields move to the options field,
// and those fields are cleared. *NewPacket is a pool allocation the caller
// frees. EFI_INVALID_PARAMETER for a seed that is not well-formed, a null
// entry in AppendList, or an appended pad, end or overload option.
[[nodiscard]] EFI_STATUS Dhcp4BuildPacket(EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount, const UINT8 *DeleteList,
                                          UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *const *AppendList,
                                          EFI_DHCP4_PACKET **NewPacket);

// A pool packet that can hold Capacity bytes from the header on: Size set,
// Length kDhcp4FixedSize, header zeroed, cookie set. Null without memory.
EFI_DHCP4_PACKET *Dhcp4AllocatePacket(UINT32 Capacity);
// A pool copy of Packet with Size equal to its Length plus the prefix.
EFI_DHCP4_PACKET *Dhcp4CopyPacket(const EFI_DHCP4_PACKET *Packet);
