// The IGMP host: reports on join and on query, their delays in ticks, the
// IGMPv1 querier, suppression, leaves and the shared link address rule.
// Membership changes go through the service directly; reports are checked
// on the wire.

#include <algorithm>

#include "runtime/ByteOrder.h"
#include "tests/ravonet/Ip4HostFixture.h"

namespace {

using namespace ip4test;

constexpr UINT32 kGroup = Ip(239, 1, 1, 1);

class Ip4IgmpTest : public Ip4HostTest {
 protected:
  void SetUp() override {
    Ip4HostTest::SetUp();
    std::memset(&Member, 0, sizeof(Member));
    Member.Service = Service;
    // Half way between two ticks, so that every whole second run below
    // crosses exactly that many ticks.
    Run(std::chrono::milliseconds(500));
  }

  EFI_STATUS Join(UINT32 Group) {
    TplGuard Guard(TPL_CALLBACK);
    return Ip4IgmpJoin(&Member, Group);
  }
  EFI_STATUS Leave(UINT32 Group) {
    TplGuard Guard(TPL_CALLBACK);
    return Ip4IgmpLeave(&Member, Group);
  }
  EFI_STATUS Input(const std::vector<uint8_t> &Message, UINT32 From = Ip(192, 168, 1, 1),
                   UINT32 To = kIp4AllSystemsGroup) {
    Ip4Head Head = HostHead(From, To, kIp4ProtocolIgmp);
    TplGuard Guard(TPL_CALLBACK);
    return Ip4IgmpInput(Service, &Head, Payload(Message));
  }
  Ip4IgmpGroup *Find(UINT32 Group) { return Ip4IgmpFindGroup(&Service->IgmpState, Group); }

  // Every IGMP message on the wire must be one of ours as a router expects
  // it: TTL 1, router alert, to the group's link address, checksums right.
  std::vector<Datagram> Messages() {
    std::vector<Datagram> Out = TakeDatagrams(kIp4ProtocolIgmp);
    for (const Datagram &D : Out) {
      EXPECT_EQ(D.Ttl, 1);
      EXPECT_EQ(D.Source, kOurIp);
      EXPECT_EQ(D.Options, (std::vector<uint8_t>{0x94, 0x04, 0x00, 0x00}));
      EXPECT_TRUE(D.HeaderChecksumOk);
      EXPECT_EQ(D.Payload.size(), 8u);
      EXPECT_EQ(Checksum(D.Payload.data(), D.Payload.size()), 0);
      EXPECT_EQ(D.Payload[1], 0);  // hosts send no maximum response time
      Mac Expected = hostfw::net::MulticastMacOf(Wire(D.Destination));
      EXPECT_EQ(D.DestinationMac, Expected);
    }
    return Out;
  }
  static UINT32 GroupOf(const Datagram &D) {
    return LoadBe32(&D.Payload[4]);
  }

  Ip4Instance Member;  // stands for the joining instance: only its service is used
};

TEST_F(Ip4IgmpTest, InitJoinsAllSystemsWithoutReport) {
  Ip4IgmpGroup *All = Find(kIp4AllSystemsGroup);
  ASSERT_NE(All, nullptr);
  EXPECT_EQ(All->RefCnt, 1);
  EXPECT_EQ(All->DelayTime, 0);
  EXPECT_FALSE(All->ReportedByUs);
  AssignAddress();
  Run(std::chrono::seconds(15));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Ip4IgmpTest, JoinReportsAtOnceAndTenTicksLater) {
  AssignAddress();
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  ASSERT_EQ(GroupsSpy::Count(true), 1u);
  Run(std::chrono::milliseconds(100));
  std::vector<Datagram> First = Messages();
  ASSERT_EQ(First.size(), 1u);
  EXPECT_EQ(First[0].Destination, kGroup);
  EXPECT_EQ(First[0].Payload[0], kIgmpV2MembershipReport);
  EXPECT_EQ(GroupOf(First[0]), kGroup);

  // A second member only counts.
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup)->RefCnt, 2);
  EXPECT_EQ(GroupsSpy::Count(true), 1u);

  Run(std::chrono::milliseconds(9000));  // nine ticks
  EXPECT_TRUE(Messages().empty());
  Run(std::chrono::milliseconds(1000));  // the tenth
  std::vector<Datagram> Second = Messages();
  ASSERT_EQ(Second.size(), 1u);
  EXPECT_EQ(Second[0].Payload[0], kIgmpV2MembershipReport);
  EXPECT_TRUE(Find(kGroup)->ReportedByUs);
  Run(std::chrono::seconds(30));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Ip4IgmpTest, JoinThatCannotReportLeavesNothing) {
  // No address yet: the report cannot leave, so no record and no link
  // membership stay behind.
  EXPECT_EQ(Join(kGroup), EFI_NO_MAPPING);
  EXPECT_EQ(Find(kGroup), nullptr);
  EXPECT_EQ(GroupsSpy::Count(true), 0u);

  AssignAddress();
  GroupsSpy::FailWith = EFI_DEVICE_ERROR;
  EXPECT_EQ(Join(kGroup), EFI_DEVICE_ERROR);
  EXPECT_EQ(Find(kGroup), nullptr);
}

