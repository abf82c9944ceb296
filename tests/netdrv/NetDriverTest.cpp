// The platform network driver on the simulated firmware: a controller with
// only its SNP, the driver binding publishing MNP and ARP there, Ravonet
// binding above, and the way down again through the driver model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "hostfw/Fixture.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "netdrv/NetDriver.h"
#include "uefi/Ip4.h"
#include "uefi/LoadedImage.h"

// Declared here so that SetUp can hand it to the firmware as the entry point of the image named
// Ravonet.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace netdrvtest {
namespace {

// The interface pointer is fetched only because HandleProtocol needs somewhere to put it; the
// answer is the status alone, so a failure of whatever kind counts as absent.
bool Has(hostfw::Firmware &Fw, EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *If = nullptr;
  return Fw.BootServices()->HandleProtocol(Handle, &Guid, &If) == EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetDriverImageUnload(EFI_HANDLE ImageHandle) { return NetDriverUninstall(ImageHandle); }

// As the platform image's entry does.
EFI_STATUS EFIAPI NetDriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  // Fetched before anything is installed, so a failure here leaves nothing to undo.
  EFI_STATUS Status = SystemTable->BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                                reinterpret_cast<VOID **>(&Image));
  if (Status != EFI_SUCCESS) return Status;
  UINTN Connected = 0;
  Status = NetDriverInstall(ImageHandle, nullptr, &Connected);
  // Set only after a successful install. UEFI refuses to unload a started image that has no Unload
  // function, so the UnloadImage calls in the tests depend on this line.
  if (Status == EFI_SUCCESS) Image->Unload = NetDriverImageUnload;
  return Status;
}

bool HeldByDriver(hostfw::Firmware &Fw, EFI_HANDLE Handle) {
  for (const auto &Entry : Fw.OpenEntries(Handle, gEfiSimpleNetworkProtocolGuid)) {
    // A bit test rather than a comparison, so an open by driver and exclusive counts as well.
    if ((Entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return true;
  }
  return false;
}

// A child of the service binding Binding on Handle and its Protocol.
template <typename Interface>
Interface *NewChild(hostfw::Firmware &Fw, EFI_HANDLE Handle, const EFI_GUID &Binding, const EFI_GUID &Protocol) {
  VOID *If = nullptr;
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(Handle, &Binding, &If), EFI_SUCCESS);
  auto *Service = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(If);
  EFI_HANDLE Child = nullptr;
  if (Service == nullptr || Service->CreateChild(Service, &Child) != EFI_SUCCESS) return nullptr;
  If = nullptr;
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(Child, &Protocol, &If), EFI_SUCCESS);
  return static_cast<Interface *>(If);
}

class NetDriverTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    // The base class goes first because the members below are built on its Fw; the controller in
    // turn needs the segment.
    FirmwareTest::SetUp();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "netdriver");
    // The NIC offers its SNP only, as U-Boot's do.
    Nic = hostfw::net::MakeController(*Fw, *Seg, {0x02, 0, 0, 0, 0, 0x31}, 1500, 0, false);
    ASSERT_NE(Nic, nullptr);
    // The images are only registered here. Each test picks what runs, and in which order, through
    // Start.
    for (const char *Name : {"PlatformNetwork", "Ravonet"}) {
      hostfw::ImageDesc Desc;
      Desc.Name = Name;
      // Name is a plain pointer, so it is wrapped in a std::string to compare the text and not the
      // address.
      Desc.Entry = std::string(Name) == "Ravonet" ? DriverEntry : NetDriverImageEntry;
      Desc.Driver = true;
      Fw->RegisterImage(Desc);
    }
  }

  void TearDown() override {
    // The reverse of SetUp: the controller goes before the segment it was made on, and the
    // firmware goes last.
    Nic.reset();
    Seg.reset();
    Hii.reset();
    FirmwareTest::TearDown();
  }

  EFI_HANDLE Start(const char *Name) {
    EFI_HANDLE Image = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a handle.
    EXPECT_EQ(Fw->LoadImageByName(Name, &Image), EFI_SUCCESS);
    EXPECT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    return Image;
  }

  std::unique_ptr<hostfw::PlatformHii> Hii;
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
};

