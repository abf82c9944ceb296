// EFI_IP4_CONFIG2_PROTOCOL on simulated controllers: the data items and
// their checks, the static configuration, DHCP against a scripted server,
// the policy switches, and allocation faults.

#include "tests/ravonet/Config2Fixture.h"

#include "uefi/Dpc.h"

namespace {

using namespace config2test;
using namespace std::chrono_literals;

// Counts how often one event is signalled. The counter itself is the event's notification context,
// so it has to stay at the same address and outlive the event.
struct EventCounter {
  int Signals = 0;
  EFI_EVENT Event = nullptr;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<EventCounter *>(Context)->Signals++; }
};

// Adds event counters and DHCP helpers to the fixture. Simulated time moves on through RunFor, so
// a test calls an operation, lets time pass, then inspects the service's fields directly.
class Ip4Config2Test : public Config2Test {
 protected:
  // Events are closed before their counters are deleted, because Notify writes through the counter
  // pointer. Both happen before the base TearDown, while boot services can still be called.
  void TearDown() override {
    for (EventCounter *C : Counters) {
      BS()->CloseEvent(C->Event);
      delete C;
    }
    Counters.clear();
    Config2Test::TearDown();
  }

  // Registers a fresh counter for one data item. The counter goes into Counters before anything
  // can fail, so TearDown frees it even when an expectation here does not hold.
  EventCounter *Listen(Controller *C, EFI_IP4_CONFIG2_DATA_TYPE Type) {
    auto *Counter = new EventCounter;
    Counters.push_back(Counter);
    // CreateEvent writes the handle into the counter's own Event field, where tests pick it up to
    // register the same event for another item or to take it off.
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EventCounter::Notify, Counter, &Counter->Event),
              EFI_SUCCESS);
    EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
    EXPECT_EQ(P->RegisterDataNotify(P, Type, Counter->Event), EFI_SUCCESS);
    return Counter;
  }

  // The policy comes first because a manual address is write-protected under DHCP. A failed ASSERT
  // in a void helper leaves only the helper, so the calling test carries on.
  void SetStatic(Controller *C) {
    ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_SUCCESS);
  }

  // Runs DHCP to its end against the server.
  void RunDhcp(Controller *C) {
    // BeginDhcp only starts the exchange and returns with the service in ServiceStarted; the
    // messages themselves travel during the RunFor below. With a silent server two seconds are too
    // short for the time-out, so the exchange is then still open on return.
    ASSERT_EQ(BeginDhcp(C), EFI_SUCCESS);
    EXPECT_EQ(ServiceOf(C)->State, ServiceStarted);
    RunFor(2s);
  }

  // Reads an item for its status alone. It tells an item that was never set or was reset
  // (EFI_NOT_FOUND) from one that was accepted but not applied (EFI_NOT_READY).
  EFI_STATUS StatusOf(Controller *C, EFI_IP4_CONFIG2_DATA_TYPE Type) {
    EFI_STATUS S;
    Get(C, Type, &S);
    return S;
  }

  // Owns its counters by raw pointer. They are allocated one by one so that growing the vector
  // never moves a counter whose address an event holds.
  std::vector<EventCounter *> Counters;
};

// Each call breaks one rule, which pins down the status that rule gives. An unknown type does not
// get the same answer everywhere: SetData and RegisterDataNotify report EFI_UNSUPPORTED, GetData
// and UnregisterDataNotify report EFI_NOT_FOUND.
TEST_F(Ip4Config2Test, ParameterErrors) {
  Controller *C = StartOne();
  EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
  ASSERT_NE(P, nullptr);
  UINT32 Value = 0;
  UINTN Size = 4;
  EFI_EVENT Event = nullptr;
  // A plain event without notification is enough here: the registrations below are meant to be
  // refused, so it is never signalled through an item.
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  auto Type5 = static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(5);

  EXPECT_EQ(P->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->SetData(P, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->SetData(P, Type5, 4, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(P->SetData(P, Ip4Config2DataTypeInterfaceInfo, 4, &Value), EFI_WRITE_PROTECTED);
  EXPECT_EQ(P->GetData(P, Type5, &Size, &Value), EFI_NOT_FOUND);
  EXPECT_EQ(P->GetData(nullptr, Ip4Config2DataTypePolicy, &Size, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypePolicy, nullptr, &Value), EFI_INVALID_PARAMETER);
  // A null buffer is an error only when the size claims there is room. With a size of 0, as
  // further down, the same call is a size query and gets EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->RegisterDataNotify(P, Type5, Event), EFI_UNSUPPORTED);
  EXPECT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->UnregisterDataNotify(P, Type5, Event), EFI_NOT_FOUND);
  EXPECT_EQ(P->UnregisterDataNotify(P, Ip4Config2DataTypePolicy, Event), EFI_NOT_FOUND);

  // The policy's size is reported however small the buffer.
  Size = 0;
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 2;
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypePolicy, &Size, &Value), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 4;
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypePolicy, &Size, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, (UINT32)Ip4Config2PolicyDhcp);
  Size = 4;
  // The gateway was never set, so even a buffer of sufficient size gets EFI_NOT_FOUND.
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypeGateway, &Size, &Value), EFI_NOT_FOUND);

  // Policies are 0 (static) and 1 (DHCP), so 2 is the first value out of range. The second call
  // passes the same bad value with 2 bytes and gets the size error, which shows that the size is
  // judged before the value.
  Value = 2;
  EXPECT_EQ(P->SetData(P, Ip4Config2DataTypePolicy, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->SetData(P, Ip4Config2DataTypePolicy, 2, &Value), EFI_BAD_BUFFER_SIZE);

  // Under DHCP the static items are not writable.
  EXPECT_EQ(SetManual(C, Addr(10, 0, 0, 5), Addr(255, 0, 0, 0)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(10, 0, 0, 1)}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetAddresses(C, Ip4Config2DataTypeDnsServer, {Addr(10, 0, 0, 1)}), EFI_WRITE_PROTECTED);
  BS()->CloseEvent(Event);
}

