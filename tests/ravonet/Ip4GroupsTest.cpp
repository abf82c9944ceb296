// Groups and Routes of a child: argument checks, statuses, the instance's
// own group array and route table, and the shared IGMP records behind them.

#include "runtime/ByteOrder.h"
#include "tests/ravonet/Ip4HostFixture.h"

namespace {

using namespace ip4test;

// The helpers take and return IPv4 addresses as host-order UINT32 values, as Ip() builds them, and
// Efi() turns each into the byte form the protocol expects. Join, Leave and Route hand back the
// raw status, so a test can check refusals as well as successes.
class Ip4GroupsTest : public Ip4HostTest {
 protected:
  static EFI_STATUS Join(EFI_IP4_PROTOCOL *Ip4, UINT32 Group) {
    EFI_IPv4_ADDRESS A = Efi(Group);
    return Ip4->Groups(Ip4, TRUE, &A);
  }
  static EFI_STATUS Leave(EFI_IP4_PROTOCOL *Ip4, UINT32 Group) {
    EFI_IPv4_ADDRESS A = Efi(Group);
    return Ip4->Groups(Ip4, FALSE, &A);
  }
  // Reads the instance's private array rather than asking GetModeData. Entries are stored in
  // network order, so each is swapped before it can be compared with Ip() values, and the array's
  // own order is kept.
  static std::vector<UINT32> Joined(EFI_IP4_PROTOCOL *Ip4) {
    Ip4Instance *I = InstanceOf(Ip4);
    std::vector<UINT32> Out;
    for (UINT32 K = 0; K < I->JoinedGroupCount; K++) Out.push_back(NTOHL(I->JoinedGroups[K]));
    return Out;
  }
  static EFI_STATUS Route(EFI_IP4_PROTOCOL *Ip4, BOOLEAN Delete, UINT32 Subnet, UINT32 Mask, UINT32 Gateway) {
    EFI_IPv4_ADDRESS S = Efi(Subnet), M = Efi(Mask), G = Efi(Gateway);
    return Ip4->Routes(Ip4, Delete, &S, &M, &G);
  }
  // Leave messages on the wire, in order, by group.
  std::vector<UINT32> LeavesSent() {
    std::vector<UINT32> Out;
    for (const Datagram &D : TakeDatagrams(kIp4ProtocolIgmp)) {
      // The size test must come first: it keeps the type byte and the four group bytes at offset 4
      // inside the payload. Other IGMP messages, such as membership reports, are skipped.
      if (D.Payload.size() == 8 && D.Payload[0] == kIgmpLeaveGroup) {
        Out.push_back(LoadBe32(&D.Payload[4]));
      }
    }
    return Out;
  }
};

// Arguments are judged before state: on the same unconfigured child a bad address gives
// EFI_INVALID_PARAMETER, and only a valid multicast one gets as far as EFI_NOT_STARTED.
TEST_F(Ip4GroupsTest, ArgumentsAndStates) {
  EFI_IP4_PROTOCOL *Fresh = NewChild();
  EFI_IPv4_ADDRESS Group = Efi(Ip(239, 1, 1, 1));
  EFI_IPv4_ADDRESS Unicast = Efi(Ip(10, 0, 0, 1));
  EFI_IPv4_ADDRESS ClassE = Efi(Ip(240, 0, 0, 1));
  EXPECT_EQ(Fresh->Groups(nullptr, TRUE, &Group), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh->Groups(Fresh, FALSE, &ClassE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Route(Fresh, FALSE, 0, 0, 0), EFI_NOT_STARTED);

  // A default-address child before the service has an address.
  InstallDhcp();
  EFI_IP4_CONFIG_DATA C = FixedConfig();
  C.UseDefaultAddress = TRUE;
  EXPECT_EQ(Fresh->Configure(Fresh, &C), EFI_NO_MAPPING);  // configured, waiting for the address
  // The answer has moved on from EFI_NOT_STARTED, which shows that Configure kept the
  // configuration although it returned an error status.
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(Route(Fresh, FALSE, 0, 0, 0), EFI_NO_MAPPING);
}

TEST_F(Ip4GroupsTest, JoinAndLeaveStatuses) {
  EFI_IP4_PROTOCOL *Ip4 = FixedChild();
  ASSERT_EQ(Join(Ip4, kIp4AllSystemsGroup), EFI_SUCCESS);
  EXPECT_EQ(Join(Ip4, kIp4AllSystemsGroup), EFI_ALREADY_STARTED);
  EXPECT_EQ(InstanceOf(Ip4)->JoinedGroupCount, 1u);
  // One reference is the service's own and one is this child's; the refused second join added
  // none.
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, kIp4AllSystemsGroup)->RefCnt, 2);
  EXPECT_EQ(Leave(Ip4, Ip(239, 7, 7, 7)), EFI_NOT_FOUND);

