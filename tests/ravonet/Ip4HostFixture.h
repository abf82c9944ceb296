// A started IPv4 service on one simulated controller with a scripted peer,
// for the tests of ICMP, IGMP, the tick and the instance groups and routes:
// address assignment without the configuration protocol, datagram building
// and parsing, a spy on the MNP group calls, and direct input.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/Fixture.h"
#include "dhcp4/Dhcp4Driver.h"
#include "hostfw/netstack/NetworkStack.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Frame.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4Config2Form.h"
#include "ravonet/Ip4Config2Impl.h"
#include "ravonet/Ip4Config2Nv.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Head.h"
#include "ravonet/Ip4Icmp.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Igmp.h"
#include "ravonet/Ip4Input.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4InstanceGroups.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "runtime/Tpl.h"

namespace ip4test {

using hostfw::net::Frame;
using hostfw::net::Ipv4;
using hostfw::net::Mac;

constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) { return (A << 24) | (B << 16) | (C << 8) | D; }
inline Ipv4 Wire(UINT32 Address) {
  Ipv4 W;
  StoreBe32(W.data(), Address);
  return W;
}
inline EFI_IPv4_ADDRESS Efi(UINT32 Address) {
  Ipv4 W = Wire(Address);
  EFI_IPv4_ADDRESS A;
  std::memcpy(A.Addr, W.data(), 4);
  return A;
}

inline constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
inline constexpr UINT32 kOurIp = Ip(192, 168, 1, 10);
inline constexpr UINT32 kPeerIp = Ip(192, 168, 1, 20);
inline constexpr UINT32 kOtherIp = Ip(192, 168, 1, 30);
inline constexpr UINT32 kMask = Ip(255, 255, 255, 0);

inline uint16_t Checksum(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2) Sum += (Data[I] << 8) | Data[I + 1];
  if (Size & 1) Sum += Data[Size - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(~Sum);
}
// Writes the checksum of Bytes at Offset (big-endian).
inline void SetChecksum(std::vector<uint8_t> &Bytes, size_t Offset) {
  StoreBe16(&Bytes[Offset], 0);
  StoreBe16(&Bytes[Offset], Checksum(Bytes.data(), Bytes.size()));
}

// An IPv4 datagram as seen on the wire.
struct Datagram {
  uint8_t Ttl = 0;
  uint8_t Protocol = 0;
  uint16_t Id = 0;
  // The raw 16-bit field, with the flags still in the top bits above the fragment offset.
  uint16_t Fragmentation = 0;
  // Both addresses are in host order, ready to compare with Ip(...) values.
  UINT32 Source = 0;
  UINT32 Destination = 0;
  std::vector<uint8_t> Options;
  std::vector<uint8_t> Payload;
  bool HeaderChecksumOk = false;
  Mac DestinationMac{};
};

inline std::optional<Datagram> ParseDatagram(const Frame &F) {
  if (!F.Valid() || F.EtherType() != hostfw::net::kEtherTypeIpv4) return std::nullopt;
  std::vector<uint8_t> P = F.Payload();
  if (P.size() < 20 || (P[0] >> 4) != 4) return std::nullopt;
  size_t HeadLen = (P[0] & 0xF) * 4;
  size_t Total = LoadBe16(&P[2]);
  if (HeadLen < 20 || Total < HeadLen || Total > P.size()) return std::nullopt;
  Datagram D;
  D.Id = LoadBe16(&P[4]);
  D.Fragmentation = LoadBe16(&P[6]);
  D.Ttl = P[8];
  D.Protocol = P[9];
  D.Source = LoadBe32(&P[12]);
  D.Destination = LoadBe32(&P[16]);
  D.Options.assign(P.begin() + 20, P.begin() + HeadLen);
  D.Payload.assign(P.begin() + HeadLen, P.begin() + Total);
  D.HeaderChecksumOk = Checksum(P.data(), HeadLen) == 0;
  D.DestinationMac = F.Destination();
  return D;
}

