// The transfer state machine of the MTFTP4 driver, driven packet by packet
// and tick by tick, with what it sends captured: windows, the block-number
// wrap, duplicates, losses, time-outs, strangers and hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "mtftp4/Mtftp4Transfer.h"
#include "mtftp4/TftpPacket.h"
#include "tests/mtftp4/TftpTestPackets.h"

namespace {

using namespace tftptest;

constexpr EFI_IPv4_ADDRESS kServer = {{10, 0, 0, 1}};
// Differs from kServer in the last octet alone, so the strangers test also shows that the whole
// address is compared.
constexpr EFI_IPv4_ADDRESS kStranger = {{10, 0, 0, 9}};
constexpr uint16_t kTid = 40000;  // the server's port for the transfer

// One captured packet with its destination. The bytes are copied, so a test can still compare them
// after the transfer has moved on.
struct Sent {
  EFI_IPv4_ADDRESS To;
  uint16_t Port;
  Bytes Packet;
};

// Plays the network, the clock and the caller for one transfer. Start fills Token and starts T
// with Capture as its send function; Receive and Tick then push it forward, and whatever it sends
// lands in Out. The token's callbacks record into Checked and Timeouts and answer with CheckResult
// and TimeoutResult. Capture finds the fixture through the context given to Mtftp4TransferStart,
// the callbacks through Token.Context, so a test that replaces Token.Context must replace the
// callbacks too.
class TransferTest : public hostfw::FirmwareTest {
 protected:
  // The transfer is released before the base class takes the firmware down. Tests that run several
  // transfers call TearDown, SetUp and T = {} in this order: zeroing T first would lose what it
  // still holds. In a loop's first round this releases a T that was not started yet.
  void TearDown() override {
    Mtftp4TransferRelease(&T);
    FirmwareTest::TearDown();
  }

  // Reports success for every packet, so these tests do not cover a send that fails.
  static EFI_STATUS Capture(VOID *Context, const EFI_IPv4_ADDRESS *To, UINT16 Port, const UINT8 *Packet,
                            UINT32 Length) {
    auto *Self = static_cast<TransferTest *>(Context);
    Self->Out.push_back({*To, Port, Bytes(Packet, Packet + Length)});
    return EFI_SUCCESS;
  }

  // The packet is recorded before CheckResult is returned, so a packet the callback refuses still
  // shows up in Checked.
  static EFI_STATUS EFIAPI Check(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length,
                                 EFI_MTFTP4_PACKET *Packet) {
    auto *Self = static_cast<TransferTest *>(Token->Context);
    auto *P = reinterpret_cast<const uint8_t *>(Packet);
    Self->Checked.emplace_back(P, P + Length);
    return Self->CheckResult;
  }

  static EFI_STATUS EFIAPI Timeout(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token) {
    auto *Self = static_cast<TransferTest *>(Token->Context);
    Self->Timeouts++;
    return Self->TimeoutResult;
  }

  // Starts Operation of "file" with Options (name/value pairs) into a
  // buffer of BufferSize bytes (none when negative).
  EFI_STATUS Start(Mtftp4Operation Operation, std::vector<std::pair<std::string, std::string>> Pairs = {},
                   long BufferSize = 1 << 20, uint16_t Tries = 3, uint16_t Seconds = 2) {
    OptionTexts.clear();
    for (auto &[Name, Value] : Pairs) {
      OptionTexts.push_back(Name);
      OptionTexts.push_back(Value);
    }
    Options.clear();
    // Pointers are taken in a second loop, once OptionTexts has stopped growing. A push_back may
    // move the strings, and short ones keep their characters inside the object, so pointers taken
    // earlier would dangle.
    for (size_t N = 0; N < OptionTexts.size(); N += 2) {
      Options.push_back({reinterpret_cast<UINT8 *>(OptionTexts[N].data()),
                         reinterpret_cast<UINT8 *>(OptionTexts[N + 1].data())});
    }
    Token.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>("file"));
    Token.OptionCount = static_cast<UINT32>(Options.size());
    Token.OptionList = Options.empty() ? nullptr : Options.data();
    Token.Context = this;
    Token.CheckPacket = Check;
    Token.TimeoutCallback = Timeout;
    if (BufferSize >= 0) {
      // Guard bytes after the buffer show a write past its end.
      Buffer.assign(static_cast<size_t>(BufferSize) + 16, 0xEE);
      Token.Buffer = Buffer.data();
      // The transfer is told of the size without the guard: for 1000 the vector holds 1016 bytes,
      // and the last 16 must stay 0xEE.
      Token.BufferSize = static_cast<UINT64>(BufferSize);
    }
    // The request goes to the well-known TFTP port 69, while the server's packets come from kTid,
    // as a TFTP server picks a new port for each transfer.
    Mtftp4Target Target{kServer, 69, Tries, Seconds};
    return Mtftp4TransferStart(&T, Operation, nullptr, &Token, Target, Capture, this);
  }

