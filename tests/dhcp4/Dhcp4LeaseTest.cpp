// What the client takes from a server's offer or acknowledgement, and
// what it refuses: each case is one way a server may be wrong.
#include <gtest/gtest.h>

#include "dhcp4/Dhcp4Lease.h"
#include "hostfw/Fixture.h"
#include "tests/dhcp4/Dhcp4Packets.h"

namespace dhcp4test {
namespace {

// Checks how a server message is judged and which lease comes out of it, without a network or a
// running client. Each case joins raw options into a list, OfferWith() wraps them in a packet
// image, and Check() passes that image through Dhcp4ReadServerMessage() and then
// Dhcp4CheckLease(). One table expects a particular refusal for each fault, the other expects
// acceptance with exact lease values, including the defaults used for absent or unusable options.
// The last test looks only at the message type the reader reports.
class Dhcp4LeaseTest : public hostfw::FirmwareTest {};

struct Verdict {
  Dhcp4Refusal Refusal;
  Dhcp4Lease Lease;
  uint8_t Type;
};

// Reading must succeed even for offers that are refused later: a wrong option value is a matter
// for the lease check, not for the reader. The reader's status is checked with EXPECT because
// gtest's ASSERT macros need a function returning void.
Verdict Check(const PacketImage &P) {
  Bytes Image = P.Image();
  Dhcp4ServerMessage Message;
  Verdict Out{};
  EXPECT_EQ(Dhcp4ReadServerMessage(AsPacket(Image), &Message), EFI_SUCCESS);
  Out.Type = Message.Type;
  Out.Refusal = Dhcp4CheckLease(&Message, &Out.Lease);
  return Out;
}

// The usual offer with its options replaced by Options (an end appended).
PacketImage OfferWith(uint32_t Offered, Bytes Options) {
  PacketImage P;
  P.YourAddr = Offered;
  P.Options = Join({Options, {255}});
  return P;
}

// Ready-made raw options, each a code, a length and a big-endian value. kLease, for example, is
// 51, 4, 0, 0, 14, 16 for 3600 seconds. Cases leave one out, repeat it or put a broken one in its
// place.
const Bytes kType = Option(53, {DHCP4_MSG_OFFER});
const Bytes kServer = Option(54, Addr(192, 168, 10, 1));
const Bytes kLease = Option(51, Word(3600));
const Bytes kMask = Option(1, Addr(255, 255, 255, 0));

TEST_F(Dhcp4LeaseTest, OffersThatCannotBeUsedAreRefused) {
  struct Case {
    const char *Name;
    uint32_t Offered;
    Bytes Options;
    Dhcp4Refusal Expected;
  };
  const uint32_t Good = Ip(192, 168, 10, 50);
  const Case Cases[] = {
      {"address 0.0.0.0", 0, Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"limited broadcast", Ip(255, 255, 255, 255), Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"multicast", Ip(224, 0, 0, 9), Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"class E", Ip(240, 0, 0, 1), Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"loopback", Ip(127, 0, 0, 5), Join({kType, kServer, kLease, Option(1, Addr(255, 0, 0, 0))}),
       Dhcp4RefusedAddress},
      {"this network", Ip(0, 1, 2, 3), Join({kType, kServer, kLease, Option(1, Addr(255, 0, 0, 0))}),
       Dhcp4RefusedAddress},
      {"the subnet's own address", Ip(192, 168, 10, 0), Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"the subnet's broadcast", Ip(192, 168, 10, 255), Join({kType, kServer, kLease, kMask}), Dhcp4RefusedAddress},
      {"non-contiguous mask", Good, Join({kType, kServer, kLease, Option(1, Addr(255, 0, 255, 0))}),
       Dhcp4RefusedMask},
      {"mask of 31 bits", Good, Join({kType, kServer, kLease, Option(1, Addr(255, 255, 255, 254))}),
       Dhcp4RefusedMask},
      {"mask of 32 bits", Good, Join({kType, kServer, kLease, Option(1, Addr(255, 255, 255, 255))}),
       Dhcp4RefusedMask},
      {"mask 0.0.0.0", Good, Join({kType, kServer, kLease, Option(1, Addr(0, 0, 0, 0))}), Dhcp4RefusedMask},
      {"mask of three bytes", Good, Join({kType, kServer, kLease, Option(1, {255, 255, 255})}), Dhcp4RefusedMask},
      {"mask twice", Good, Join({kType, kServer, kLease, kMask, kMask}), Dhcp4RefusedMask},
      {"no server identifier", Good, Join({kType, kLease, kMask}), Dhcp4RefusedServerId},
      {"server identifier of three bytes", Good, Join({kType, Option(54, {192, 168, 10}), kLease, kMask}),
       Dhcp4RefusedServerId},
      {"server identifier twice", Good, Join({kType, kServer, kServer, kLease, kMask}), Dhcp4RefusedServerId},
      {"server identifier 0.0.0.0", Good, Join({kType, Option(54, Addr(0, 0, 0, 0)), kLease, kMask}),
       Dhcp4RefusedServerId},
      {"server identifier broadcast", Good, Join({kType, Option(54, Addr(255, 255, 255, 255)), kLease, kMask}),
       Dhcp4RefusedServerId},
      {"server identifier multicast", Good, Join({kType, Option(54, Addr(239, 1, 1, 1)), kLease, kMask}),
       Dhcp4RefusedServerId},
      {"lease of two bytes", Good, Join({kType, kServer, Option(51, {0, 1}), kMask}), Dhcp4RefusedLease},
      {"lease of 0 s", Good, Join({kType, kServer, Option(51, Word(0)), kMask}), Dhcp4RefusedLease},
      {"lease twice", Good, Join({kType, kServer, kLease, kLease, kMask}), Dhcp4RefusedLease},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Verdict V = Check(OfferWith(K.Offered, K.Options));
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(V.Refusal, K.Expected) << Dhcp4RefusalName(V.Refusal);
  }
}

TEST_F(Dhcp4LeaseTest, UsableOffersGiveTheirLease) {
  struct Case {
    const char *Name;
    uint32_t Offered;
    Bytes Options;
    // Addresses are numbers as Ip() makes them, first byte highest. Router 0 means that no usable
    // router was found; the offer is accepted all the same.
    uint32_t Mask, Router, LeaseTime, T1, T2;
  };
  const uint32_t Good = Ip(192, 168, 10, 50);
  const uint32_t C24 = Ip(255, 255, 255, 0);
  // A missing lease time counts as infinite, and T1 and T2 become infinite with it; a lease time
  // of 0 that is present is refused in the test above.
  const uint32_t Infinite = kDhcp4InfiniteLease;
  const Case Cases[] = {
      {"router in the subnet", Good, Join({kType, kServer, kLease, kMask, Option(3, Addr(192, 168, 10, 1))}), C24,
       Ip(192, 168, 10, 1), 3600, 1800, 3150},
      {"router outside the subnet is ignored", Good, Join({kType, kServer, kLease, kMask, Option(3, Addr(10, 0, 0, 1))}),
       C24, 0, 3600, 1800, 3150},
      {"the first router inside is taken",
       Good, Join({kType, kServer, kLease, kMask, Option(3, Join({Addr(10, 0, 0, 1), Addr(192, 168, 10, 254)}))}), C24,
       Ip(192, 168, 10, 254), 3600, 1800, 3150},
      {"routers that are the client or the broadcast are skipped", Good,
       Join({kType, kServer, kLease, kMask,
             Option(3, Join({Addr(192, 168, 10, 50), Addr(192, 168, 10, 255), Addr(192, 168, 10, 2)}))}),
       C24, Ip(192, 168, 10, 2), 3600, 1800, 3150},
      {"router list of six bytes is ignored", Good,
       Join({kType, kServer, kLease, kMask, Option(3, {192, 168, 10, 1, 192, 168})}), C24, 0, 3600, 1800, 3150},
      {"router list split over two options is joined", Good,
       Join({kType, kServer, kLease, kMask, Option(3, {192, 168}), Option(3, {10, 9})}), C24, Ip(192, 168, 10, 9),
       3600, 1800, 3150},
      {"no mask: the classful one", Ip(10, 1, 2, 3), Join({kType, kServer, kLease}), Ip(255, 0, 0, 0), 0, 3600, 1800,
       3150},
      {"no lease time: a lease without end", Good, Join({kType, kServer, kMask}), C24, 0, Infinite, Infinite,
       Infinite},
      {"the server's T1 and T2", Good, Join({kType, kServer, kLease, kMask, Option(58, Word(100)), Option(59, Word(200))}),
       C24, 0, 3600, 100, 200},
      {"T1 not below T2: defaults", Good,
       Join({kType, kServer, kLease, kMask, Option(58, Word(300)), Option(59, Word(200))}), C24, 0, 3600, 1800, 3150},
      {"T2 not below the lease: defaults", Good,
       Join({kType, kServer, kLease, kMask, Option(58, Word(100)), Option(59, Word(3600))}), C24, 0, 3600, 1800,
       3150},
      {"T1 of three bytes: its default", Good,
       Join({kType, kServer, kLease, kMask, Option(58, {0, 0, 100}), Option(59, Word(3000))}), C24, 0, 3600, 1800,
       3000},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Verdict V = Check(OfferWith(K.Offered, K.Options));
    // A refused offer has no lease worth comparing, so this ends the whole test, later cases
    // included.
    ASSERT_EQ(V.Refusal, Dhcp4Accepted) << Dhcp4RefusalName(V.Refusal);
    EXPECT_EQ(V.Lease.ClientAddress, K.Offered);
    // Every case in the table uses kServer, so the expected server is fixed.
    EXPECT_EQ(V.Lease.ServerId, Ip(192, 168, 10, 1));
    EXPECT_EQ(V.Lease.SubnetMask, K.Mask);
    EXPECT_EQ(V.Lease.Router, K.Router);
    EXPECT_EQ(V.Lease.LeaseTime, K.LeaseTime);
    EXPECT_EQ(V.Lease.T1, K.T1);
    EXPECT_EQ(V.Lease.T2, K.T2);
  }
}

TEST_F(Dhcp4LeaseTest, MessageTypeMustBeOneByte) {
  // Lease time and mask are missing here, but the type is read on its own, before the lease check.
  EXPECT_EQ(Check(OfferWith(Ip(192, 168, 10, 50), Join({kType, kServer}))).Type, DHCP4_MSG_OFFER);
  // Two type options, like the empty one below, yield type 0 rather than a failed read; neither
  // the first nor the last copy wins.
  EXPECT_EQ(Check(OfferWith(Ip(192, 168, 10, 50), Join({kType, Option(53, {DHCP4_MSG_ACK}), kServer}))).Type, 0);
  EXPECT_EQ(Check(OfferWith(Ip(192, 168, 10, 50), Join({Option(53, {}), kServer}))).Type, 0);
  // Options in an overloaded field count as well.
  PacketImage P = OfferWith(Ip(192, 168, 10, 50), Join({Option(52, {1}), kServer}));
  // The options field holds no type here. Overload value 1 sends the reader on to the file field,
  // where the only one lies.
  P.File = Join({kType, {255}});
  EXPECT_EQ(Check(P).Type, DHCP4_MSG_OFFER);
}

}  // namespace
}  // namespace dhcp4test