// A whole IPv4 datagram (header checksum set).
inline std::vector<uint8_t> BuildDatagram(UINT32 Source, UINT32 Destination, uint8_t Protocol,
                                          const std::vector<uint8_t> &Payload, uint8_t Ttl = 64,
                                          const std::vector<uint8_t> &Options = {}, uint16_t Id = 1,
                                          uint16_t Fragmentation = 0) {
  size_t HeadLen = 20 + Options.size();
  std::vector<uint8_t> B(HeadLen, 0);
  B[0] = uint8_t(0x40 | (HeadLen / 4));
  size_t Total = HeadLen + Payload.size();
  StoreBe16(&B[2], uint16_t(Total));
  StoreBe16(&B[4], Id);
  StoreBe16(&B[6], Fragmentation);
  B[8] = Ttl;
  B[9] = Protocol;
  StoreBe32(&B[12], Source);
  StoreBe32(&B[16], Destination);
  std::copy(Options.begin(), Options.end(), B.begin() + 20);
  SetChecksum(B, 10);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

// An 8-byte IGMP message with its checksum.
inline std::vector<uint8_t> IgmpMessage(uint8_t Type, uint8_t MaxResp, UINT32 Group) {
  std::vector<uint8_t> M = {Type, MaxResp, 0, 0, 0, 0, 0, 0};
  StoreBe32(&M[4], Group);
  SetChecksum(M, 2);
  return M;
}

// Records the MNP group calls of the service and can make them fail.
struct GroupsSpy {
  struct Call {
    bool Join;
    EFI_MAC_ADDRESS Mac;
    EFI_STATUS Status;
  };
  // The protocol function gets no context pointer for the spy, so its state is static and is
  // shared by all tests of the process. Install resets it for each one.
  static inline EFI_STATUS(EFIAPI *Original)(EFI_MANAGED_NETWORK_PROTOCOL *, BOOLEAN,
                                             const EFI_MAC_ADDRESS *) = nullptr;
  static inline std::vector<Call> Calls;
  static inline EFI_STATUS FailWith = EFI_SUCCESS;  // returned instead of calling MNP

  static EFI_STATUS EFIAPI Groups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Join, const EFI_MAC_ADDRESS *Mac) {
    // While FailWith is set, MNP is not called and its filters stay as they were. The call is
    // recorded all the same, with the failing status.
    EFI_STATUS Status = FailWith != EFI_SUCCESS ? FailWith : Original(This, Join, Mac);
    // A null address is stored as all zeros, and Join becomes a plain bool so that Count can
    // compare it.
    Calls.push_back({Join != FALSE, Mac != nullptr ? *Mac : EFI_MAC_ADDRESS{}, Status});
    return Status;
  }
  static void Install(EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
    // The real function has to be saved before it is replaced. Install once per protocol instance:
    // a second time would save the spy as its own original, and each call would recurse.
    Original = Mnp->Groups;
    Calls.clear();
    FailWith = EFI_SUCCESS;
    Mnp->Groups = Groups;
  }
  // Counts attempts in one direction, including those that failed.
  static size_t Count(bool Join) {
    size_t N = 0;
    for (const Call &C : Calls) N += C.Join == Join;
    return N;
  }
};

