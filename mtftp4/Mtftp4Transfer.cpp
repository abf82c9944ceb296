/*
 * Drives one TFTP exchange (a read, a directory, a write or an option query) as a state machine
 * fed by received datagrams and clock ticks. Mtftp4TransferStart sends the request from a zeroed
 * Mtftp4Transfer; the server's first packet fixes its port and settles the options, and later DATA
 * and ACK packets go to TakeData or TakeAck. A started transfer ends through Finish, which writes
 * the token's status once and sets Finished, after which packets and ticks are ignored. Buffers
 * outlive that point: the owner takes the kept answer, then calls Mtftp4TransferRelease.
 */
#include "mtftp4/Mtftp4Transfer.h"

#include "mtftp4/TftpPacket.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

BOOLEAN SameAddress(const EFI_IPv4_ADDRESS &A, const EFI_IPv4_ADDRESS &B) {
  return CompareMem(A.Addr, B.Addr, sizeof(A.Addr)) == 0;
}

BOOLEAN IsRead(const Mtftp4Transfer *T) { return T->Operation != Mtftp4OperationWrite; }

// The first result stands; later calls change nothing. BufferSize becomes the received length on a
// successful read alone, because with EFI_BUFFER_TOO_SMALL it already holds the size the caller
// needs.
VOID Finish(Mtftp4Transfer *T, EFI_STATUS Status) {
  if (T->Finished) {
    return;
  }
  T->Finished = TRUE;
  T->Result = Status;
  if (Status == EFI_SUCCESS && IsRead(T)) {
    T->Token->BufferSize = T->Received;
  }
  T->Token->Status = Status;
}

VOID SendTo(Mtftp4Transfer *T, const EFI_IPv4_ADDRESS &To, UINT16 Port, const UINT8 *Packet, UINT32 Length) {
  // A packet that cannot leave counts as lost: the time-out sends it again.
  (void)T->Send(T->SendContext, &To, Port, Packet, Length);
}

// Uses the port learned from the server's first packet, so it must not be called before Connected
// is set. The request itself goes to Target.ServerPort instead.
VOID SendToServer(Mtftp4Transfer *T, const UINT8 *Packet, UINT32 Length) {
  SendTo(T, T->Target.Server, T->ServerPort, Packet, Length);
}

// The packet lives on the stack, so Send must be done with its bytes when it returns. The same
// holds for SendAck.
VOID SendError(Mtftp4Transfer *T, const EFI_IPv4_ADDRESS &To, UINT16 Port, UINT16 Code, const CHAR8 *Text) {
  UINT8 Packet[kTftpMaxErrorSize];
  SendTo(T, To, Port, Packet, TftpBuildError(Code, Text, Packet, sizeof(Packet)));
}

// Ends the transfer over a packet the protocol does not allow, telling the
// server why.
VOID Reject(Mtftp4Transfer *T, UINT16 Code, const CHAR8 *Text) {
  SendError(T, T->Target.Server, T->ServerPort, Code, Text);
  Finish(T, EFI_PROTOCOL_ERROR);
}

// Called on progress. Tries restarts at 1, not 0, because the packet just sent counts as the first
// try.
VOID Rearm(Mtftp4Transfer *T) {
  T->Tries = 1;
  T->Deadline = T->Now + T->TimeoutTicks;
}

// Blocks are counted in 64 bits and cut to 16 on the wire: block 65536 is acknowledged as 0 and
// block 65537 as 1.
VOID SendAck(Mtftp4Transfer *T, UINT64 Block) {
  UINT8 Ack[kTftpHeaderSize];
  SendToServer(T, Ack, TftpBuildAck((UINT16)Block, Ack));
}

// Shows a packet to the caller's CheckPacket, if there is one. An error from it makes the callers
// abort the transfer, except TakeError, where it is ending anyway.
EFI_STATUS Check(Mtftp4Transfer *T, const UINT8 *Packet, UINT32 Length) {
  EFI_MTFTP4_TOKEN *Token = T->Token;
  if (Token->CheckPacket == nullptr) {
    return EFI_SUCCESS;
  }
  return Token->CheckPacket(T->Protocol, Token, (UINT16)Length,
                            reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<UINT8 *>(Packet)));
}

