// The simulated controller's handles and simple network mode, and its
// managed network service: filters and flags, transmit, receive recycling,
// cancel, groups, media and the poll rules.
#include "NetTestSupport.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/DriverBinding.h"
#include "uefi/Dpc.h"

namespace hostfw::net {
namespace {

// Drives the simulated controller through its UEFI interfaces and checks token status, signal
// counts and the frames a peer on the same segment sees. A typical test adds a controller and
// peers, creates a managed network child, configures it, posts transmit or receive tokens and
// calls Run so that the pending work completes. Configure comes first, because Transmit, Receive,
// Cancel, Groups and Poll answer EFI_NOT_STARTED on an unconfigured child. Received data stays
// lent to the consumer until its recycle event is signalled. The last test also shares a
// file-level pointer with its driver callbacks, which must be set before they run.
class MnpTest : public NetTest {};

// Builds a counting pattern that wraps at 256, so Bytes(3, 254) gives 254, 255, 0. Different seeds
// let a test tell which frame it got.
std::vector<uint8_t> Bytes(size_t Count, uint8_t Seed) {
  std::vector<uint8_t> B(Count);
  for (size_t I = 0; I < Count; I++) B[I] = static_cast<uint8_t>(Seed + I);
  return B;
}

// The nodes of a device path as (type, subtype) pairs up to the end node.
std::vector<std::pair<int, int>> Nodes(const EFI_DEVICE_PATH_PROTOCOL *P) {
  std::vector<std::pair<int, int>> Out;
  while (P->Type != END_DEVICE_PATH_TYPE) {
    Out.push_back({P->Type, P->SubType});
    // The node length is two bytes, low byte first, and includes the node's own header: {0x0C,
    // 0x00} steps 12 bytes ahead. A node with length zero would keep the loop on the same spot.
    P = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(P) +
                                                           (P->Length[0] | P->Length[1] << 8));
  }
  return Out;
}

// Returns a pointer into the path itself, not a copy, so it is valid only as long as the path is.
// For a path that holds nothing but the end node, the end node comes back.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *P) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = P;
  while (P->Type != END_DEVICE_PATH_TYPE) {
    Last = P;
    P = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(P) +
                                                           (P->Length[0] | P->Length[1] << 8));
  }
  return Last;
}

