// The client state machine on the simulated firmware's clock, with its
// UDP4 side recording what leaves (RecordingIo.cpp): the back-off of its
// tries, the exchange with the caller's callback, offers and
// acknowledgements a careful client refuses, DECLINE, NAK, renewal and
// rebinding, the lost lease and RELEASE.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <map>

#include "dhcp4/Dhcp4Client.h"
#include "dhcp4/Dhcp4Option.h"
#include "hostfw/Fixture.h"
#include "runtime/ByteOrder.h"
#include "runtime/Pool.h"
#include "tests/dhcp4/Dhcp4Packets.h"
#include "tests/dhcp4/RecordingIo.h"

namespace dhcp4test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the DHCP client through whole exchanges without a network. The fixture sets up a service
// by hand, RecordingIo keeps what the client sends, and Deliver feeds server replies straight into
// the client's input. Time passes when a test advances the simulated clock, so waits, retries and
// lease times can be checked to the second. A test usually starts the client, answers the last
// message sent, runs the clock, and then looks at the recorded messages, the callback events, the
// completion count and the service's state.
constexpr uint32_t kServer = Ip(192, 168, 10, 1);
constexpr uint32_t kOffered = Ip(192, 168, 10, 50);
// One second in the units of Fw->Now() and of the send times, which are 100 ns each.
constexpr uint64_t kSecond = 10000000;

// A sent message read back.
struct Message {
  uint8_t Type = 0;
  uint32_t Xid = 0;
  uint16_t Seconds = 0;
  bool Broadcast = false;
  uint32_t ClientAddr = 0;
  std::map<uint8_t, Bytes> Options;  // repeated options joined
  bool Has(uint8_t Code) const { return Options.count(Code) != 0; }
  // Throws if the option is absent, which fails the test, and gives 0 if its value is not four
  // bytes long.
  uint32_t WordOf(uint8_t Code) const {
    const Bytes &B = Options.at(Code);
    return B.size() == 4 ? LoadBe32(B.data()) : 0;
  }
};

// Reading also checks: a malformed packet, or one that is not a client message, fails the test
// that looks at it.
Message Read(SentMessage &M) {
  Message Out;
  EFI_DHCP4_PACKET *P = M.Packet();
  EXPECT_EQ(Dhcp4CheckPacket(P), EFI_SUCCESS);
  EXPECT_EQ(P->Dhcp4.Header.OpCode, 1);
  // The fields are taken from the raw header at their fixed DHCP offsets, in network byte order:
  // transaction at 4, seconds at 8, flags at 10 and client address at 12. The broadcast flag is
  // the top bit of the flags.
  const uint8_t *H = reinterpret_cast<const uint8_t *>(&P->Dhcp4.Header);
  Out.Xid = LoadBe32(H + 4);
  Out.Seconds = LoadBe16(H + 8);
  Out.Broadcast = (H[10] & 0x80) != 0;
  Out.ClientAddr = LoadBe32(H + 12);
  // Goes in as the room in List and comes back as the number of options found.
  uint32_t Count = 64;
  EFI_DHCP4_PACKET_OPTION *List[64];
  EXPECT_EQ(Dhcp4ParseOptions(P, &Count, List), EFI_SUCCESS);
  for (uint32_t I = 0; I < Count; I++) {
    // Creates the entry on first sight and appends to it after that, so an option split over
    // several pieces comes out as one value.
    Bytes &Value = Out.Options[List[I]->OpCode];
    Value.insert(Value.end(), List[I]->Data, List[I]->Data + List[I]->Length);
  }
  if (Out.Has(DHCP4_TAG_MSG_TYPE)) Out.Type = Out.Options[DHCP4_TAG_MSG_TYPE][0];
  return Out;
}