// Keeps a copy with a NUL behind it that AnswerLength does not count. If the allocation fails
// there is no answer, but the transfer goes on to its own result.
VOID KeepAnswer(Mtftp4Transfer *T, const UINT8 *Packet, UINT32 Length) {
  FreePool(T->Answer);
  T->Answer = static_cast<UINT8 *>(AllocatePool(Length + 1));
  if (T->Answer == nullptr) {
    T->AnswerLength = 0;
    return;
  }
  CopyMem(T->Answer, Packet, Length);
  T->Answer[Length] = 0;
  T->AnswerLength = Length;
}

// The server's ERROR: the caller sees it with its text terminated (a
// server may leave the NUL out), and the transfer ends.
VOID TakeError(Mtftp4Transfer *T, const UINT8 *Packet, UINT32 Length) {
  // One byte of Scratch is held back, so that the terminator added below still fits after a text
  // that was cut.
  UINT32 Kept = Length < T->ScratchSize - 1 ? Length : T->ScratchSize - 1;
  // A datagram of several fragments has already been gathered into Scratch.
  if (Packet != T->Scratch) {
    CopyMem(T->Scratch, Packet, Kept);
  }
  // With an empty text the last byte belongs to the error code, which may itself be 0 and must not
  // pass for the terminator.
  if (T->Scratch[Kept - 1] != 0 || Kept == kTftpHeaderSize) {
    T->Scratch[Kept++] = 0;
  }
  (void)Check(T, T->Scratch, Kept);
  if (T->Operation == Mtftp4OperationInfo) {
    KeepAnswer(T, T->Scratch, Kept);
  }
  Finish(T, EFI_TFTP_ERROR);
}

// Options that were not granted keep the defaults set at the start.
VOID Apply(Mtftp4Transfer *T, const TftpOptions &Granted) {
  T->Granted = Granted;
  if (TftpHas(Granted, TftpOptionBlockSize)) {
    T->BlockSize = (UINT32)Granted.Value[TftpOptionBlockSize];
  }
  if (TftpHas(Granted, TftpOptionWindowSize)) {
    T->WindowSize = (UINT32)Granted.Value[TftpOptionWindowSize];
  }
  if (TftpHas(Granted, TftpOptionTimeout)) {
    // The extra tick makes up for the one already in progress, so the wait is never shorter than
    // the seconds agreed.
    T->TimeoutTicks = Granted.Value[TftpOptionTimeout] * kMtftp4TicksPerSecond + 1;
  }
}

// ---- Read --------------------------------------------------------------------

VOID TakeData(Mtftp4Transfer *T, const TftpPacketView &View, const UINT8 *Packet, UINT32 Length) {
  if (View.BodyLength > T->BlockSize) {
    Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "block larger than blksize");
    return;
  }
  // The distance is taken modulo 65536, and its upper half means "behind". With Next at 65537 (1
  // on the wire), number 3 gives 2, a gap, and number 0 gives 65535, an old block.
  UINT16 Ahead = (UINT16)(View.Number - (UINT16)T->Next);
  if (Ahead != 0) {
    if (Ahead < 0x8000 && !T->GapAnswered) {
      // A block was lost: the server goes on from the last one in order.
      T->GapAnswered = TRUE;
      T->InWindow = 0;
      T->Counters.Retransmissions++;
      SendAck(T, T->Next - 1);
    } else if (Ahead >= 0x8000) {
      T->Counters.Duplicates++;
    }
    return;
  }
  EFI_MTFTP4_TOKEN *Token = T->Token;
  // The caller sees the block before it is stored or acknowledged, so a refused block is not
  // counted in Received.
  if (EFI_ERROR(Check(T, Packet, Length))) {
    Mtftp4TransferAbort(T, EFI_ABORTED);
    return;
  }
  if (Token->Buffer != nullptr) {
    // With a buffer of 1000 bytes and 512 received, a block of 512 exceeds the 488 left.
    // BufferSize then reports 1024 or the announced size if that is larger; without an announced
    // size it is a lower bound.
    if (View.BodyLength > Token->BufferSize - T->Received) {
      UINT64 Needed = T->Received + View.BodyLength;
      UINT64 Announced = T->Granted.Value[TftpOptionTransferSize];
      Token->BufferSize = Announced > Needed ? Announced : Needed;
      SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
      Finish(T, EFI_BUFFER_TOO_SMALL);
      return;
    }
    CopyMem(static_cast<UINT8 *>(Token->Buffer) + T->Received, View.Body, View.BodyLength);
  }
  T->Received += View.BodyLength;
  T->Next++;
  T->GapAnswered = FALSE;
  // A block shorter than BlockSize ends the file and is acknowledged at once, even in the middle
  // of a window. A file that is an exact multiple of the block size ends with an empty block.
  if (View.BodyLength < T->BlockSize) {
    SendAck(T, View.Number);
    // With a window of 4 the fourth block in order brings the ACK; with a window of 1 each block
    // does.
    Finish(T, EFI_SUCCESS);
  } else if (++T->InWindow >= T->WindowSize) {
    T->InWindow = 0;
    SendAck(T, View.Number);
    Rearm(T);
  } else {
    Rearm(T);  // the rest of the window is on its way
  }
}

