#include "mtftp4/TftpPacket.h"

#include "runtime/Memory.h"

BOOLEAN TftpClassify(const UINT8 *Packet, UINT32 Length, TftpPacketView *View) {
  if (Packet == nullptr || Length < 2) {
    return FALSE;
  }
  UINT16 Opcode = LoadBe16(Packet);
  UINT32 Header = 2;
  switch (Opcode) {
    case EFI_MTFTP4_OPCODE_DATA:
    case EFI_MTFTP4_OPCODE_ACK:
    case EFI_MTFTP4_OPCODE_ERROR:
      Header = kTftpHeaderSize;
      break;
    case EFI_MTFTP4_OPCODE_RRQ:
    case EFI_MTFTP4_OPCODE_WRQ:
    case EFI_MTFTP4_OPCODE_OACK:
    case EFI_MTFTP4_OPCODE_DIR:
      break;
    default:
      return FALSE;
  }
  if (Length < Header) {
    return FALSE;
  }
  View->Opcode = Opcode;
  View->Number = Header == kTftpHeaderSize ? LoadBe16(Packet + 2) : 0;
  View->Body = Packet + Header;
  View->BodyLength = Length - Header;
  return TRUE;
}

namespace {

// Length of the NUL-terminated string at Text within Room bytes, or Room
// when it has no terminator there.
UINT32 TerminatedLength(const UINT8 *Text, UINT32 Room) {
  UINT32 Length = 0;
  while (Length < Room && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

}  // namespace

EFI_STATUS TftpParseOptionPairs(const UINT8 *Body, UINT32 Length, EFI_MTFTP4_OPTION *Options, UINT32 Capacity,
                                UINT32 *Count) {
  UINT32 Found = 0;
  UINT32 At = 0;
  while (At < Length) {
    UINT32 NameLength = TerminatedLength(Body + At, Length - At);
    if (NameLength == 0 || NameLength == Length - At) {
      return EFI_PROTOCOL_ERROR;  // an empty name, or no terminator
    }
    UINT32 ValueAt = At + NameLength + 1;
    if (ValueAt >= Length) {
      return EFI_PROTOCOL_ERROR;  // a name without a value
    }
    UINT32 ValueLength = TerminatedLength(Body + ValueAt, Length - ValueAt);
    if (ValueLength == Length - ValueAt) {
      return EFI_PROTOCOL_ERROR;
    }
    if (Options != nullptr) {
      if (Found == Capacity) {
        return EFI_BUFFER_TOO_SMALL;
      }
      Options[Found].OptionStr = const_cast<UINT8 *>(Body + At);
      Options[Found].ValueStr = const_cast<UINT8 *>(Body + ValueAt);
    }
    Found++;
    At = ValueAt + ValueLength + 1;
  }
  *Count = Found;
  return EFI_SUCCESS;
}

UINT32 TftpBuildAck(UINT16 Block, UINT8 *Out) {
  StoreBe16(Out, EFI_MTFTP4_OPCODE_ACK);
  StoreBe16(Out + 2, Block);
  return kTftpHeaderSize;
}

UINT32 TftpBuildError(UINT16 Code, const CHAR8 *Text, UINT8 *Out, UINT32 Room) {
  StoreBe16(Out, EFI_MTFTP4_OPCODE_ERROR);
  StoreBe16(Out + 2, Code);
  UINT32 At = kTftpHeaderSize;
  for (; Text != nullptr && *Text != '\0' && At + 1 < Room; Text++) {
    Out[At++] = (UINT8)*Text;
  }
  Out[At++] = 0;
  return At;
}