// The fixture stands in for the driver's binding and protocol code: it fills in the service and
// child that the client works on, and calls the client at the task level it expects. Tests steer
// it through OnEvent and UseTries, and read the results from Io, Events, Completions and Service.
class Dhcp4ClientTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    // Stamps messages with the simulated clock, so that the gaps between them can be compared with
    // the expected waits.
    Io.Now = [this] { return Fw->Now(); };
    RecordingIo::Current = &Io;
    Service.Signature = kDhcp4ServiceSignature;
    Service.HwType = 1;
    Service.HwLength = 6;
    const uint8_t Mac[6] = {0x02, 0, 0, 0xAB, 0x12, 0xCD};
    std::memcpy(Service.HwAddress, Mac, 6);
    InitializeListHead(&Service.Children);
    InitializeListHead(&Service.Transmits);
    Service.Unbound.Service = &Service;
    Service.LeaseSocket.Service = &Service;
    Child.Signature = kDhcp4InstanceSignature;
    Child.Service = &Service;
    // The callback's This argument must be this child's protocol, which Callback checks.
    Service.ActiveChild = &Child;
    ASSERT_EQ(Dhcp4ClientInitialize(&Service), EFI_SUCCESS);
    Service.State = Dhcp4Init;
    ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountDone, this, &Done), EFI_SUCCESS);
  }

  void TearDown() override {
    EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
    // The client is shut down before Done is closed and the recorder is taken away, as until then
    // it may still use both.
    Dhcp4ClientFinalize(&Service);
    BS()->RestoreTPL(Old);
    BS()->CloseEvent(Done);
    RecordingIo::Current = nullptr;
    FirmwareTest::TearDown();
  }

  // Runs as an event notification at TPL_CALLBACK, so it cannot interrupt client code running at
  // that level. That is why tests let the clock run a little before they check Completions.
  static VOID EFIAPI CountDone(EFI_EVENT, VOID *Context) { static_cast<Dhcp4ClientTest *>(Context)->Completions++; }

  static EFI_STATUS EFIAPI Callback(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE State,
                                    EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
    auto *T = static_cast<Dhcp4ClientTest *>(Context);
    EXPECT_EQ(This, &T->Child.Protocol);
    // Recorded before OnEvent decides, so events that the test refuses are listed too.
    T->Events.push_back(Event);
    return T->OnEvent ? T->OnEvent(State, Event, Packet, NewPacket) : EFI_SUCCESS;
  }

  void UseCallback() {
    Service.Config.Dhcp4Callback = Callback;
    Service.Config.CallbackContext = this;
  }

  void UseTries(std::vector<uint32_t> Discover, std::vector<uint32_t> Request) {
    // Service gets bare pointers into these vectors, so they are members that outlive the call,
    // and the pointers are taken after the move. The number of entries is the number of tries, and
    // each entry is a wait in seconds.
    DiscoverTimeouts = std::move(Discover);
    RequestTimeouts = std::move(Request);
    Service.Config.DiscoverTryCount = (UINT32)DiscoverTimeouts.size();
    Service.Config.RequestTryCount = (UINT32)RequestTimeouts.size();
    Service.DiscoverTimeouts = DiscoverTimeouts.data();
    Service.RequestTimeouts = RequestTimeouts.data();
  }

  // What the protocol's Start does, at TPL_CALLBACK.
  EFI_STATUS Start() {
    EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
    Service.Completion = Done;
    // No test expects this value as an outcome, so a status that the client failed to write shows
    // up.
    Service.IoStatus = EFI_ALREADY_STARTED;
    EFI_STATUS Status = Dhcp4ClientStart(&Service);
    BS()->RestoreTPL(Old);
    return Status;
  }

  // Runs a step at TPL_CALLBACK, where timer and event notifications of that level cannot cut in.
  // The step must return a value, which is why steps without a result return 0.
  template <typename Step>
  auto Locked(Step S) {
    EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
    auto Result = S();
    BS()->RestoreTPL(Old);
    return Result;
  }

  void Deliver(const PacketImage &P) {
    // The image is gone when Deliver returns, so whatever is to be kept from the packet has to be
    // copied.
    Bytes Image = P.Image();
    Locked([&] {
      Dhcp4ClientInput(&Service, AsPacket(Image));
      return 0;
    });
  }

  // The server's answer to the last message, of Type.
  PacketImage Answer(uint8_t Type, Reply R = {}) {
    R.Type = Type;
    // Replies to the latest message, so something must have been sent before. Once the client has
    // begun a new transaction, the answer carries the new number.
    R.Xid = Read(Io.Sent.back()).Xid;
    return R.Packet();
  }

  void RunFor(std::chrono::nanoseconds Duration) { Fw->Advance(Duration); }

  // Takes the offer and acknowledgement of a server with Lease.
  void Bind(Reply R = {}) {
    // An assertion that fails here leaves Bind but not the test that called it.
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Deliver(Answer(DHCP4_MSG_OFFER, R));
    Deliver(Answer(DHCP4_MSG_ACK, R));
    ASSERT_EQ(Service.State, Dhcp4Bound);
    // Taken before the clock moves on, so that lease times can be counted from the
    // acknowledgement.
    BoundAt = Fw->Now();
    // Lets the completion of the binding arrive before the counters are cleared. Tests that go on
    // from here see just what happens after it, one millisecond into the lease.
    RunFor(milliseconds(1));
    Io.Sent.clear();
    Events.clear();
    Completions = 0;
  }

  std::vector<uint8_t> Types() {
    std::vector<uint8_t> Out;
    for (SentMessage &M : Io.Sent) Out.push_back(Read(M).Type);
    return Out;
  }

  RecordingIo Io;
  Dhcp4Service Service{};
  Dhcp4Instance Child{};
  EFI_EVENT Done = nullptr;
  int Completions = 0;
  uint64_t BoundAt = 0;
  std::vector<uint32_t> DiscoverTimeouts, RequestTimeouts;
  std::vector<EFI_DHCP4_EVENT> Events;
  std::function<EFI_STATUS(EFI_DHCP4_STATE, EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **)> OnEvent;
};

// ---- Tries and their waits --------------------------------------------------