// Follows one event through registrations on two items. Signals runs 1, 2, 3, 3 over four policy
// writes, and each step depends on the registrations left by the one before.
TEST_F(Ip4Config2Test, ListenersAndUnchangedPolicy) {
  Controller *C = StartOne();
  EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
  EventCounter *Policy = Listen(C, Ip4Config2DataTypePolicy);
  // The same event may be registered once per item: a second registration for the policy is
  // denied, while one for the gateway is accepted.
  EXPECT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypePolicy, Policy->Event), EFI_ACCESS_DENIED);
  EXPECT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypeGateway, Policy->Event), EFI_SUCCESS);

  // The same policy again: success, listeners told, nothing written.
  std::u16string Name = VariableName(kNicMac);
  // Writing with no attributes and no data deletes the variable. Since it is now missing, a write
  // caused by the unchanged policy would make it reappear, and the check for an empty variable
  // would notice.
  ASSERT_EQ(RT()->SetVariable(Name.c_str(), &gEfiIp4Config2ProtocolGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SetPolicy(C, Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Policy->Signals, 1);
  EXPECT_TRUE(Variable(kNicMac).empty());

  // A change is written; a listener taken off hears nothing more.
  EXPECT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Policy->Signals, 2);
  // Twenty bytes: two passed as zero to Sealed, a record count of 1, one record with offset 16,
  // size 4 and type 1, then the four policy bytes at offset 16, where 0 means static.
  EXPECT_EQ(Variable(kNicMac), Sealed({0, 0, 1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Taken off the policy, the event still hears the gateway item, which
  // the switch to DHCP resets.
  EXPECT_EQ(P->UnregisterDataNotify(P, Ip4Config2DataTypePolicy, Policy->Event), EFI_SUCCESS);
  EXPECT_EQ(SetPolicy(C, Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Policy->Signals, 3);
  EXPECT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  // The switch to static signals neither item this event could hear: it is off the policy list,
  // and the gateway item is reset only on the way to DHCP.
  EXPECT_EQ(Policy->Signals, 3);
}

// Checks one static setup from three sides: the service state, the interface information with its
// route table, and the effect of writing gateways or the address a second time.
TEST_F(Ip4Config2Test, StaticConfigurationAndInterfaceInfo) {
  Controller *C = StartOne();
  SetStatic(C);
  ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(192, 168, 10, 1)}), EFI_SUCCESS);
  Ip4Service *Service = ServiceOf(C);
  EXPECT_EQ(Service->State, ServiceConfigured);
  // Applying the manual address completes the interface rebuild, so nothing may be left pending.
  EXPECT_FALSE(Service->RebuildPending);

  Info I = InterfaceInfo(C);
  EXPECT_EQ(std::u16string(I.Head.Name), u"eth0");
  EXPECT_EQ(I.Head.HwAddressSize, 6u);
  EXPECT_EQ(std::memcmp(I.Head.HwAddress.Addr, kNicMac.data(), 6), 0);
  EXPECT_EQ(HostOrder(I.Head.StationAddress), Ip(192, 168, 10, 12));
  EXPECT_EQ(HostOrder(I.Head.SubnetMask), Ip(255, 255, 255, 0));
  // The host and subnet routes of the address coincide in one /24 entry;
  // the gateway adds the default route. Longest prefix first.
  ASSERT_EQ(I.Routes.size(), 2u);
  EXPECT_EQ(HostOrder(I.Routes[0].SubnetAddress), Ip(192, 168, 10, 0));
  EXPECT_EQ(HostOrder(I.Routes[0].SubnetMask), Ip(255, 255, 255, 0));
  // A zero gateway marks the directly connected subnet; the default route below is the reverse,
  // with a zero mask and a real gateway.
  EXPECT_EQ(HostOrder(I.Routes[0].GatewayAddress), 0u);
  EXPECT_EQ(HostOrder(I.Routes[1].SubnetMask), 0u);
  EXPECT_EQ(HostOrder(I.Routes[1].GatewayAddress), Ip(192, 168, 10, 1));

  // New gateways replace the old default route: three routes, 164 bytes.
  ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(192, 168, 10, 2), Addr(192, 168, 10, 3)}),
            EFI_SUCCESS);
  I = InterfaceInfo(C);
  ASSERT_EQ(I.Routes.size(), 3u);
  // Both default routes have the same prefix length, so the OR keeps the check independent of
  // which one is listed first.
  EXPECT_EQ(HostOrder(I.Routes[1].GatewayAddress) | HostOrder(I.Routes[2].GatewayAddress),
            Ip(192, 168, 10, 2) | Ip(192, 168, 10, 3));
  EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
  // One byte short of the need: a 128-byte head plus three routes of 12 bytes makes 164. The
  // buffer itself has 200 bytes, so the refusal can come only from the size passed in.
  UINTN Size = 163;
  Bytes Buffer(200);
  EXPECT_EQ(P->GetData(P, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 164u);

  // The same address again: only the state; no route added, same interface.
  Ip4Interface *Before = Service->DefaultInterface;
  // The state is forced back by hand so that the repeated write has something visible to do. It
  // must return to ServiceConfigured although the address is unchanged.
  Service->State = ServiceUnstarted;
  ASSERT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_SUCCESS);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_EQ(Service->DefaultInterface, Before);
  // Still the subnet route and two default routes; re-applying the address must not append a
  // duplicate.
  EXPECT_EQ(InterfaceInfo(C).Routes.size(), 3u);
}