TEST_F(MnpTest, ControllerHandlesPathsAndMode) {
  Controller &Plain = AddNic(kMacA);
  // Without a VLAN the services sit on the NIC's own handle, so both accessors name the same one.
  EXPECT_EQ(Plain.Handle(), Plain.NicHandle());
  EXPECT_EQ(Nodes(Fw->DevicePathOf(Plain.Handle())),
            (std::vector<std::pair<int, int>>{{ACPI_DEVICE_PATH, ACPI_DP}, {HARDWARE_DEVICE_PATH, HW_PCI_DP},
                                              {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP}}));
  auto *MacNode = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(LastNode(Fw->DevicePathOf(Plain.Handle())));
  EXPECT_EQ(MacOf(MacNode->MacAddress), kMacA);
  EXPECT_EQ(MacNode->IfType, 1);
  VOID *If = nullptr;
  EXPECT_EQ(BS()->HandleProtocol(Plain.Handle(), &gEfiSimpleNetworkProtocolGuid, &If), EFI_SUCCESS);
  EXPECT_EQ(BS()->HandleProtocol(Plain.Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &If), EFI_SUCCESS);
  EXPECT_EQ(BS()->HandleProtocol(Plain.Handle(), &gEfiArpServiceBindingProtocolGuid, &If), EFI_SUCCESS);
  const EFI_SIMPLE_NETWORK_MODE &M = *Plain.Snp()->Mode;
  EXPECT_EQ(M.State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(M.HwAddressSize, 6u);
  EXPECT_EQ(M.MediaHeaderSize, 14u);
  EXPECT_EQ(M.MaxPacketSize, 1500u);
  EXPECT_EQ(MacOf(M.CurrentAddress), kMacA);
  EXPECT_EQ(MacOf(M.PermanentAddress), kMacA);
  EXPECT_EQ(MacOf(M.BroadcastAddress), kBroadcastMac);
  EXPECT_EQ(M.IfType, 1);
  EXPECT_TRUE(M.MediaPresentSupported);
  EXPECT_TRUE(M.MediaPresent);

  // On a VLAN the services sit on a child whose path ends in the VLAN
  // node; the simple network protocol is found along the path.
  Controller &Tagged = AddNic(kMacB, 4000, 5);
  EXPECT_NE(Tagged.Handle(), Tagged.NicHandle());
  auto *VlanNode = reinterpret_cast<const VLAN_DEVICE_PATH *>(LastNode(Fw->DevicePathOf(Tagged.Handle())));
  EXPECT_EQ(VlanNode->Header.SubType, MSG_VLAN_DP);
  UINT16 VlanId = VlanNode->VlanId;  // packed: no reference into it
  EXPECT_EQ(VlanId, 5);
  EXPECT_EQ(BS()->HandleProtocol(Tagged.Handle(), &gEfiSimpleNetworkProtocolGuid, &If), EFI_UNSUPPORTED);
  EXPECT_EQ(BS()->HandleProtocol(Tagged.Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &If), EFI_SUCCESS);
  // LocateDevicePath moves the pointer it is given past the part it matched, so it gets this local
  // variable. The child's handle has no simple network protocol, as checked above, so the search
  // ends at the NIC handle, whose path is a prefix of the child's.
  EFI_DEVICE_PATH_PROTOCOL *Path = Fw->DevicePathOf(Tagged.Handle());
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(BS()->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Path, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Tagged.NicHandle());
  EXPECT_EQ(Tagged.Snp()->Mode->MaxPacketSize, 4000u);

  // With the last argument false the controller has the simple network protocol but neither of the
  // two service bindings.
  Controller &Bare = AddNic({0x02, 0, 0, 0, 0, 0x0C}, 1500, 0, false);
  EXPECT_EQ(BS()->HandleProtocol(Bare.Handle(), &gEfiSimpleNetworkProtocolGuid, &If), EFI_SUCCESS);
  EXPECT_EQ(BS()->HandleProtocol(Bare.Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &If), EFI_UNSUPPORTED);
  EXPECT_EQ(BS()->HandleProtocol(Bare.Handle(), &gEfiArpServiceBindingProtocolGuid, &If), EFI_UNSUPPORTED);
}

TEST_F(MnpTest, GetModeDataBeforeAndAfterConfigure) {
  Controller &Nic = AddNic(kMacA);
  auto *Mnp = NewMnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Got{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  // The status reports the missing configuration, while the mode data does not depend on it.
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Got, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(MacOf(Mode.CurrentAddress), kMacA);  // filled all the same
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_TRUE(Mode.MediaPresent);
  EXPECT_EQ(Mnp->GetModeData(nullptr, nullptr, &Mode), EFI_INVALID_PARAMETER);

  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  // A value set by hand, so the comparison below also shows that this field comes back as it was
  // given.
  Config.ReceivedQueueTimeoutValue = 1234;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Got, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Got, &Config, sizeof(Got)), 0);

  // The size changes after Configure, so the next call must report the current mode and not one
  // kept from configuration time.
  Nic.SetMaxPacketSize(1400);
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.MaxPacketSize, 1400u);
}

// Symbolic destinations for the filter table; the test turns them into addresses. Foreign becomes
// kMacB, a unicast address other than the receiving controller's.
enum class Dst { Us, Broadcast, JoinedGroup, OtherGroup, Foreign };

// One row of the filter table: a receive configuration, a frame sent at it and the expected
// outcome.
struct FilterCase {
  const char *Name;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  Dst To;
  uint16_t Type;
  bool Delivered;
  // The expected flags are compared only when Delivered is true, so rows for dropped frames leave
  // them at their defaults.
  bool Broadcast = false, Multicast = false, Promiscuous = false;
};