TEST_F(Dhcp4ClientTest, DiscoveryWaitsTheDefaultScheduleWithJitterThenTimesOut) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The three waits checked below take at most 5 + 9 + 17 = 31 seconds, which leaves 39 for the
  // last wait and the time-out.
  RunFor(seconds(70));
  ASSERT_EQ(Io.Sent.size(), 4u);
  EXPECT_EQ(Completions, 1);
  EXPECT_EQ(Service.IoStatus, EFI_TIMEOUT);
  EXPECT_EQ(Service.State, Dhcp4Init);
  const uint64_t Base[] = {4, 8, 16};
  uint32_t Xid = Read(Io.Sent[0]).Xid;
  for (size_t I = 0; I < Io.Sent.size(); I++) {
    Message M = Read(Io.Sent[I]);
    EXPECT_EQ(M.Type, DHCP4_MSG_DISCOVER);
    EXPECT_EQ(M.Xid, Xid);  // retransmissions keep the transaction
    EXPECT_TRUE(M.Broadcast);
    EXPECT_FALSE(Io.Sent[I].Lease);
    EXPECT_EQ(Io.Sent[I].To, 0xFFFFFFFFu);
    EXPECT_EQ(Io.Sent[I].Port, 67);
    EXPECT_EQ(M.Options[DHCP4_TAG_PARA_LIST], Bytes({1, 3, 6}));
    EXPECT_EQ(M.Options[DHCP4_TAG_MAXMSG], Bytes({0x05, 0xC0}));
    EXPECT_GE(Io.Sent[I].Image.size(), 8u + kDhcp4MinimumMessage);
    if (I > 0) {
      uint64_t Wait = Io.Sent[I].At - Io.Sent[I - 1].At;
      // Each wait may be off by a second either way, so the first lies between 3 and 5 seconds.
      // The extra 20000 units allow 2 ms for the timer to fire late.
      EXPECT_GE(Wait, (Base[I - 1] - 1) * kSecond) << I;
      EXPECT_LE(Wait, (Base[I - 1] + 1) * kSecond + 20000) << I;
      // The message tells how long the client has been trying, so the field must grow with the
      // waits: by at least 7 from the second message to the third.
      EXPECT_GE(M.Seconds, Read(Io.Sent[I - 1]).Seconds + Base[I - 1] - 1);
    }
  }
}

TEST_F(Dhcp4ClientTest, ConfiguredTriesAreRandomisedAroundTheirSeconds) {
  UseTries({3, 3, 3, 3, 3, 3}, {2});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Six waits of at most four seconds make 24, so all tries are over by then.
  RunFor(seconds(30));
  ASSERT_EQ(Io.Sent.size(), 6u);
  EXPECT_EQ(Service.IoStatus, EFI_TIMEOUT);
  int Exact = 0;
  for (size_t I = 1; I < Io.Sent.size(); I++) {
    uint64_t Wait = Io.Sent[I].At - Io.Sent[I - 1].At;
    EXPECT_GE(Wait, 2 * kSecond);
    EXPECT_LE(Wait, 4 * kSecond + 20000);
    // Counts the waits that are three seconds to the millisecond. There are five gaps, so a count
    // of 5 would mean that none was randomised.
    Exact += Wait / 10000 == 3 * kSecond / 10000;
  }
  EXPECT_LT(Exact, 5) << "no wait was moved from its three seconds";
}

// ---- The exchange -------------------------------------------------------------

