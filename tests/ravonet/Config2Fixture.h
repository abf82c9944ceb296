// The driver on simulated controllers, with the network stack image (UDP4
// and DHCP4 above Ravonet) on those that are to have a DHCP4 service, a
// scripted DHCP server, and helpers for the Config2 protocol and the
// persisted variable. A firmware restart keeps the variables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dhcp4/Dhcp4Driver.h"
#include "hostfw/Fixture.h"
#include "hostfw/dhcp/DhcpServer.h"
#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "hostfw/netstack/NetworkStack.h"
#include "ravonet/Ip4Config2Nv.h"
#include "ravonet/Ip4ComponentName.h"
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
#include "ravonet/Ip4InstanceRoutes.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"

namespace config2test {

using hostfw::net::Controller;
using hostfw::net::Ipv4;
using hostfw::net::Mac;
using hostfw::net::Segment;
using Bytes = std::vector<uint8_t>;

constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}
inline EFI_IPv4_ADDRESS Addr(unsigned A, unsigned B, unsigned C, unsigned D) {
  return EFI_IPv4_ADDRESS{{(UINT8)A, (UINT8)B, (UINT8)C, (UINT8)D}};
}
inline UINT32 HostOrder(const EFI_IPv4_ADDRESS &A) { return LoadBe32(A.Addr); }

constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};
constexpr Mac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x67};
constexpr Ipv4 kServerIp = {192, 168, 10, 1};

// The ones'-complement sum of little-endian 16-bit words, folded.
inline uint16_t OnesSum(const Bytes &Data) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < Data.size(); I += 2) {
    // An odd last byte counts as the low half of a word whose high half is zero.
    Sum += Data[I] | (I + 1 < Data.size() ? Data[I + 1] << 8 : 0);
  }
  while (Sum > 0xFFFF) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)Sum;
}
// Sets the checksum field of a variable image.
inline Bytes Sealed(Bytes Data) {
  // The field counts as zero while summing, so an old checksum cannot affect the new one. In
  // kDefaultVariable the other words add up to 0x17; the complement 0xFFE8 is stored low byte
  // first as E8 FF. Data needs at least two bytes.
  Data[0] = Data[1] = 0;
  uint16_t Check = (uint16_t)~OnesSum(Data);
  Data[0] = (uint8_t)Check;
  Data[1] = (uint8_t)(Check >> 8);
  return Data;
}

struct Nic {
  std::unique_ptr<Controller> Link;
  bool Dhcp = false;  // the network stack's drivers bind to it
};