TEST_F(MnpTest, ReceiveFiltersAndCastFlags) {
  const Mac Joined = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const Mac Other = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
  const uint16_t X = kEtherTypeExperimental;
  // The arguments of MnpConfig are the type filter, then unicast, multicast, broadcast and
  // promiscuous. A type of 0 lets the experimental type through. In the promiscuous rows the other
  // receive switches are off, and the promiscuous flag is expected only for the foreign unicast
  // frame; a frame to a group that was not joined is flagged as multicast instead.
  const FilterCase Cases[] = {
      {"unicast", MnpConfig(), Dst::Us, X, true, false, false, false},
      {"unicast disabled", MnpConfig(0, false), Dst::Us, X, false},
      {"broadcast", MnpConfig(), Dst::Broadcast, X, true, true, false, false},
      {"broadcast disabled", MnpConfig(0, true, true, false), Dst::Broadcast, X, false},
      {"joined group", MnpConfig(), Dst::JoinedGroup, X, true, false, true, false},
      {"group not joined", MnpConfig(), Dst::OtherGroup, X, false},
      {"multicast disabled", MnpConfig(0, true, false), Dst::JoinedGroup, X, false},
      {"foreign unicast", MnpConfig(), Dst::Foreign, X, false},
      {"foreign unicast, promiscuous", MnpConfig(0, false, false, false, true), Dst::Foreign, X, true, false, false,
       true},
      {"other group, promiscuous", MnpConfig(0, false, false, false, true), Dst::OtherGroup, X, true, false, true,
       false},
      {"type filtered out", MnpConfig(0x0800), Dst::Us, X, false},
      {"type passes", MnpConfig(0x0800), Dst::Us, kEtherTypeIpv4, true, false, false, false},
  };
  Controller &Nic = AddNic(kMacA);
  Peer &Sender = AddPeer(kPeerMac, kPeerIp);
  for (const FilterCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Handle = nullptr;
    // Each row gets its own child, destroyed at the end of the row, so filters, groups and a token
    // still waiting do not leak into the next one.
    auto *Mnp = NewMnpChild(Nic, &Handle);
    ASSERT_EQ(Mnp->Configure(Mnp, &C.Config), EFI_SUCCESS);
    EFI_MAC_ADDRESS Group = EfiMac(Joined);
    // The group is joined in every row, even with multicast disabled. In that row the frame is
    // therefore dropped because of the filter and not for want of membership.
    EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
    TestToken &T = NewToken();
    ASSERT_EQ(Mnp->Receive(Mnp, &T.Token), EFI_SUCCESS);
    Mac To = C.To == Dst::Us ? kMacA
             : C.To == Dst::Broadcast ? kBroadcastMac
             : C.To == Dst::JoinedGroup ? Joined
             : C.To == Dst::OtherGroup ? Other
                                       : kMacB;
    // The IPv4 row carries a real IPv4 packet: 72 data bytes behind a 20 byte IP header and an 8
    // byte UDP header make 100, the same size as the plain payload.
    std::vector<uint8_t> Payload =
        C.Type == kEtherTypeIpv4 ? BuildIpv4Udp(kPeerIp, kIpA, 7, 7, Bytes(72, 1)) : Bytes(100, 3);
    Sender.SendEthernet(To, C.Type, Payload);
    Run();
    if (!C.Delivered) {
      // A filtered frame must not use up the token, which stays pending until the child is
      // destroyed below.
      EXPECT_EQ(T.Signals, 0);
    } else {
      ASSERT_EQ(T.Signals, 1);
      EXPECT_EQ(T.SeenTpl, TPL_NOTIFY);
      ASSERT_EQ(T.Token.Status, EFI_SUCCESS);
      EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = T.Token.Packet.RxData;
      ASSERT_NE(Rx, nullptr);
      EXPECT_EQ(Rx->BroadcastFlag, C.Broadcast);
      EXPECT_EQ(Rx->MulticastFlag, C.Multicast);
      EXPECT_EQ(Rx->PromiscuousFlag, C.Promiscuous);
      EXPECT_EQ(Rx->ProtocolType, C.Type);
      EXPECT_EQ(Rx->HeaderLength, 14u);
      EXPECT_EQ(Rx->AddressLength, 6u);
      EXPECT_EQ(Rx->DataLength, Payload.size());
      // The packet length counts the media header and the data length does not: 100 bytes of
      // payload give 114 here.
      EXPECT_EQ(Rx->PacketLength, Payload.size() + 14);
      EXPECT_EQ(std::memcmp(Rx->PacketData, Payload.data(), Payload.size()), 0);
      EXPECT_EQ(std::memcmp(Rx->DestinationAddress, To.data(), 6), 0);
      EXPECT_EQ(std::memcmp(Rx->SourceAddress, kPeerMac.data(), 6), 0);
      // Header and payload lie in one buffer, with the payload right behind the 14 header bytes.
      EXPECT_EQ(static_cast<UINT8 *>(Rx->PacketData) - static_cast<UINT8 *>(Rx->MediaHeader), 14);
      // This hands the buffer back. Without it the count below would be 1, and Rx must not be read
      // afterwards.
      EXPECT_EQ(BS()->SignalEvent(Rx->RecycleEvent), EFI_SUCCESS);
    }
    // Zero is expected for dropped frames too: a frame that is filtered out leaves no buffer lent.
    EXPECT_EQ(Nic.OutstandingRxBuffers(), 0u);
    EXPECT_EQ(Nic.MnpServiceBinding()->DestroyChild(Nic.MnpServiceBinding(), Handle), EFI_SUCCESS);
  }
}