// An OACK that answers the request: what it grants is taken and the caller
// has seen it. FALSE when the transfer ended over it.
BOOLEAN TakeGrant(Mtftp4Transfer *T, const TftpPacketView &View, const UINT8 *Packet, UINT32 Length) {
  TftpOptions Granted;
  // An OACK is refused when the request carried no options, since there was nothing to grant.
  if (T->Asked.Present == 0 || EFI_ERROR(TftpNegotiate(T->Asked, !IsRead(T), View.Body, View.BodyLength, &Granted))) {
    Reject(T, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "options not as asked");
    return FALSE;
  }
  // The options take effect after the caller has accepted the packet; a refusal leaves the
  // defaults in force.
  if (EFI_ERROR(Check(T, Packet, Length))) {
    Mtftp4TransferAbort(T, EFI_ABORTED);
    return FALSE;
  }
  Apply(T, Granted);
  return TRUE;
}

VOID ReadAnswer(Mtftp4Transfer *T, const TftpPacketView &View, const UINT8 *Packet, UINT32 Length) {
  BOOLEAN Info = T->Operation == Mtftp4OperationInfo;
  if (View.Opcode == EFI_MTFTP4_OPCODE_OACK && Info) {
    // The caller reads the answer as the server wrote it: whole pairs are
    // all it takes, since no transfer follows.
    UINT32 Count = 0;
    // Kept before the pairs are parsed, so the caller can look at the packet even if it is
    // rejected.
    KeepAnswer(T, Packet, Length);
    if (EFI_ERROR(TftpParseOptionPairs(View.Body, View.BodyLength, nullptr, 0, &Count))) {
      Reject(T, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "options not as asked");
      return;
    }
    // The server takes its OACK for the start of a transfer; this ERROR lets it stop waiting for
    // an ACK.
    SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "information only");
    Finish(T, EFI_SUCCESS);
    return;
  }
  if (View.Opcode == EFI_MTFTP4_OPCODE_OACK) {
    if (!TakeGrant(T, View, Packet, Length)) {
      return;
    }
    EFI_MTFTP4_TOKEN *Token = T->Token;
    UINT64 Announced = T->Granted.Value[TftpOptionTransferSize];
    // The announced size shows before any data that the buffer is too small, and the caller learns
    // the size to allocate.
    if (Token->Buffer != nullptr && TftpHas(T->Granted, TftpOptionTransferSize) && Announced > Token->BufferSize) {
      Token->BufferSize = Announced;
      SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
      Finish(T, EFI_BUFFER_TOO_SMALL);
      return;
    }
    // ACK 0 accepts the options and asks for block 1.
    SendAck(T, 0);
    Rearm(T);
    return;
  }
  if (View.Opcode == EFI_MTFTP4_OPCODE_DATA && !Info) {
    TakeData(T, View, Packet, Length);  // the server took no option
    return;
  }
  if (Info) {
    // Whatever arrived is kept for the caller. DATA means that the server began the file instead
    // of answering with options, so it is told to stop and the query fails.
    KeepAnswer(T, Packet, Length);
    if (View.Opcode == EFI_MTFTP4_OPCODE_DATA) {
      SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "information only");
      Finish(T, EFI_PROTOCOL_ERROR);
      return;
    }
  }
  Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "illegal operation");
}