  // A datagram from From:Port, in Pieces fragments.
  void Receive(const Bytes &Packet, uint16_t Port = kTid, EFI_IPv4_ADDRESS From = kServer, size_t Pieces = 1) {
    std::vector<EFI_UDP4_FRAGMENT_DATA> Fragments;
    size_t At = 0;
    for (size_t N = 0; N < Pieces; N++) {
      // The last piece takes what the division leaves over: 103 bytes in 5 pieces become 20, 20,
      // 20, 20 and 23.
      size_t Piece = N + 1 == Pieces ? Packet.size() - At : Packet.size() / Pieces;
      Fragments.push_back({static_cast<UINT32>(Piece), const_cast<uint8_t *>(Packet.data() + At)});
      At += Piece;
    }
    Mtftp4TransferReceive(&T, From, Port, Fragments.data(), static_cast<UINT32>(Fragments.size()),
                          static_cast<UINT32>(Packet.size()));
  }

  // The tests count ten ticks to a second, and a time-out fires on the tick after its full length:
  // the 21st for 2 s, the 11th for 1 s.
  void Tick(int Count) {
    for (int N = 0; N < Count; N++) Mtftp4TransferTick(&T);
  }

  // The packets sent since the last call, and forgets them.
  std::vector<Bytes> Take() {
    // Addresses and ports are dropped here; a test that needs them reads Out before it calls Take.
    std::vector<Bytes> Packets;
    for (auto &S : Out) Packets.push_back(S.Packet);
    Out.clear();
    return Packets;
  }

  // Serves File to a read in blocks of Block, a window of Window blocks per
  // acknowledgement, as a server that loses nothing would.
  void Serve(const Bytes &File, size_t Block, size_t Window) {
    // The extra block is the short one that ends the file: 1300 bytes in blocks of 512 make 3, the
    // last of 276 bytes; 1024 bytes also make 3, the last empty; an empty file makes 1.
    size_t Blocks = File.size() / Block + 1;
    for (size_t N = 1; N <= Blocks && !T.Finished; N++) {
      size_t At = (N - 1) * Block;
      size_t Length = std::min(Block, File.size() - At);
      // The cast wraps the number as on the wire: block 65536 is sent as 0.
      Receive(Data(static_cast<uint16_t>(N), Bytes(File.begin() + At, File.begin() + At + Length)));
      // The final block is acknowledged even when its window is not full: 11 blocks in windows of
      // 4 give acknowledgements at 4, 8 and 11.
      bool WindowEnd = N % Window == 0 || N == Blocks;
      // Out must be empty when Serve is called, or the count is off at block 1. A failed ASSERT
      // leaves only Serve, not the test, so callers check T.Finished themselves.
      ASSERT_EQ(WindowEnd ? 1u : 0u, Out.size()) << "block " << N;
      if (WindowEnd) {
        ASSERT_EQ(Ack(static_cast<uint16_t>(N)), Out[0].Packet);
        Out.clear();
      }
    }
  }

  Mtftp4Transfer T{};
  EFI_MTFTP4_TOKEN Token{};
  Bytes Buffer;
  // Owns the characters that Options points to, and Token.OptionList points into Options in turn;
  // neither may change while the token is in use.
  std::vector<std::string> OptionTexts;
  std::vector<EFI_MTFTP4_OPTION> Options;
  std::vector<Sent> Out;
  // Whole packets as CheckPacket got them, header included, so an OACK counts as an entry beside
  // the data blocks.
  std::vector<Bytes> Checked;
  // What the callbacks return. SetUp and TearDown do not reset these, so a test that changes one
  // and starts another transfer sets it back itself.
  EFI_STATUS CheckResult = EFI_SUCCESS;
  EFI_STATUS TimeoutResult = EFI_SUCCESS;
  int Timeouts = 0;
};

TEST_F(TransferTest, ReadInLockStepEndsWithTheShortBlock) {
  struct Case {
    const char *Name;
    size_t Size;
  } Cases[] = {{"a short last block", 1300}, {"whole blocks end with an empty one", 1024}, {"empty", 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case gets a new transfer on the same fixture object. Out and Checked are not touched
    // by SetUp, so they are emptied by hand, or the counts below would include the case before.
    TearDown();
    SetUp();
    T = {};
    Out.clear();
    Checked.clear();
    ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
    ASSERT_EQ(1u, Out.size());
    // Opcode 1 is a read request, followed by the file name and the mode, each ended by a NUL.
    // Without options nothing follows the mode.
    EXPECT_EQ(Z("\0\1" "file\0octet\0"), std::string(Out[0].Packet.begin(), Out[0].Packet.end()));
    EXPECT_EQ(69, Out[0].Port);
    Out.clear();
    Bytes File = Pattern(C.Size);
    Serve(File, 512, 1);
    ASSERT_TRUE(T.Finished);
    EXPECT_EQ(EFI_SUCCESS, T.Result);
    EXPECT_EQ(EFI_SUCCESS, Token.Status);
    // BufferSize went in as the room available, 1 MiB, and comes back as the number of bytes
    // received.
    EXPECT_EQ(C.Size, Token.BufferSize);
    EXPECT_EQ(File, Bytes(Buffer.begin(), Buffer.begin() + static_cast<long>(C.Size)));
    EXPECT_EQ(C.Size / 512 + 1, Checked.size()) << "every block seen once";
    for (const Sent &S : Out) EXPECT_EQ(kTid, S.Port);
  }
}

TEST_F(TransferTest, WindowsAreAcknowledgedAtTheirLastBlock) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {{"blksize", "100"}, {"windowsize", "4"}, {"tsize", "0"}}));
  Take();
  Bytes File = Pattern(1050);
  // The literals are split wherever a digit follows \0, because the compiler would read the digits
  // into one octal escape.
  Receive(Oack(Z("blksize\0" "100\0windowsize\0" "4\0tsize\0" "1050\0")));
  // The server sends no data until its OACK is answered, and ACK 0 is that answer.
  ASSERT_EQ(std::vector<Bytes>{Ack(0)}, Take());
  EXPECT_EQ(100u, T.BlockSize);
  EXPECT_EQ(4u, T.WindowSize);
  Serve(File, 100, 4);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(0, std::memcmp(File.data(), Buffer.data(), File.size()));
  EXPECT_EQ(12u, Checked.size()) << "the OACK and eleven blocks";
}