TEST_F(Dhcp4ClientTest, OfferRequestAckBindsWithEveryCallbackEvent) {
  UseCallback();
  std::vector<EFI_DHCP4_STATE> States;
  // States collects one entry for each event, so the two lists compared at the end can be read
  // side by side.
  OnEvent = [&](EFI_DHCP4_STATE State, EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
    States.push_back(State);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  // No time has passed since the offer, so the second message is the reaction to it and not a
  // retry.
  ASSERT_EQ(Io.Sent.size(), 2u);
  Message Request = Read(Io.Sent[1]);
  EXPECT_EQ(Request.Type, DHCP4_MSG_REQUEST);
  EXPECT_EQ(Request.Xid, Read(Io.Sent[0]).Xid);
  EXPECT_EQ(Request.WordOf(DHCP4_TAG_REQUEST_IP), kOffered);
  EXPECT_EQ(Request.WordOf(DHCP4_TAG_SERVER_ID), kServer);
  // The address is not the client's yet: it is asked for in an option, and the client address
  // field stays zero.
  EXPECT_EQ(Request.ClientAddr, 0u);
  EXPECT_TRUE(Request.Broadcast);
  EXPECT_EQ(Service.State, Dhcp4Requesting);
  Deliver(Answer(DHCP4_MSG_ACK));
  RunFor(milliseconds(1));
  EXPECT_EQ(Service.State, Dhcp4Bound);
  EXPECT_EQ(Completions, 1);
  EXPECT_EQ(Service.IoStatus, EFI_SUCCESS);
  EXPECT_EQ(Service.Lease.ClientAddress, kOffered);
  EXPECT_EQ(Service.Lease.Router, kServer);
  // The quiet minute at the end of the test lies well before this renewal time.
  EXPECT_EQ(Service.Lease.T1, 1800u);
  ASSERT_NE(Service.Reply, nullptr);
  EXPECT_EQ(Dhcp4CheckPacket(Service.Reply), EFI_SUCCESS);
  EXPECT_EQ(Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer,
                                                  Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  // The state is the one at the moment of the event: an offer is still selected in Dhcp4Selecting,
  // the request is announced in Dhcp4Requesting, and the last event comes when the client is
  // bound.
  EXPECT_EQ(States, (std::vector<EFI_DHCP4_STATE>{Dhcp4Selecting, Dhcp4Selecting, Dhcp4Selecting, Dhcp4Requesting,
                                                  Dhcp4Requesting, Dhcp4Bound}));
  // No more traffic while the lease is young.
  RunFor(seconds(60));
  EXPECT_EQ(Io.Sent.size(), 2u);
}

TEST_F(Dhcp4ClientTest, RepliesThatAreNotAnswersAreDropped) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint32_t Xid = Read(Io.Sent[0]).Xid;
  struct Case {
    const char *Name;
    // Spoils a reply in one way, so that a case shows which check dropped it.
    std::function<void(PacketImage &)> Break;
  };
  // Options[2] is the value of the message type, which comes first in the options, after its code
  // and length bytes.
  const Case Cases[] = {
      {"another transaction", [&](PacketImage &P) { P.Xid = Xid + 1; }},
      {"another client", [](PacketImage &P) { P.Mac[5] ^= 1; }},
      {"a request, not a reply", [](PacketImage &P) { P.Op = 1; }},
      {"another hardware type", [](PacketImage &P) { P.HwType = 6; }},
      {"an acknowledgement while selecting", [](PacketImage &P) { P.Options[2] = DHCP4_MSG_ACK; }},
      {"an option past the end",
       [](PacketImage &P) {
         P.Options.pop_back();  // the end option
         // This option claims 40 bytes but brings one, so a parser that trusted the length would
         // read past the packet.
         P.Options.insert(P.Options.end(), {12, 40, 'x'});
       }},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    PacketImage P = Reply{}.Packet();
    // Set before Break, which in the first case has to overwrite it.
    P.Xid = Xid;
    K.Break(P);
    Deliver(P);
    EXPECT_EQ(Service.State, Dhcp4Selecting);
    EXPECT_EQ(Io.Sent.size(), 1u);
  }
}

TEST_F(Dhcp4ClientTest, UnusableOffersAreIgnoredAndTheNextOneIsTaken) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Reply Broadcast;
  Broadcast.Offered = Ip(192, 168, 10, 255);
  Reply Holes;
  // A subnet mask must be ones followed by zeros; this one has zeros between its ones.
  Holes.Mask = Ip(255, 0, 255, 0);
  Reply NoServer;
  NoServer.Server = 0;
  for (const Reply &Bad : {Broadcast, Holes, NoServer}) {
    // Ignored offers cause no message, so the last one sent is still the discovery and Answer
    // keeps using its transaction.
    Deliver(Answer(DHCP4_MSG_OFFER, Bad));
    EXPECT_EQ(Service.State, Dhcp4Selecting);
  }
  Reply Good;
  Good.Offered = Ip(192, 168, 10, 77);
  Deliver(Answer(DHCP4_MSG_OFFER, Good));
  // Without a callback to wait for, the first usable offer is requested at once.
  ASSERT_EQ(Io.Sent.size(), 2u);
  EXPECT_EQ(Read(Io.Sent[1]).WordOf(DHCP4_TAG_REQUEST_IP), Ip(192, 168, 10, 77));
}

TEST_F(Dhcp4ClientTest, CallbackCollectsOffersAndSelectsAnother) {
  UseCallback();
  EFI_DHCP4_PACKET *Second = nullptr;
  OnEvent = [&](EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
    if (Event == Dhcp4RcvdOffer) {
      // Kept as a copy, because the delivered packet does not outlive the call.
      if (Second == nullptr && Packet->Dhcp4.Header.YourAddr.Addr[3] == 60) Second = Dhcp4CopyPacket(Packet);
      return EFI_NOT_READY;  // keep listening
    }
    if (Event == Dhcp4SelectOffer) {
      EXPECT_EQ(Packet->Dhcp4.Header.YourAddr.Addr[3], 50);  // the first usable one
      *NewPacket = Second;                                    // the driver owns it now
    }
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  Reply Other;
  Other.Offered = Ip(192, 168, 10, 60);
  Deliver(Answer(DHCP4_MSG_OFFER, Other));
  EXPECT_EQ(Io.Sent.size(), 1u);  // still collecting
  // The first discovery wait is four seconds, give or take one. When it ends, the offers collected
  // so far lead to a selection instead of another discovery.
  RunFor(seconds(6));
  ASSERT_EQ(Io.Sent.size(), 2u);
  EXPECT_EQ(Read(Io.Sent[1]).Type, DHCP4_MSG_REQUEST);
  EXPECT_EQ(Read(Io.Sent[1]).WordOf(DHCP4_TAG_REQUEST_IP), Ip(192, 168, 10, 60));
}

TEST_F(Dhcp4ClientTest, CallbackReplacesTheMessageAboutToLeave) {
  UseCallback();
  int Calls = 0;
  OnEvent = [&](EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
    if (Event != Dhcp4SendDiscover) return EFI_SUCCESS;
    Calls++;
    Bytes Vendor = Option(60, {'r', 'a', 'v', 'o'});
    // The bytes from Option are laid out as code, length and value, the same as the protocol's
    // option structure, so they can be passed on as they are.
    EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Vendor.data())};
    EXPECT_EQ(Dhcp4BuildPacket(Packet, 0, nullptr, 1, Append, NewPacket), EFI_SUCCESS);
    if (Calls == 2) (*NewPacket)->Dhcp4.Header.OpCode = 2;  // not a client message: not used
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Io.Sent.size(), 1u);
  EXPECT_EQ(Read(Io.Sent[0]).Options[60], Bytes({'r', 'a', 'v', 'o'}));
  // A NAK starts discovery again: the callback is asked again, and its
  // broken packet is dropped.
  Deliver(Answer(DHCP4_MSG_OFFER));
  Deliver(Answer(DHCP4_MSG_NAK));
  // Discovery, request, and the discovery that follows the NAK.
  ASSERT_EQ(Io.Sent.size(), 3u);
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Read(Io.Sent[2]).Type, DHCP4_MSG_DISCOVER);
  // Without the added option this is the client's own message, sent in place of the refused
  // replacement.
  EXPECT_FALSE(Read(Io.Sent[2]).Has(60));
}

