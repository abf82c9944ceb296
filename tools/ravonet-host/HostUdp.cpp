/*
 * Checks a received UDP datagram and turns it into its own echo in place, with one checksum
 * routine for both. Ports and length are read as big-endian bytes, so alignment does not matter,
 * and UdpMakeEcho expects data that UdpCheck has accepted.
 */
#include "tools/ravonet-host/HostUdp.h"

namespace {

UINT16 Read16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] << 8 | Bytes[1]); }

VOID Write16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 8);
  Bytes[1] = static_cast<UINT8>(Value);
}

// The ones' complement sum (RFC 1071) of the pseudo header and the datagram.
UINT16 Sum(const UINT8 *Source, const UINT8 *Destination, const UINT8 *Data, UINTN Length) {
  UINT64 Total = Read16(Source) + Read16(Source + 2) + Read16(Destination) + Read16(Destination + 2) +
                 kIpProtocolUdp + Length;
  UINTN Index = 0;
  for (; Index + 1 < Length; Index += 2) {
    Total += Read16(Data + Index);
  }
  // An odd last byte counts as the high half of a word padded with zero.
  if (Index < Length) {
    Total += static_cast<UINT64>(Data[Index]) << 8;
  }
  // Carries are folded back in until 16 bits remain: 0x1FFFE becomes 0xFFFF.
  while ((Total >> 16) != 0) {
    Total = (Total & 0xFFFF) + (Total >> 16);
  }
  return static_cast<UINT16>(Total);
}

}  // namespace

UINT16 UdpSourcePort(const UINT8 *Data) { return Read16(Data); }
UINT16 UdpDestinationPort(const UINT8 *Data) { return Read16(Data + 2); }

UdpVerdict UdpCheck(const UINT8 *Source, const UINT8 *Destination, const UINT8 *Data, UINTN Size, UINTN *Length) {
  if (Size < kUdpHeaderSize) {
    return UdpVerdict::Short;
  }
  UINTN Declared = Read16(Data + 4);
  // Bounds the sum below to the buffer; bytes after the declared length are allowed.
  if (Declared < kUdpHeaderSize || Declared > Size) {
    return UdpVerdict::BadLength;
  }
  // A zero checksum: the sender did not compute one.
  if (Read16(Data + 6) != 0 && Sum(Source, Destination, Data, Declared) != 0xFFFF) {
    return UdpVerdict::BadChecksum;
  }
  *Length = Declared;
  return UdpVerdict::Good;
}

VOID UdpMakeEcho(const UINT8 *Local, const UINT8 *Remote, UINT8 *Data, UINTN Length) {
  UINT16 From = Read16(Data);
  Write16(Data, Read16(Data + 2));
  Write16(Data + 2, From);
  // The field has to be zero while the new sum is taken.
  Write16(Data + 6, 0);
  UINT16 Checksum = static_cast<UINT16>(~Sum(Local, Remote, Data, Length));
  Write16(Data + 6, Checksum == 0 ? 0xFFFF : Checksum);  // zero would mean none
}