TEST_F(TransferTest, ALostBlockIsAskedForOnceAndTheWindowResumes) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {{"blksize", "8"}, {"windowsize", "4"}}));
  Receive(Oack(Z("blksize\0" "8\0windowsize\0" "4\0")));
  Take();
  Bytes File = Pattern(8 * 6 + 3);
  // Block numbers start at 1, so block N begins at (N - 1) * 8. The file has 51 bytes: six full
  // blocks, and a seventh of 3 bytes that ends the transfer.
  auto Block = [&](uint16_t N) {
    size_t At = (N - 1) * 8u;
    return Data(N, Bytes(File.begin() + At, File.begin() + std::min(File.size(), At + 8)));
  };
  // No acknowledgement yet, as block 1 does not fill the window of 4. The Take after block 3 would
  // show it if there were one.
  Receive(Block(1));
  // Block 2 is lost: 3 and 4 arrive past it.
  Receive(Block(3));
  EXPECT_EQ(std::vector<Bytes>{Ack(1)}, Take()) << "the last block in order, at once";
  Receive(Block(4));
  EXPECT_TRUE(Take().empty()) << "one answer per gap";
  // The server goes on from block 2.
  for (uint16_t N : {2, 3, 4, 5}) Receive(Block(N));
  EXPECT_EQ(std::vector<Bytes>{Ack(5)}, Take());
  Receive(Block(2));  // a late copy from before
  EXPECT_TRUE(Take().empty());
  Receive(Block(6));
  // Block 7 is only the second of its window, but it is short, so it is acknowledged at once and
  // ends the transfer.
  Receive(Block(7));
  EXPECT_EQ(std::vector<Bytes>{Ack(7)}, Take());
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(File.size(), Token.BufferSize);
  EXPECT_EQ(0, std::memcmp(File.data(), Buffer.data(), File.size()));
  // One entry is the OACK; the other seven are the blocks. The early copies of 3 and 4 were not
  // handed over, or there would be more.
  EXPECT_EQ(7u, Checked.size() - 1) << "each block reaches the caller once";
  // The one duplicate is the late block 2. Blocks 3 and 4 came twice, but their first copies were
  // not accepted, so the second ones are new.
  EXPECT_EQ(1u, T.Counters.Duplicates) << "block 4 past the gap was ahead, not seen before";
}

// No Sorcerer's Apprentice: a block seen again gets no acknowledgement of
// its own, so a server that resends on each duplicate cannot double the
// transfer; the acknowledgement goes again when its time-out ends.
TEST_F(TransferTest, DuplicatesAreDroppedAndALostAcknowledgementIsResentOnItsTimeout) {
  // The same tries and seconds as the defaults, written out because the tick counts below rest on
  // them.
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {}, 1 << 20, 3, 2));
  Take();
  Receive(Data(1, Pattern(512)));
  EXPECT_EQ(std::vector<Bytes>{Ack(1)}, Take());
  for (int N = 0; N < 3; N++) Receive(Data(1, Pattern(512)));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(3u, T.Counters.Duplicates);
  Tick(20);
  EXPECT_TRUE(Take().empty()) << "2 s have not passed";
  Tick(1);
  EXPECT_EQ(std::vector<Bytes>{Ack(1)}, Take());
  EXPECT_EQ(1, Timeouts);
  // The resent acknowledgement has not ended the transfer: block 2, with 3 bytes, still completes
  // it at 512 + 3 = 515 bytes.
  Receive(Data(2, Bytes(3, 7)));
  EXPECT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(515u, Token.BufferSize);
}

TEST_F(TransferTest, BlockNumbersWrapPast65535ToZero) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {{"blksize", "8"}}, 8 * 70000 + 5));
  Receive(Oack(Z("blksize\0" "8\0")));
  Take();
  // 560005 bytes in blocks of 8 make 70001 blocks. Block 65536 travels as 0, 65537 as 1, and the
  // last as 70001 - 65536 = 4465.
  Bytes File = Pattern(8 * 70000 + 5, 3);
  Serve(File, 8, 1);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(File.size(), Token.BufferSize);
  EXPECT_EQ(0, std::memcmp(File.data(), Buffer.data(), File.size()));
  // Next keeps the full count instead of the 16-bit wire number: one past block 70001. An offset
  // worked out from the wire number would write over the start of the buffer after the wrap.
  EXPECT_EQ(70002u, T.Next);
}