TEST_F(MnpTest, TransmitBuildsTheHeaderAndCompletesFromThePoll) {
  Controller &Nic = AddNic(kMacA);
  Peer &Watcher = AddPeer(kPeerMac);
  auto *Mnp = NewMnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);

  char Hello[] = "hello ";
  char World[] = "world";
  EFI_MAC_ADDRESS To = EfiMac(kMacB);
  // The UEFI structure ends in a fragment table declared with one entry. More lies directly behind
  // it and serves as the second entry, so the two members must keep this order.
  struct {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx;
    EFI_MANAGED_NETWORK_FRAGMENT_DATA More;
  } Data{};
  Data.Tx.DestinationAddress = &To;
  Data.Tx.ProtocolType = kEtherTypeExperimental;
  // The data length is the sum of the fragments, here 6 + 5 = 11, because HeaderLength stays 0 and
  // the service writes the media header.
  Data.Tx.DataLength = 11;
  Data.Tx.FragmentCount = 2;
  Data.Tx.FragmentTable[0] = {6, Hello};
  Data.More = {5, World};
  TestToken &T = NewToken();
  // The token only points at the descriptor, which in turn points at the text and the address, so
  // all of them must live until the token completes.
  T.Token.Packet.TxData = &Data.Tx;
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  EXPECT_EQ(T.Signals, 0);  // completion comes from the poll, not from the call
  EXPECT_EQ(Nic.PendingTransmits(), 1u);
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_ACCESS_DENIED);  // still in use
  Run();
  ASSERT_EQ(T.Signals, 1);
  EXPECT_EQ(T.SeenTpl, TPL_NOTIFY);
  EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
  // The watcher's own address is kPeerMac, yet it finds the frame meant for kMacB: a peer also
  // records frames addressed to others.
  auto F = Watcher.Take(IsFrom(kMacA));
  ASSERT_TRUE(F);
  EXPECT_EQ(F->Destination(), kMacB);
  EXPECT_EQ(F->EtherType(), kEtherTypeExperimental);
  // The header and text come to only 14 + 11 = 25 bytes.
  EXPECT_EQ(F->Bytes.size(), kMinFrameSize);  // padded
  EXPECT_EQ(std::memcmp(F->Bytes.data() + 14, "hello world", 11), 0);

  // With a header length the consumer's fragments hold the media header.
  std::vector<uint8_t> Whole = BuildEthernet(kMacB, kPeerMac, kEtherTypeExperimental, Bytes(80, 9));
  // Destination, source and type stay unset here, since they are taken from the first 14 bytes of
  // the fragment.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Raw{};
  Raw.HeaderLength = 14;
  // The data length leaves out the header while the fragment includes it: 94 bytes in the
  // fragment, 80 of data, and 14 + 80 must equal the fragment total.
  Raw.DataLength = static_cast<UINT32>(Whole.size() - 14);
  Raw.FragmentCount = 1;
  Raw.FragmentTable[0] = {static_cast<UINT32>(Whole.size()), Whole.data()};
  TestToken &T2 = NewToken();
  T2.Token.Packet.TxData = &Raw;
  ASSERT_EQ(Mnp->Transmit(Mnp, &T2.Token), EFI_SUCCESS);
  Run();
  EXPECT_EQ(T2.Token.Status, EFI_SUCCESS);
  // The prepared header names kPeerMac as source, so the frame is looked up by that address. It
  // must arrive byte for byte, without the controller's own address put in.
  EXPECT_EQ(Watcher.Take(IsFrom(kPeerMac))->Bytes, Whole);
}

TEST_F(MnpTest, TransmitRejectsMalformedTokens) {
  Controller &Nic = AddNic(kMacA);
  Peer &Watcher = AddPeer(kPeerMac);
  auto *Mnp = NewMnpChild(Nic);
  // Larger than the link's 1500 bytes, so the fragment of 1501 bytes below still describes memory
  // that exists.
  uint8_t Payload[1600] = {};
  EFI_MAC_ADDRESS To = EfiMac(kMacB);
  // Returns a fresh valid descriptor each time, so a case differs from a good one only by what its
  // Spoil function changes. It keeps a pointer to To, which must outlive it.
  auto Good = [&] {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
    Tx.DestinationAddress = &To;
    Tx.ProtocolType = kEtherTypeExperimental;
    Tx.DataLength = 100;
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {100, Payload};
    return Tx;
  };
  TestToken &T = NewToken();
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx = Good();
  T.Token.Packet.TxData = &Tx;
  // The descriptor is valid here, so the refusal can only come from the child not being
  // configured.
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);

  // Each case breaks one rule and keeps the others where it can. The odd header length moves 10
  // bytes out of the data length, so 10 + 90 still matches the fragment's 100 and only the header
  // length is at fault.
  struct Case {
    const char *Name;
    void (*Spoil)(EFI_MANAGED_NETWORK_TRANSMIT_DATA &);
  } Cases[] = {
      {"no destination", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.DestinationAddress = nullptr; }},
      {"no fragments", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.FragmentCount = 0; }},
      {"lengths disagree", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.DataLength = 99; }},
      {"empty fragment", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.FragmentTable[0].FragmentLength = 0; }},
      {"null fragment", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.FragmentTable[0].FragmentBuffer = nullptr; }},
      {"odd header length", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) { D.HeaderLength = 10, D.DataLength = 90; }},
      {"longer than the link", [](EFI_MANAGED_NETWORK_TRANSMIT_DATA &D) {
         // Both lengths grow together, so they agree and only the link size of 1500 is exceeded,
         // by one byte.
         D.DataLength = 1501;
         D.FragmentTable[0].FragmentLength = 1501;
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Tx = Good();
    C.Spoil(Tx);
    // The same token serves every case. A refused call must not leave it queued, or the next one
    // would answer EFI_ACCESS_DENIED.
    EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER);
  }
  Tx = Good();
  EXPECT_EQ(Mnp->Transmit(Mnp, nullptr), EFI_INVALID_PARAMETER);
  T.Token.Packet.TxData = nullptr;
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER);
  T.Token.Packet.TxData = &Tx;
  // The event is put aside and restored, because the last transmit of the test needs it to signal
  // completion.
  EFI_EVENT Event = T.Token.Event;
  T.Token.Event = nullptr;
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER);
  T.Token.Event = Event;
  Run();
  // A refused token is neither signalled later nor does it put a frame on the wire; the return
  // value is the whole answer.
  EXPECT_EQ(T.Signals, 0);
  EXPECT_EQ(Watcher.Received().size(), 0u);
  Tx.DataLength = 1500;  // exactly the link's size is fine
  Tx.FragmentTable[0].FragmentLength = 1500;
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  Run();
  EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
  // The full 1500 bytes of data plus the 14 byte header.
  EXPECT_EQ(Watcher.Take(IsFrom(kMacA))->Bytes.size(), 1514u);
}