// ---- Write -------------------------------------------------------------------

UINT8 *SlotOf(Mtftp4Transfer *T, UINT64 Block) {
  // The window is a ring: with four slots, block 5 takes the slot of block 1. SendNewBlocks stays
  // within Acked + WindowSize, so a slot is reused after its old block has been acknowledged.
  // Block must be at least 1.
  return T->Window + ((Block - 1) % T->WindowSize) * (kTftpHeaderSize + T->BlockSize);
}

// The next block's packet from the buffer or from PacketNeeded.
EFI_STATUS FillBlock(Mtftp4Transfer *T, UINT64 Block) {
  EFI_MTFTP4_TOKEN *Token = T->Token;
  UINT8 *Slot = SlotOf(T, Block);
  StoreBe16(Slot, EFI_MTFTP4_OPCODE_DATA);
  StoreBe16(Slot + 2, (UINT16)Block);
  UINT32 Length = 0;
  if (Token->Buffer != nullptr) {
    // A buffer of 1024 bytes in blocks of 512 gives two full blocks and an empty third, which
    // becomes Last.
    UINT64 Left = Token->BufferSize - T->Offset;
    Length = Left < T->BlockSize ? (UINT32)Left : T->BlockSize;
    CopyMem(Slot + kTftpHeaderSize, static_cast<const UINT8 *>(Token->Buffer) + T->Offset, Length);
  } else {
    // Wanted goes in as the room in the block and comes back as the bytes supplied. They are
    // copied at once, because a later resend reads the slot and does not ask the caller again.
    UINT16 Wanted = (UINT16)T->BlockSize;
    VOID *Data = nullptr;
    if (EFI_ERROR(Token->PacketNeeded(T->Protocol, Token, &Wanted, &Data))) {
      return EFI_ABORTED;
    }
    if (Wanted > T->BlockSize || (Wanted != 0 && Data == nullptr)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    Length = Wanted;
    CopyMem(Slot + kTftpHeaderSize, Data, Length);
  }
  T->Offset += Length;
  T->SlotLength[(Block - 1) % T->WindowSize] = kTftpHeaderSize + Length;
  // Last stays 0 while the end is unknown; 0 is free for this because block numbers start at 1.
  if (Length < T->BlockSize) {
    T->Last = Block;
  }
  return EFI_SUCCESS;
}

VOID SendSlot(Mtftp4Transfer *T, UINT64 Block) {
  SendToServer(T, SlotOf(T, Block), T->SlotLength[(Block - 1) % T->WindowSize]);
}

// Sends again, from the slots, what the window still holds. Nothing is refilled, and neither the
// deadline nor Tries changes here.
VOID ResendUnacked(Mtftp4Transfer *T) {
  for (UINT64 Block = T->Acked + 1; Block <= T->Sent; Block++) {
    T->Counters.Retransmissions++;
    SendSlot(T, Block);
  }
}

// Fills the window past the last block sent.
VOID SendNewBlocks(Mtftp4Transfer *T) {
  // With Acked at 2, Sent at 4 and a window of 4, blocks 5 and 6 go out. Nothing is filled once
  // Last has been sent.
  while ((T->Last == 0 || T->Sent < T->Last) && T->Sent < T->Acked + T->WindowSize) {
    UINT64 Block = T->Sent + 1;
    EFI_STATUS Status = FillBlock(T, Block);
    if (EFI_ERROR(Status)) {
      Mtftp4TransferAbort(T, Status);
      return;
    }
    SendSlot(T, Block);
    T->Sent = Block;
  }
  Rearm(T);
}

// Runs once, after the options are settled, because the slot size and count follow from BlockSize
// and WindowSize. If one allocation fails, the other is left for Mtftp4TransferRelease.
VOID BeginWrite(Mtftp4Transfer *T) {
  UINT32 SlotSize = kTftpHeaderSize + T->BlockSize;
  T->Window = static_cast<UINT8 *>(AllocatePool((UINTN)SlotSize * T->WindowSize));
  T->SlotLength = static_cast<UINT32 *>(AllocateZeroPool(sizeof(UINT32) * T->WindowSize));
  if (T->Window == nullptr || T->SlotLength == nullptr) {
    Mtftp4TransferAbort(T, EFI_OUT_OF_RESOURCES);
    return;
  }
  SendNewBlocks(T);
}

VOID TakeAck(Mtftp4Transfer *T, const TftpPacketView &View, const UINT8 *Packet, UINT32 Length) {
  UINT16 Ahead = (UINT16)(View.Number - (UINT16)T->Acked);
  if (Ahead == 0) {
    T->Counters.Duplicates++;
    // With a window the receiver asks again for the block after this one;
    // once, so that duplicates never multiply. A window of one waits for
    // its time-out.
    if (T->WindowSize > 1 && !T->Restarted && T->Sent > T->Acked) {
      T->Restarted = TRUE;
      ResendUnacked(T);
      // The deadline moves but Tries does not start over: a repeated ACK is no progress.
      T->Deadline = T->Now + T->TimeoutTicks;
    }
    return;
  }
  // With Acked at 5 and Sent at 8, an ACK of 7 gives 2 and is taken. An ACK of 3 wraps to 65534,
  // more than the 3 blocks outstanding, and is dropped.
  if (Ahead > T->Sent - T->Acked) {
    T->Counters.Duplicates++;  // an old acknowledgement, or one of nothing sent
    return;
  }
  if (EFI_ERROR(Check(T, Packet, Length))) {
    Mtftp4TransferAbort(T, EFI_ABORTED);
    return;
  }
  T->Acked += Ahead;
  T->Restarted = FALSE;
  if (T->Last != 0 && T->Acked == T->Last) {
    Finish(T, EFI_SUCCESS);
    return;
  }
  // If 5 to 8 were sent and 6 is acknowledged, 7 and 8 go out again, and SendNewBlocks then fills
  // the room that opened behind them.
  if (T->Acked < T->Sent) {
    ResendUnacked(T);  // the receiver lost the block after the acknowledged one
  }
  SendNewBlocks(T);
}

VOID WriteAnswer(Mtftp4Transfer *T, const TftpPacketView &View, const UINT8 *Packet, UINT32 Length) {
  if (View.Opcode == EFI_MTFTP4_OPCODE_OACK) {
    if (TakeGrant(T, View, Packet, Length)) {
      BeginWrite(T);
    }
    return;
  }
  // An ACK of 0 in place of an OACK leaves the default block size and a window of one.
  if (View.Opcode == EFI_MTFTP4_OPCODE_ACK && View.Number == 0) {
    if (EFI_ERROR(Check(T, Packet, Length))) {
      Mtftp4TransferAbort(T, EFI_ABORTED);
      return;
    }
    BeginWrite(T);  // the server took no option
    return;
  }
  Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "illegal operation");
}