// Refused addresses must leave no trace, and a list of several addresses is stored whole while
// only its first entry configures the interface.
TEST_F(Ip4Config2Test, ManualAddressChecks) {
  Controller *C = StartOne();
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  Ip4Service *Service = ServiceOf(C);
  // Kept for a pointer comparison: a refused address must not even cause the default interface to
  // be rebuilt.
  Ip4Interface *Before = Service->DefaultInterface;
  struct Case {
    EFI_IPv4_ADDRESS Address, Mask;
  };
  // Each entry has one defect. The first two pair an unusable address with an ordinary mask, the
  // last two an ordinary address with a mask whose one bits have a gap.
  const Case Refused[] = {
      {Addr(224, 0, 0, 5), Addr(255, 255, 255, 0)},    // class D
      {Addr(240, 0, 0, 5), Addr(255, 255, 255, 0)},    // class E
      {Addr(10, 0, 0, 5), Addr(255, 0, 255, 0)},       // mask not contiguous
      {Addr(192, 168, 1, 5), Addr(255, 255, 254, 1)},  // mask not contiguous
  };
  for (const Case &K : Refused) {
    EXPECT_EQ(SetManual(C, K.Address, K.Mask), EFI_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND);
    EXPECT_EQ(Service->DefaultInterface, Before);
    EXPECT_FALSE(Service->DefaultInterface->Configured);
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Two[2] = {{Addr(10, 1, 2, 3), Addr(255, 0, 0, 0)},
                                           {Addr(172, 16, 0, 9), Addr(255, 255, 0, 0)}};
  // An entry is 8 bytes, address and mask. Twelve bytes are one and a half entries and zero bytes
  // are none, so both are refused; sixteen are exactly two.
  EXPECT_EQ(Set(C, Ip4Config2DataTypeManualAddress, Two, 12), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Set(C, Ip4Config2DataTypeManualAddress, Two, 0), EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(Set(C, Ip4Config2DataTypeManualAddress, Two, 16), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(10, 1, 2, 3));
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypeManualAddress, &Status).size(), 16u);
}

// Gateways and DNS servers share their address rules, so each bad list is tried on both items. The
// static policy is set first, since otherwise the write protection would answer instead.
TEST_F(Ip4Config2Test, GatewayAndDnsChecks) {
  Controller *C = StartOne();
  SetStatic(C);
  // The lists hold a repeated address, a host part of all zeros, a host part of all ones, a
  // multicast address and the zero address.
  for (auto List : std::vector<std::vector<EFI_IPv4_ADDRESS>>{{Addr(10, 0, 0, 1), Addr(10, 0, 0, 1)},
                                                             {Addr(192, 168, 1, 0)},
                                                             {Addr(192, 168, 1, 255)},
                                                             {Addr(224, 0, 0, 1)},
                                                             {Addr(0, 0, 0, 0)}}) {
    EXPECT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, List), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SetAddresses(C, Ip4Config2DataTypeDnsServer, List), EFI_INVALID_PARAMETER);
  }
  // Nothing from the refused lists may have been stored, not even the first, usable address of the
  // repeated pair.
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeGateway), EFI_NOT_FOUND);
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeDnsServer), EFI_NOT_FOUND);
  // Three bytes cannot be a whole number of 4-byte addresses, whatever they contain.
  EXPECT_EQ(Set(C, Ip4Config2DataTypeGateway, "abc", 3), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Set(C, Ip4Config2DataTypeDnsServer, "abc", 3), EFI_BAD_BUFFER_SIZE);

  // A reordering of the same servers is no change: success, listeners
  // told, the stored order kept, nothing written.
  EventCounter *Dns = Listen(C, Ip4Config2DataTypeDnsServer);
  ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeDnsServer, {Addr(10, 0, 0, 8), Addr(10, 0, 0, 9)}), EFI_SUCCESS);
  // Snapshot after the real change; the reordered list below has to leave the variable byte for
  // byte the same.
  Bytes Stored = Variable(kNicMac);
  EXPECT_EQ(SetAddresses(C, Ip4Config2DataTypeDnsServer, {Addr(10, 0, 0, 9), Addr(10, 0, 0, 8)}), EFI_SUCCESS);
  // One signal for the first list and one for the reordered one: listeners hear a successful write
  // even if it changes nothing.
  EXPECT_EQ(Dns->Signals, 2);
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypeDnsServer, &Status), Bytes({10, 0, 0, 8, 10, 0, 0, 9}));
  EXPECT_EQ(Variable(kNicMac), Stored);
}

// An interface number becomes free when its service goes and is handed to the next service that
// starts, not kept for the controller that had it.
TEST_F(Ip4Config2Test, InterfaceIndexTakesTheSmallestFree) {
  std::vector<Controller *> C;
  // The loop value is the last byte of the MAC address, so the controllers differ, and connecting
  // them in order gives eth0 to eth3.
  for (uint8_t N = 0; N < 4; N++) {
    C.push_back(AddNic({0x02, 0, 0, 0, 0x10, N}));
    ASSERT_EQ(Connect(C.back()), EFI_SUCCESS);
  }
  EXPECT_EQ(std::u16string(InterfaceInfo(C[3]).Head.Name), u"eth3");
  // The service goes with its MNP child.
  ASSERT_EQ(BS()->DisconnectController(ServiceOf(C[2])->MnpChild, Image, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ServiceOf(C[2]), nullptr);
  Controller *Fresh = AddNic({0x02, 0, 0, 0, 0x10, 9});
  ASSERT_EQ(Connect(Fresh), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(InterfaceInfo(Fresh).Head.Name), u"eth2");
  // The old owner of number 2 comes back too late: 0 to 3 are in use, with 2 now held by Fresh, so
  // it becomes eth4.
  ASSERT_EQ(Connect(C[2]), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(InterfaceInfo(C[2]).Head.Name), u"eth4");
}

// ---- DHCP ------------------------------------------------------------------------

TEST_F(Ip4Config2Test, DhcpAppliesAddressRoutesAndDns) {
  Controller *C = StartOne();
  hostfw::dhcp::ServerScript Script;
  Script.DnsOptions = {{192, 168, 10, 8, 192, 168, 10, 9}};
  hostfw::dhcp::DhcpServer *Server = AddServer(Script);
  EventCounter *Dns = Listen(C, Ip4Config2DataTypeDnsServer);
  RunDhcp(C);
  Ip4Service *Service = ServiceOf(C);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_EQ(Server->ParameterList(), Bytes({1, 3, 6}));
  Info I = InterfaceInfo(C);
  EXPECT_EQ(HostOrder(I.Head.StationAddress), Ip(192, 168, 10, 50));
  EXPECT_EQ(HostOrder(I.Head.SubnetMask), Ip(255, 255, 255, 0));
  ASSERT_EQ(I.Routes.size(), 2u);
  EXPECT_EQ(HostOrder(I.Routes[1].GatewayAddress), Ip(192, 168, 10, 1));
  // The router is a route only, not a gateway item.
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeGateway), EFI_NOT_FOUND);
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypeDnsServer, &Status), Bytes({192, 168, 10, 8, 192, 168, 10, 9}));
  EXPECT_EQ(Dns->Signals, 0);  // learned servers are not announced
  // The one-shot child is gone.
  EXPECT_EQ(DhcpChildren(C), 0u);
  EXPECT_EQ(Service->Config2.DhcpChild, nullptr);
  EXPECT_EQ(Service->Config2.DhcpDoneEvent, nullptr);
  // A second request changes nothing.
  uint64_t Discovers = Server->Discovers();
  EXPECT_EQ(BeginDhcp(C), EFI_SUCCESS);
  RunFor(10s);
  EXPECT_EQ(Server->Discovers(), Discovers);
}