TEST_F(Dhcp4ClientTest, CallbackAbortEndsTheExchange) {
  UseCallback();
  // In the order they occur, so the exchange is cut off one step later in each round. Each abort
  // must return the client to Dhcp4Init, or the next Start would not work.
  for (EFI_DHCP4_EVENT Refused : {Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer, Dhcp4SendRequest}) {
    SCOPED_TRACE(Refused);
    Io.Sent.clear();
    Completions = 0;
    OnEvent = [&](EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
      return Event == Refused ? EFI_ABORTED : EFI_SUCCESS;
    };
    // Start succeeds even if the callback refuses the first discovery; the caller learns of the
    // abort through the completion event and IoStatus.
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // When the discovery itself was refused, there is no message to answer.
    if (!Io.Sent.empty()) Deliver(Answer(DHCP4_MSG_OFFER));
    RunFor(milliseconds(1));
    EXPECT_EQ(Completions, 1);
    EXPECT_EQ(Service.IoStatus, EFI_ABORTED);
    EXPECT_EQ(Service.State, Dhcp4Init);
    size_t Sent = Io.Sent.size();
    RunFor(seconds(40));
    EXPECT_EQ(Io.Sent.size(), Sent);  // nothing more leaves
  }
}

// ---- Refused acknowledgements, DECLINE and NAK -----------------------------------

TEST_F(Dhcp4ClientTest, UnusableAcknowledgementIsDeclinedAndDiscoveryGoesOn) {
  Reply HoledMask;
  HoledMask.Mask = Ip(255, 255, 0, 255);
  Reply OtherAddress;
  OtherAddress.Offered = Ip(192, 168, 10, 99);
  struct Case {
    const char *Name;
    Reply Ack;
    UINT32 Declined;
  };
  for (const Case &C : {Case{"mask with a hole", HoledMask, kOffered},
                        Case{"another address than offered", OtherAddress, OtherAddress.Offered}}) {
    SCOPED_TRACE(C.Name);
    // The round before ended with a lease, so the client is put back to its initial state first.
    Dhcp4ClientReset(&Service, Dhcp4Init);
    Io.Sent.clear();
    Completions = 0;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Deliver(Answer(DHCP4_MSG_OFFER));
    Deliver(Answer(DHCP4_MSG_ACK, C.Ack));
    ASSERT_EQ(Io.Sent.size(), 3u);
    Message Decline = Read(Io.Sent[2]);
    EXPECT_EQ(Decline.Type, DHCP4_MSG_DECLINE);
    EXPECT_EQ(Decline.WordOf(DHCP4_TAG_REQUEST_IP), C.Declined);
    EXPECT_EQ(Decline.WordOf(DHCP4_TAG_SERVER_ID), kServer);
    EXPECT_FALSE(Decline.Has(DHCP4_TAG_PARA_LIST));
    // A late good acknowledgement of the declined exchange is not taken.
    Deliver(Answer(DHCP4_MSG_ACK));
    // Answer copied the number of the DECLINE, so the transaction matches and the refusal has to
    // come from the client's state.
    EXPECT_NE(Service.State, Dhcp4Bound);
    RunFor(seconds(9));
    EXPECT_EQ(Io.Sent.size(), 3u);  // ten seconds before discovery starts again
    RunFor(seconds(2));
    ASSERT_EQ(Io.Sent.size(), 4u);
    Message Again = Read(Io.Sent[3]);
    EXPECT_EQ(Again.Type, DHCP4_MSG_DISCOVER);
    EXPECT_NE(Again.Xid, Decline.Xid);
    Deliver(Answer(DHCP4_MSG_OFFER));
    Deliver(Answer(DHCP4_MSG_ACK));
    EXPECT_EQ(Service.State, Dhcp4Bound);
    RunFor(milliseconds(1));
    // The caller hears once, of the final outcome; the declined attempt before it raises no
    // completion.
    EXPECT_EQ(Completions, 1);
  }
}