class Ip4HostTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "ravonet-host");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    Nic = hostfw::net::MakeController(*Fw, *Seg, kNicMac);
    ASSERT_NE(Nic, nullptr);
    // ConnectController expects a list of image handles that ends with a null handle.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    ASSERT_EQ(BS()->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(BS()->OpenProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Binding), Image, Nic->Handle(),
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    // The binding protocol is embedded in the service structure, so the macro gets back from it to
    // the driver's private state, which the tests then read directly.
    Service = IP4_SERVICE_FROM_BINDING(Binding);
    Remote = std::make_unique<hostfw::net::Peer>(*Seg, kPeerMac, Wire(kPeerIp));
    // Installed after the driver has connected, so MNP calls made during its start are not in the
    // counts.
    GroupsSpy::Install(Service->Mnp);
  }

  void TearDown() override {
    GroupsSpy::FailWith = EFI_SUCCESS;
    if (Service != nullptr) DestroyChildren();
    Remote.reset();
    if (Image != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    }
    if (Stack != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Stack), EFI_SUCCESS);
    }
    Nic.reset();
    Seg.reset();
    Hii.reset();
    FirmwareTest::TearDown();
  }

  // The default interface gets an address and its directly connected route,
  // as an applied static configuration would.
  void AssignAddress(UINT32 Address = kOurIp, UINT32 Mask = kMask) {
    // Internal functions are called directly here, so the task priority is raised to keep
    // callbacks out until both address and route are set.
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(InterfaceSetAddress(Service->DefaultInterface, Address, Mask), EFI_SUCCESS);
    ASSERT_EQ(Ip4RouteAdd(Service->DefaultRoutes, Address & Mask, Mask, 0), EFI_SUCCESS);
  }

  // Advances the simulated clock, so nothing waits in real time.
  void Run(std::chrono::milliseconds Time) { Fw->Advance(Time); }

  // A new IPv4 child; destroyed in TearDown if the test leaves it.
  EFI_IP4_PROTOCOL *NewChild() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Service->ServiceBinding.CreateChild(&Service->ServiceBinding, &Handle), EFI_SUCCESS);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)), EFI_SUCCESS);
    Children.push_back(Handle);
    return Ip4;
  }
  static EFI_IP4_CONFIG_DATA FixedConfig(UINT32 Address = kOurIp, UINT32 Mask = kMask, UINT8 Protocol = 17) {
    EFI_IP4_CONFIG_DATA C;
    std::memset(&C, 0, sizeof(C));
    C.DefaultProtocol = Protocol;
    C.AcceptIcmpErrors = TRUE;
    C.AcceptBroadcast = TRUE;
    C.StationAddress = Efi(Address);
    C.SubnetMask = Efi(Mask);
    C.TimeToLive = 64;
    return C;
  }
  // A child configured with its own address (the service needs no
  // configuration for it).
  EFI_IP4_PROTOCOL *FixedChild(UINT32 Address = kOurIp, UINT8 Protocol = 17) {
    EFI_IP4_PROTOCOL *Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA C = FixedConfig(Address, kMask, Protocol);
    EXPECT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
    return Ip4;
  }
  // The controller gets a DHCP4 service (no server answers): the network
  // stack's drivers bind above Ravonet.
  void InstallDhcp() {
    ASSERT_EQ(hostfw::StartNetworkStack(*Fw, &Stack), EFI_SUCCESS);
    ASSERT_NE(Dhcp4ServiceOf(Nic->Handle()), nullptr);
  }
  size_t DhcpChildren() { return Dhcp4ServiceOf(Nic->Handle())->ChildCount; }
  static Ip4Instance *InstanceOf(EFI_IP4_PROTOCOL *Ip4) { return IP4_INSTANCE_FROM_PROTOCOL(Ip4); }
  void DestroyChildren() {
    for (EFI_HANDLE H : Children) {
      EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, H), EFI_SUCCESS);
    }
    Children.clear();
  }

  // Datagrams the peer saw with Protocol, oldest first; they are taken.
  std::vector<Datagram> TakeDatagrams(uint8_t Protocol) {
    std::vector<Datagram> Out;
    // Only frames the predicate accepts are taken. It has already parsed them successfully, so the
    // second parse below can be dereferenced without a check.
    while (auto F = Remote->Take([&](const Frame &Fr) {
      auto D = ParseDatagram(Fr);
      return D && D->Protocol == Protocol;
    })) {
      Out.push_back(*ParseDatagram(*F));
    }
    return Out;
  }

  // A packet as input hands it to ICMP and IGMP: payload only, clip info
  // cleared, with a host-order header.
  NetBuffer *Payload(const std::vector<uint8_t> &Bytes) {
    // The extra byte keeps the allocation above zero for an empty message.
    NetBuffer *Nbuf = NetBufferAllocate(UINT32(Bytes.size()) + 1);
    UINT8 *Data = NetBufferAllocateSpace(Nbuf, UINT32(Bytes.size()), FALSE);
    if (!Bytes.empty()) std::memcpy(Data, Bytes.data(), Bytes.size());
    // The clip info lives in this area, and leftover bytes there would be read as if input had set
    // them.
    std::memset(Nbuf->ProtocolData, 0, sizeof(Nbuf->ProtocolData));
    return Nbuf;
  }
  // The header as input sees it after conversion: addresses in host order and a length of 5 words,
  // which is 20 bytes. Fields not set here, such as the total length, are 0.
  static Ip4Head HostHead(UINT32 Source, UINT32 Destination, uint8_t Protocol) {
    Ip4Head H;
    std::memset(&H, 0, sizeof(H));
    H.HeaderLength = 5;
    H.Version = 4;
    H.TimeToLive = 64;
    H.Protocol = Protocol;
    H.SourceAddress = Source;
    H.DestinationAddress = Destination;
    return H;
  }

  EFI_HANDLE Image = nullptr;
  std::unique_ptr<hostfw::PlatformHii> Hii;  // the form needs the platform's HII services
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  EFI_HANDLE Stack = nullptr;  // the network stack image, started by tests of the default address
  std::unique_ptr<hostfw::net::Peer> Remote;
  // Belongs to the driver, so it must not be used once the image is unloaded. It stays null if
  // SetUp stops before the service is found.
  Ip4Service *Service = nullptr;
  std::vector<EFI_HANDLE> Children;
};

}  // namespace ip4test