TEST_F(Ip4Config2Test, DhcpRepliesWithOddOptions) {
  struct Case {
    const char *Name;
    bool Router;
    std::vector<Bytes> Dns;
    Bytes Expected;  // empty: no DNS servers taken
  };
  const Case Cases[] = {
      {"no router", false, {{10, 0, 0, 8}}, {10, 0, 0, 8}},
      {"dns of length 6", true, {{10, 0, 0, 8, 10, 0}}, {}},
      {"dns of length 0", true, {{}}, {}},
      {"two dns options", true, {{10, 0, 0, 8}, {10, 0, 0, 9}}, {10, 0, 0, 8}},
      {"bad first, good second", true, {{10, 0, 0}, {10, 0, 0, 9}}, {}},
      {"dns that is not unicast", true, {{224, 0, 0, 1}}, {}},
      {"dns list holding loopback", true, {{10, 0, 0, 8, 127, 0, 0, 1}}, {}},
      {"dns list holding 0/8", true, {{0, 1, 2, 3}}, {}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    hostfw::dhcp::ServerScript Script;
    Script.Offered = {10, 0, 0, 50};
    Script.SubnetMask = {255, 255, 255, 0};
    Script.Router = K.Router ? std::optional<Ipv4>(Ipv4{10, 0, 0, 1}) : std::nullopt;
    Script.DnsOptions = K.Dns;
    AddServer(Script);
    Controller *C = StartOne();
    RunDhcp(C);
    ASSERT_EQ(ServiceOf(C)->State, ServiceConfigured);
    Info I = InterfaceInfo(C);
    EXPECT_EQ(HostOrder(I.Head.StationAddress), Ip(10, 0, 0, 50));
    EXPECT_EQ(I.Routes.size(), K.Router ? 2u : 1u);
    EFI_STATUS Status;
    Bytes Dns = Get(C, Ip4Config2DataTypeDnsServer, &Status);
    if (K.Expected.empty()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
    } else {
      EXPECT_EQ(Dns, K.Expected);
    }
    Shutdown();
    Boot();
  }
}

TEST_F(Ip4Config2Test, DhcpOfferOfAnUnusableAddressIsIgnored) {
  for (auto [Address, Mask] : {std::pair<Ipv4, Ipv4>{{224, 0, 0, 9}, {255, 255, 255, 0}},
                               std::pair<Ipv4, Ipv4>{{10, 0, 0, 9}, {255, 0, 255, 0}}}) {
    hostfw::dhcp::ServerScript Script;
    Script.Offered = Address;
    Script.SubnetMask = Mask;
    hostfw::dhcp::DhcpServer *Server = AddServer(Script);
    Controller *C = StartOne();
    RunDhcp(C);
    // The client refuses the offer itself and asks again until its tries
    // are over; then the exchange fails and the child goes.
    RunFor(70s);
    EXPECT_EQ(Server->Requests(), 0u);
    EXPECT_EQ(Server->Discovers(), 4u);
    EXPECT_EQ(ServiceOf(C)->State, ServiceStarted);
    EXPECT_FALSE(ServiceOf(C)->DefaultInterface->Configured);
    EXPECT_EQ(DhcpChildren(C), 0u);
    Shutdown();
    Boot();
  }
}

// A DHCP4 service whose exchange binds at once to whatever result the test
// gives it, as a faulty or hostile DHCP4 below Ravonet might: what gets
// installed is Ravonet's own decision.
struct BoundDhcp4 {
  struct Child {
    EFI_DHCP4_PROTOCOL Protocol{};  // first: the interface leads back here
    BoundDhcp4 *Owner = nullptr;
    EFI_HANDLE Handle = nullptr;
  };
  EFI_SERVICE_BINDING_PROTOCOL Binding{};  // first, likewise
  EFI_DHCP4_MODE_DATA Mode{};
  std::vector<std::unique_ptr<Child>> Children;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;

  BoundDhcp4(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_IPv4_ADDRESS Address,
             EFI_IPv4_ADDRESS Mask, EFI_IPv4_ADDRESS Router)
      : Bs(BootServices), Handle(Controller) {
    Mode.State = Dhcp4Init;
    Mode.ClientAddress = Address;
    Mode.SubnetMask = Mask;
    Mode.RouterAddress = Router;
    Binding.CreateChild = CreateChild;
    Binding.DestroyChild = DestroyChild;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Binding),
              EFI_SUCCESS);
  }
  ~BoundDhcp4() {
    EXPECT_TRUE(Children.empty());
    EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &gEfiDhcp4ServiceBindingProtocolGuid, &Binding), EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Out) {
    auto *Self = reinterpret_cast<BoundDhcp4 *>(This);
    auto C = std::make_unique<Child>();
    C->Owner = Self;
    C->Protocol.GetModeData = [](EFI_DHCP4_PROTOCOL *P, EFI_DHCP4_MODE_DATA *M) -> EFI_STATUS {
      *M = reinterpret_cast<Child *>(P)->Owner->Mode;
      return EFI_SUCCESS;
    };
    C->Protocol.Configure = [](EFI_DHCP4_PROTOCOL *, const EFI_DHCP4_CONFIG_DATA *) -> EFI_STATUS {
      return EFI_SUCCESS;
    };
    C->Protocol.Start = [](EFI_DHCP4_PROTOCOL *P, EFI_EVENT Done) -> EFI_STATUS {
      BoundDhcp4 *Owner = reinterpret_cast<Child *>(P)->Owner;
      Owner->Mode.State = Dhcp4Bound;
      return Owner->Bs->SignalEvent(Done);
    };
    C->Protocol.Stop = [](EFI_DHCP4_PROTOCOL *) -> EFI_STATUS { return EFI_SUCCESS; };
    EFI_STATUS Status =
        Self->Bs->InstallProtocolInterface(&C->Handle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
    if (Status != EFI_SUCCESS) return Status;
    *Out = C->Handle;
    Self->Children.push_back(std::move(C));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    auto *Self = reinterpret_cast<BoundDhcp4 *>(This);
    for (auto It = Self->Children.begin(); It != Self->Children.end(); ++It) {
      if ((*It)->Handle != Handle) continue;
      EFI_STATUS Status = Self->Bs->UninstallProtocolInterface(Handle, &gEfiDhcp4ProtocolGuid, &(*It)->Protocol);
      if (Status == EFI_SUCCESS) Self->Children.erase(It);
      return Status;
    }
    return EFI_NOT_FOUND;
  }
};