  // A link that refuses the membership fails the join, and nothing changes.
  GroupsSpy::FailWith = EFI_DEVICE_ERROR;
  EXPECT_EQ(Join(Ip4, Ip(239, 5, 5, 5)), EFI_DEVICE_ERROR);
  EXPECT_EQ(Joined(Ip4), std::vector<UINT32>{kIp4AllSystemsGroup});
  GroupsSpy::FailWith = EFI_SUCCESS;
  Fw->FailAllocation(1);
  // The link accepts memberships again by now, so this failure comes from the allocation alone.
  EXPECT_EQ(Join(Ip4, Ip(239, 5, 5, 5)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, Ip(239, 5, 5, 5)), nullptr);

  // The service's membership of all-systems outlives ours.
  ASSERT_EQ(Leave(Ip4, kIp4AllSystemsGroup), EFI_SUCCESS);
  // Leaving the last group drops the array itself, not just its count.
  EXPECT_EQ(InstanceOf(Ip4)->JoinedGroups, nullptr);
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, kIp4AllSystemsGroup)->RefCnt, 1);
  // The count only fell from 2 to 1, so the link was never told to drop the group.
  EXPECT_EQ(GroupsSpy::Count(false), 0u);
}

TEST_F(Ip4GroupsTest, LeaveAllGoesLastJoinedFirstAndModeDataShowsJoinOrder) {
  EFI_IP4_PROTOCOL *Ip4 = FixedChild();
  // A null group is valid only when leaving, where it means every group; having none to leave
  // still counts as success.
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);  // nothing joined
  const std::vector<UINT32> Groups = {Ip(239, 1, 1, 1), Ip(239, 1, 1, 2), Ip(239, 1, 1, 3)};
  for (UINT32 G : Groups) ASSERT_EQ(Join(Ip4, G), EFI_SUCCESS);
  EXPECT_EQ(Joined(Ip4), Groups);

  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.GroupCount, 3u);
  for (UINT32 K = 0; K < 3; K++) {
    // GroupTable holds network-order bytes, so it is compared with Efi() output and not with the
    // host-order value.
    EXPECT_EQ(std::memcmp(&Mode.GroupTable[K], Efi(Groups[K]).Addr, 4), 0);
  }

  // Lets the traffic caused by the joins go out, then discards it, so that LeavesSent below sees
  // only what the leave-all produces.
  Run(std::chrono::milliseconds(100));
  TakeDatagrams(kIp4ProtocolIgmp);
  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Ip4)->JoinedGroups, nullptr);
  EXPECT_EQ(InstanceOf(Ip4)->JoinedGroupCount, 0u);
  EXPECT_EQ(GroupsSpy::Count(false), 3u);
  Run(std::chrono::milliseconds(100));
  // Joined as .1, .2, .3, the groups are left as .3, .2, .1.
  EXPECT_EQ(LeavesSent(), (std::vector<UINT32>{Groups[2], Groups[1], Groups[0]}));
}

