// The driver on simulated controllers: binding, service life, the link
// interface's transmission and reception, cast types, and fault sweeps.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/Fixture.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "netlib/DpcLib.h"
#include "netlib/NetBufferOps.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/List.h"
#include "tests/ravonet/DpcRefusal.h"
#include "uefi/ComponentName.h"
#include "uefi/LoadedImage.h"

namespace {

using hostfw::net::Controller;
using hostfw::net::Frame;
using hostfw::net::Mac;
using hostfw::net::Peer;
using hostfw::net::Segment;

// Packs the four octets into a host-order UINT32 with A in the top byte, so Ip(192, 168, 1, 10) is
// 0xC0A8010A. The parameters are unsigned because shifting a signed 192 left by 24 would run into
// the sign bit.
constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}
// The MacText expectations spell these bytes out as "020000AB12CD", so the two must change
// together.
constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};
constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Every frame callback the tests see.
struct Completion {
  Ip4Instance *IpInstance;
  // Valid for reading only when the recorder keeps packets. Otherwise the callback has already
  // released its reference and the pointer may dangle.
  NetBuffer *Packet;
  EFI_STATUS Status;
  UINT32 LinkFlag;
};

// Serves both directions: the same callback completes sent frames and delivers received ones. Its
// address travels as the callback context, so a Recorder has to outlive every frame or receive
// posted with it.
struct Recorder {
  std::vector<Completion> Calls;
  bool KeepPackets = false;  // receive: keep the packet for the test

  static VOID Callback(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                       VOID *Context) {
    auto *Self = static_cast<Recorder *>(Context);
    // Every call is recorded, null packets included, so the size of Calls is the exact number of
    // callbacks and its order is the order of completion.
    Self->Calls.push_back({IpInstance, Packet, IoStatus, LinkFlag});
    if (Packet != nullptr && !Self->KeepPackets) {
      NetBufferRelease(Packet);
    }
  }
};

// Counts ARP Request calls with and without event by wrapping the ARP
// child's own function.
struct ArpSpy {
  // The state is static because the wrapper has the plain protocol signature and no context to
  // carry it. The counters therefore belong to one wrapped ARP child at a time, and Install resets
  // them.
  static inline EFI_STATUS(EFIAPI *Original)(EFI_ARP_PROTOCOL *, const VOID *, EFI_EVENT, VOID *) = nullptr;
  static inline int WithEvent = 0;
  static inline int WithoutEvent = 0;

  static EFI_STATUS EFIAPI Request(EFI_ARP_PROTOCOL *This, const VOID *Target, EFI_EVENT Event, VOID *Mac) {
    (Event != nullptr ? WithEvent : WithoutEvent)++;
    // Passes the call on unchanged, so the driver sees real ARP behaviour while the calls are
    // counted.
    return Original(This, Target, Event, Mac);
  }
  // The ARP child must exist already. Call this once per child: a second call on the same one
  // would save the wrapper as Original, and Request would then call itself.
  static void Install(EFI_ARP_PROTOCOL *Arp) {
    Original = Arp->Request;
    WithEvent = WithoutEvent = 0;
    Arp->Request = Request;
  }
};

// Loads and starts the driver image on simulated firmware but binds nothing. A test adds
// controllers and connects them itself, or calls StartOne for the usual set of one controller and
// one peer.
class Ip4DriverTest : public hostfw::FirmwareTest {
 protected:
  std::unique_ptr<hostfw::PlatformHii> Hii;  // the form needs the platform's HII services
  void SetUp() override {
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<Segment>(*Fw, "ravonet");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    // Loading yields the image handle, and starting runs DriverEntry, which puts the driver
    // binding on that handle. Without the start, Connect would have no driver to offer.
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  }

  void TearDown() override {
    // The order matters. Peers sit on the segment and go first; the image is unloaded while its
    // controllers still exist, so the driver can close its children on them; only then do the
    // controllers and the segment go.
    Peers.clear();
    // Null when a test has unloaded the image itself.
    if (Image != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    }
    Nics.clear();
    Seg.reset();
    Hii.reset();
    FirmwareTest::TearDown();
  }

  Controller *AddNic(const Mac &Address, uint16_t VlanId = 0, bool Services = true) {
    // Nics owns the controller and the caller only borrows it. Growing the vector moves the owning
    // pointers, not the controllers, so pointers returned earlier stay valid until Nics is
    // cleared.
    Nics.push_back(hostfw::net::MakeController(*Fw, *Seg, Address, 1500, VlanId, Services));
    return Nics.back().get();
  }

  EFI_STATUS Connect(Controller *Nic) {
    // The handle list must end with a null entry. The final FALSE keeps the connect from recursing
    // into child controllers.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    return BS()->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE);
  }

  // Finds the service by stepping back from the service binding protocol embedded in it. Returns
  // null when the protocol is not installed, so the tests also use it to ask whether a service is
  // alive.
  Ip4Service *ServiceOf(Controller *Nic) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    // An open with GET_PROTOCOL needs no matching close, so looking at the service does not get in
    // the way of stopping it later.
    if (BS()->OpenProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                           reinterpret_cast<VOID **>(&Binding), Image, Nic->Handle(),
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      return nullptr;
    }
    return IP4_SERVICE_FROM_BINDING(Binding);
  }

  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    VOID *Interface = nullptr;
    return BS()->HandleProtocol(Handle, &Guid, &Interface) == EFI_SUCCESS;
  }

  // A started service on one controller, with a peer on the segment.
  Ip4Service *StartOne() {
    // The checks in here are EXPECTs because a gtest ASSERT can only return from a void function.
    // Callers therefore assert that the result is not null before they use it.
    Nic = AddNic(kNicMac);
    EXPECT_EQ(Connect(Nic), EFI_SUCCESS);
    Peers.push_back(std::make_unique<Peer>(*Seg, kPeerMac, hostfw::net::Ipv4{192, 168, 1, 20}));
    Remote = Peers.back().get();
    return ServiceOf(Nic);
  }

  // A packet of Size bytes whose first byte is Marker (stands for an IPv4
  // datagram; the link does not look inside).
  NetBuffer *Packet(UINT8 Marker, UINT32 Size = 40) {
    // The buffer starts without data; the space has to be taken at its tail before Bytes can be
    // written.
    NetBuffer *Nbuf = NetBufferAllocate(Size);
    UINT8 *Bytes = NetBufferAllocateSpace(Nbuf, Size, FALSE);
    std::memset(Bytes, 0, Size);
    Bytes[0] = Marker;
    // Keeps the test's reference, whether the send is accepted or refused. A fixture that calls
    // Packet must call ReleasePackets before it ends.
    Packets.push_back(Nbuf);
    return Nbuf;
  }

  void ReleasePackets() {
    for (NetBuffer *Nbuf : Packets) {
      NetBufferRelease(Nbuf);
    }
    // Emptied so that a second call does not release the same buffers again.
    Packets.clear();
  }

  // Moves the simulated clock, so waiting through many seconds of ARP retries costs no real time.
  // The tests check completions and arrivals only after such a step.
  void Run(std::chrono::milliseconds Time) { Fw->Advance(Time); }

  std::unique_ptr<Segment> Seg;
  // Owns the controllers; Nic below only points into it. Clearing it while a service is still
  // bound would pull the controller away from under the driver.
  std::vector<std::unique_ptr<Controller>> Nics;
  std::vector<std::unique_ptr<Peer>> Peers;
  std::vector<NetBuffer *> Packets;
  // A test that unloads the image must set this to null, or TearDown unloads it a second time.
  EFI_HANDLE Image = nullptr;
  Controller *Nic = nullptr;
  // Borrowed from Peers, and dangling once TearDown has cleared that list.
  Peer *Remote = nullptr;
};