// Whatever DHCP4 is below, only a station that is a unicast host of its
// subnet, and a router that is another host inside it, are installed; the
// rest is a failed configuration, as a lease that never came.
TEST_F(Ip4Config2Test, DhcpResultIsCheckedBeforeItIsInstalled) {
  const EFI_IPv4_ADDRESS None = Addr(0, 0, 0, 0), Slash24 = Addr(255, 255, 255, 0), Slash8 = Addr(255, 0, 0, 0);
  const EFI_IPv4_ADDRESS Station = Addr(192, 168, 10, 50), Router = Addr(192, 168, 10, 1);
  struct Case {
    const char *Name;
    EFI_IPv4_ADDRESS Address, Mask, Router;
    bool Installed;
  } Cases[] = {
      {"station 0.0.0.0/0", None, None, None, false},
      {"station 0.0.0.0/8", None, Slash8, None, false},
      {"station in 0/8", Addr(0, 1, 2, 3), Slash8, None, false},
      {"loopback station", Addr(127, 0, 0, 5), Slash8, None, false},
      {"the subnet's network address", Addr(192, 168, 10, 0), Slash24, Router, false},
      {"the subnet's broadcast address", Addr(192, 168, 10, 255), Slash24, Router, false},
      {"mask /0", Station, None, None, false},
      {"mask /32", Station, Addr(255, 255, 255, 255), None, false},
      {"router 255.255.255.255", Station, Slash24, Addr(255, 255, 255, 255), false},
      {"router 224.0.0.1", Station, Slash24, Addr(224, 0, 0, 1), false},
      {"router outside the subnet", Station, Slash24, Addr(10, 9, 9, 9), false},
      {"router the station itself", Station, Slash24, Station, false},
      {"router the subnet's broadcast", Station, Slash24, Addr(192, 168, 10, 255), false},
      {"no router", Station, Slash24, None, true},
      {"a router of the subnet", Station, Slash24, Router, true},
      {"a class A host under /8", Addr(10, 200, 3, 4), Slash8, Addr(10, 0, 0, 1), true},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Controller *C = AddNic(kNicMac, false);
    {
      BoundDhcp4 Dhcp(BS(), C->Handle(), K.Address, K.Mask, K.Router);
      ASSERT_EQ(Connect(C), EFI_SUCCESS);
      EXPECT_EQ(BeginDhcp(C), EFI_SUCCESS);
      RunFor(100ms);
      Ip4Service *Service = ServiceOf(C);
      EXPECT_EQ(Service->State, K.Installed ? ServiceConfigured : ServiceStarted);
      EXPECT_EQ(Service->DefaultInterface->Configured, K.Installed);
      Info I = InterfaceInfo(C);
      EXPECT_EQ(HostOrder(I.Head.StationAddress), K.Installed ? HostOrder(K.Address) : 0u);
      EXPECT_EQ(I.Routes.size(), K.Installed ? (HostOrder(K.Router) != 0 ? 2u : 1u) : 0u);
      EXPECT_TRUE(Dhcp.Children.empty());  // the one-shot child is gone either way
      Shutdown();
    }
    Boot();
  }
}

TEST_F(Ip4Config2Test, DhcpTimeoutLeavesStateStarted) {
  hostfw::dhcp::ServerScript Script;
  Script.Silent = true;
  hostfw::dhcp::DhcpServer *Server = AddServer(Script);
  Controller *C = StartOne();
  RunDhcp(C);
  RunFor(120s);
  Ip4Service *Service = ServiceOf(C);
  EXPECT_EQ(Server->Discovers(), 4u);
  EXPECT_EQ(Service->State, ServiceStarted);
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  EXPECT_EQ(DhcpChildren(C), 0u);
  EXPECT_EQ(Service->Config2.DhcpDoneEvent, nullptr);
  // No new exchange until something resets the state.
  EXPECT_EQ(BeginDhcp(C), EFI_SUCCESS);
  RunFor(10s);
  EXPECT_EQ(Server->Discovers(), 4u);
}

// With no DHCP service on the controller, BeginDhcp fails but leaves a watch event behind.
// Installing the service later triggers that watch, which starts the exchange without another
// call.
TEST_F(Ip4Config2Test, DhcpServiceAppearingLaterStartsDhcp) {
  hostfw::dhcp::DhcpServer *Server = AddServer();
  Controller *C = StartOne(false);
  Ip4Service *Service = ServiceOf(C);
  EXPECT_EQ(BeginDhcp(C), EFI_UNSUPPORTED);
  EXPECT_NE(Service->Config2.DhcpWatchEvent, nullptr);
  // The state must not advance to ServiceStarted here, because that state makes later attempts do
  // nothing.
  EXPECT_EQ(Service->State, ServiceUnstarted);
  InstallDhcp(C);
  RunFor(2s);
  // The watch has done its work once DHCP could start, so its event is released.
  EXPECT_EQ(Service->Config2.DhcpWatchEvent, nullptr);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 50));
  EXPECT_EQ(Server->Discovers(), 1u);
}