TEST_F(TransferTest, PacketsFromStrangersAreAnsweredWithError5AndIgnored) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
  Take();
  // Before the first answer: another host.
  Receive(Data(1, Bytes(512, 1)), kTid, kStranger);
  ASSERT_EQ(1u, Out.size());
  // The error must go back to the host that sent the stray packet, not to the server.
  EXPECT_EQ(0, std::memcmp(&kStranger, &Out[0].To, 4));
  EXPECT_EQ(kTid, Out[0].Port);
  EXPECT_EQ(Error(5, "Unknown transfer ID"), Out[0].Packet);
  Out.clear();
  Receive(Data(1, Bytes(512, 2)));  // the server's answer fixes its port
  EXPECT_EQ(std::vector<Bytes>{Ack(1)}, Take());
  // The server's host from another port, and another host from its port.
  Receive(Data(2, Bytes(512, 3)), kTid + 1);
  Receive(Data(2, Bytes(512, 3)), kTid, kStranger);
  ASSERT_EQ(2u, Out.size());
  EXPECT_EQ(kTid + 1, Out[0].Port);
  EXPECT_EQ(Error(5, "Unknown transfer ID"), Out[0].Packet);
  EXPECT_EQ(Error(5, "Unknown transfer ID"), Out[1].Packet);
  Out.clear();
  // An error from a stranger is never answered, and ends nothing.
  Receive(Error(5, "Unknown transfer ID"), kTid + 1);
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(T.Finished);
  // An empty block is shorter than 512 bytes and so ends the file; the transfer got through all
  // the strays unharmed.
  Receive(Data(2, {}));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  // The fill bytes tell the senders apart: the stranger's block 1 holds ones, the server's holds
  // twos.
  EXPECT_EQ(0, std::memcmp(Bytes(512, 2).data(), Buffer.data(), 512)) << "the stranger's data was not taken";
  // One packet before the server answered, two after, and the error packet, which is counted
  // although it gets no reply.
  EXPECT_EQ(4u, T.Counters.Strangers);
}

TEST_F(TransferTest, TheServersErrorReachesTheCallerTerminated) {
  struct Case {
    const char *Name;
    Bytes Packet;
    // The packet as the caller gets it. A missing NUL is added, so the message can be read as a C
    // string even when the server left the terminator or the whole text out.
    Bytes Seen;
  } Cases[] = {
      {"with its terminator", Error(1, "File not found"), Error(1, "File not found")},
      {"without one", Error(2, "Access violation", false), Error(2, "Access violation")},
      {"without any text", Op(5, 0), Error(0, "")},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The two operations hand the error over by different ways: a read through CheckPacket, an
    // information request as the answer kept for Mtftp4TransferTakeAnswer.
    for (Mtftp4Operation Operation : {Mtftp4OperationRead, Mtftp4OperationInfo}) {
      TearDown();
      SetUp();
      T = {};
      Checked.clear();
      ASSERT_EQ(EFI_SUCCESS, Start(Operation, {{"tsize", "0"}}));
      Take();
      Receive(C.Packet);
      ASSERT_TRUE(T.Finished);
      EXPECT_EQ(EFI_TFTP_ERROR, T.Result);
      EXPECT_TRUE(Take().empty()) << "an error is not answered";
      if (Operation == Mtftp4OperationRead) {
        ASSERT_EQ(1u, Checked.size());
        EXPECT_EQ(C.Seen, Checked[0]);
      } else {
        UINT32 Length = 0;
        UINT8 *Answer = Mtftp4TransferTakeAnswer(&T, &Length);
        ASSERT_NE(nullptr, Answer);
        EXPECT_EQ(C.Seen, Bytes(Answer, Answer + Length));
        // Taking the answer makes it the caller's, who frees it with FreePool.
        BS()->FreePool(Answer);
      }
    }
  }
}

TEST_F(TransferTest, EveryPacketIsTriedTryCountTimesThenTheTransferTimesOut) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {}, 1 << 20, 4, 1));
  std::vector<Bytes> Request = Take();
  ASSERT_EQ(1u, Request.size());
  // The request sent by Start is the first try, so a count of 4 leaves three resends, each on the
  // 11th tick of a 1 s time-out.
  for (int Try = 2; Try <= 4; Try++) {
    Tick(11);
    EXPECT_EQ(Request, Take()) << "try " << Try;
  }
  Tick(10);
  EXPECT_FALSE(T.Finished) << "the last try waits its full time-out";
  Tick(1);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_TIMEOUT, T.Result);
  // The callback also runs for the time-out that ends the transfer: three resends and the final
  // one.
  EXPECT_EQ(4, Timeouts);
  // No server has answered yet, so there is no transfer port to send an error to.
  EXPECT_TRUE(Take().empty()) << "nobody to tell";

  // Mid-transfer the tries start again with every block in order; then the
  // server is told.
  TearDown();
  SetUp();
  T = {};
  Timeouts = 0;
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {}, 1 << 20, 2, 1));
  Tick(5);
  Receive(Data(1, Bytes(512, 1)));
  Tick(11);
  // The time-out just before used up the one resend that two tries allow. Block 2 starts the count
  // again; without that, the next time-out would end the transfer instead of resending ACK 2.
  Receive(Data(2, Bytes(512, 1)));
  Take();
  Tick(11);
  EXPECT_EQ(std::vector<Bytes>{Ack(2)}, Take());
  Tick(11);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_TIMEOUT, T.Result);
  EXPECT_EQ(std::vector<Bytes>{Error(0, "timed out")}, Take());
}