TEST_F(MnpTest, VlanFramesAreTaggedAndFiltered) {
  Controller &Nic = AddNic(kMacA, 1500, 7);
  Peer &OnVlan = AddPeer(kPeerMac);
  OnVlan.SetVlan(7);
  Peer &Untagged = AddPeer({0x02, 0, 0, 0, 0, 0xEF});
  auto *Mnp = NewMnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  std::vector<uint8_t> Payload = Bytes(1500, 0);
  EFI_MAC_ADDRESS To = EfiMac(kPeerMac);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kEtherTypeExperimental;
  Tx.DataLength = 1500;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {1500, Payload.data()};
  TestToken &T = NewToken();
  T.Token.Packet.TxData = &Tx;
  EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER);  // the tag takes four bytes
  // Now 1496 data bytes and the 4 byte tag fill the 1500 exactly.
  Tx.DataLength = Tx.FragmentTable[0].FragmentLength = 1496;
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  Run();
  auto F = OnVlan.Take(IsFrom(kMacA));
  ASSERT_TRUE(F);
  EXPECT_TRUE(F->Tagged());
  EXPECT_EQ(F->VlanId(), 7);
  EXPECT_EQ(F->EtherType(), kEtherTypeExperimental);
  // The 18 bytes are the 14 byte header and the 4 byte tag, so the frame has 1514 bytes, as many
  // as the largest untagged one.
  EXPECT_EQ(F->Bytes.size(), 1496u + 18);
  EXPECT_EQ(Untagged.Count(IsFrom(kMacA)), 0u);  // the untagged peer filters it

  TestToken &R = NewToken();
  ASSERT_EQ(Mnp->Receive(Mnp, &R.Token), EFI_SUCCESS);
  Untagged.SendEthernet(kMacA, kEtherTypeExperimental, Bytes(64, 1));
  Run();
  // The untagged frame is dropped without touching the token, which is still there to take the
  // tagged frame sent next.
  EXPECT_EQ(R.Signals, 0);
  OnVlan.SendEthernet(kMacA, kEtherTypeExperimental, Bytes(64, 2));
  Run();
  ASSERT_EQ(R.Signals, 1);
  EXPECT_EQ(R.Token.Packet.RxData->HeaderLength, 14u);  // the tag is gone
  EXPECT_EQ(R.Token.Packet.RxData->DataLength, 64u);
  EXPECT_EQ(std::memcmp(R.Token.Packet.RxData->PacketData, Bytes(64, 2).data(), 64), 0);
  BS()->SignalEvent(R.Token.Packet.RxData->RecycleEvent);
}