// The watch is set while the policy is DHCP and fires after it has become static. What counts is
// the policy at the moment the service appears, so no discover goes out.
TEST_F(Ip4Config2Test, DhcpServiceAppearingUnderStaticPolicyStartsNothing) {
  hostfw::dhcp::DhcpServer *Server = AddServer();
  Controller *C = StartOne(false);
  EXPECT_EQ(BeginDhcp(C), EFI_UNSUPPORTED);
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  InstallDhcp(C);
  RunFor(5s);
  EXPECT_EQ(Server->Discovers(), 0u);
  EXPECT_EQ(ServiceOf(C)->State, ServiceUnstarted);
}

TEST_F(Ip4Config2Test, SwitchToStaticWhileDhcpRuns) {
  hostfw::dhcp::ServerScript Script;
  Script.Silent = true;
  hostfw::dhcp::DhcpServer *Server = AddServer(Script);
  Controller *C = StartOne();
  RunDhcp(C);
  Ip4Service *Service = ServiceOf(C);
  ASSERT_EQ(DhcpChildren(C), 1u);
  Ip4Interface *Before = Service->DefaultInterface;
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(DhcpChildren(C), 0u);
  EXPECT_EQ(Service->Config2.DhcpChild, nullptr);
  EXPECT_EQ(Service->Config2.DhcpDoneEvent, nullptr);
  EXPECT_NE(Service->DefaultInterface, Before);
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  // Whatever the server does now, no completion arrives.
  Server->Script().Silent = false;
  RunFor(60s);
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  EXPECT_EQ(Server->Discovers(), 1u);
  // A manual address then configures the fresh interface.
  ASSERT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_SUCCESS);
  EXPECT_EQ(Service->State, ServiceConfigured);
}

// The opposite switch starts DHCP by itself, without BeginDhcp. The first checks look at the
// moment right after the switch, with the old configuration gone and no lease yet; the later ones
// look at the finished exchange.
TEST_F(Ip4Config2Test, SwitchToDhcpWhileStaticallyConfigured) {
  hostfw::dhcp::DhcpServer *Server = AddServer();
  Controller *C = StartOne();
  SetStatic(C);
  ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(192, 168, 10, 1)}), EFI_SUCCESS);
  // Registered after the address was set, so the single signal expected below is the one for its
  // reset.
  EventCounter *Manual = Listen(C, Ip4Config2DataTypeManualAddress);
  Ip4Service *Service = ServiceOf(C);
  Ip4Interface *Before = Service->DefaultInterface;
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_NE(Service->DefaultInterface, Before);
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  // The new interface is only a placeholder at this point. The flag stays set until the leased
  // address has been applied and is clear again two seconds later.
  EXPECT_TRUE(Service->RebuildPending);
  EXPECT_EQ(Service->State, ServiceStarted);
  EXPECT_EQ(Manual->Signals, 1);
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND);
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeGateway), EFI_NOT_FOUND);
  EXPECT_EQ(InterfaceInfo(C).Routes.size(), 0u);
  RunFor(2s);
  EXPECT_EQ(Server->Discovers(), 1u);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_FALSE(Service->RebuildPending);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 50));
}

TEST_F(Ip4Config2Test, StaticPolicyNeverStartsDhcp) {
  // A default-address user under the static policy gets the manual address
  // back, not a DHCP exchange.
  hostfw::dhcp::DhcpServer *Server = AddServer();
  Controller *C = StartOne();
  SetStatic(C);
  Ip4Service *Service = ServiceOf(C);
  Service->State = ServiceUnstarted;  // as after the medium came back
  Service->RebuildPending = TRUE;
  // Under the static policy the same entry point applies the stored manual address instead of
  // starting an exchange, so success here does not mean that DHCP is running.
  EXPECT_EQ(BeginDhcp(C), EFI_SUCCESS);
  RunFor(5s);
  EXPECT_EQ(Server->Discovers(), 0u);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));
}

// Separates two failures of one write. If the data cannot be stored, the caller gets the error and
// the item stays absent; if it is stored but cannot be applied, the write succeeds and the item
// reports EFI_NOT_READY.
TEST_F(Ip4Config2Test, ManualAddressThatCannotBeAppliedStaysNotReady) {
  Controller *C = StartOne();
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
  // The rebuild of the default interface is the first allocation.
  Fw->FailAllocationsAfter(0);
  EXPECT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_OUT_OF_RESOURCES);
  Fw->ClearAllocationFaults();
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND);

  // Let the copy succeed and the interface rebuild fail.
  Fw->FailAllocation(2);
  EXPECT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_SUCCESS);
  Fw->ClearAllocationFaults();
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeManualAddress), EFI_NOT_READY);
  // An address that is stored but not applied blocks further writes, even of a different one,
  // until the item is reset.
  EXPECT_EQ(SetManual(C, Addr(192, 168, 10, 13), Addr(255, 255, 255, 0)), EFI_ACCESS_DENIED);
  // The failed rebuild must not cost the service its default interface; it is still there, only
  // unconfigured.
  ASSERT_NE(ServiceOf(C)->DefaultInterface, nullptr);
  EXPECT_FALSE(ServiceOf(C)->DefaultInterface->Configured);
  // Back to DHCP resets the item.
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(StatusOf(C, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND);
}