TEST_F(TransferTest, CallbacksThatFailAbortAndTellTheServer) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
  Take();
  Receive(Data(1, Bytes(512, 1)));
  Take();
  CheckResult = EFI_ABORTED;
  Receive(Data(2, Bytes(512, 1)));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_ABORTED, T.Result);
  EXPECT_EQ(std::vector<Bytes>{Error(0, "transfer aborted")}, Take());
  EXPECT_EQ(512u, T.Received) << "the refused block is not stored";

  TearDown();
  SetUp();
  T = {};
  // The refusal set above is undone, so that TimeoutCallback is the one callback that fails here.
  CheckResult = EFI_SUCCESS;
  TimeoutResult = EFI_DEVICE_ERROR;
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
  Take();
  Tick(21);
  ASSERT_TRUE(T.Finished);
  // The callback returned EFI_DEVICE_ERROR, but the transfer reports EFI_ABORTED: a callback's own
  // status is not passed on.
  EXPECT_EQ(EFI_ABORTED, T.Result);
  EXPECT_TRUE(Take().empty()) << "no retry after a refusing TimeoutCallback";
}

TEST_F(TransferTest, AFileLargerThanTheBufferStopsBeforeItsEnd) {
  // Announced: refused at the acknowledgement, with the size it needs.
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {{"tsize", "0"}}, 1000));
  Take();
  Receive(Oack(Z("tsize\0" "5000\0")));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, T.Result);
  // The caller learns the announced size and can try again with a buffer that large.
  EXPECT_EQ(5000u, Token.BufferSize);
  EXPECT_EQ(std::vector<Bytes>{Error(3, "file larger than the buffer")}, Take());

  // Not announced: the block that does not fit is not written.
  TearDown();
  SetUp();
  T = {};
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {}, 1000));
  Take();
  Receive(Data(1, Bytes(512, 1)));
  // Blocks 1 and 2 come to 1024 bytes, 24 more than the buffer has.
  Receive(Data(2, Bytes(512, 2)));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, T.Result);
  EXPECT_EQ(1024u, Token.BufferSize) << "at least this much";
  // Behind block 1 lie 1000 - 512 = 488 bytes of buffer and the 16 guard bytes. All are untouched,
  // so the part of block 2 that would have fit was not written either.
  EXPECT_EQ(Bytes(16 + 488, 0xEE), Bytes(Buffer.begin() + 512, Buffer.end())) << "nothing past block 1";

  // Without a buffer the data only goes to CheckPacket.
  TearDown();
  SetUp();
  T = {};
  Checked.clear();
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {}, -1));
  Receive(Data(1, Bytes(512, 1)));
  Receive(Data(2, Bytes(10, 2)));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(522u, Token.BufferSize);
  EXPECT_EQ(2u, Checked.size());
}

// What a hostile or broken server may answer; each ends the transfer with
// an error packet that says why.
TEST_F(TransferTest, AnswersTheProtocolDoesNotAllowEndTheTransfer) {
  struct Case {
    const char *Name;
    // The options in the request. The server may grant a smaller blksize than asked, as 64 for 100
    // below, but not a larger one.
    std::vector<std::pair<std::string, std::string>> Asked;
    // Sent in this order; the last one is the answer that must end the transfer.
    std::vector<Bytes> Answers;
    EFI_STATUS Status;
    Bytes Told;
  } Cases[] = {
      {"an OACK to a request without options", {}, {Oack(Z("tsize\0" "1\0"))}, EFI_PROTOCOL_ERROR,
       Error(8, "options not as asked")},
      {"an OACK with an option not asked for", {{"tsize", "0"}}, {Oack(Z("blksize\0" "512\0"))}, EFI_PROTOCOL_ERROR,
       Error(8, "options not as asked")},
      {"an OACK raising the block", {{"blksize", "512"}}, {Oack(Z("blksize\0" "1024\0"))}, EFI_PROTOCOL_ERROR,
       Error(8, "options not as asked")},
      {"an OACK with an unterminated value", {{"tsize", "0"}}, {Oack(Z("tsize\0" "12"))}, EFI_PROTOCOL_ERROR,
       Error(8, "options not as asked")},
      {"a block larger than blksize", {}, {Data(1, Bytes(513, 0))}, EFI_PROTOCOL_ERROR,
       Error(4, "block larger than blksize")},
      {"a block larger than the granted one", {{"blksize", "100"}}, {Oack(Z("blksize\0" "64\0")), Data(1, Bytes(65, 0))},
       EFI_PROTOCOL_ERROR, Error(4, "block larger than blksize")},
      {"an ACK to a read", {}, {Ack(1)}, EFI_PROTOCOL_ERROR, Error(4, "illegal operation")},
      {"a request to a client", {}, {Bytes{0, 1, 'f', 0, 'o', 0}}, EFI_PROTOCOL_ERROR, Error(4, "illegal operation")},
      {"a DATA cut before its block", {}, {Bytes{0, 3, 0}}, EFI_PROTOCOL_ERROR, Error(4, "malformed packet")},
      {"an unknown opcode", {}, {Bytes{0, 42, 0, 0}}, EFI_PROTOCOL_ERROR, Error(4, "malformed packet")},
      {"a single byte", {}, {Bytes{3}}, EFI_PROTOCOL_ERROR, Error(4, "malformed packet")},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    T = {};
    ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, C.Asked));
    for (const Bytes &Answer : C.Answers) {
      // Emptied before each answer, so that Out ends up with just the reply to the last one. In
      // the case with the granted 64, this removes the ACK 0 that the OACK drew.
      Take();
      Receive(Answer);
    }
    ASSERT_TRUE(T.Finished);
    EXPECT_EQ(C.Status, T.Result);
    ASSERT_EQ(1u, Out.size());
    // The error goes to the port the bad answer came from, even where that answer was the server's
    // first packet.
    EXPECT_EQ(kTid, Out[0].Port);
    EXPECT_EQ(C.Told, Out[0].Packet);
    Out.clear();
  }
}