TEST_F(NetDriverTest, PublishesTheServicesAndRavonetBindsAbove) {
  EFI_HANDLE Handle = Nic->Handle();
  EXPECT_FALSE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  EFI_HANDLE Drivers = Start("PlatformNetwork");  // connects itself at load
  EXPECT_TRUE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_TRUE(Has(*Fw, Handle, gEfiArpServiceBindingProtocolGuid));
  // Already started, and not just unsupported: the binding recognises the controller as its own.
  EXPECT_EQ(gNetDriverBinding.Supported(&gNetDriverBinding, Handle, nullptr), EFI_ALREADY_STARTED);
  EFI_HANDLE Ravonet = Start("Ravonet");
  ASSERT_EQ(BS()->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(Has(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid));

  // Stopping the network driver stops Ravonet first, through its children.
  ASSERT_EQ(BS()->DisconnectController(Handle, Drivers, nullptr), EFI_SUCCESS);
  // Only the network driver's image was named in the disconnect, so IP4 can be gone only because
  // Ravonet was stopped along with it.
  EXPECT_FALSE(Has(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(*Fw, Handle, gEfiArpServiceBindingProtocolGuid));
  // No by-driver open may stay on the SNP, or the connect below could not bind it again.
  EXPECT_FALSE(HeldByDriver(*Fw, Handle));

  // Connected again, and unloaded with Ravonet on top: nothing stays.
  ASSERT_EQ(BS()->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(Has(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid));
  ASSERT_EQ(BS()->UnloadImage(Drivers), EFI_SUCCESS);
  EXPECT_FALSE(Has(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(HeldByDriver(*Fw, Handle));
  ASSERT_EQ(BS()->UnloadImage(Ravonet), EFI_SUCCESS);
}

// The platform image stays while an application holds a frame it was
// given before the controller was let go: the frame's recycle runs there.
TEST_F(NetDriverTest, UnloadWaitsForFramesAnApplicationHolds) {
  EFI_HANDLE Handle = Nic->Handle();
  EFI_HANDLE Drivers = Start("PlatformNetwork");
  auto *Mnp = NewChild<EFI_MANAGED_NETWORK_PROTOCOL>(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid,
                                                     gEfiManagedNetworkProtocolGuid);
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = 0x88B5;
  Config.EnableUnicastReceive = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  hostfw::net::Peer Sender(*Seg, {0x02, 0, 0, 0, 0, 0x32});
  const std::vector<uint8_t> Payload(64, 0x5C);
  Sender.SendEthernet({0x02, 0, 0, 0, 0, 0x31}, 0x88B5, Payload);
  Fw->Advance(std::chrono::milliseconds(5));
  ASSERT_EQ(BS()->CheckEvent(Token.Event), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Data = Token.Packet.RxData;
  ASSERT_NE(Data, nullptr);

  EXPECT_EQ(BS()->UnloadImage(Drivers), EFI_ACCESS_DENIED);
  EXPECT_FALSE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(HeldByDriver(*Fw, Handle));
  ASSERT_EQ(Data->DataLength, Payload.size());
  EXPECT_EQ(std::memcmp(Data->PacketData, Payload.data(), Payload.size()), 0);
  EXPECT_EQ(BS()->SignalEvent(Data->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(BS()->UnloadImage(Drivers), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseEvent(Token.Event), EFI_SUCCESS);
}

// The same through Ravonet: a datagram an application holds still reads
// back after the controller was let go, and its recycle frees the rest.
TEST_F(NetDriverTest, DatagramHeldThroughRavonetOutlivesTheDisconnect) {
  EFI_HANDLE Handle = Nic->Handle();
  EFI_HANDLE Drivers = Start("PlatformNetwork");
  EFI_HANDLE Ravonet = Start("Ravonet");
  ASSERT_EQ(BS()->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto *Ip4 = NewChild<EFI_IP4_PROTOCOL>(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid, gEfiIp4ProtocolGuid);
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.StationAddress = {{10, 0, 0, 2}};
  Config.SubnetMask = {{255, 255, 255, 0}};
  Config.TimeToLive = 64;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_IP4_COMPLETION_TOKEN Token{};
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  hostfw::net::Peer Sender(*Seg, {0x02, 0, 0, 0, 0, 0x32}, {10, 0, 0, 1});
  const std::vector<uint8_t> Payload(200, 0x3C);
  Sender.SendUdp({0x02, 0, 0, 0, 0, 0x31}, {10, 0, 0, 2}, 1000, 2000, Payload);
  Fw->Advance(std::chrono::milliseconds(20));
  ASSERT_EQ(BS()->CheckEvent(Token.Event), EFI_SUCCESS);
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *Data = Token.Packet.RxData;
  ASSERT_NE(Data, nullptr);

  ASSERT_EQ(BS()->DisconnectController(Handle, Drivers, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Has(*Fw, Handle, gEfiIp4ServiceBindingProtocolGuid));
  std::vector<uint8_t> Read;
  for (UINT32 N = 0; N < Data->FragmentCount; N++) {
    const auto *Bytes = static_cast<const uint8_t *>(Data->FragmentTable[N].FragmentBuffer);
    Read.insert(Read.end(), Bytes, Bytes + Data->FragmentTable[N].FragmentLength);
  }
  ASSERT_EQ(Read.size(), 8 + Payload.size());  // the UDP header, then the data
  EXPECT_TRUE(std::equal(Payload.begin(), Payload.end(), Read.begin() + 8));
  EXPECT_EQ(BS()->UnloadImage(Drivers), EFI_ACCESS_DENIED);
  EXPECT_EQ(BS()->SignalEvent(Data->RecycleSignal), EFI_SUCCESS);
  EXPECT_EQ(BS()->UnloadImage(Drivers), EFI_SUCCESS);
  EXPECT_EQ(BS()->UnloadImage(Ravonet), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseEvent(Token.Event), EFI_SUCCESS);
}

// An SNP another driver holds (a firmware's own MNP) is left alone.
TEST_F(NetDriverTest, LeavesAnSnpThatAnotherDriverHolds) {
  EFI_HANDLE Handle = Nic->Handle();
  EFI_HANDLE Other = nullptr;
  // Holds the SNP by driver, as a firmware's own MNP driver does.
  static EFI_DRIVER_BINDING_PROTOCOL Binding{};
  // The lambdas capture nothing, which lets them convert to the plain function pointers of the
  // protocol.
  Binding.Supported = [](EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };
  Binding.Start = Binding.Supported;
  Binding.Stop = [](EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) -> EFI_STATUS {
    return EFI_SUCCESS;
  };
  // Other is null on entry, so the firmware creates a new handle, which then acts as the agent of
  // the open below.
  ASSERT_EQ(BS()->InstallProtocolInterface(&Other, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
            EFI_SUCCESS);
  VOID *If = nullptr;
  ASSERT_EQ(BS()->OpenProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, &If, Other, Handle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EFI_HANDLE Drivers = Start("PlatformNetwork");
  // Unlike the first test, this one leaves the kind of refusal open; it only has to be a refusal.
  EXPECT_NE(gNetDriverBinding.Supported(&gNetDriverBinding, Handle, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Has(*Fw, Handle, gEfiManagedNetworkServiceBindingProtocolGuid));
  // Closed while Other is still a valid agent handle: removing the binding takes the last protocol
  // off it, and the handle goes with it.
  ASSERT_EQ(BS()->CloseProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, Other, Handle), EFI_SUCCESS);
  ASSERT_EQ(BS()->UninstallProtocolInterface(Other, &gEfiDriverBindingProtocolGuid, &Binding), EFI_SUCCESS);
  ASSERT_EQ(BS()->UnloadImage(Drivers), EFI_SUCCESS);
}

}  // namespace
}  // namespace netdrvtest