TEST_F(Dhcp4ClientTest, CallbackRefusingTheAcknowledgementDeclinesAndAborts) {
  UseCallback();
  OnEvent = [](EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
    // The callback's refusal ends the whole exchange, while an acknowledgement that the client
    // itself finds unusable leads to a new discovery.
    return Event == Dhcp4RcvdAck ? EFI_ABORTED : EFI_SUCCESS;  // say, the address answered an ARP probe
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  Deliver(Answer(DHCP4_MSG_ACK));
  RunFor(milliseconds(1));
  EXPECT_EQ(Types(), (std::vector<uint8_t>{DHCP4_MSG_DISCOVER, DHCP4_MSG_REQUEST, DHCP4_MSG_DECLINE}));
  EXPECT_EQ(Service.IoStatus, EFI_ABORTED);
  EXPECT_EQ(Service.State, Dhcp4Init);
  EXPECT_EQ(Completions, 1);
  // The callback is told of the DECLINE even after its own abort.
  EXPECT_EQ(Events.back(), Dhcp4SendDecline);
}

TEST_F(Dhcp4ClientTest, NakWhileRequestingStartsTheNextDiscoveryTry) {
  // Two discovery tries and one request try. A NAK uses up a discovery try, so the second NAK must
  // end the exchange.
  UseTries({4, 4}, {4});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  Reply Stranger;
  Stranger.Server = Ip(192, 168, 10, 2);
  Deliver(Answer(DHCP4_MSG_NAK, Stranger));  // not the server asked
  EXPECT_EQ(Service.State, Dhcp4Requesting);
  Deliver(Answer(DHCP4_MSG_NAK));
  ASSERT_EQ(Io.Sent.size(), 3u);
  EXPECT_EQ(Read(Io.Sent[2]).Type, DHCP4_MSG_DISCOVER);
  EXPECT_NE(Read(Io.Sent[2]).Xid, Read(Io.Sent[1]).Xid);
  // That was the last try.
  Deliver(Answer(DHCP4_MSG_OFFER));
  Deliver(Answer(DHCP4_MSG_NAK));
  // A millisecond is enough: with no try left, the time-out is reported at once and no further
  // wait runs.
  RunFor(milliseconds(1));
  EXPECT_EQ(Service.IoStatus, EFI_TIMEOUT);
  EXPECT_EQ(Completions, 1);
  EXPECT_EQ(Io.Sent.size(), 4u);
}

TEST_F(Dhcp4ClientTest, RequestWithoutAnswerMovesToTheNextDiscoveryTry) {
  UseTries({4, 4}, {2, 2});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  // Two request waits of at most three seconds each are over after six, so the second discovery
  // has left by then.
  RunFor(seconds(7));
  EXPECT_EQ(Types(), (std::vector<uint8_t>{DHCP4_MSG_DISCOVER, DHCP4_MSG_REQUEST, DHCP4_MSG_REQUEST,
                                           DHCP4_MSG_DISCOVER}));
  // The last discovery wait takes at most five seconds, so the time-out falls well within these
  // ten.
  RunFor(seconds(10));
  EXPECT_EQ(Service.IoStatus, EFI_TIMEOUT);
}

// ---- InitReboot --------------------------------------------------------------------

TEST_F(Dhcp4ClientTest, RebootRequestsTheKnownAddressAndFallsBackToDiscovery) {
  struct Case {
    const char *Name;
    bool Nak;
  };
  for (const Case &K : {Case{"NAK on a changed subnet", true}, Case{"no answer", false}}) {
    SCOPED_TRACE(K.Name);
    Io.Sent.clear();
    UseTries({4}, {2, 2});
    Service.Config.ClientAddress = {{10, 9, 8, 7}};
    // Set by hand, as Start picks the path by this state: from here it requests the configured
    // address without a discovery.
    Service.State = Dhcp4InitReboot;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Service.State, Dhcp4Rebooting);
    Message Request = Read(Io.Sent[0]);
    EXPECT_EQ(Request.Type, DHCP4_MSG_REQUEST);
    EXPECT_EQ(Request.WordOf(DHCP4_TAG_REQUEST_IP), Ip(10, 9, 8, 7));
    // No server has made an offer yet, so there is none to name, and the client address field
    // stays zero until the old address is confirmed.
    EXPECT_FALSE(Request.Has(DHCP4_TAG_SERVER_ID));
    EXPECT_EQ(Request.ClientAddr, 0u);
    if (K.Nak) {
      Deliver(Answer(DHCP4_MSG_NAK));
    } else {
      RunFor(seconds(6));
    }
    ASSERT_FALSE(Io.Sent.empty());
    EXPECT_EQ(Read(Io.Sent.back()).Type, DHCP4_MSG_DISCOVER);
    EXPECT_EQ(Service.State, Dhcp4Selecting);
    Deliver(Answer(DHCP4_MSG_OFFER));
    Deliver(Answer(DHCP4_MSG_ACK));
    EXPECT_EQ(Service.State, Dhcp4Bound);
    EXPECT_EQ(Service.Lease.ClientAddress, kOffered);
    // Drops the lease, so that the next round can start from a rebooting client again.
    Locked([&] {
      Dhcp4ClientReset(&Service, Dhcp4Init);
      return 0;
    });
  }
}

