// The stored Config2 variable through the load path and a start that
// applies it. The variable is stored under the controller's name before
// the controller is connected, so the service loads it as it starts and
// re-applies what it took; then what relies on the loaded items runs.
//
// Input: a flags byte, then the bytes of the variable.
//   bit 0 set: the variable is stored as given; clear: its checksum field
//         is set first, so that the records are read
//   bit 1: a child configured to use the default address
//   bit 2: the link goes down and comes back (the service's timer sees it)
//   bit 3: a child with a fixed address
//   bit 4: the policy is switched to the other one through SetData
//   bit 5: the network stack's image runs, so the controller has a DHCP4
//         service (its UDP4 and DHCP4 drivers bind above Ravonet)
//   bit 6: the setup form's ExtractConfig reads the items
// Every item is then read with GetData, and the variable the driver left
// is loaded once more by a second start.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/netstack/NetworkStack.h"
#include "ravonet/Ip4Config2Impl.h"
#include "ravonet/Ip4Config2Nv.h"
#include "tests/fuzz/RavonetBoard.h"

namespace {

constexpr const char *kTarget = "config2_variable";
constexpr hostfw::net::Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};
constexpr const char16_t *kVariableName = u"020000AB12CD";

// Sets the checksum field so that the ones'-complement sum of the whole
// variable, as little-endian words, is 0xFFFF.
void Seal(std::vector<uint8_t> &Data) {
  if (Data.size() < 2) {
    return;
  }
  Data[0] = Data[1] = 0;
  uint32_t Sum = 0;
  for (size_t I = 0; I < Data.size(); I += 2) {
    Sum += Data[I] | (I + 1 < Data.size() ? Data[I + 1] << 8 : 0);
  }
  while (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  uint16_t Check = (uint16_t)~Sum;
  Data[0] = (uint8_t)Check;
  Data[1] = (uint8_t)(Check >> 8);
}

// Reads every item in full, as any client of the protocol may.
void ReadItems(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    UINTN Size = 0;
    EFI_STATUS Status = Config2->GetData(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    std::vector<uint8_t> Data(Size);
    if (Config2->GetData(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)Type, &Size, Data.data()) != EFI_SUCCESS ||
        Size != Data.size()) {
      fuzz::Finding(kTarget, "GetData reported a size it then did not fill");
    }
    fuzz::Touch(Data.data(), Data.size());
  }
}

class Child {
 public:
  Child(fuzz::RavonetBoard &Board, Ip4Service *Service, bool DefaultAddress) : Service(Service) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Service->ServiceBinding;
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    if (Binding->CreateChild(Binding, &Handle) != EFI_SUCCESS ||
        Board.BS()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "no child");
    }
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = 17;
    Config.TimeToLive = 64;
    Config.UseDefaultAddress = DefaultAddress ? TRUE : FALSE;
    if (!DefaultAddress) {
      Config.StationAddress = EFI_IPv4_ADDRESS{{192, 168, 10, 77}};
      Config.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
    }
    // Refusals are answers too (for example no address yet).
    (void)Ip4->Configure(Ip4, &Config);
  }
  ~Child() {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Service->ServiceBinding;
    if (Binding->DestroyChild(Binding, Handle) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "a child cannot be destroyed");
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

 private:
  Ip4Service *Service;
  EFI_HANDLE Handle = nullptr;
};

void Exercise(fuzz::RavonetBoard &Board, hostfw::net::Controller *Nic, uint8_t Flags) {
  if (Board.Connect(Nic) != EFI_SUCCESS) {
    return;  // a start that refuses the variable is an answer, checked for leaks
  }
  Ip4Service *Service = Board.ServiceOf(Nic);
  if (Service == nullptr) {
    fuzz::Finding(kTarget, "started without a service");
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Service->Config2.Config2Protocol;
  ReadItems(Config2);
  {
    std::unique_ptr<Child> Default, Fixed;
    if ((Flags & 0x02) != 0) {
      Default = std::make_unique<Child>(Board, Service, true);
    }
    if ((Flags & 0x08) != 0) {
      Fixed = std::make_unique<Child>(Board, Service, false);
    }
    Board.Fw->Advance(std::chrono::milliseconds(10));
    if ((Flags & 0x04) != 0) {
      // A tick of the service's second-long timer sees each state.
      Nic->SetMediaPresent(false);
      Board.Fw->Advance(std::chrono::milliseconds(1001));
      Nic->SetMediaPresent(true);
      Board.Fw->Advance(std::chrono::milliseconds(1001));
    }
    if ((Flags & 0x10) != 0) {
      EFI_IP4_CONFIG2_POLICY Policy = Service->Config2.Policy == Ip4Config2PolicyDhcp ? Ip4Config2PolicyStatic
                                                                                       : Ip4Config2PolicyDhcp;
      (void)Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
      Board.Fw->Advance(std::chrono::milliseconds(10));
    }
    if ((Flags & 0x40) != 0) {
      EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Service->Config2.FormCallback.ConfigAccess;
      const CHAR16 *Progress = nullptr;
      EFI_STRING Results = nullptr;
      if (Access->ExtractConfig(Access, nullptr, &Progress, &Results) == EFI_SUCCESS) {
        Board.BS()->FreePool(Results);
      }
    }
    ReadItems(Config2);
  }
  Board.Fw->Advance(std::chrono::milliseconds(10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  uint8_t Flags = In.Byte();
  std::vector<uint8_t> Variable = In.Rest();
  if ((Flags & 0x01) == 0) {
    Seal(Variable);
  }
  fuzz::RavonetBoard Board(kTarget);
  hostfw::net::Controller *Nic = Board.AddController(kNicMac);
  EFI_HANDLE Stack = nullptr;
  if ((Flags & 0x20) != 0 && hostfw::StartNetworkStack(*Board.Fw, &Stack) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "the network stack does not start");
  }
  Board.AfterUnload = [&Board, &Stack] {
    if (Stack != nullptr && Board.BS()->UnloadImage(Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the network stack does not unload");
    }
  };
  // An empty variable cannot be stored: the service then starts without one.
  (void)Board.RT()->SetVariable(reinterpret_cast<const CHAR16 *>(kVariableName), &gEfiIp4Config2ProtocolGuid,
                                kStoredConfigAttributes, Variable.size(), Variable.data());
  Exercise(Board, Nic, Flags);
  // What the driver stored is loaded by the next start.
  if (Board.BS()->DisconnectController(Nic->Handle(), Board.Image, nullptr) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "the controller does not stop");
  }
  Exercise(Board, Nic, Flags & ~0x40);
  Board.Shutdown();
  return 0;
}