TEST_F(MnpTest, ReceiveBuffersStayValidUntilRecycled) {
  Controller &Nic = AddNic(kMacA);
  Peer &Sender = AddPeer(kPeerMac);
  EFI_HANDLE Handle = nullptr;
  auto *Mnp = NewMnpChild(Nic, &Handle);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // The frames are sent before a receive token exists. Their seeds 0, 1 and 2 show later which
  // frame went to which token.
  for (uint8_t N = 0; N < 3; N++) {
    Sender.SendEthernet(kMacA, kEtherTypeExperimental, Bytes(50, N));
  }
  TestToken &First = NewToken();
  ASSERT_EQ(Mnp->Receive(Mnp, &First.Token), EFI_SUCCESS);
  Run();
  ASSERT_EQ(First.Signals, 1);  // one frame per token; the rest wait
  TestToken &Second = NewToken();
  ASSERT_EQ(Mnp->Receive(Mnp, &Second.Token), EFI_SUCCESS);
  ASSERT_EQ(Second.Signals, 1);  // a queued frame is handed over at once
  // Only frames handed to the consumer are counted; the third one still waits in the child's
  // queue.
  EXPECT_EQ(Nic.OutstandingRxBuffers(), 2u);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *A = First.Token.Packet.RxData;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *B = Second.Token.Packet.RxData;
  // Each frame needs its own event, as the consumer may give the buffers back separately and in
  // any order.
  EXPECT_NE(A->RecycleEvent, B->RecycleEvent);

  // The frames outlive the child that received them.
  ASSERT_EQ(Nic.MnpServiceBinding()->DestroyChild(Nic.MnpServiceBinding(), Handle), EFI_SUCCESS);
  // Tokens are filled in order of arrival: seed 0 went to the first and seed 1 to the second.
  EXPECT_EQ(std::memcmp(A->PacketData, Bytes(50, 0).data(), 50), 0);
  EXPECT_EQ(std::memcmp(B->PacketData, Bytes(50, 1).data(), 50), 0);
  EXPECT_EQ(Nic.OutstandingRxBuffers(), 2u);
  EXPECT_EQ(BS()->SignalEvent(A->RecycleEvent), EFI_SUCCESS);
  // Signalling one event frees that frame only; the other one stays lent.
  EXPECT_EQ(Nic.OutstandingRxBuffers(), 1u);
  EXPECT_EQ(BS()->SignalEvent(B->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(Nic.OutstandingRxBuffers(), 0u);
}

TEST_F(MnpTest, CancelAndResetCompleteTokensWithAborted) {
  Controller &Nic = AddNic(kMacA);
  Peer &Watcher = AddPeer(kPeerMac);
  auto *Mnp = NewMnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  TestToken &Rx = NewToken();
  EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_NOT_STARTED);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);
  // Cancel completes the token before it returns, so no Run is needed to see the signal.
  EXPECT_EQ(Rx.Signals, 1);
  EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
  // An aborted receive has no data, so there is no recycle event to signal either.
  EXPECT_EQ(Rx.Token.Packet.RxData, nullptr);
  // The token left the queue with the first cancel, so a second one finds nothing.
  EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_NOT_FOUND);

  uint8_t Payload[64] = {};
  EFI_MAC_ADDRESS To = EfiMac(kPeerMac);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kEtherTypeExperimental;
  Tx.DataLength = 64;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {64, Payload};
  TestToken &Out = NewToken();
  Out.Token.Packet.TxData = &Tx;
  // There is no Run between this call and the cancel, so the transmit is still pending when it is
  // aborted.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Out.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);  // every token of the child
  EXPECT_EQ(Out.Signals, 1);
  EXPECT_EQ(Out.Token.Status, EFI_ABORTED);
  // The counter adds up over the token's reuse: one signal from the first cancel and one from
  // this.
  EXPECT_EQ(Rx.Signals, 2);
  EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
  Run();
  // The frame was in the NIC already: it leaves, but its token ended with
  // the cancel and is not completed a second time.
  EXPECT_EQ(Watcher.Count(IsFrom(kMacA)), 1u);
  EXPECT_EQ(Out.Signals, 1);
  EXPECT_EQ(Nic.PendingTransmits(), 0u);

  // Configure(NULL) resets the child: pending tokens abort, calls need a
  // new configuration.
  ASSERT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rx.Signals, 3);
  EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_NOT_STARTED);
  EXPECT_EQ(Nic.PendingReceives(), 0u);
}

TEST_F(MnpTest, GroupsAndMulticastMapping) {
  Controller &Nic = AddNic(kMacA);
  auto *Mnp = NewMnpChild(Nic);
  EFI_IP_ADDRESS Ip{};
  EFI_MAC_ADDRESS Out;
  // The address is all zero here, but the missing configuration is reported before the address is
  // judged.
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Out), EFI_NOT_STARTED);
  EFI_MAC_ADDRESS Group = EfiMac({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01});
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);

  struct {
    Ipv4 Ip;
    EFI_STATUS Status;
    Mac Expected;
  } Maps[] = {
      {{224, 0, 0, 1}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {{239, 255, 1, 2}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x7F, 0x01, 0x02}},
      {{225, 128, 1, 2}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}},
      {{10, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
  };
  for (const auto &M : Maps) {
    SCOPED_TRACE(Ipv4Text(M.Ip));
    std::memcpy(Ip.v4.Addr, M.Ip.data(), 4);
    // The structure is longer than the 6 bytes of an Ethernet address. Filling it first makes
    // bytes the call failed to write show up in the comparison.
    std::memset(&Out, 0xCC, sizeof(Out));
    EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Out), M.Status);
    if (M.Status == EFI_SUCCESS) {
      EFI_MAC_ADDRESS Want = EfiMac(M.Expected);
      EXPECT_EQ(std::memcmp(&Out, &Want, sizeof(Out)), 0);  // the tail is zeroed
    }
  }

  EFI_MAC_ADDRESS Second = EfiMac({0x01, 0x00, 0x5E, 0x00, 0x00, 0x02});
  EFI_MAC_ADDRESS Unicast = EfiMac(kMacB);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_ALREADY_STARTED);
  // Leaving a group that was never joined is an error, even while another one is joined.
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Second), EFI_NOT_FOUND);
  // A unicast address cannot be joined; group addresses have the lowest bit of their first byte
  // set.
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_NOT_FOUND);
}