TEST_F(Ip4IgmpTest, QueriesSetDelays) {
  AssignAddress();
  const UINT32 Other = Ip(239, 2, 2, 2);
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  ASSERT_EQ(Join(Other), EFI_SUCCESS);
  // An instance's own join of the all-systems group changes nothing below.
  ASSERT_EQ(Join(kIp4AllSystemsGroup), EFI_SUCCESS);
  Run(std::chrono::seconds(11));  // both joins fully reported
  Messages();
  Ip4IgmpGroup *All = Find(kIp4AllSystemsGroup);
  EXPECT_EQ(All->RefCnt, 2);

  struct Case {
    const char *Name;
    UINT8 MaxResp;
    UINT32 Group;
    INTN PendingOther;  // DelayTime of Other before the query
    INTN Group1, Group2;  // DelayTime after
  };
  const Case Cases[] = {
      {"general, 10 s", 100, 0, 0, 10, 10},
      {"general keeps shorter pending", 100, 0, 3, 10, 3},
      {"general, 0.5 s rounds up to 1", 5, 0, 0, 1, 1},
      {"general, 2.5 s", 25, 0, 7, 2, 2},
      {"group-specific", 50, kGroup, 0, 5, 0},
      {"for all-systems: nothing", 100, kIp4AllSystemsGroup, 0, 0, 0},
      {"for a group not joined: nothing", 100, Ip(239, 9, 9, 9), 0, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Find(kGroup)->DelayTime = 0;
    Find(Other)->DelayTime = C.PendingOther;
    EXPECT_EQ(Input(IgmpMessage(kIgmpMembershipQuery, C.MaxResp, C.Group)), EFI_SUCCESS);
    EXPECT_EQ(Find(kGroup)->DelayTime, C.Group1);
    EXPECT_EQ(Find(Other)->DelayTime, C.Group2);
    // The all-systems group is never reported (RFC 2236, section 6).
    EXPECT_EQ(All->DelayTime, 0);
    EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 0);
  }

  // The general query's reports leave when the delay runs out, not before:
  // one per joined group, none for all-systems.
  Find(kGroup)->DelayTime = Find(Other)->DelayTime = 0;
  ASSERT_EQ(Input(IgmpMessage(kIgmpMembershipQuery, 30, 0)), EFI_SUCCESS);
  Run(std::chrono::seconds(2));
  EXPECT_TRUE(Messages().empty());
  Run(std::chrono::seconds(1));
  std::vector<Datagram> Reports = Messages();
  std::vector<UINT32> Reported;
  for (const Datagram &D : Reports) {
    EXPECT_EQ(D.Payload[0], kIgmpV2MembershipReport);
    EXPECT_EQ(D.Destination, GroupOf(D));
    Reported.push_back(GroupOf(D));
  }
  std::sort(Reported.begin(), Reported.end());
  EXPECT_EQ(Reported, (std::vector<UINT32>{kGroup, Other}));
}

TEST_F(Ip4IgmpTest, BadQueriesAreDropped) {
  AssignAddress();
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  Run(std::chrono::seconds(11));
  std::vector<uint8_t> Wrong = IgmpMessage(kIgmpMembershipQuery, 0, 0);
  Wrong[2] ^= 0x01;
  EXPECT_EQ(Input(Wrong), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Short = IgmpMessage(kIgmpMembershipQuery, 100, 0);
  Short.resize(7);
  EXPECT_EQ(Input(Short), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
  EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 0);
  // Unknown types are taken and ignored.
  EXPECT_EQ(Input(IgmpMessage(0x22, 0, kGroup)), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
}

TEST_F(Ip4IgmpTest, VersionOneQuerierFor400Seconds) {
  AssignAddress();
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  Run(std::chrono::seconds(11));
  Messages();

  ASSERT_EQ(Input(IgmpMessage(kIgmpMembershipQuery, 0, 0)), EFI_SUCCESS);
  EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 400);
  EXPECT_EQ(Find(kGroup)->DelayTime, 10);  // a v1 query stands for 10 s
  Run(std::chrono::seconds(10));
  std::vector<Datagram> Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);  // the group, not all-systems
  EXPECT_EQ(GroupOf(Reports[0]), kGroup);
  EXPECT_EQ(Reports[0].Payload[0], kIgmpV1MembershipReport);

  // While the v1 querier is assumed present a join reports in version 1
  // and the last leave is silent.
  const UINT32 Other = Ip(239, 3, 3, 3);
  ASSERT_EQ(Join(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], kIgmpV1MembershipReport);
  Run(std::chrono::seconds(11));
  Messages();
  ASSERT_EQ(Leave(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  EXPECT_TRUE(Messages().empty());

  // 400 ticks after the query it is gone: version 2 and leaves again.
  EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 400 - 21);
  Run(std::chrono::seconds(400 - 21 - 1));
  EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 1);
  Run(std::chrono::seconds(1));
  EXPECT_EQ(Service->IgmpState.V1QuerierTimer, 0);
  ASSERT_EQ(Join(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], kIgmpV2MembershipReport);
  ASSERT_EQ(Leave(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], kIgmpLeaveGroup);
  EXPECT_EQ(Reports[0].Destination, kIp4AllRoutersGroup);
  EXPECT_EQ(GroupOf(Reports[0]), Other);
}

