// The UEFI device-path text form: text to device path and back.
//
// Accepted and produced node forms: Path(Type,SubType[,HexData]), Pci,
// PcCard, MemoryMapped, VenHw, Ctrl, PciRoot, PcieRoot, Acpi, Scsi, USB,
// UsbClass, UsbWwid, Unit, Sata, MAC, IPv4, Vlan, VenMsg, Uri, HD, CDROM,
// VenMedia, Media, Fv, FvFile, Offset, and file-path nodes (any node text
// that is not one of the named forms). Nodes are separated by '/', path
// instances by ','. Numbers are decimal or 0x-prefixed hexadecimal; missing
// trailing arguments are 0. A named form with a malformed argument, or
// with a value its node cannot hold (a 7-byte Ethernet address, a numeric
// HD signature type of 1 or 2, VLAN 4095, a URI character the text form
// cannot carry back), makes the whole conversion fail instead of
// producing a different path.
//
// Text and binary agree both ways: a node prints in its named form only
// when that text parses back to exactly its bytes, and otherwise as
// Path(Type,SubType,Data), which always does. So every valid path prints
// as text that parses back to it, and every parsed path prints as text
// that parses back to the same path.
//
// Freestanding: only the boot-services pool is used, so this can be built
// into any image that lacks the firmware's text protocols.
#pragma once

#include "uefi/DevicePath.h"

// A new device path (pool; the caller frees it) for Text, ending with the
// end-of-path node; null when Text is null, does not parse, or memory is
// short. Empty text gives a path of just the end node.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromText(const CHAR16 *Text);

// A new single node (pool, no end node) for the text of one node; null
// when it does not parse or memory is short.
EFI_DEVICE_PATH_PROTOCOL *DeviceNodeFromText(const CHAR16 *Text);

// New pool text for a device path, or for one node (an end node alone
// prints as Path(127,SubType)). DisplayOnly drops the fields a person does
// not need to see (HD start and size, IPv4 details), so its text does not
// always parse back;
// AllowShortcuts is accepted and has no effect: no shortcut forms are
// produced. Null when a node is malformed (length below 4 or past the end
// marker) or memory is short.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
CHAR16 *DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