// Copies the datagram's fragments to Out, at most Room bytes.
VOID Gather(const EFI_UDP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT8 *Out, UINT32 Room) {
  UINT32 At = 0;
  for (UINT32 Index = 0; Index < Count && At < Room; Index++) {
    UINT32 Piece = Fragments[Index].FragmentLength;
    if (Piece > Room - At) {
      Piece = Room - At;
    }
    CopyMem(Out + At, Fragments[Index].FragmentBuffer, Piece);
    At += Piece;
  }
}

}  // namespace

EFI_STATUS Mtftp4TransferStart(Mtftp4Transfer *T, Mtftp4Operation Operation, EFI_MTFTP4_PROTOCOL *Protocol,
                               EFI_MTFTP4_TOKEN *Token, const Mtftp4Target &Target, MTFTP4_SEND Send,
                               VOID *SendContext) {
  if (Token == nullptr || Token->Filename == nullptr || Send == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = TftpParseRequestOptions(Token->OptionList, Token->OptionCount, &T->Asked);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  T->Operation = Operation;
  T->Protocol = Protocol;
  T->Token = Token;
  T->Send = Send;
  T->SendContext = SendContext;
  T->Target = Target;
  // Zero tries would make no sense to the count in Mtftp4TransferTick, where the request itself is
  // the first.
  if (T->Target.TryCount == 0) {
    T->Target.TryCount = 1;
  }
  T->BlockSize = kTftpDefaultBlockSize;
  T->WindowSize = 1;
  T->TimeoutTicks = (UINT64)(Target.TimeoutSeconds != 0 ? Target.TimeoutSeconds : 1) * kMtftp4TicksPerSecond + 1;
  T->Next = 1;

  // Scratch must hold the largest block that can arrive: the size asked for, or the default if
  // that is larger, as the server may ignore the option. The last byte is for TakeError's
  // terminator.
  UINT32 Largest = kTftpDefaultBlockSize;
  if (TftpHas(T->Asked, TftpOptionBlockSize) && T->Asked.Value[TftpOptionBlockSize] > Largest) {
    Largest = (UINT32)T->Asked.Value[TftpOptionBlockSize];
  }
  T->ScratchSize = kTftpHeaderSize + Largest + 1;
  T->Scratch = static_cast<UINT8 *>(AllocatePool(T->ScratchSize));
  T->Request = static_cast<UINT8 *>(AllocatePool(kTftpMaxRequestSize));
  if (T->Scratch == nullptr || T->Request == nullptr) {
    Mtftp4TransferRelease(T);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 Opcode = Operation == Mtftp4OperationWrite       ? EFI_MTFTP4_OPCODE_WRQ
                  : Operation == Mtftp4OperationDirectory ? EFI_MTFTP4_OPCODE_DIR
                                                          : EFI_MTFTP4_OPCODE_RRQ;
  Status = TftpBuildRequest(Opcode, Token->Filename, Token->ModeStr, T->Asked, T->Request, kTftpMaxRequestSize,
                            &T->RequestLength);
  if (EFI_ERROR(Status)) {
    Mtftp4TransferRelease(T);
    return EFI_INVALID_PARAMETER;
  }
  // Unlike later packets, a request that cannot leave is reported to the caller at once and not
  // treated as lost.
  Status = Send(SendContext, &T->Target.Server, T->Target.ServerPort, T->Request, T->RequestLength);
  if (EFI_ERROR(Status)) {
    Mtftp4TransferRelease(T);
    return Status;
  }
  Rearm(T);
  return EFI_SUCCESS;
}

VOID Mtftp4TransferReceive(Mtftp4Transfer *T, const EFI_IPv4_ADDRESS &From, UINT16 FromPort,
                           const EFI_UDP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT32 Length) {
  if (T->Finished || Count == 0) {
    return;
  }
  UINT8 Head[2] = {0, 0};
  Gather(Fragments, Count, Head, Length < 2 ? Length : 2);
  // Until the first answer any port of the server's address is accepted, because a TFTP server
  // answers from a port it picks for the transfer.
  BOOLEAN FromServer = SameAddress(From, T->Target.Server) && (!T->Connected || FromPort == T->ServerPort);
  if (!FromServer) {
    // Another transfer's packet: it is told, ours goes on. An error is
    // never answered, so two clients cannot keep each other busy.
    T->Counters.Strangers++;
    if (Length < 2 || LoadBe16(Head) != EFI_MTFTP4_OPCODE_ERROR) {
      SendError(T, From, FromPort, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID");
    }
    return;
  }
  BOOLEAN First = !T->Connected;
  // The port is fixed before the packet is examined, so that Reject can reach the server even if
  // this first packet is malformed.
  if (First) {
    T->Connected = TRUE;
    T->ServerPort = FromPort;
  }
  const UINT8 *Packet = static_cast<const UINT8 *>(Fragments[0].FragmentBuffer);
  // A datagram in one fragment is read in place; one in several is joined in Scratch, since the
  // parser needs contiguous bytes.
  if (Fragments[0].FragmentLength < Length) {
    if (Length > T->ScratchSize - 1) {
      Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "packet too large");
      return;
    }
    Gather(Fragments, Count, T->Scratch, Length);
    Packet = T->Scratch;
  }
  TftpPacketView View;
  if (!TftpClassify(Packet, Length, &View)) {
    Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "malformed packet");
    return;
  }
  if (View.Opcode == EFI_MTFTP4_OPCODE_ERROR) {
    TakeError(T, Packet, Length);
  } else if (First) {
    if (IsRead(T)) {
      ReadAnswer(T, View, Packet, Length);
    } else {
      WriteAnswer(T, View, Packet, Length);
    }
  } else if (View.Opcode == EFI_MTFTP4_OPCODE_OACK) {
    T->Counters.Duplicates++;  // our acknowledgement of it was lost
  } else if (IsRead(T) && View.Opcode == EFI_MTFTP4_OPCODE_DATA) {
    TakeData(T, View, Packet, Length);
  } else if (!IsRead(T) && View.Opcode == EFI_MTFTP4_OPCODE_ACK) {
    TakeAck(T, View, Packet, Length);
  } else {
    Reject(T, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "illegal operation");
  }
}

// Counts only while nothing has been heard from the server. After that the time-outs decide.
VOID Mtftp4TransferUnreachable(Mtftp4Transfer *T, EFI_STATUS Status) {
  if (!T->Finished && !T->Connected) {
    Finish(T, Status);
  }
}

VOID Mtftp4TransferTick(Mtftp4Transfer *T) {
  if (T->Finished) {
    return;
  }
  T->Now++;
  if (T->Now < T->Deadline) {
    return;
  }
  EFI_MTFTP4_TOKEN *Token = T->Token;
  // The caller is asked at each time-out, the last included, and can end the transfer early by
  // returning an error.
  if (Token->TimeoutCallback != nullptr && EFI_ERROR(Token->TimeoutCallback(T->Protocol, Token))) {
    Mtftp4TransferAbort(T, EFI_ABORTED);
    return;
  }
  // With a TryCount of 3 a packet goes out three times: the first sending, then two repeats. The
  // third time-out ends the transfer.
  if (T->Tries >= T->Target.TryCount) {
    if (T->Connected) {
      SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "timed out");
    }
    Finish(T, EFI_TIMEOUT);
    return;
  }
  T->Tries++;
  // Rearm would set Tries back to 1 and the transfer could never time out, so just the deadline is
  // moved.
  T->Deadline = T->Now + T->TimeoutTicks;
  if (!T->Connected) {
    T->Counters.Retransmissions++;
    SendTo(T, T->Target.Server, T->Target.ServerPort, T->Request, T->RequestLength);
  } else if (IsRead(T)) {
    T->Counters.Retransmissions++;
    // The ACK below makes the server begin a new window after the last block in order, so the
    // window count and the one answer allowed per gap start afresh.
    T->InWindow = 0;
    T->GapAnswered = FALSE;
    SendAck(T, T->Next - 1);
  } else {
    ResendUnacked(T);
  }
}