// ---- The lease ---------------------------------------------------------------------

TEST_F(Dhcp4ClientTest, RenewalAtT1RebindingAtT2AndTheLostLease) {
  UseCallback();
  Reply Short;
  Short.Lease = 1000;
  Bind(Short);
  // For this lease of 1000 seconds, T1 falls at 500 and T2 at 875. The clock stops a second before
  // T1 and then steps over it.
  RunFor(seconds(499));
  EXPECT_TRUE(Io.Sent.empty());
  RunFor(seconds(2));
  ASSERT_EQ(Io.Sent.size(), 1u);
  EXPECT_EQ(Service.State, Dhcp4Renewing);
  Message Renew = Read(Io.Sent[0]);
  EXPECT_EQ(Renew.Type, DHCP4_MSG_REQUEST);
  // When renewing, the client already uses its address: it goes into the header field instead of
  // an option, and the message goes from that address straight to the server.
  EXPECT_EQ(Renew.ClientAddr, kOffered);
  EXPECT_FALSE(Renew.Has(DHCP4_TAG_REQUEST_IP));
  EXPECT_FALSE(Renew.Has(DHCP4_TAG_SERVER_ID));
  EXPECT_FALSE(Renew.Broadcast);
  EXPECT_TRUE(Io.Sent[0].Lease);
  EXPECT_EQ(Io.Sent[0].From, kOffered);
  EXPECT_EQ(Io.Sent[0].To, kServer);
  // Half the time left to T2 (875 s), at least a minute, between requests.
  RunFor(seconds(874 - 501));
  std::vector<uint64_t> At;
  // Send times are counted from the acknowledgement and rounded to the nearest second. From 500,
  // half of the 375 left gives 687 and half of the 188 left gives 781. Half of the 94 left would
  // be 47, so the minimum of 60 applies and gives 841.
  for (SentMessage &M : Io.Sent) At.push_back((M.At - BoundAt + kSecond / 2) / kSecond);
  EXPECT_EQ(At, (std::vector<uint64_t>{500, 687, 781, 841})) << "relative to the acknowledgement";
  for (SentMessage &M : Io.Sent) EXPECT_EQ(M.To, kServer);
  // From 874 to 876 seconds, just past T2. The requests are now broadcast, as other servers may
  // answer, but still leave from the leased address.
  RunFor(seconds(2));
  EXPECT_EQ(Service.State, Dhcp4Rebinding);
  EXPECT_EQ(Io.Sent.back().To, 0xFFFFFFFFu);
  EXPECT_TRUE(Io.Sent.back().Lease);
  EXPECT_EQ(Read(Io.Sent.back()).ClientAddr, kOffered);
  // Entering a state is reported once, however many requests are sent in it.
  EXPECT_EQ(std::count(Events.begin(), Events.end(), Dhcp4EnterRenewing), 1);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), Dhcp4EnterRebinding), 1);
  // The lease runs out: the callback hears of it and discovery begins.
  RunFor(seconds(1000 - 877 + 1));
  // The steps add up to 1000 seconds, and with the millisecond run in Bind the clock is just past
  // the end of the lease.
  EXPECT_FALSE(Service.Bound);
  EXPECT_EQ(Service.State, Dhcp4Selecting);
  EXPECT_EQ(Read(Io.Sent.back()).Type, DHCP4_MSG_DISCOVER);
  EXPECT_NE(std::find(Events.begin(), Events.end(), Dhcp4AddressLost), Events.end());
  EXPECT_EQ(Completions, 0);  // nobody waits for an automatic renewal
}

TEST_F(Dhcp4ClientTest, AcknowledgedRenewalRestartsTheLease) {
  Reply Short;
  Short.Lease = 100;
  Bind(Short);
  // T1 of a 100-second lease is at 50, so one renewal request is out.
  RunFor(seconds(51));
  ASSERT_EQ(Io.Sent.size(), 1u);
  Reply Longer = Short;
  Longer.Lease = 200;
  Deliver(Answer(DHCP4_MSG_ACK, Longer));
  EXPECT_EQ(Service.State, Dhcp4Bound);
  EXPECT_EQ(Service.Lease.LeaseTime, 200u);
  // The socket bound to the leased address is needed for the renewal and is given up once that is
  // over.
  EXPECT_FALSE(Service.LeaseSocket.Configured);
  // T1 of the 200-second lease comes 100 seconds after the new acknowledgement. Silence at 98
  // shows that the old times no longer count, and the request by 102 that the new ones do.
  RunFor(seconds(98));
  EXPECT_EQ(Io.Sent.size(), 1u);
  RunFor(seconds(4));
  EXPECT_EQ(Io.Sent.size(), 2u);  // T1 of the new lease
}