// ---- Binding and service life ------------------------------------------------

TEST_F(Ip4DriverTest, StartBuildsAndPublishesTheService) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  EXPECT_TRUE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid));
  // Binding alone does not start the service: it stays unstarted while the default interface has
  // no address.
  EXPECT_EQ(Service->State, ServiceUnstarted);
  // The 1500 bytes given to the controller less the 20 bytes of an IPv4 header without options.
  EXPECT_EQ(Service->MaxPacketSize, 1480u);
  EXPECT_EQ(Service->BaseMaxPacketSize, 1480u);
  EXPECT_EQ(std::u16string(Service->MacText), u"020000AB12CD");
  EXPECT_EQ(Nic->MnpChildCount(), 1u);
  EXPECT_EQ(Nic->ArpChildCount(), 0u);  // the default interface has no address yet

  // The default interface heads the list, unconfigured, with the receive posted.
  ASSERT_NE(Service->DefaultInterface, nullptr);
  EXPECT_EQ(NET_LIST_HEAD(&Service->Interfaces, Ip4Interface, Link), Service->DefaultInterface);
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  EXPECT_NE(Service->DefaultInterface->ReceiveRequest, nullptr);
  EXPECT_EQ(Nic->PendingReceives(), 1u);
  EXPECT_EQ(Service->DefaultRoutes->EntryCount, 0u);
  // 0x0800 is the EtherType of IPv4, so the MNP child filters for IPv4 frames only.
  EXPECT_EQ(Service->MnpConfig.ProtocolTypeFilter, 0x0800);

  // The all-systems group is joined at creation.
  EXPECT_EQ(HostCastType(Service, Ip(224, 0, 0, 1), Ip(10, 0, 0, 1)), CastMulticast);
  // Nobody joined 224.0.0.9. Together with the check above it shows that membership decides, not
  // merely the multicast range, and that no configured interface is needed for it.
  EXPECT_EQ(HostCastType(Service, Ip(224, 0, 0, 9), Ip(10, 0, 0, 1)), CastNone);

  // The tick runs once a second and follows the medium.
  Nic->SetMediaPresent(false);
  // The extra 100 ms put the check clearly past the first tick at 1000 ms. The next step ends at
  // 2100 ms, past the second.
  Run(std::chrono::milliseconds(1100));
  EXPECT_FALSE(Service->MediaPresent);
  Nic->SetMediaPresent(true);
  Run(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Service->MediaPresent);
}

// Takes away both service bindings first and then ARP alone, so a driver that looked only for MNP
// would fail on the second controller.
TEST_F(Ip4DriverTest, ControllersWithoutBothServiceBindingsAreNotSupported) {
  Controller *Bare = AddNic(Mac{0x02, 0, 0, 0, 0, 0x05}, 0, false);
  // Supported is called directly, so a refusal cannot be the work of another driver or of the
  // connect logic.
  EXPECT_NE(gIp4DriverBinding.Supported(&gIp4DriverBinding, Bare->Handle(), nullptr), EFI_SUCCESS);

  hostfw::net::ControllerOptions Opts;
  Opts.Address = {0x02, 0, 0, 0, 0, 0x06};
  Opts.PciDevice = 6;
  Opts.Arp = false;
  std::unique_ptr<Controller> MnpOnly;
  ASSERT_EQ(Controller::Create(*Fw, Seg.get(), Opts, &MnpOnly), EFI_SUCCESS);
  EXPECT_NE(gIp4DriverBinding.Supported(&gIp4DriverBinding, MnpOnly->Handle(), nullptr), EFI_SUCCESS);
  EXPECT_NE(Connect(MnpOnly.get()), EFI_SUCCESS);
  EXPECT_FALSE(HasProtocol(MnpOnly->Handle(), gEfiIp4ServiceBindingProtocolGuid));
  // Handed to the fixture so that the controller outlives the image. Left in the local pointer, it
  // would be destroyed at the end of the test, before TearDown unloads the driver.
  Nics.push_back(std::move(MnpOnly));
}

TEST_F(Ip4DriverTest, TwoControllersGetTheirOwnServicesAndShareTheDatagramId) {
  Controller *First = AddNic(kNicMac);
  Controller *Second = AddNic(Mac{0x02, 0, 0, 0, 0, 0x02});
  ASSERT_EQ(Connect(First), EFI_SUCCESS);
  // NextDatagramId is one global for all services. Planting a known value between the two connects
  // leaves the second Start as the one that must have replaced it.
  NextDatagramId = 0x5A5A;
  ASSERT_EQ(Connect(Second), EFI_SUCCESS);
  EXPECT_NE(NextDatagramId, 0x5A5A);  // reseeded by the second Start
  Ip4Service *A = ServiceOf(First);
  Ip4Service *B = ServiceOf(Second);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_NE(A, B);
  EXPECT_NE(A->MnpChild, B->MnpChild);
  EXPECT_EQ(First->MnpChildCount(), 1u);
  EXPECT_EQ(Second->MnpChildCount(), 1u);
  EXPECT_EQ(std::u16string(B->MacText), u"020000000002");
}