class Config2Test : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Boot();
  }

  void TearDown() override {
    Shutdown();
    FirmwareTest::TearDown();
  }

  // A board with the HII services, which the configuration form needs.
  void Boot() {
    Db = std::make_unique<hostfw::HiiDatabase>(*Fw);
    Routing = std::make_unique<hostfw::ConfigRouting>(*Fw);
    Seg = std::make_unique<Segment>(*Fw, "config2");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  }

  // Ravonet goes first: its Stop still drives the DHCP4 children, and the
  // services above it go with it.
  void Shutdown() {
    if (Image != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
      Image = nullptr;
    }
    if (Stack != nullptr) {
      EXPECT_EQ(BS()->UnloadImage(Stack), EFI_SUCCESS);
      Stack = nullptr;
    }
    Servers.clear();
    Nics.clear();
    Seg.reset();
    Routing.reset();
    Db.reset();
  }

  // The firmware restarts with the variables it had.
  void Restart() {
    // The process id keeps test processes running side by side off each other's file. Saving comes
    // before Shutdown, so anything the driver might write while stopping is not carried over.
    std::string Path = ::testing::TempDir() + "config2-vars-" + std::to_string(::getpid());
    ASSERT_TRUE(Fw->SaveVariables(Path));
    Shutdown();
    ASSERT_TRUE(Fw->LeakFree()) << Fw->LeakReport();
    Fw.reset();
    // The new firmware knows nothing of the old one's setup: the failure handler is set again
    // here, and the test must add its controllers and servers again. Pointers kept from before the
    // restart are dead.
    Fw = std::make_unique<hostfw::Firmware>(FirmwareOptions());
    Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(Fw->LoadVariables(Path));
    std::remove(Path.c_str());
    Boot();
  }

  Controller *AddNic(const Mac &Address, bool WithDhcp = true, uint16_t Vlan = 0) {
    Nic N;
    hostfw::net::ControllerOptions Opts;
    Opts.Address = Address;
    Opts.VlanId = Vlan;
    Opts.PciDevice = (uint8_t)(1 + Nics.size());
    EXPECT_EQ(Controller::Create(*Fw, Seg.get(), Opts, &N.Link), EFI_SUCCESS);
    N.Dhcp = WithDhcp;
    if (WithDhcp) StartStack();
    Nics.push_back(std::move(N));
    return Nics.back().Link.get();
  }

  // The DHCP4 children of the controller's service.
  size_t DhcpChildren(Controller *C) {
    Dhcp4Service *Dhcp = Dhcp4ServiceOf(C->Handle());
    EXPECT_NE(Dhcp, nullptr);
    return Dhcp != nullptr ? Dhcp->ChildCount : 0;
  }

  // The network stack's image: started, its drivers bind to every
  // connected controller at once and to later ones as they are connected.
  void StartStack() {
    if (Stack == nullptr) {
      ASSERT_EQ(hostfw::StartNetworkStack(*Fw, &Stack), EFI_SUCCESS);
    }
  }

  // A connected controller gets its DHCP4 service.
  void InstallDhcp(Controller *C) {
    for (auto &N : Nics) {
      if (N.Link.get() == C) N.Dhcp = true;
    }
    if (Stack == nullptr) {
      StartStack();
    } else {
      ASSERT_EQ(BS()->ConnectController(C->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    }
    ASSERT_NE(Dhcp4ServiceOf(C->Handle()), nullptr);
  }

  // The servers share one MAC and IP address and differ only in their script.
  hostfw::dhcp::DhcpServer *AddServer(hostfw::dhcp::ServerScript Script = {}) {
    Servers.push_back(std::make_unique<hostfw::dhcp::DhcpServer>(*Seg, kServerMac, kServerIp, Script));
    return Servers.back().get();
  }

  // Ravonet, and with the stack loaded UDP4 and DHCP4 above it.
  EFI_STATUS Connect(Controller *C) {
    // The null handle ends the list, which offers this driver ahead of others; FALSE keeps the
    // connect to this one controller and off its children.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    return BS()->ConnectController(C->Handle(), Drivers, nullptr, FALSE);
  }

  // One started controller with its DHCP4 service.
  Controller *StartOne(bool WithDhcp = true) {
    Controller *C = AddNic(kNicMac, WithDhcp);
    EXPECT_EQ(Connect(C), EFI_SUCCESS);
    return C;
  }

  // The published binding is a member of Ip4Service, so the macro steps from its address to the
  // service around it. The result is null when no IPv4 service is on the controller.
  Ip4Service *ServiceOf(Controller *C) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    if (BS()->HandleProtocol(C->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                             reinterpret_cast<VOID **>(&Binding)) != EFI_SUCCESS) {
      return nullptr;
    }
    return IP4_SERVICE_FROM_BINDING(Binding);
  }

  EFI_IP4_CONFIG2_PROTOCOL *Config2Of(Controller *C) {
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
    if (BS()->HandleProtocol(C->Handle(), &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2)) !=
        EFI_SUCCESS) {
      return nullptr;
    }
    return Config2;
  }

  // What Configure does for a default-address child: at TPL_CALLBACK.
  EFI_STATUS BeginDhcp(Controller *C) {
    // The controller must be started, since the result of ServiceOf is used without a null check.
    EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
    EFI_STATUS Status = BeginDhcpConfiguration(&ServiceOf(C)->Config2);
    BS()->RestoreTPL(Old);
    return Status;
  }

  void RunFor(std::chrono::nanoseconds Duration) { Fw->Advance(Duration); }

  // Needs a started controller, because a null from Config2Of is not caught here. Size is in
  // bytes, and addresses go in network order as Addr builds them.
  EFI_STATUS Set(Controller *C, EFI_IP4_CONFIG2_DATA_TYPE Type, const void *Data, UINTN Size) {
    EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
    return P->SetData(P, Type, Size, Data);
  }
  EFI_STATUS SetPolicy(Controller *C, EFI_IP4_CONFIG2_POLICY Policy) {
    return Set(C, Ip4Config2DataTypePolicy, &Policy, sizeof(Policy));
  }
  EFI_STATUS SetManual(Controller *C, EFI_IPv4_ADDRESS Address, EFI_IPv4_ADDRESS Mask) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Address, Mask};
    return Set(C, Ip4Config2DataTypeManualAddress, &Manual, sizeof(Manual));
  }
  // Two addresses make 8 bytes; an empty List passes size 0.
  EFI_STATUS SetAddresses(Controller *C, EFI_IP4_CONFIG2_DATA_TYPE Type, std::vector<EFI_IPv4_ADDRESS> List) {
    return Set(C, Type, List.data(), List.size() * sizeof(EFI_IPv4_ADDRESS));
  }

  // The item's bytes; *Status its GetData result.
  Bytes Get(Controller *C, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status) {
    EFI_IP4_CONFIG2_PROTOCOL *P = Config2Of(C);
    // Asks twice: with size 0, GetData answers EFI_BUFFER_TOO_SMALL and the size needed, then the
    // second call fills the buffer. Any other first answer returns no bytes and leaves the reason
    // in *Status.
    UINTN Size = 0;
    *Status = P->GetData(P, Type, &Size, nullptr);
    if (*Status != EFI_BUFFER_TOO_SMALL) return {};
    Bytes Data(Size);
    *Status = P->GetData(P, Type, &Size, Data.data());
    Data.resize(Size);
    return Data;
  }

  // The interface information with its route table.
  struct Info {
    EFI_IP4_CONFIG2_INTERFACE_INFO Head;
    std::vector<EFI_IP4_ROUTE_TABLE> Routes;
  };
  Info InterfaceInfo(Controller *C) {
    EFI_STATUS Status;
    Bytes Data = Get(C, Ip4Config2DataTypeInterfaceInfo, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    Info Out{};
    // The routes follow the head directly in the buffer. They are copied out because Data dies on
    // return, so read Routes rather than a table pointer left in Head.
    std::memcpy(&Out.Head, Data.data(), sizeof(Out.Head));
    EXPECT_EQ(Data.size(), sizeof(Out.Head) + Out.Head.RouteTableSize * sizeof(EFI_IP4_ROUTE_TABLE));
    for (UINT32 I = 0; I < Out.Head.RouteTableSize; I++) {
      EFI_IP4_ROUTE_TABLE R;
      std::memcpy(&R, Data.data() + sizeof(Out.Head) + I * sizeof(R), sizeof(R));
      Out.Routes.push_back(R);
    }
    return Out;
  }

  // The MAC as twelve upper-case hex digits, then for a nonzero VLAN a backslash and four more.
  // kNicMac gives 020000AB12CD, and with VLAN 100, which is 0x64, 020000AB12CD\0064.
  static std::u16string VariableName(const Mac &Address, uint16_t Vlan = 0) {
    static const char *Hex = "0123456789ABCDEF";
    std::u16string Name;
    for (uint8_t B : Address) {
      Name += (char16_t)Hex[B >> 4];
      Name += (char16_t)Hex[B & 15];
    }
    if (Vlan != 0) {
      Name += u'\\';
      for (int Shift = 12; Shift >= 0; Shift -= 4) Name += (char16_t)Hex[(Vlan >> Shift) & 15];
    }
    return Name;
  }

  // The stored variable of a controller; empty when there is none.
  Bytes Variable(const Mac &Address, uint16_t Vlan = 0, UINT32 *Attributes = nullptr) {
    std::u16string Name = VariableName(Address, Vlan);
    UINTN Size = 0;
    // This call only learns the size. Attributes goes to the second call, so it stays untouched
    // when there is no variable.
    if (RT()->GetVariable(Name.c_str(), &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    Bytes Data(Size);
    EXPECT_EQ(RT()->GetVariable(Name.c_str(), &gEfiIp4Config2ProtocolGuid, Attributes, &Size, Data.data()),
              EFI_SUCCESS);
    return Data;
  }

  // Writes the bytes as they are, under the name without VLAN. An image meant to be valid needs
  // its checksum from Sealed first; a damaged one can be stored on purpose. Empty Data deletes the
  // variable, as SetVariable does for size 0.
  EFI_STATUS StoreVariable(const Mac &Address, const Bytes &Data) {
    std::u16string Name = VariableName(Address);
    return RT()->SetVariable(Name.c_str(), &gEfiIp4Config2ProtocolGuid, kStoredConfigAttributes, Data.size(),
                             Data.data());
  }

  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Stack = nullptr;  // the network stack image, once a controller needs DHCP4
  std::unique_ptr<hostfw::HiiDatabase> Db;
  std::unique_ptr<hostfw::ConfigRouting> Routing;
  std::unique_ptr<Segment> Seg;
  std::vector<Nic> Nics;
  std::vector<std::unique_ptr<hostfw::dhcp::DhcpServer>> Servers;
};

// An IPv4 child of a service that uses the default address, with one
// transmit and one receive token.
struct DefaultChild {
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // The driver is given the addresses of these members and the events that of the object, so it
  // must not be moved or copied between Create and Destroy.
  EFI_IP4_COMPLETION_TOKEN TxToken{}, RxToken{};
  EFI_IP4_TRANSMIT_DATA TxData{};
  Bytes Payload;
  int TxSignals = 0, RxSignals = 0;

  static VOID EFIAPI CountTx(EFI_EVENT, VOID *Context) { static_cast<DefaultChild *>(Context)->TxSignals++; }
  static VOID EFIAPI CountRx(EFI_EVENT, VOID *Context) { static_cast<DefaultChild *>(Context)->RxSignals++; }

  // Creates the child; Configure's status in *Configured.
  EFI_STATUS Create(EFI_BOOT_SERVICES *BootServices, Ip4Service *Service, UINT8 Protocol, EFI_STATUS *Configured) {
    Bs = BootServices;
    Binding = &Service->ServiceBinding;
    // A failure here or in HandleProtocol returns before *Configured is written. A refusal by
    // Configure, such as EFI_NO_MAPPING while the default address is missing, is reported there
    // and not as a failure of Create.
    EFI_STATUS Status = Binding->CreateChild(Binding, &Handle);
    if (Status != EFI_SUCCESS) return Status;
    Status = Bs->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4));
    if (Status != EFI_SUCCESS) return Status;
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTx, this, &TxToken.Event);
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRx, this, &RxToken.Event);
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Protocol;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    *Configured = Ip4->Configure(Ip4, &Config);
    return EFI_SUCCESS;
  }

  EFI_STATUS Send(UINT32 Destination, Bytes Data) {
    // The fragment points into this buffer until the transmit completes, so it is a member;
    // another Send before then would replace it under the driver.
    Payload = std::move(Data);
    TxData = {};
    UINT32 Network = HTONL(Destination);
    std::memcpy(TxData.DestinationAddress.Addr, &Network, 4);
    TxData.TotalDataLength = (UINT32)Payload.size();
    TxData.FragmentCount = 1;
    TxData.FragmentTable[0].FragmentLength = (UINT32)Payload.size();
    TxData.FragmentTable[0].FragmentBuffer = Payload.data();
    TxToken.Packet.TxData = &TxData;
    // Marks the token as pending, so a test can tell a completed transmit from one still waiting.
    TxToken.Status = EFI_NOT_READY;
    return Ip4->Transmit(Ip4, &TxToken);
  }

  EFI_STATUS PostReceive() {
    RxToken.Status = EFI_NOT_READY;
    // Null tells TakeReceived that nothing has come. Take a datagram before posting again, or its
    // recycle event is lost here and the buffer cannot go back.
    RxToken.Packet.RxData = nullptr;
    return Ip4->Receive(Ip4, &RxToken);
  }

  // The data of the received datagram; the buffer goes back to the driver.
  Bytes TakeReceived() {
    Bytes Data;
    EFI_IP4_RECEIVE_DATA *Rx = RxToken.Packet.RxData;
    if (Rx == nullptr) return Data;
    // The fragments are joined by copying, because their buffers are the driver's again once
    // RecycleSignal is signalled.
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<uint8_t *>(Rx->FragmentTable[I].FragmentBuffer);
      Data.insert(Data.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    Bs->SignalEvent(Rx->RecycleSignal);
    RxToken.Packet.RxData = nullptr;
    return Data;
  }

  void Destroy() {
    // The child goes before the events, which its pending tokens may still signal. The null checks
    // allow a second call and one after a failed Create.
    if (Handle != nullptr) Binding->DestroyChild(Binding, Handle);
    Handle = nullptr;
    if (TxToken.Event != nullptr) Bs->CloseEvent(TxToken.Event);
    if (RxToken.Event != nullptr) Bs->CloseEvent(RxToken.Event);
    TxToken.Event = RxToken.Event = nullptr;
  }
};

// The two examples: the first-start default and a static configuration.
inline const Bytes kDefaultVariable = {0xE8, 0xFF, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                                       0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
// The data begins after the 4-byte header and four 12-byte records, at 52 or 0x34, the DNS offset,
// and lies in the reverse order of the records. The first two bytes are the checksum as Sealed
// computes it, so an edited copy must be sealed again.
inline const Bytes kStaticVariable = {
    0xB8, 0x3C, 0x04, 0x00,                                                  // header
    0x48, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // policy
    0x40, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // manual address
    0x3C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // gateway
    0x34, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // DNS servers
    0xC0, 0xA8, 0x0A, 0x08, 0xC0, 0xA8, 0x0A, 0x09,                          // DNS data
    0xC0, 0xA8, 0x0A, 0x01,                                                  // gateway data
    0xC0, 0xA8, 0x0A, 0x0C, 0xFF, 0xFF, 0xFF, 0x00,                          // manual address data
    0x00, 0x00, 0x00, 0x00};                                                 // policy data

}  // namespace config2test