TEST_F(MnpTest, MediaToggling) {
  Controller &Nic = AddNic(kMacA);
  Peer &Other = AddPeer(kPeerMac);
  auto *Mnp = NewMnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  uint8_t Payload[64] = {1};
  EFI_MAC_ADDRESS To = EfiMac(kPeerMac);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kEtherTypeExperimental;
  Tx.DataLength = 64;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {64, Payload};
  TestToken &Out = NewToken();
  Out.Token.Packet.TxData = &Tx;
  TestToken &In = NewToken();
  EFI_SIMPLE_NETWORK_MODE Mode{};

  Nic.SetMediaPresent(false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  // The call accepts the token even without media; the failure arrives later as the token's
  // status.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Out.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &In.Token), EFI_SUCCESS);
  // The frame is sent while the media is absent and must not reach the waiting receive token.
  Other.SendEthernet(kMacA, kEtherTypeExperimental, Bytes(64, 0));
  Run();
  EXPECT_EQ(Out.Token.Status, EFI_NO_MEDIA);
  EXPECT_EQ(Other.Count(IsFrom(kMacA)), 0u);
  EXPECT_EQ(In.Signals, 0);

  Nic.SetMediaPresent(true);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.MediaPresent);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Out.Token), EFI_SUCCESS);
  Other.SendEthernet(kMacA, kEtherTypeExperimental, Bytes(64, 0));
  Run();
  EXPECT_EQ(Out.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Other.Count(IsFrom(kMacA)), 1u);
  // The token posted while the media was absent was kept, and the frame sent after its return
  // completes it.
  ASSERT_EQ(In.Signals, 1);
  BS()->SignalEvent(In.Token.Packet.RxData->RecycleEvent);
}

// Shared context of the completion event and the deferred procedure it queues. Ran counts
// procedure runs, not event signals.
struct DpcProbe {
  EFI_DPC_PROTOCOL *Dpc;
  int Ran = 0;
};

VOID EFIAPI ProbeDpc(VOID *Context) { static_cast<DpcProbe *>(Context)->Ran++; }

// Runs as the token's event notification and only queues the procedure. Ran therefore stays as it
// is until somebody dispatches the queue.
VOID EFIAPI QueueProbe(EFI_EVENT, VOID *Context) {
  auto *P = static_cast<DpcProbe *>(Context);
  P->Dpc->QueueDpc(P->Dpc, TPL_CALLBACK, ProbeDpc, P);
}

// Background work runs like a TPL_CALLBACK timer and dispatches the
// deferred procedures its completions queued; MNP Poll works at once.
TEST_F(MnpTest, PollRulesAndDeferredProcedures) {
  Controller &Nic = AddNic(kMacA);
  AddPeer(kPeerMac);
  auto *Mnp = NewMnpChild(Nic);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  DpcProbe Probe{};
  ASSERT_EQ(BS()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Probe.Dpc)), EFI_SUCCESS);
  uint8_t Payload[64] = {};
  EFI_MAC_ADDRESS To = EfiMac(kPeerMac);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = kEtherTypeExperimental;
  Tx.DataLength = 64;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {64, Payload};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  // The event is made by hand because its notification has to queue the probe's procedure.
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueProbe, &Probe, &Token.Event), EFI_SUCCESS);
  Events.push_back(Token.Event);
  Token.Packet.TxData = &Tx;

  ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
  Run();
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Probe.Ran, 1);  // dispatched by the background poll

  ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  Fw->Poll();
  EXPECT_EQ(Nic.PendingTransmits(), 1u);  // no background work at TPL_CALLBACK
  // Poll completes the transmit and dispatches the queued procedure before it returns, so Ran is
  // already 2 without a Run.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(Nic.PendingTransmits(), 0u);
  EXPECT_EQ(Probe.Ran, 2);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);  // nothing left to do
  // The old level must come back, since background work does not run at TPL_CALLBACK.
  BS()->RestoreTPL(Old);
}