// Start has to notice the existing service before it creates anything: the same service, a single
// MNP child and a single posted receive must remain.
TEST_F(Ip4DriverTest, SecondStartIsAlreadyStartedAndChangesNothing) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  EXPECT_EQ(gIp4DriverBinding.Start(&gIp4DriverBinding, Nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(ServiceOf(Nic), Service);
  EXPECT_EQ(Nic->MnpChildCount(), 1u);
  EXPECT_EQ(Nic->PendingReceives(), 1u);
}

// The VLAN tag costs 4 bytes on top of the 20-byte IPv4 header: 1500 - 4 - 20 = 1476, against 1480
// on an untagged controller.
TEST_F(Ip4DriverTest, VlanControllerReportsMaxPacketSize24BelowTheLink) {
  Controller *Tagged = AddNic(kNicMac, 5);
  ASSERT_EQ(Connect(Tagged), EFI_SUCCESS);
  Ip4Service *Service = ServiceOf(Tagged);
  ASSERT_NE(Service, nullptr);
  EXPECT_EQ(Service->MaxPacketSize, 1476u);
  // VLAN 5 adds one backslash and four digits to the MAC text; an untagged controller has no such
  // suffix.
  EXPECT_EQ(std::u16string(Service->MacText), u"020000AB12CD\\0005");
}

TEST_F(Ip4DriverTest, StopForTheDefaultArpChildRebuildsTheDefaultInterface) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  Ip4Interface *Old = Service->DefaultInterface;
  // Setting an address is what creates the ARP child. The route and the state set below give the
  // rebuild something to reset, so the zero checks afterwards prove a change.
  ASSERT_EQ(InterfaceSetAddress(Old, Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Service->DefaultRoutes, Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  Service->State = ServiceConfigured;
  // Read before Stop, because Stop replaces the interface. After it, Old must not be touched, and
  // the default interface is fetched from the service again.
  EFI_HANDLE ArpChild = Old->ArpChild;
  ASSERT_NE(ArpChild, nullptr);
  EXPECT_EQ(Nic->ArpChildCount(), 1u);

  // The handle passed is the ARP child, not the controller. Stop tells from it that just the
  // default interface lost its ARP, so the service and its MNP child survive.
  ASSERT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, ArpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), Service);  // still installed
  Ip4Interface *Fresh = Service->DefaultInterface;
  ASSERT_NE(Fresh, nullptr);
  EXPECT_FALSE(Fresh->Configured);
  EXPECT_EQ(Fresh->Address, 0u);
  EXPECT_EQ(Fresh->ArpChild, nullptr);
  EXPECT_EQ(ListLength(&Service->Interfaces), 1u);
  // The new interface must take over both the DefaultInterface pointer and the place at the head
  // of the list, with the old one unlinked.
  EXPECT_EQ(NET_LIST_HEAD(&Service->Interfaces, Ip4Interface, Link), Fresh);
  EXPECT_EQ(Service->DefaultRoutes->EntryCount, 0u);
  EXPECT_NE(Fresh->ReceiveRequest, nullptr);
  // One, not two: the old interface's receive was cancelled before the new one posted its own.
  EXPECT_EQ(Nic->PendingReceives(), 1u);
  EXPECT_EQ(Nic->ArpChildCount(), 0u);
  EXPECT_EQ(Service->State, ServiceUnstarted);
  EXPECT_EQ(FindInterfaceByAddress(Service, Ip(192, 168, 1, 10)), nullptr);
}

TEST_F(Ip4DriverTest, StopOfForeignHandlesAndOfTheMnpChild) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  // A handle the driver never opened by driver: no effect.
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Nic->Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), Service);

  // The MNP child going tears the whole service down.
  EFI_HANDLE MnpChild = Service->MnpChild;
  // Disconnecting the child handle makes the firmware call the driver's Stop for that child.
  // Nothing can be received without MNP, so here the service goes instead of being rebuilt.
  ASSERT_EQ(BS()->DisconnectController(MnpChild, Image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_EQ(Nic->MnpChildCount(), 0u);
  EXPECT_EQ(Nic->PendingReceives(), 0u);

  // Connected again, the controller gets a new service.
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_NE(ServiceOf(Nic), nullptr);
}

// Here the teardown starts below the driver, when the controller withdraws its services. The
// address set first gives the interface an ARP child, so children of both kinds have to be gone
// afterwards.
TEST_F(Ip4DriverTest, MnpDriverStoppingDestroysTheService) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  ASSERT_EQ(InterfaceSetAddress(Service->DefaultInterface, Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)),
            EFI_SUCCESS);
  ASSERT_EQ(Nic->RemoveServices(), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_EQ(Nic->MnpChildCount(), 0u);
  EXPECT_EQ(Nic->ArpChildCount(), 0u);
}

TEST_F(Ip4DriverTest, UnloadRemovesEveryServiceAndTheBinding) {
  Controller *First = AddNic(kNicMac);
  Controller *Second = AddNic(Mac{0x02, 0, 0, 0, 0, 0x02});
  ASSERT_EQ(Connect(First), EFI_SUCCESS);
  ASSERT_EQ(Connect(Second), EFI_SUCCESS);
  EXPECT_TRUE(HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(HasProtocol(Image, gEfiComponentNameProtocolGuid));  // off in this build
  EXPECT_FALSE(HasProtocol(Image, gEfiComponentName2ProtocolGuid));

  ASSERT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
  // Tells TearDown that the image is already gone.
  Image = nullptr;
  EXPECT_EQ(ServiceOf(First), nullptr);
  EXPECT_EQ(ServiceOf(Second), nullptr);
  EXPECT_EQ(First->MnpChildCount(), 0u);
  EXPECT_EQ(Second->MnpChildCount(), 0u);
  EXPECT_TRUE(IpSecPresent);  // the notification ran at load
}

// ---- Transmission --------------------------------------------------------------

class Ip4SendTest : public Ip4DriverTest {
 protected:
  void SetUp() override {
    Ip4DriverTest::SetUp();
    Service = StartOne();
    ASSERT_NE(Service, nullptr);
    If = Service->DefaultInterface;
    // Must come before the spy is installed, since the interface has no ARP child to wrap until it
    // has a unicast address.
    ASSERT_EQ(InterfaceSetAddress(If, Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)), EFI_SUCCESS);
    ArpSpy::Install(If->Arp);
    Sent.KeepPackets = true;  // the packets stay the test's (ReleasePackets)
  }
  void TearDown() override {
    // The test's references go before the base class unloads the driver. Frames still waiting then
    // are called back during the unload; Sent is a member and still alive, and with KeepPackets
    // set the callback does not touch the packet.
    ReleasePackets();
    Ip4DriverTest::TearDown();
  }

  // Makes a fresh packet for each call. A successful return promises one later callback into Sent;
  // a failure promises none.
  EFI_STATUS Send(UINT32 NextHop, UINT8 Marker, Ip4Instance *IpInstance = nullptr) {
    return InterfaceSendFrame(If, IpInstance, Packet(Marker), NextHop, Recorder::Callback, &Sent);
  }

  // Markers of the IPv4 frames the peer received, in order.
  std::vector<UINT8> PeerMarkers(Mac *Destination = nullptr) {
    std::vector<UINT8> Markers;
    // Take removes what it returns, so each call reports only frames that arrived since the last
    // one. The filter leaves ARP traffic out, and Destination ends up with the address of the last
    // frame taken.
    while (auto F = Remote->Take(hostfw::net::HasEtherType(hostfw::net::kEtherTypeIpv4))) {
      Markers.push_back(F->Payload()[0]);
      if (Destination != nullptr) {
        *Destination = F->Destination();
      }
    }
    return Markers;
  }

  Ip4Service *Service = nullptr;
  Ip4Interface *If = nullptr;
  Recorder Sent;
};