TEST_F(TransferTest, ADatagramInPiecesIsTakenWhole) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead, {{"blksize", "1400"}}));
  Take();
  // The OACK has 15 bytes, cut into 7 and 8, so the first piece ends inside the name "blksize".
  Receive(Oack(Z("blksize\0" "1400\0")), kTid, kServer, 2);
  EXPECT_EQ(std::vector<Bytes>{Ack(0)}, Take());
  Bytes Block = Pattern(1400, 5);
  // 1404 bytes in three pieces of 468: the header and the start of the block share the first one.
  Receive(Data(1, Block), kTid, kServer, 3);
  Bytes Last = Pattern(99, 6);
  Receive(Data(2, Last), kTid, kServer, 5);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  EXPECT_EQ(0, std::memcmp(Block.data(), Buffer.data(), Block.size()));
  EXPECT_EQ(0, std::memcmp(Last.data(), Buffer.data() + 1400, Last.size()));
  // The OACK and two blocks.
  ASSERT_EQ(3u, Checked.size());
  EXPECT_EQ(Data(1, Block), Checked[1]) << "CheckPacket sees the packet in one piece";
}

TEST_F(TransferTest, InformationIsTheFirstAnswerAndEndsTheServersTransfer) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationInfo, {{"tsize", "0"}}));
  Take();
  Bytes Answer = Oack(Z("tsize\0" "12345\0"));
  Receive(Answer);
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
  // The server believes a transfer has begun and would wait or resend; the error packet makes it
  // stop.
  EXPECT_EQ(std::vector<Bytes>{Error(0, "information only")}, Take());
  UINT32 Length = 0;
  UINT8 *Kept = Mtftp4TransferTakeAnswer(&T, &Length);
  ASSERT_NE(nullptr, Kept);
  EXPECT_EQ(Answer, Bytes(Kept, Kept + Length));
  BS()->FreePool(Kept);

  // An answer a transfer would refuse is the caller's to read: options
  // not asked for, names in capitals, repeats. Broken pairs are not.
  struct Case {
    std::string Options;
    // What the transfer reports for this OACK. The answer is kept in all three cases, also where
    // the status is an error.
    EFI_STATUS Status;
    Bytes Told;
  } Odd[] = {
      {Z("tsizefoo\0" "1\0blksize\0" "1024\0blksize\0" "600\0"), EFI_SUCCESS, Error(0, "information only")},
      {Z("TSIZE\0" "5\0"), EFI_SUCCESS, Error(0, "information only")},
      {Z("tsize\0" "5"), EFI_PROTOCOL_ERROR, Error(8, "options not as asked")},
  };
  for (const Case &C : Odd) {
    TearDown();
    SetUp();
    T = {};
    ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationInfo, {{"tsize", "0"}}));
    Take();
    Receive(Oack(C.Options));
    ASSERT_TRUE(T.Finished);
    EXPECT_EQ(C.Status, T.Result);
    EXPECT_EQ(std::vector<Bytes>{C.Told}, Take());
    Kept = Mtftp4TransferTakeAnswer(&T, &Length);
    ASSERT_NE(nullptr, Kept);
    // Byte for byte what the server sent, including the pair whose value has no terminator.
    EXPECT_EQ(Oack(C.Options), Bytes(Kept, Kept + Length));
    BS()->FreePool(Kept);
  }

  // A server without options answers with the first block.
  TearDown();
  SetUp();
  T = {};
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationInfo, {{"tsize", "0"}}));
  Take();
  Receive(Data(1, Bytes(512, 4)));
  ASSERT_TRUE(T.Finished);
  // The first data block shows that the server ignored the options, so there is no information to
  // report. The packet is still kept for the caller.
  EXPECT_EQ(EFI_PROTOCOL_ERROR, T.Result);
  EXPECT_EQ(std::vector<Bytes>{Error(0, "information only")}, Take());
  Kept = Mtftp4TransferTakeAnswer(&T, &Length);
  ASSERT_NE(nullptr, Kept);
  // Two bytes of opcode, two of block number and the 512 of data.
  EXPECT_EQ(516u, Length);
  BS()->FreePool(Kept);
}