VOID Mtftp4TransferAbort(Mtftp4Transfer *T, EFI_STATUS Status) {
  if (T->Finished) {
    return;
  }
  // Before the first answer there is no server port to send an ERROR to, so the transfer just
  // ends.
  if (T->Connected) {
    SendError(T, T->Target.Server, T->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "transfer aborted");
  }
  Finish(T, Status);
}

// Ownership passes to the caller, and the cleared pointer keeps Mtftp4TransferRelease from freeing
// the answer. Without an answer the result is null and the length 0.
UINT8 *Mtftp4TransferTakeAnswer(Mtftp4Transfer *T, UINT32 *Length) {
  UINT8 *Answer = T->Answer;
  *Length = T->AnswerLength;
  T->Answer = nullptr;
  T->AnswerLength = 0;
  return Answer;
}

// Serves failed starts as well as ended transfers. The pointers are cleared so that a second call
// does not free them again.
VOID Mtftp4TransferRelease(Mtftp4Transfer *T) {
  FreePool(T->Request);
  FreePool(T->Scratch);
  FreePool(T->Window);
  FreePool(T->SlotLength);
  FreePool(T->Answer);
  T->Request = nullptr;
  T->Scratch = nullptr;
  T->Window = nullptr;
  T->SlotLength = nullptr;
  T->Answer = nullptr;
  T->AnswerLength = 0;
}