TEST_F(Ip4IgmpTest, ReportFromAnotherHostSuppressesOursAndTheLeave) {
  AssignAddress();
  const UINT32 Other = Ip(239, 4, 4, 4);
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  ASSERT_EQ(Join(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  ASSERT_EQ(Messages().size(), 2u);

  // Another host reports kGroup (either version) while our repeat is due.
  ASSERT_EQ(Input(IgmpMessage(kIgmpV2MembershipReport, 0, kGroup), kOtherIp, kGroup), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
  EXPECT_FALSE(Find(kGroup)->ReportedByUs);
  EXPECT_EQ(Find(Other)->DelayTime, 10);
  Run(std::chrono::seconds(10));
  std::vector<Datagram> Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(GroupOf(Reports[0]), Other);

  // A report while nothing is pending changes nothing.
  ASSERT_EQ(Input(IgmpMessage(kIgmpV1MembershipReport, 0, Other), kOtherIp, Other), EFI_SUCCESS);
  EXPECT_TRUE(Find(Other)->ReportedByUs);

  // The other host reported last: it leaves, not us.
  ASSERT_EQ(Leave(kGroup), EFI_SUCCESS);
  ASSERT_EQ(Leave(Other), EFI_SUCCESS);
  Run(std::chrono::milliseconds(100));
  Reports = Messages();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], kIgmpLeaveGroup);
  EXPECT_EQ(GroupOf(Reports[0]), Other);
}

TEST_F(Ip4IgmpTest, LeaveKeepsSharedLinkAddressAndCountsMembers) {
  AssignAddress();
  // 224.1.1.1 and 225.129.1.1 share 01:00:5e:01:01:01.
  const UINT32 A = Ip(224, 1, 1, 1);
  const UINT32 B = Ip(225, 129, 1, 1);
  ASSERT_EQ(Join(A), EFI_SUCCESS);
  ASSERT_EQ(Join(A), EFI_SUCCESS);
  ASSERT_EQ(Join(B), EFI_SUCCESS);
  EXPECT_EQ(Ip4IgmpCountMac(&Service->IgmpState, &Find(A)->Mac), 2);
  GroupsSpy::Calls.clear();

  ASSERT_EQ(Leave(A), EFI_SUCCESS);  // one member remains
  ASSERT_NE(Find(A), nullptr);
  ASSERT_EQ(Leave(A), EFI_SUCCESS);  // B still needs the link address
  EXPECT_EQ(Find(A), nullptr);
  EXPECT_EQ(GroupsSpy::Count(false), 0u);
  ASSERT_EQ(Leave(B), EFI_SUCCESS);
  ASSERT_EQ(GroupsSpy::Count(false), 1u);
  EXPECT_EQ(std::memcmp(&GroupsSpy::Calls.back().Mac, hostfw::net::MulticastMacOf(Wire(B)).data(), 6), 0);
  EXPECT_EQ(Leave(B), EFI_NOT_FOUND);
  EXPECT_EQ(Leave(Ip(239, 8, 8, 8)), EFI_NOT_FOUND);
}

TEST_F(Ip4IgmpTest, FailedLinkLeaveKeepsTheMembership) {
  AssignAddress();
  ASSERT_EQ(Join(kGroup), EFI_SUCCESS);
  GroupsSpy::FailWith = EFI_DEVICE_ERROR;
  EXPECT_EQ(Leave(kGroup), EFI_DEVICE_ERROR);
  ASSERT_NE(Find(kGroup), nullptr);
  EXPECT_EQ(Find(kGroup)->RefCnt, 1);  // still ours: another join must not take it over
  GroupsSpy::FailWith = EFI_SUCCESS;
  // MNP no longer knowing the address counts as left.
  GroupsSpy::FailWith = EFI_NOT_FOUND;
  EXPECT_EQ(Leave(kGroup), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup), nullptr);
}

}  // namespace