// A child on the default address before there is one: EFI_NO_MAPPING,
// which starts DHCP; once DHCP has applied the address the child sends
// and receives.
TEST_F(Ip4Config2Test, DefaultAddressChildWaitsForDhcpThenWorks) {
  hostfw::dhcp::DhcpServer *Server = AddServer();
  Controller *C = StartOne();
  Ip4Service *Service = ServiceOf(C);
  DefaultChild Child;
  EFI_STATUS Configured = EFI_SUCCESS;
  // Protocol 17 is UDP. Create itself succeeds; the outcome of configuring the child is returned
  // separately in Configured.
  ASSERT_EQ(Child.Create(BS(), Service, 17, &Configured), EFI_SUCCESS);
  EXPECT_EQ(Configured, EFI_NO_MAPPING);
  EXPECT_EQ(Service->State, ServiceStarted);
  EXPECT_EQ(Child.Send(Ip(192, 168, 10, 1), {1, 2, 3, 4}), EFI_NO_MAPPING);

  RunFor(2s);
  ASSERT_EQ(Service->State, ServiceConfigured);
  EXPECT_EQ(Server->Discovers(), 1u);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  // The child was never configured again after EFI_NO_MAPPING; it took over the leased address
  // when DHCP applied it.
  EXPECT_EQ(HostOrder(Mode.ConfigData.StationAddress), Ip(192, 168, 10, 50));

  // Out: the server's host receives the datagram from the leased address.
  Server->Host().Clear();
  ASSERT_EQ(Child.Send(Ip(192, 168, 10, 1), {1, 2, 3, 4}), EFI_SUCCESS);
  auto IsOurs = [](const hostfw::net::Frame &F) {
    Bytes P = F.Payload();
    return F.EtherType() == hostfw::net::kEtherTypeIpv4 && P.size() >= 24 && P[9] == 17 &&
           P[12] == 192 && P[13] == 168 && P[14] == 10 && P[15] == 50;
  };
  std::optional<hostfw::net::Frame> Got = Server->Host().WaitFor(IsOurs, 3s);
  ASSERT_TRUE(Got.has_value());
  Bytes P = Got->Payload();
  EXPECT_EQ(Bytes(P.begin() + 20, P.begin() + 24), Bytes({1, 2, 3, 4}));
  // The frame can reach the host before the sender's token is signalled, so a little more time is
  // given for the completion.
  RunFor(10ms);
  EXPECT_EQ(Child.TxSignals, 1);
  EXPECT_EQ(Child.TxToken.Status, EFI_SUCCESS);

  // In: a datagram to the leased address reaches the child.
  ASSERT_EQ(Child.PostReceive(), EFI_SUCCESS);
  Server->Host().SendUdp(kNicMac, {192, 168, 10, 50}, 67, 9000, {9, 8, 7});
  RunFor(1500ms);
  ASSERT_EQ(Child.RxSignals, 1);
  EXPECT_EQ(Child.RxToken.Status, EFI_SUCCESS);
  Bytes Udp = Child.TakeReceived();
  // The child sits on IP, so it receives the UDP header as well: 8 bytes plus the 3 of data.
  ASSERT_EQ(Udp.size(), 11u);
  EXPECT_EQ(Bytes(Udp.begin() + 8, Udp.end()), Bytes({9, 8, 7}));
  Child.Destroy();
}

// The medium going and coming back restarts DHCP on a rebuilt default
// interface once the first attempt has ended.
TEST_F(Ip4Config2Test, MediaReplugRestartsDhcp) {
  hostfw::dhcp::ServerScript Script;
  Script.Silent = true;
  hostfw::dhcp::DhcpServer *Server = AddServer(Script);
  Controller *C = StartOne();
  Ip4Service *Service = ServiceOf(C);
  DefaultChild Child;
  EFI_STATUS Configured = EFI_SUCCESS;
  ASSERT_EQ(Child.Create(BS(), Service, 17, &Configured), EFI_SUCCESS);
  EXPECT_EQ(Configured, EFI_NO_MAPPING);
  RunFor(90s);  // the silent server lets the exchange time out
  EXPECT_EQ(Service->State, ServiceStarted);
  uint64_t Discovers = Server->Discovers();
  ASSERT_GT(Discovers, 0u);
  Ip4Interface *Before = Service->DefaultInterface;

  Server->Script().Silent = false;
  C->SetMediaPresent(false);
  RunFor(2s);
  // Removing the medium must not start anything, although the server would now answer.
  EXPECT_EQ(Server->Discovers(), Discovers);
  C->SetMediaPresent(true);
  RunFor(3s);
  // Exactly one more discover: the return of the medium starts one exchange, and its first message
  // is answered.
  EXPECT_EQ(Server->Discovers(), Discovers + 1);
  EXPECT_EQ(Service->State, ServiceConfigured);
  EXPECT_FALSE(Service->RebuildPending);
  EXPECT_NE(Service->DefaultInterface, Before);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 50));
  Child.Destroy();
}

// ---- Allocation faults ---------------------------------------------------------

// The link layer cannot recover a completion whose deferred procedure
// could not be queued, so the sweeps below keep the DPC queue out of the
// injected faults: a queueing attempt that fails is retried at once.
struct ReliableDpc {
  // Static members, because the replacement is a plain function pointer in the protocol and has no
  // object to keep the original entry or the firmware in.
  static inline EFI_STATUS(EFIAPI *Original)(EFI_DPC_PROTOCOL *, EFI_TPL, EFI_DPC_PROCEDURE, VOID *) = nullptr;
  static inline hostfw::Firmware *Board = nullptr;
  static EFI_STATUS EFIAPI Queue(EFI_DPC_PROTOCOL *This, EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
    EFI_STATUS Status = Original(This, Tpl, Procedure, Context);
    // Only the out-of-resources status is retried. The pending fault is cancelled first so that it
    // cannot hit the second attempt too; other results pass through unchanged.
    if (Status == EFI_OUT_OF_RESOURCES) {
      Board->ClearAllocationFaults();
      Status = Original(This, Tpl, Procedure, Context);
    }
    return Status;
  }
  static void Install(hostfw::Firmware &Fw) {
    EFI_DPC_PROTOCOL *Dpc = nullptr;
    ASSERT_EQ(Fw.BootServices()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)),
              EFI_SUCCESS);
    Board = &Fw;
    // Without this check a second installation would save Queue as its own Original, and the next
    // call would recurse without end.
    if (Dpc->QueueDpc != Queue) {
      Original = Dpc->QueueDpc;
      Dpc->QueueDpc = Queue;
    }
  }
};