TEST_F(TransferTest, ICMPErrorsEndOnlyATransferTheServerNeverAnswered) {
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
  // This answer fixes the server's port; from here on an ICMP error no longer ends the transfer.
  Receive(Data(1, Bytes(512, 1)));
  Mtftp4TransferUnreachable(&T, EFI_PORT_UNREACHABLE);
  EXPECT_FALSE(T.Finished) << "a stray ICMP error for one of our packets to someone else";
  TearDown();
  SetUp();
  T = {};
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationRead));
  Mtftp4TransferUnreachable(&T, EFI_PORT_UNREACHABLE);
  ASSERT_TRUE(T.Finished);
  // The status given to Mtftp4TransferUnreachable becomes the result as it is.
  EXPECT_EQ(EFI_PORT_UNREACHABLE, T.Result);
}

TEST_F(TransferTest, StartRefusesBadRequestsAndSendsNothing) {
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, std::string>> Options;
    std::string File;
    EFI_STATUS Status;
  } Cases[] = {
      {"an unknown option", {{"rollover", "0"}}, "f", EFI_UNSUPPORTED},
      {"a bad value", {{"blksize", "4"}}, "f", EFI_INVALID_PARAMETER},
      {"a request past 512 bytes", {{"tsize", "0"}}, std::string(500, 'n'), EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // No TearDown between the cases: a refused start keeps nothing, as the check on Request shows,
    // so zeroing T loses nothing.
    T = {};
    // A copy that may be written to, as Filename is not const. The long name is refused because of
    // its option: 2 + 501 + 6 bytes for opcode, name and "octet" make 509, and "tsize" with "0"
    // adds 8, which gives 517.
    std::string File = C.File;
    Token.Filename = reinterpret_cast<UINT8 *>(File.data());
    // Holds the option strings and the list that the token points to, so it has to outlive the
    // start below.
    OptionList L(C.Options);
    Token.OptionCount = L.Count();
    Token.OptionList = L.Data();
    Mtftp4Target Target{kServer, 69, 3, 1};
    EXPECT_EQ(C.Status, Mtftp4TransferStart(&T, Mtftp4OperationRead, nullptr, &Token, Target, Capture, this));
    EXPECT_TRUE(Out.empty());
    EXPECT_EQ(nullptr, T.Request) << "nothing kept";
  }
}

// ---- Writes ------------------------------------------------------------------

// The DATA packets of File in blocks of Block: block N is element N - 1.
std::vector<Bytes> Blocks(const Bytes &File, size_t Block) {
  std::vector<Bytes> Out;
  for (size_t N = 1;; N++) {
    size_t At = (N - 1) * Block;
    size_t Length = std::min(Block, File.size() - At);
    Out.push_back(Data(static_cast<uint16_t>(N), Bytes(File.begin() + At, File.begin() + At + Length)));
    // The first block that is not full ends the file and the loop. 1024 bytes in blocks of 512
    // give 512, 512 and 0. Full blocks before it also keep At within the file, so the subtraction
    // above cannot wrap.
    if (Length < Block) return Out;
  }
}