TEST_F(Dhcp4ClientTest, NakWhileRenewingLosesTheLease) {
  UseCallback();
  Reply Short;
  Short.Lease = 100;
  Bind(Short);
  RunFor(seconds(51));
  Deliver(Answer(DHCP4_MSG_NAK));
  EXPECT_FALSE(Service.Bound);
  EXPECT_EQ(Service.State, Dhcp4Selecting);
  EXPECT_EQ(Read(Io.Sent.back()).Type, DHCP4_MSG_DISCOVER);
  // The callback hears of the NAK before the loss of the address, and both come before the new
  // discovery.
  EXPECT_EQ(Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4RcvdNak,
                                                  Dhcp4AddressLost, Dhcp4SendDiscover}));
}

TEST_F(Dhcp4ClientTest, RequestedRenewalEndsWithItsTries) {
  UseTries({4}, {2, 2});
  // The renewal time of this lease is far off, so the requests seen below are the ones the test
  // asks for.
  Bind();
  for (bool Rebind : {false, true}) {
    SCOPED_TRACE(Rebind);
    Io.Sent.clear();
    Completions = 0;
    // Renewing here does not go through Start, so the event and the pending status are set by
    // hand.
    Service.Completion = Done;
    Service.IoStatus = EFI_ALREADY_STARTED;
    ASSERT_EQ(Locked([&] { return Dhcp4ClientRenewRebind(&Service, Rebind); }), EFI_SUCCESS);
    EXPECT_EQ(Service.State, Rebind ? Dhcp4Rebinding : Dhcp4Renewing);
    EXPECT_EQ(Io.Sent[0].To, Rebind ? 0xFFFFFFFFu : kServer);
    // One exchange at a time: a second call is refused while the first is running and must not
    // disturb it.
    EXPECT_EQ(Locked([&] { return Dhcp4ClientRenewRebind(&Service, Rebind); }), EFI_ACCESS_DENIED);
    RunFor(seconds(6));
    EXPECT_EQ(Io.Sent.size(), 2u);
    EXPECT_EQ(Service.IoStatus, EFI_TIMEOUT);
    EXPECT_EQ(Completions, 1);
    // A renewal that the caller asked for gives up after its tries and leaves the lease in force,
    // so the next round and the last renewal below can still use it.
    EXPECT_EQ(Service.State, Dhcp4Bound);  // the lease as it was
    EXPECT_TRUE(Service.Bound);
  }
  Service.Completion = Done;
  Service.IoStatus = EFI_ALREADY_STARTED;
  Completions = 0;
  ASSERT_EQ(Locked([&] { return Dhcp4ClientRenewRebind(&Service, FALSE); }), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_ACK));
  RunFor(milliseconds(1));
  EXPECT_EQ(Service.IoStatus, EFI_SUCCESS);
  EXPECT_EQ(Completions, 1);
}

TEST_F(Dhcp4ClientTest, ReleaseGivesTheLeaseBack) {
  // Without a lease there is nothing to give back.
  EXPECT_EQ(Locked([&] { return Dhcp4ClientRelease(&Service); }), EFI_ACCESS_DENIED);
  Bind();
  EXPECT_EQ(Locked([&] { return Dhcp4ClientRelease(&Service); }), EFI_SUCCESS);
  ASSERT_EQ(Io.Sent.size(), 1u);
  Message Release = Read(Io.Sent[0]);
  EXPECT_EQ(Release.Type, DHCP4_MSG_RELEASE);
  EXPECT_EQ(Release.ClientAddr, kOffered);
  EXPECT_EQ(Release.WordOf(DHCP4_TAG_SERVER_ID), kServer);
  EXPECT_FALSE(Release.Has(DHCP4_TAG_PARA_LIST));
  EXPECT_EQ(Io.Sent[0].To, kServer);
  EXPECT_TRUE(Io.Sent[0].Lease);
  EXPECT_EQ(Service.State, Dhcp4Init);
  EXPECT_FALSE(Service.Bound);
  // The stored acknowledgement goes together with the lease it describes.
  EXPECT_EQ(Service.Reply, nullptr);
  // Far beyond the renewal time the lease had, so a timer left running would show.
  RunFor(seconds(4000));
  EXPECT_EQ(Io.Sent.size(), 1u);  // no renewal of a released lease
}

TEST_F(Dhcp4ClientTest, ResetInsideTheCallbackEndsEverything) {
  UseCallback();
  OnEvent = [&](EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
    // The callback is called from within the client's input handling, already at TPL_CALLBACK, so
    // no Locked is needed. The client has to notice on return that it was reset, and must not send
    // the request although the callback returns success.
    if (Event == Dhcp4SelectOffer) Dhcp4ClientReset(&Service, Dhcp4Stopped);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Deliver(Answer(DHCP4_MSG_OFFER));
  // As long as the whole default discovery schedule is given in the first test, so a retry still
  // pending would have left by now.
  RunFor(seconds(70));
  EXPECT_EQ(Io.Sent.size(), 1u);
  EXPECT_EQ(Service.State, Dhcp4Stopped);
  // A reset leaves its reason in IoStatus but does not signal the caller's event.
  EXPECT_EQ(Completions, 0);
  EXPECT_EQ(Service.IoStatus, EFI_ABORTED);
}

}  // namespace
}  // namespace dhcp4test