TEST_F(Ip4SendTest, CompletionWhoseDeferredCallWasRefusedRunsWithTheNextInOrder) {
  {
    // Makes the firmware refuse one deferred call while the object lives. The scope closes before
    // the second send, whose deferred call is accepted and must then complete both frames.
    DpcRefusal Refuse(BS(), 1);
    ASSERT_EQ(Send(0xFFFFFFFF, 1), EFI_SUCCESS);
    Run(std::chrono::milliseconds(10));
    EXPECT_EQ(DpcRefusal::Refused, 1);
  }
  EXPECT_TRUE(Sent.Calls.empty());  // signalled by the link, not completed yet
  ASSERT_EQ(Send(0xFFFFFFFF, 2), EFI_SUCCESS);
  Run(std::chrono::milliseconds(10));
  ASSERT_EQ(Sent.Calls.size(), 2u);
  // Packet 1 must complete before packet 2: the late completion keeps its place and is neither
  // lost nor overtaken.
  for (size_t Index = 0; Index < 2; Index++) {
    EXPECT_EQ(Sent.Calls[Index].Status, EFI_SUCCESS);
    EXPECT_EQ(*NetBufferGetByte(Sent.Calls[Index].Packet, 0, nullptr), (UINT8)(Index + 1));
  }
}

TEST_F(Ip4SendTest, BroadcastAndMulticastNeedNoArp) {
  ASSERT_EQ(Send(0xFFFFFFFF, 1), EFI_SUCCESS);
  Run(std::chrono::milliseconds(10));
  Mac Destination{};
  EXPECT_EQ(PeerMarkers(&Destination), std::vector<UINT8>{1});
  EXPECT_EQ(Destination, hostfw::net::kBroadcastMac);

  ASSERT_EQ(Send(Ip(224, 0, 0, 1), 2), EFI_SUCCESS);
  Run(std::chrono::milliseconds(10));
  EXPECT_EQ(PeerMarkers(&Destination), std::vector<UINT8>{2});
  EXPECT_EQ(Destination, (Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));

  ASSERT_EQ(Sent.Calls.size(), 2u);
  for (const Completion &C : Sent.Calls) {
    EXPECT_EQ(C.Status, EFI_SUCCESS);
    EXPECT_EQ(C.LinkFlag, 0u);
  }
  // Zero for both kinds of call shows that ARP was not even consulted, not just that no request
  // went out.
  EXPECT_EQ(ArpSpy::WithEvent + ArpSpy::WithoutEvent, 0);
  EXPECT_EQ(Nic->ArpRequestsSent(), 0u);
}