// The shared record is counted per instance: two joins bring it to 2, the first leave to 1, and
// the link hears of a leave only when it reaches 0.
TEST_F(Ip4GroupsTest, GroupOfTwoInstancesStaysUntilBothLeave) {
  EFI_IP4_PROTOCOL *First = FixedChild();
  EFI_IP4_PROTOCOL *Second = FixedChild();
  const UINT32 G = Ip(239, 6, 6, 6);
  ASSERT_EQ(Join(First, G), EFI_SUCCESS);
  ASSERT_EQ(Join(Second, G), EFI_SUCCESS);
  ASSERT_EQ(Leave(First, G), EFI_SUCCESS);
  EXPECT_EQ(GroupsSpy::Count(false), 0u);
  EXPECT_NE(Ip4IgmpFindGroup(&Service->IgmpState, G), nullptr);
  // The shared record still exists here, so the refusal rests on the instance's own list, not on
  // the service's.
  EXPECT_EQ(Leave(First, G), EFI_NOT_FOUND);
  // Resetting the second instance leaves its groups.
  ASSERT_EQ(Second->Configure(Second, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GroupsSpy::Count(false), 1u);
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, G), nullptr);
}

TEST_F(Ip4GroupsTest, RoutesOfTheInstanceOnly) {
  EFI_IP4_PROTOCOL *Ip4 = FixedChild();
  Ip4RouteTable *Table = InstanceOf(Ip4)->InstanceRoutes;
  // Both counts are taken up front because configuring may already have added routes; the checks
  // at the end are relative to them.
  const UINT32 EntriesBefore = Table->EntryCount;
  const UINT32 DefaultBefore = Service->DefaultRoutes->EntryCount;
  // Zero is acceptable as subnet, mask and gateway alike, as the default route case below shows,
  // so each refusal here is due to the null pointer.
  EFI_IPv4_ADDRESS A = Efi(0);
  EXPECT_EQ(Ip4->Routes(nullptr, FALSE, &A, &A, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, nullptr, &A, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &A, nullptr, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &A, &A, nullptr), EFI_INVALID_PARAMETER);

  // The cases share one table and depend on their order: "same again" needs the route added just
  // before it, and the last delete removes that same route.
  struct Case {
    const char *Name;
    BOOLEAN Delete;
    UINT32 Subnet, Mask, Gateway;
    EFI_STATUS Expected;
  } Cases[] = {
      {"mask with a hole", FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), 0, EFI_INVALID_PARAMETER},
      {"gateway off the subnet", FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 2, 1), EFI_INVALID_PARAMETER},
      {"gateway is the subnet broadcast", FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 255),
       EFI_INVALID_PARAMETER},
      {"via a gateway", FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 1), EFI_SUCCESS},
      {"same again", FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 1), EFI_ACCESS_DENIED},
      {"default route onto the link", FALSE, 0, 0, 0, EFI_SUCCESS},
      {"delete a missing route", TRUE, Ip(172, 16, 0, 0), Ip(255, 240, 0, 0), 0, EFI_NOT_FOUND},
      {"delete via the gateway", TRUE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 1), EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Route(Ip4, C.Delete, C.Subnet, C.Mask, C.Gateway), C.Expected);
  }
  // Two adds and one delete succeeded, so the net change is one entry; refused calls must not
  // alter the table.
  EXPECT_EQ(Table->EntryCount, EntriesBefore + 1);  // the default route remains
  EXPECT_EQ(Service->DefaultRoutes->EntryCount, DefaultBefore);
  Ip4RouteEntry *Default = Ip4RouteEntryFind(Table, Ip(8, 8, 8, 8));
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->Netmask, 0u);
  EXPECT_EQ(Default->NextHop, 0u);
  // The lookup hands back a referenced entry, which has to be released once the checks are done.
  Ip4RouteEntryRelease(Default);
}

}  // namespace