TEST_F(TransferTest, WriteInLockStepNeverResendsOnADuplicateAcknowledgement) {
  struct Case {
    const char *Name;
    size_t Size;
  } Cases[] = {{"a short last block", 1100}, {"whole blocks end with an empty one", 1024}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    T = {};
    Bytes File = Pattern(C.Size, 9);
    ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationWrite, {}, static_cast<long>(C.Size)));
    // The file goes in after Start, which fills Buffer with 0xEE. That is early enough, as no data
    // is sent before the server's ACK 0.
    std::memcpy(Buffer.data(), File.data(), File.size());
    EXPECT_EQ(std::vector<Bytes>{Packet(2, Z("file\0octet\0"))}, Take());
    std::vector<Bytes> Want = Blocks(File, 512);
    Receive(Ack(0));
    for (size_t N = 0; N < Want.size(); N++) {
      EXPECT_EQ(std::vector<Bytes>{Want[N]}, Take()) << "block " << N + 1;
      // While block N + 1 is under way, ACK N is repeated. Answering it would send that block
      // twice, and each further copy would draw another acknowledgement.
      Receive(Ack(static_cast<uint16_t>(N)));  // a duplicate: the Sorcerer's Apprentice would resend
      EXPECT_TRUE(Take().empty());
      Receive(Ack(static_cast<uint16_t>(N + 1)));
    }
    ASSERT_TRUE(T.Finished);
    EXPECT_EQ(EFI_SUCCESS, T.Result);
    // The acknowledgement of the last block ends the write without any further packet.
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(TransferTest, AWindowedWriteStartsAgainAfterTheAcknowledgedBlock) {
  // 74 bytes: nine full blocks and a tenth of 2 bytes.
  Bytes File = Pattern(8 * 9 + 2, 4);
  ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationWrite, {{"blksize", "8"}, {"windowsize", "4"}}, static_cast<long>(File.size())));
  std::memcpy(Buffer.data(), File.data(), File.size());
  Take();
  std::vector<Bytes> Want = Blocks(File, 8);
  ASSERT_EQ(10u, Want.size());
  Receive(Oack(Z("blksize\0" "8\0windowsize\0" "4\0")));
  // In a write the OACK stands in for ACK 0, so the first window goes out without an
  // acknowledgement from this side.
  EXPECT_EQ((std::vector<Bytes>{Want[0], Want[1], Want[2], Want[3]}), Take());
  // The receiver lost block 3: from there, as far as the window reaches.
  Receive(Ack(2));
  // The window moves to start behind block 2 and so reaches block 6: 3 and 4 go again, 5 and 6 for
  // the first time.
  EXPECT_EQ((std::vector<Bytes>{Want[2], Want[3], Want[4], Want[5]}), Take());
  // Its acknowledgement again (it lost block 3 once more): once only.
  Receive(Ack(2));
  EXPECT_EQ((std::vector<Bytes>{Want[2], Want[3], Want[4], Want[5]}), Take());
  Receive(Ack(2));
  EXPECT_TRUE(Take().empty());
  Receive(Ack(6));
  // ACK 6 covers the whole window, so the next one starts at block 7 and ends with the short block
  // 10.
  EXPECT_EQ((std::vector<Bytes>{Want[6], Want[7], Want[8], Want[9]}), Take());
  // A time-out sends what is not acknowledged.
  Tick(21);
  EXPECT_EQ((std::vector<Bytes>{Want[6], Want[7], Want[8], Want[9]}), Take());
  Receive(Ack(10));
  ASSERT_TRUE(T.Finished);
  EXPECT_EQ(EFI_SUCCESS, T.Result);
}

// Takes the fixture's place as Token.Context in the test below and scripts what the PacketNeeded
// callback hands over.
struct Producer {
  std::vector<size_t> Lengths;  // what each call hands over
  size_t Calls = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  // Keeps the bytes alive after Produce has returned, since the transfer gets a pointer into it.
  // The next call overwrites them.
  Bytes Block;
};

EFI_STATUS EFIAPI Produce(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 *Length, VOID **Buffer) {
  auto *P = static_cast<Producer *>(Token->Context);
  // Must come before Lengths is read, because the failing case has no lengths at all.
  if (P->Result != EFI_SUCCESS) return P->Result;
  // Length comes in as the block size and goes out as the number of bytes produced, so the
  // incoming value is saved first.
  size_t Wanted = *Length;
  P->Block.assign(P->Lengths[P->Calls++], static_cast<uint8_t>(P->Calls));
  EXPECT_EQ(512u, Wanted);
  *Length = static_cast<UINT16>(P->Block.size());
  *Buffer = P->Block.data();
  return EFI_SUCCESS;
}

TEST_F(TransferTest, AWriteTakesItsBlocksFromPacketNeeded) {
  struct Case {
    const char *Name;
    std::vector<size_t> Lengths;
    EFI_STATUS Result;
    EFI_STATUS Status;
    // How many data packets go out before the end. With 0 the first call of the producer already
    // ends the transfer, so the loop below is skipped.
    size_t Blocks;
  } Cases[] = {
      {"two blocks and a short one", {512, 512, 3}, EFI_SUCCESS, EFI_SUCCESS, 3},
      {"a producer that fails", {}, EFI_DEVICE_ERROR, EFI_ABORTED, 0},
      {"a block larger than asked", {513}, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    T = {};
    Producer P{C.Lengths, 0, C.Result, {}};
    ASSERT_EQ(EFI_SUCCESS, Start(Mtftp4OperationWrite, {}, -1));
    // Start has put the fixture and its callbacks into the token. Check and Timeout would take the
    // Producer for a TransferTest, so they are removed together with the context. This is in time,
    // as the first block is not asked for until ACK 0.
    Token.Context = &P;
    Token.CheckPacket = nullptr;
    Token.TimeoutCallback = nullptr;
    Token.PacketNeeded = Produce;
    Take();
    Receive(Ack(0));
    for (size_t N = 1; N <= C.Blocks; N++) {
      std::vector<Bytes> Sent = Take();
      ASSERT_EQ(1u, Sent.size());
      EXPECT_EQ(Data(static_cast<uint16_t>(N), Bytes(C.Lengths[N - 1], static_cast<uint8_t>(N))), Sent[0]);
      Receive(Ack(static_cast<uint16_t>(N)));
    }
    ASSERT_TRUE(T.Finished);
    // A failing producer is reported as EFI_ABORTED whatever it returned, an oversized block as
    // EFI_BAD_BUFFER_SIZE; the server is told the same in both cases.
    EXPECT_EQ(C.Status, T.Result);
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ(std::vector<Bytes>{Error(0, "transfer aborted")}, Take());
    }
  }
}

}  // namespace