TEST_F(Ip4SendTest, UnresolvedNextHopQueuesFramesOnceAndSendsThemInOrder) {
  const UINT32 Hop = Ip(192, 168, 1, 20);
  ASSERT_EQ(Send(Hop, 1), EFI_SUCCESS);
  ASSERT_EQ(Send(Hop, 2), EFI_SUCCESS);
  ASSERT_EQ(Send(Hop, 3), EFI_SUCCESS);
  // No time has passed since the first send, so no answer can have come. The three frames share
  // one queue because queues are kept per next hop.
  EXPECT_EQ(ListLength(&If->ArpQues), 1u);
  EXPECT_EQ(ListLength(&NET_LIST_HEAD(&If->ArpQues, Ip4ArpQueue, Link)->Frames), 3u);
  // Only the frame that opens the queue registers an event with ARP; the later two join the
  // resolution already running.
  EXPECT_EQ(ArpSpy::WithEvent, 1);
  EXPECT_TRUE(Sent.Calls.empty());

  Run(std::chrono::milliseconds(50));
  Mac Destination{};
  EXPECT_EQ(PeerMarkers(&Destination), (std::vector<UINT8>{1, 2, 3}));
  // PeerMarkers hands back the resolved address, which proves that the queued frames were given
  // the peer's MAC before they were sent.
  EXPECT_EQ(Destination, kPeerMac);
  ASSERT_EQ(Sent.Calls.size(), 3u);
  for (const Completion &C : Sent.Calls) {
    EXPECT_EQ(C.Status, EFI_SUCCESS);
  }
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  EXPECT_EQ(Nic->ArpRequestsSent(), 1u);

  // Now in the ARP cache: straight to MNP, ARP asked once without event.
  ArpSpy::WithEvent = ArpSpy::WithoutEvent = 0;
  ASSERT_EQ(Send(Hop, 4), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  EXPECT_EQ(ArpSpy::WithoutEvent, 1);
  EXPECT_EQ(ArpSpy::WithEvent, 0);
  Run(std::chrono::milliseconds(10));
  EXPECT_EQ(PeerMarkers(), std::vector<UINT8>{4});
  EXPECT_EQ(Nic->ArpRequestsSent(), 1u);
}

// A next hop that never answers pins at most kIp4MaxArpQueueFrames frames,
// and an interface waits for at most kIp4MaxArpQueues next hops; past
// either bound a frame is refused at once. The bounds free again when the
// resolutions fail.
TEST_F(Ip4SendTest, UnansweredNextHopsHoldAtMostTheirBounds) {
  // The peer stays on the segment but silent, so nothing drains the queues while they fill.
  Remote->SetAnswerArp(false);
  const UINT32 Hop = Ip(192, 168, 1, 20);
  for (UINT32 Index = 0; Index < kIp4MaxArpQueueFrames; Index++) {
    ASSERT_EQ(Send(Hop, 1), EFI_SUCCESS) << Index;
  }
  // The queue for this hop is full, although the interface could still open queues for other hops.
  EXPECT_EQ(Send(Hop, 2), EFI_OUT_OF_RESOURCES);
  for (UINT32 Index = 1; Index < kIp4MaxArpQueues; Index++) {
    ASSERT_EQ(Send(Ip(192, 168, 1, 100 + Index), 3), EFI_SUCCESS) << Index;
  }
  EXPECT_EQ(ListLength(&If->ArpQues), kIp4MaxArpQueues);
  EXPECT_EQ(Send(Ip(192, 168, 1, 99), 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ListLength(&If->ArpQues), kIp4MaxArpQueues);
  EXPECT_TRUE(Sent.Calls.empty());  // a refused frame is never called back

  Run(std::chrono::seconds(10));  // past every ARP retry
  // The first hop contributes kIp4MaxArpQueueFrames callbacks, and each of the other
  // kIp4MaxArpQueues - 1 hops contributes one. The two refused frames do not appear.
  EXPECT_EQ(Sent.Calls.size(), kIp4MaxArpQueueFrames + kIp4MaxArpQueues - 1);
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  Remote->SetAnswerArp(true);
  EXPECT_EQ(Send(Hop, 5), EFI_SUCCESS);
  Run(std::chrono::milliseconds(50));
  // Only the new frame arrives: the earlier ones were completed with an error and dropped, and the
  // failed resolution does not block a later one to the same hop.
  EXPECT_EQ(PeerMarkers(), std::vector<UINT8>{5});
}

TEST_F(Ip4SendTest, FailedResolutionCompletesEveryWaitingFrameWithNoMapping) {
  // No peer has this address, so ARP runs through its retries and gives up.
  const UINT32 Nobody = Ip(192, 168, 1, 99);
  for (UINT8 Marker = 1; Marker <= 3; Marker++) {
    ASSERT_EQ(Send(Nobody, Marker), EFI_SUCCESS);
  }
  Run(std::chrono::seconds(10));  // past every ARP retry
  ASSERT_EQ(Sent.Calls.size(), 3u);
  for (const Completion &C : Sent.Calls) {
    EXPECT_EQ(C.Status, EFI_NO_MAPPING);
  }
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  EXPECT_TRUE(PeerMarkers().empty());
}

TEST_F(Ip4SendTest, CancellingOneInstancesFramesLeavesTheOthers) {
  // The two instances serve only as identities. The send path stores their addresses with the
  // frames, and the cancel compares them.
  Ip4Instance A = {};
  Ip4Instance B = {};
  Remote->SetAnswerArp(false);
  const UINT32 Hop = Ip(192, 168, 1, 20);
  ASSERT_EQ(Send(Hop, 1, &A), EFI_SUCCESS);
  ASSERT_EQ(Send(Hop, 2, &B), EFI_SUCCESS);
  ASSERT_EQ(Send(Hop, 3, &A), EFI_SUCCESS);

  // FrameOfInstance is the filter and &A its argument, so the frames with markers 1 and 3 are
  // cancelled out of the middle of a shared queue. The callbacks have run by the time the call
  // returns.
  InterfaceCancelFrames(If, EFI_ABORTED, FrameOfInstance, &A);
  ASSERT_EQ(Sent.Calls.size(), 2u);
  for (const Completion &C : Sent.Calls) {
    EXPECT_EQ(C.IpInstance, &A);
    EXPECT_EQ(C.Status, EFI_ABORTED);
  }
  EXPECT_EQ(ListLength(&If->ArpQues), 1u);  // B's frame still waits

  Remote->SetAnswerArp(true);
  Run(std::chrono::seconds(2));  // the ARP retry reaches the peer now
  ASSERT_EQ(Sent.Calls.size(), 3u);
  EXPECT_EQ(Sent.Calls[2].IpInstance, &B);
  EXPECT_EQ(Sent.Calls[2].Status, EFI_SUCCESS);
  // Only B's marker reaches the wire. The queue had to keep its pending ARP request when A's
  // frames left, or B would never have been sent.
  EXPECT_EQ(PeerMarkers(), std::vector<UINT8>{2});
}

TEST_F(Ip4SendTest, AllZeroInterfaceHasNoArpAndRefusesUnicast) {
  // InterfaceCreate does not link the interface into the service's list, so the test has to free
  // it itself.
  Ip4Interface *Zero = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  ASSERT_NE(Zero, nullptr);
  // Compared against a count taken here because the default interface already has an ARP child of
  // its own.
  size_t ArpChildren = Nic->ArpChildCount();
  ASSERT_EQ(InterfaceSetAddress(Zero, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(Zero->Configured);
  EXPECT_EQ(Zero->ArpChild, nullptr);
  EXPECT_EQ(Nic->ArpChildCount(), ArpChildren);
  EXPECT_EQ(InterfaceSendFrame(Zero, nullptr, Packet(9), Ip(192, 168, 1, 20), Recorder::Callback, &Sent),
            EFI_NO_MAPPING);
  EXPECT_TRUE(Sent.Calls.empty());
  EXPECT_EQ(InterfaceFree(Zero, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4SendTest, FreeingTheInterfaceCompletesItsWaitingFramesFirst) {
  // A second interface with an ARP child and a frame waiting on it.
  Ip4Interface *Second = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  ASSERT_NE(Second, nullptr);
  ASSERT_EQ(InterfaceSetAddress(Second, Ip(10, 0, 0, 5), Ip(255, 0, 0, 0)), EFI_SUCCESS);
  // Linked by hand so that the free also has to unlink it; the list length of 1 checked below
  // depends on that.
  InsertTailList(&Service->Interfaces, &Second->Link);
  ASSERT_EQ(InterfaceSendFrame(Second, nullptr, Packet(7), Ip(10, 0, 0, 9), Recorder::Callback, &Sent),
            EFI_SUCCESS);
  size_t ArpChildren = Nic->ArpChildCount();
  EXPECT_EQ(InterfaceFree(Second, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Sent.Calls.size(), 1u);
  EXPECT_EQ(Sent.Calls[0].Status, EFI_ABORTED);
  EXPECT_EQ(Nic->ArpChildCount(), ArpChildren - 1);
  EXPECT_EQ(ListLength(&Service->Interfaces), 1u);
  Run(std::chrono::seconds(5));  // the ARP service's late answer reaches nothing of it
  EXPECT_EQ(Sent.Calls.size(), 1u);
}

// ---- Reception ----------------------------------------------------------------

class Ip4ReceiveTest : public Ip4DriverTest {
 protected:
  void SetUp() override {
    Ip4DriverTest::SetUp();
    Service = StartOne();
    ASSERT_NE(Service, nullptr);
    If = Service->DefaultInterface;
    // Take the receive over from the service's frame handler.
    InterfaceCancelReceive(If);
    RunDeferred();  // as the driver's own callers do after a cancel
    Got.KeepPackets = true;
  }
  void TearDown() override {
    // Releases what the test left in Got. A test that takes a packet out and releases it must
    // clear Calls, or the packet is released twice here.
    for (const Completion &C : Got.Calls) {
      if (C.Packet != nullptr) {
        NetBufferRelease(C.Packet);
      }
    }
    Ip4DriverTest::TearDown();
  }

  // Posts a single receive. The callback does not post another, so a test must call this again for
  // each frame it wants.
  EFI_STATUS Post() { return InterfaceReceiveFrame(If, nullptr, Recorder::Callback, &Got); }

  Ip4Service *Service = nullptr;
  Ip4Interface *If = nullptr;
  Recorder Got;
};

TEST_F(Ip4ReceiveTest, LinkFlagsFollowTheWayTheFrameArrived) {
  // The same datagram goes out in every case and is always addressed to 192.168.1.10. Only the
  // Ethernet destination differs, so the flag can come only from how the link delivered the frame.
  const std::vector<uint8_t> Datagram =
      hostfw::net::BuildIpv4Udp({192, 168, 1, 20}, {192, 168, 1, 10}, 7, 9, {1, 2});
  struct Case {
    const char *Name;
    Mac Destination;
    bool Promiscuous;
    UINT32 Flag;
  };
  const Case Cases[] = {
      {"broadcast", hostfw::net::kBroadcastMac, false, LinkBroadcast},
      {"all-systems multicast", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false, LinkMulticast},
      {"unicast to us", kNicMac, false, 0},
      {"unicast to another host", {0x02, 0, 0, 0, 0, 0x42}, true, LinkPromiscuous},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Service->MnpConfig.EnablePromiscuousReceive = C.Promiscuous;
    // Changing the field only edits the service's copy of the configuration. MNP learns of it
    // through Configure, which must come before the receive is posted.
    ASSERT_EQ(Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig), EFI_SUCCESS);
    Got.Calls.clear();
    ASSERT_EQ(Post(), EFI_SUCCESS);
    // One receive may be outstanding per interface; a second post is refused and leaves the first
    // in place.
    EXPECT_EQ(Post(), EFI_ALREADY_STARTED);
    Remote->SendEthernet(C.Destination, hostfw::net::kEtherTypeIpv4, Datagram);
    Run(std::chrono::milliseconds(10));
    ASSERT_EQ(Got.Calls.size(), 1u);
    EXPECT_EQ(Got.Calls[0].Status, EFI_SUCCESS);
    EXPECT_EQ(Got.Calls[0].LinkFlag, C.Flag);
    // The request is cleared once it completes, which is what allows the next round to post again.
    EXPECT_EQ(If->ReceiveRequest, nullptr);
    NetBuffer *Nbuf = Got.Calls[0].Packet;
    ASSERT_NE(Nbuf, nullptr);
    // May be longer than the datagram: 20 + 8 + 2 = 30 bytes is below Ethernet's 46-byte minimum
    // payload. Only the leading bytes are compared.
    ASSERT_GE(Nbuf->TotalSize, Datagram.size());
    std::vector<uint8_t> Bytes(Nbuf->TotalSize);
    NetBufferCopy(Nbuf, 0, Nbuf->TotalSize, Bytes.data());
    EXPECT_TRUE(std::equal(Datagram.begin(), Datagram.end(), Bytes.begin()));
    NetBufferRelease(Nbuf);
    Got.Calls.clear();
    // Releasing the packet must have given the receive buffer back to MNP, or buffers would pile
    // up with each frame.
    EXPECT_EQ(Nic->OutstandingRxBuffers(), 0u);
  }
}

TEST_F(Ip4ReceiveTest, TheFrameGoesBackToMnpWithTheLastReference) {
  ASSERT_EQ(Post(), EFI_SUCCESS);
  Remote->SendUdp(kNicMac, {192, 168, 1, 10}, 7, 9, std::vector<uint8_t>(100, 0x33));
  Run(std::chrono::milliseconds(10));
  ASSERT_EQ(Got.Calls.size(), 1u);
  NetBuffer *Original = Got.Calls[0].Packet;
  // The test now owns the reference; leaving the entry would make TearDown release it again.
  Got.Calls.clear();
  ASSERT_NE(Original, nullptr);
  EXPECT_EQ(Nic->OutstandingRxBuffers(), 1u);  // the callback returned; still held

  // The clone shares the received data instead of copying it, so MNP's buffer has to stay out
  // until both are released, in whichever order.
  NetBuffer *Clone = NetBufferClone(Original);
  ASSERT_NE(Clone, nullptr);
  NetBufferRelease(Original);
  EXPECT_EQ(Nic->OutstandingRxBuffers(), 1u);
  NetBufferRelease(Clone);
  EXPECT_EQ(Nic->OutstandingRxBuffers(), 0u);
}

TEST_F(Ip4ReceiveTest, CancellingTheReceiveCallsBackOnceWithAnError) {
  ASSERT_EQ(Post(), EFI_SUCCESS);
  InterfaceCancelReceive(If);
  // The request is detached at once, while the callback is deferred and comes with RunDeferred.
  // Code that cancels and then frees what the callback uses has to run the deferred calls in
  // between.
  EXPECT_EQ(If->ReceiveRequest, nullptr);
  RunDeferred();
  ASSERT_EQ(Got.Calls.size(), 1u);
  EXPECT_TRUE(EFI_ERROR(Got.Calls[0].Status));
  EXPECT_EQ(Got.Calls[0].Packet, nullptr);
  EXPECT_EQ(Nic->PendingReceives(), 0u);
  // A frame now reaches nobody and the callback stays quiet.
  Remote->SendUdp(kNicMac, {192, 168, 1, 10}, 7, 9, {1});
  Run(std::chrono::milliseconds(10));
  EXPECT_EQ(Got.Calls.size(), 1u);
}

TEST_F(Ip4ReceiveTest, TheServiceHandlerKeepsItsReceiveCycleGoing) {
  // The service's real handler with the service as its context, as opposed to the recorder, which
  // stops after one frame.
  ASSERT_EQ(InterfaceReceiveFrame(If, nullptr, Ip4InputFrame, Service), EFI_SUCCESS);
  for (int Round = 0; Round < 3; Round++) {
    Remote->SendUdp(kNicMac, {192, 168, 1, 10}, 7, 9, {1, 2, 3});
    Run(std::chrono::milliseconds(10));
    // The handler has to post the next receive itself. Without that the first round would pass its
    // frame and the second would find nothing posted.
    EXPECT_NE(If->ReceiveRequest, nullptr);
    EXPECT_EQ(Nic->PendingReceives(), 1u);
    EXPECT_EQ(Nic->OutstandingRxBuffers(), 0u);
  }
}

// ---- Cast types and lookups ------------------------------------------------------

TEST_F(Ip4DriverTest, InterfaceCastTypeExamples) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  struct Case {
    UINT32 Address, Mask, Probe;
    Ip4CastType Expected;
  };
  const Case Cases[] = {
      {Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 10), CastLocalHost},
      {Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 255), CastSubnetBroadcast},
      {Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 11), CastNone},
      {Ip(10, 1, 2, 3), Ip(255, 255, 255, 0), Ip(10, 1, 2, 255), CastSubnetBroadcast},
      {Ip(10, 1, 2, 3), Ip(255, 255, 255, 0), Ip(10, 255, 255, 255), CastNetBroadcast},
      {Ip(172, 16, 5, 1), Ip(255, 240, 0, 0), Ip(172, 31, 255, 255), CastSubnetBroadcast},
      {0, 0, 0, CastLocalHost},
      {0, 0, 0xFFFFFFFF, CastSubnetBroadcast},
  };
  for (const Case &C : Cases) {
    Ip4Interface *If = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
    ASSERT_NE(If, nullptr);
    ASSERT_EQ(InterfaceSetAddress(If, C.Address, C.Mask), EFI_SUCCESS);
    EXPECT_EQ(InterfaceCastType(C.Probe, If), C.Expected) << std::hex << C.Address << " " << C.Probe;
    EXPECT_EQ(InterfaceFree(If, nullptr), EFI_SUCCESS);
  }
  // 172.16.5.1/12: the subnet broadcast is also the net broadcast.
  Ip4Interface *If = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  ASSERT_EQ(InterfaceSetAddress(If, Ip(172, 16, 5, 1), Ip(255, 240, 0, 0)), EFI_SUCCESS);
  EXPECT_EQ(If->NetBroadcast, If->SubnetBroadcast);
  // Classes D and E and non-contiguous masks are refused before any change.
  EXPECT_EQ(InterfaceSetAddress(If, Ip(224, 0, 0, 5), Ip(255, 255, 255, 0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InterfaceSetAddress(If, Ip(10, 0, 0, 1), Ip(255, 0, 255, 0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(If->Address, Ip(172, 16, 5, 1));
  EXPECT_NE(If->Arp, nullptr);
  EXPECT_EQ(InterfaceFree(If, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4DriverTest, HostCastTypeAndLookupsSeeOnlyConfiguredInterfaces) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  Ip4Interface *Default = Service->DefaultInterface;
  const UINT32 Local = Ip(192, 168, 1, 10), Mask = Ip(255, 255, 255, 0);
  // Unconfigured: found by nothing, not local.
  EXPECT_EQ(FindInterfaceBySubnet(Service, Ip(192, 168, 1, 20)), nullptr);
  // An unconfigured interface has address 0, yet a lookup of 0 must not find it: being configured
  // is checked as well as the address.
  EXPECT_EQ(FindInterfaceByAddress(Service, 0), nullptr);
  EXPECT_EQ(HostCastType(Service, 0xFFFFFFFF, Ip(192, 168, 1, 20)), CastNone);

  ASSERT_EQ(InterfaceSetAddress(Default, Local, Mask), EFI_SUCCESS);
  EXPECT_EQ(FindInterfaceByAddress(Service, Local), Default);
  EXPECT_EQ(FindInterfaceBySubnet(Service, Ip(192, 168, 1, 77)), Default);
  EXPECT_EQ(FindInterfaceExact(Service, Local, Mask), Default);
  // The exact lookup needs address and mask to match; the address alone is not enough.
  EXPECT_EQ(FindInterfaceExact(Service, Local, Ip(255, 255, 0, 0)), nullptr);

  // For a unicast address of ours the source may lie on any network. The limited broadcast below
  // is stricter and counts only on the interface whose subnet contains the source.
  EXPECT_EQ(HostCastType(Service, Local, Ip(10, 0, 0, 1)), CastLocalHost);
  EXPECT_EQ(HostCastType(Service, Ip(192, 168, 1, 255), Ip(10, 0, 0, 1)), CastSubnetBroadcast);
  EXPECT_EQ(HostCastType(Service, 0xFFFFFFFF, Ip(10, 0, 0, 1)), CastNone);  // source off every subnet
  EXPECT_EQ(HostCastType(Service, 0xFFFFFFFF, Ip(192, 168, 1, 20)), CastLocalBroadcast);
  // A source that is the subnet broadcast is never local on that interface.
  EXPECT_EQ(HostCastType(Service, Local, Ip(192, 168, 1, 255)), CastNone);
  EXPECT_EQ(HostCastType(Service, 0xFFFFFFFF, Ip(192, 168, 1, 255)), CastNone);
  EXPECT_EQ(HostCastType(Service, Ip(224, 0, 0, 1), Ip(192, 168, 1, 20)), CastMulticast);
  // A neighbour's address on our own subnet is still not for us, unless promiscuous reception is
  // on.
  EXPECT_EQ(HostCastType(Service, Ip(192, 168, 1, 11), Ip(192, 168, 1, 20)), CastNone);
  // Set without a Configure call, because the cast type is worked out from the service's copy of
  // the configuration and not from MNP.
  Service->MnpConfig.EnablePromiscuousReceive = TRUE;
  EXPECT_EQ(HostCastType(Service, Ip(192, 168, 1, 11), Ip(192, 168, 1, 20)), CastPromiscuous);
  // Promiscuous is only the fallback: a real match is still reported as what it is.
  EXPECT_EQ(HostCastType(Service, Local, Ip(192, 168, 1, 20)), CastLocalHost);
  Service->MnpConfig.EnablePromiscuousReceive = FALSE;
}

// The classification of a received datagram is its HostCastType, except
// that a source no host may send from (a broadcast, limited or of one of
// our subnets, a group, an address of ours) makes it CastNone, whichever
// interface it would have been for.
TEST_F(Ip4DriverTest, ReceivedCastTypeIsHostCastTypeUnlessTheSourceIsForbidden) {
  Ip4Service *Service = StartOne();
  ASSERT_NE(Service, nullptr);
  ASSERT_EQ(InterfaceSetAddress(Service->DefaultInterface, Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)),
            EFI_SUCCESS);
  Ip4Interface *Second = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  ASSERT_NE(Second, nullptr);
  ASSERT_EQ(InterfaceSetAddress(Second, Ip(10, 1, 0, 1), Ip(255, 255, 0, 0)), EFI_SUCCESS);
  InsertTailList(&Service->Interfaces, &Second->Link);
  // Own addresses, neighbours, subnet and net broadcasts for both interfaces, then an outside
  // host, the joined group, the limited broadcast and zero. Every pair is tried with and without
  // promiscuous reception: 12 * 12 * 2 = 288 combinations.
  const UINT32 Addresses[] = {
      Ip(192, 168, 1, 10), Ip(192, 168, 1, 20), Ip(192, 168, 1, 255), Ip(192, 168, 255, 255),
      Ip(10, 1, 0, 1),     Ip(10, 1, 7, 7),     Ip(10, 1, 255, 255),  Ip(10, 255, 255, 255),
      Ip(8, 8, 8, 8),      Ip(224, 0, 0, 1),    0xFFFFFFFF,           0};
  // A separate statement of the rule, used as the expected value. It tests the source against both
  // interfaces, wherever the destination would have matched.
  auto Forbidden = [&](UINT32 Source) {
    if (Source == 0xFFFFFFFF || (Source >> 28) == 0xE) {
      return true;
    }
    for (Ip4Interface *If : {Service->DefaultInterface, Second}) {
      if (InterfaceCastType(Source, If) != CastNone) {
        return true;
      }
    }
    return false;
  };
  for (BOOLEAN Promiscuous : {FALSE, TRUE}) {
    Service->MnpConfig.EnablePromiscuousReceive = Promiscuous;
    for (UINT32 Destination : Addresses) {
      for (UINT32 Source : Addresses) {
        EXPECT_EQ(ReceivedCastType(Service, Destination, Source),
                  Forbidden(Source) ? CastNone : HostCastType(Service, Destination, Source))
            << std::hex << Destination << " from " << Source << (Promiscuous ? " promiscuous" : "");
      }
    }
  }
  Service->MnpConfig.EnablePromiscuousReceive = FALSE;
  // Local on the first interface, from the second one's address: the walk
  // goes on past the interface that matched.
  EXPECT_EQ(HostCastType(Service, Ip(192, 168, 1, 10), Ip(10, 1, 0, 1)), CastLocalHost);
  EXPECT_EQ(ReceivedCastType(Service, Ip(192, 168, 1, 10), Ip(10, 1, 0, 1)), CastNone);
  EXPECT_EQ(ReceivedCastType(Service, Ip(192, 168, 1, 10), Ip(8, 8, 8, 8)), CastLocalHost);
  EXPECT_EQ(InterfaceFree(Second, nullptr), EFI_SUCCESS);
}

// ---- Fault sweeps ----------------------------------------------------------------

// Every allocation attempt of Start (ServiceCreate included) fails once in
// turn: Start reports EFI_OUT_OF_RESOURCES, leaves nothing behind, and the
// leak check of the fixture passes after each round.
TEST_F(Ip4DriverTest, EveryAllocationOfStartFailsCleanly) {
  unsigned Rounds = 0;
  unsigned Tolerated = 0;
  // The loop has no fixed end. N grows until Start finishes without reaching the Nth allocation,
  // so the sweep adapts when Start gains or loses allocations.
  for (uint64_t N = 1;; N++) {
    Controller *Target = AddNic(kNicMac);
    // The counter keeps growing over the rounds, so only a change since this point shows that the
    // fault hit. The controller is created earlier, which keeps its own allocations out of the
    // sweep.
    uint64_t Before = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    // Called directly, not through Connect, so that the driver's own status comes back.
    EFI_STATUS Status = gIp4DriverBinding.Start(&gIp4DriverBinding, Target->Handle(), nullptr);
    bool Injected = Fw->InjectedFailures() > Before;
    // Disarmed before any check runs, so that a fault not yet reached cannot hit the lookups or
    // the unload.
    Fw->ClearAllocationFaults();
    if (!Injected) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_NE(ServiceOf(Target), nullptr);
      break;
    }
    Rounds++;
    SCOPED_TRACE("allocation " + std::to_string(N));
    if (Status == EFI_SUCCESS) {
      // The form's help texts are decoration: when they cannot be rewritten
      // the service still starts, whole.
      Tolerated++;
      EXPECT_NE(ServiceOf(Target), nullptr);
      EXPECT_TRUE(HasProtocol(Target->Handle(), gEfiIp4Config2ProtocolGuid));
    } else {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(ServiceOf(Target), nullptr);
      EXPECT_FALSE(HasProtocol(Target->Handle(), gEfiIp4Config2ProtocolGuid));
      EXPECT_EQ(Target->MnpChildCount(), 0u);
      EXPECT_EQ(Target->ArpChildCount(), 0u);
      EXPECT_EQ(Target->PendingReceives(), 0u);
    }

    // Everything of the round goes; the next one starts from a clean pool.
    ASSERT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    // The controllers hold pool memory of their own and must go before the leak check, but only
    // after the unload that releases the driver's children on them.
    Nics.clear();
    EXPECT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    Fw->Poll();
  }
  // Catches a sweep that ends early and proves nothing. The upper limit on Tolerated does the
  // opposite job: Start may not report success for many failed allocations.
  EXPECT_GT(Rounds, 10u);
  EXPECT_LT(Tolerated, 6u);
}

// Every allocation of InterfaceSendFrame fails once in turn, for a frame
// that needs a new ARP queue: EFI_OUT_OF_RESOURCES and no callback, or
// success and exactly one callback.
TEST_F(Ip4SendTest, EveryAllocationOfSendFrameFailsCleanly) {
  // With the peer silent, the frame of the successful last round stays in its queue until the test
  // cancels it.
  Remote->SetAnswerArp(false);
  unsigned Rounds = 0;
  // A token made by a round that failed later stays in the interface's free
  // list and spares the later rounds its allocations: the sweep then starts
  // again, to fail each allocation of a send with a token at hand.
  bool Warm = If->FreeTxCount > 0;
  for (uint64_t N = 1;; N++) {
    Sent.Calls.clear();
    NetBuffer *Nbuf = Packet(5);
    uint64_t Before = Fw->InjectedFailures();
    Fw->FailAllocation(N);
    EFI_STATUS Status = InterfaceSendFrame(If, nullptr, Nbuf, Ip(192, 168, 1, 20), Recorder::Callback, &Sent);
    bool Injected = Fw->InjectedFailures() > Before;
    Fw->ClearAllocationFaults();
    if (!Injected) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // A null filter selects every waiting frame, so the one accepted send must give exactly one
      // callback.
      InterfaceCancelFrames(If, EFI_ABORTED, nullptr, nullptr);
      EXPECT_EQ(Sent.Calls.size(), 1u);
      break;
    }
    Rounds++;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
    EXPECT_TRUE(Sent.Calls.empty()) << N;
    // A failed send must unlink whatever it had linked. A queue left behind would also let the
    // next round skip an allocation that the sweep means to fail.
    EXPECT_TRUE(IsListEmpty(&If->ArpQues)) << N;
    EXPECT_TRUE(IsListEmpty(&If->SentFrames)) << N;
    if (!Warm && If->FreeTxCount > 0) {
      Warm = true;
      // The loop's increment turns this into 1. With the order given below, rounds 1 to 3 fail the
      // token, its event and the queue; the third leaves a token behind, and two more rounds fail
      // the queue and its event, making 5.
      N = 0;
    }
  }
  EXPECT_TRUE(Warm);
  EXPECT_GE(Rounds, 5u);  // token, its event, queue; then with the token kept: queue, its event
  // Lets the ARP retries run out, so that late answers for the cancelled frames come while the
  // interface still exists.
  Run(std::chrono::seconds(5));
}

}  // namespace
