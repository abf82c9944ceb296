#include "ravonet/Ip4Head.h"

#include "netlib/NetChecksum.h"
#include "ravonet/Ip4Option.h"
#include "runtime/ByteOrder.h"

BOOLEAN HeadIsZero(const Ip4Head *Head) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Head);
  for (UINTN Index = 0; Index < sizeof(Ip4Head); Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS Ip4PrependHeader(NetBuffer *Packet, const Ip4Head *Head, const UINT8 *Option, UINT32 OptLen) {
  // Only the offset bits count: 0x2000, more fragments at offset 0, is still a first fragment.
  BOOLEAN FirstFragment = (Head->Fragmentation & kIp4FragmentOffsetMask) == 0;
  UINT32 OptionBytes = 0;
  if (OptLen > 0) {
    (void)Ip4CopyOptions(Option, OptLen, FirstFragment, nullptr, &OptionBytes);
  }
  UINT32 HeadLen = kIp4MinHeadLen + OptionBytes;

  UINT8 *Bytes = NetBufferAllocateSpace(Packet, HeadLen, TRUE);
  if (Bytes == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (OptionBytes > 0) {
    UINT32 Len = OptionBytes;
    (void)Ip4CopyOptions(Option, OptLen, FirstFragment, Bytes + kIp4MinHeadLen, &Len);
  }

  // Built and summed in a local record, then written in one copy: no packed
  // field is written through the packet's possibly unaligned bytes.
  alignas(4) Ip4Head Wire;
  Wire.Version = 4;
  // Counted in 32-bit words: 8 option bytes give 28 / 4 = 7.
  Wire.HeaderLength = (UINT8)(HeadLen / 4);
  Wire.TypeOfService = Head->TypeOfService;
  // TotalSize already includes the header, since its space was allocated above.
  Wire.TotalLength = HTONS(Packet->TotalSize);
  Wire.Identification = HTONS(Head->Identification);
  Wire.Fragmentation = HTONS(Head->Fragmentation);
  Wire.TimeToLive = Head->TimeToLive;
  Wire.Protocol = Head->Protocol;
  // The field must be zero while the sum is taken.
  Wire.Checksum = 0;
  Wire.SourceAddress = HTONL(Head->SourceAddress);
  Wire.DestinationAddress = HTONL(Head->DestinationAddress);
  UINT16 Sum = Ip4FixedHeaderSum(&Wire);
  if (OptionBytes > 0) {
    Sum = NetChecksumAdd(Sum, NetBlockChecksum(Bytes + kIp4MinHeadLen, OptionBytes));
  }
  Wire.Checksum = (UINT16)~Sum;
  *reinterpret_cast<Ip4Head *>(Bytes) = Wire;
  Packet->Ip.Ip4 = reinterpret_cast<Ip4Head *>(Bytes);
  return EFI_SUCCESS;
}