// A driver above the services, holding an MNP and an ARP child open by
// driver, as a network driver does.
struct UpperDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  Controller *Nic = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  EFI_HANDLE ArpChild = nullptr;
  // Children in the order in which Stop was called for them.
  std::vector<EFI_HANDLE> Stopped;
  // Starts as a failure, so that success can only come from the call made in UpperStop.
  EFI_STATUS Redestroy = EFI_NOT_READY;
};
// Gives UpperStop its way to the test's data. It points at a local variable of the test, so it is
// set before the binding is installed and cleared at the end.
UpperDriver *Upper = nullptr;

// Serves as Start as well, so an attempt to connect this driver is declined at either step.
EFI_STATUS EFIAPI UpperSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;  // started by hand below
}

// Called for each child whose protocol the driver holds open. It must close exactly what the test
// opened, with the same agent and controller handles, or the protocol stays in use and the child
// cannot go away.
EFI_STATUS EFIAPI UpperStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Child, UINTN, EFI_HANDLE *) {
  Upper->Stopped.push_back(Child);
  EFI_BOOT_SERVICES *Bs = Firmware::Active().BootServices();
  // Both children share this one callback, and the handle tells which protocol and which service
  // binding apply.
  bool IsMnp = Child == Upper->MnpChild;
  const EFI_GUID *Guid = IsMnp ? &gEfiManagedNetworkProtocolGuid : &gEfiArpProtocolGuid;
  EXPECT_EQ(Bs->CloseProtocol(Child, Guid, This->DriverBindingHandle, Upper->Nic->Handle()), EFI_SUCCESS);
  // Destroying the child from inside its own destruction is harmless.
  EFI_SERVICE_BINDING_PROTOCOL *Sb = IsMnp ? Upper->Nic->MnpServiceBinding() : Upper->Nic->ArpServiceBinding();
  // Overwritten on each call, so the test sees the result for the child that was stopped last.
  Upper->Redestroy = Sb->DestroyChild(Sb, Child);
  return EFI_SUCCESS;
}

TEST_F(MnpTest, RemovingTheServicesStopsTheDriverAbove) {
  Controller &Nic = AddNic(kMacA);
  UpperDriver Driver;
  Upper = &Driver;
  Driver.Nic = &Nic;
  Driver.Binding.Supported = UpperSupported;
  Driver.Binding.Start = UpperSupported;
  Driver.Binding.Stop = UpperStop;
  Driver.Binding.Version = 1;
  // A null handle makes the installation create a new one.
  EFI_HANDLE Agent = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&Agent, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Driver.Binding),
            EFI_SUCCESS);
  // The binding can name its own handle only now that the installation has created it. UpperStop
  // reads it from here to close the protocols.
  Driver.Binding.ImageHandle = Driver.Binding.DriverBindingHandle = Agent;
  VOID *If = nullptr;
  NewMnpChild(Nic, &Driver.MnpChild);
  // Opening by driver records Agent as a user that has to be stopped before the protocol can be
  // removed, which is what leads to UpperStop. Merely looking the interface up would not do that.
  ASSERT_EQ(BS()->OpenProtocol(Driver.MnpChild, &gEfiManagedNetworkProtocolGuid, &If, Agent, Nic.Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  ASSERT_EQ(Nic.ArpServiceBinding()->CreateChild(Nic.ArpServiceBinding(), &Driver.ArpChild), EFI_SUCCESS);
  ASSERT_EQ(BS()->OpenProtocol(Driver.ArpChild, &gEfiArpProtocolGuid, &If, Agent, Nic.Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  ASSERT_EQ(Nic.RemoveServices(), EFI_SUCCESS);
  // Both drivers' holds are released through Stop, the MNP child before the ARP child, and once
  // for each.
  EXPECT_EQ(Driver.Stopped, (std::vector<EFI_HANDLE>{Driver.MnpChild, Driver.ArpChild}));
  EXPECT_EQ(Driver.Redestroy, EFI_SUCCESS);
  EXPECT_EQ(Nic.MnpChildCount(), 0u);
  EXPECT_EQ(Nic.ArpChildCount(), 0u);
  EXPECT_FALSE(Fw->IsHandle(Driver.MnpChild));
  EXPECT_EQ(BS()->HandleProtocol(Nic.Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &If), EFI_UNSUPPORTED);
  // The binding lies in a local variable, so it has to leave the handle database before the test
  // returns.
  EXPECT_EQ(BS()->UninstallProtocolInterface(Agent, &gEfiDriverBindingProtocolGuid, &Driver.Binding), EFI_SUCCESS);
  Upper = nullptr;
}

}  // namespace
}  // namespace hostfw::net