// Every allocation of each SetData in turn fails: the result is success or
// EFI_OUT_OF_RESOURCES, a failure leaves the item as it was, the service
// keeps a default interface, and nothing leaks.
TEST_F(Ip4Config2Test, SetDataUnderAllocationFaults) {
  ReliableDpc::Install(*Fw);
  // N is the number of the allocation that fails. The loop has no fixed limit; it ends with the
  // first round in which no fault was triggered, because the five writes then needed fewer than N
  // allocations.
  for (uint64_t N = 1;; N++) {
    SCOPED_TRACE(N);
    Controller *C = StartOne();
    // Counted and armed only after StartOne, so that numbering begins with the first SetData and
    // not with the service's creation.
    uint64_t Before = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    EFI_STATUS Policy = SetPolicy(C, Ip4Config2PolicyStatic);
    EFI_STATUS Manual = SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0));
    EFI_STATUS Gateway = SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(192, 168, 10, 1)});
    EFI_STATUS Dns = SetAddresses(C, Ip4Config2DataTypeDnsServer, {Addr(192, 168, 10, 8)});
    EFI_STATUS Back = SetPolicy(C, Ip4Config2PolicyDhcp);
    bool Injected = Fw->InjectedFailures() > Before;
    Fw->ClearAllocationFaults();
    // EFI_WRITE_PROTECTED is a normal consequence here: when the switch to static fails, the
    // policy is still DHCP and the three writes after it are refused.
    for (EFI_STATUS S : {Policy, Gateway, Dns, Back}) {
      EXPECT_TRUE(S == EFI_SUCCESS || S == EFI_OUT_OF_RESOURCES || S == EFI_WRITE_PROTECTED) << S;
    }
    EXPECT_TRUE(Manual == EFI_SUCCESS || Manual == EFI_OUT_OF_RESOURCES || Manual == EFI_WRITE_PROTECTED);
    Ip4Service *Service = ServiceOf(C);
    ASSERT_NE(Service, nullptr);
    ASSERT_NE(Service->DefaultInterface, nullptr);
    ASSERT_NE(Service->DefaultRoutes, nullptr);
    EFI_STATUS PolicyStatus;
    Bytes Now = Get(C, Ip4Config2DataTypePolicy, &PolicyStatus);
    // After a failed first switch the last SetPolicy asks for the policy already in force, so DHCP
    // (1) is expected whether or not that call succeeds.
    if (Policy == EFI_OUT_OF_RESOURCES) {
      EXPECT_EQ(Now, Bytes({1, 0, 0, 0}));
    }
    if (Back == EFI_SUCCESS) {
      EXPECT_EQ(Now, Bytes({1, 0, 0, 0}));
    }
    Shutdown();
    // Checked after Shutdown, when what the service owned should have been returned, and before
    // Boot sets up the next round.
    ASSERT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
    Boot();
    if (!Injected) {
      // The sweep reached past the last allocation of the operation.
      EXPECT_GT(N, 5u);
      break;
    }
  }
}

// Service creation with each allocation failing in turn: Start either
// succeeds or fails cleanly, and Config2Initialize's own failures leave
// nothing behind.
TEST_F(Ip4Config2Test, Config2InitializeUnderAllocationFaults) {
  ReliableDpc::Install(*Fw);
  // With the static example stored, starting the service also loads the records and applies the
  // address, so the faults reach those paths as well.
  ASSERT_EQ(StoreVariable(kNicMac, kStaticVariable), EFI_SUCCESS);
  for (uint64_t N = 1;; N++) {
    SCOPED_TRACE(N);
    Controller *C = AddNic(kNicMac);
    uint64_t Before = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    EFI_STATUS Status = Connect(C);
    bool Injected = Fw->InjectedFailures() > Before;
    Fw->ClearAllocationFaults();
    if (Status == EFI_SUCCESS) {
      ASSERT_NE(ServiceOf(C), nullptr);
      EXPECT_NE(ServiceOf(C)->DefaultInterface, nullptr);
    } else {
      // A failed start must not leave the protocol installed, since a caller could otherwise reach
      // a service that was never completed.
      EXPECT_EQ(Config2Of(C), nullptr);
    }
    Shutdown();
    ASSERT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
    Boot();
    // Boot begins a new board, so the variable is stored again for the next round.
    ASSERT_EQ(StoreVariable(kNicMac, kStaticVariable), EFI_SUCCESS);
    if (!Injected) {
      // The sweep reached past the last allocation of the operation.
      EXPECT_GT(N, 5u);
      break;
    }
  }
}

// DhcpDone with each allocation failing in turn: either the address is
// applied or the exchange is dropped as a failed one; the child is always
// discarded and nothing leaks.
TEST_F(Ip4Config2Test, DhcpDoneUnderAllocationFaults) {
  ReliableDpc::Install(*Fw);
  for (uint64_t N = 1;; N++) {
    SCOPED_TRACE(N);
    hostfw::dhcp::ServerScript Script;
    Script.DnsOptions = {{192, 168, 10, 8}};
    Script.HoldAck = true;
    hostfw::dhcp::DhcpServer *Server = AddServer(Script);
    Controller *C = StartOne();
    Ip4Service *Service = ServiceOf(C);
    // As after a policy switch, so that applying the address rebuilds the
    // interface and allocates too.
    Service->RebuildPending = TRUE;
    ASSERT_EQ(BeginDhcp(C), EFI_SUCCESS);
    RunFor(1500ms);
    ASSERT_EQ(Server->Requests(), 1u);
    // The faults cover the ACK's arrival and DhcpDone.
    uint64_t Before = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    ASSERT_TRUE(Server->ReleaseAck());
    Server->Script().HoldAck = false;  // a lost answer comes again for the client's next try
    RunFor(20ms);
    bool Injected = Fw->InjectedFailures() > Before;
    Fw->ClearAllocationFaults();
    EXPECT_TRUE(Service->State == ServiceConfigured || Service->State == ServiceStarted);
    ASSERT_NE(Service->DefaultInterface, nullptr);
    ASSERT_NE(Service->DefaultRoutes, nullptr);
    if (Service->State == ServiceConfigured) {
      EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 50));
    }
    if (!Injected) {
      EXPECT_EQ(Service->State, ServiceConfigured);
    }
    // A lost message is made good by the client's next request, or ends
    // in the exchange's time-out; either way the child goes.
    RunFor(60s);
    EXPECT_EQ(DhcpChildren(C), 0u);
    EXPECT_EQ(Service->Config2.DhcpChild, nullptr);
    Shutdown();
    ASSERT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
    Boot();
    if (!Injected) {
      // The sweep reached past the last allocation of the operation.
      EXPECT_GT(N, 5u);
      break;
    }
  }
}

}  // namespace
