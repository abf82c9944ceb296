// HII configuration strings into the setup form's RouteConfig and
// ExtractConfig, with the simulator's configuration routing underneath:
// header matching, block parsing, the field checks and their pop-ups, and
// the changes applied through Config2.
//
// Input: a flags byte, then parts separated by '\n', one character per
// byte.
//   bit 0: the static policy with an address, a gateway and DNS servers
//          is set first, so the form's fields hold values
//   bit 1: each part follows the form's own header (GUID, NAME and PATH of
//          its handle), so that the rest of the string is reached
//   bit 2: the strings go through the routing protocol (found by PATH)
//          instead of straight to the form
//   bit 3: ExtractConfig without a request after the parts
// Every part but the last goes to RouteConfig, the last to ExtractConfig.
// Progress must point into the string given (or at its end), and every
// result must be a string.
#include <memory>
#include <string>
#include <vector>

#include "hostfw/hii/ConfigRouting.h"
#include "ravonet/Ip4Config2Form.h"
#include "ravonet/Ip4Config2Impl.h"
#include "tests/fuzz/RavonetBoard.h"

namespace {

constexpr const char *kTarget = "hii_config";
constexpr hostfw::net::Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};

// The form's header: GUID, NAME and PATH of its handle.
std::u16string FormHeader(hostfw::Firmware &Fw, Ip4Config2Instance *Instance) {
  const auto *Node = reinterpret_cast<const uint8_t *>(Fw.DevicePathOf(Instance->FormCallback.FormHandle));
  std::vector<uint8_t> Path;
  for (;; Node += Node[2] | Node[3] << 8) {
    Path.insert(Path.end(), Node, Node + (Node[2] | Node[3] << 8));
    if (Node[0] == 0x7F && Node[1] == 0xFF) {
      break;
    }
  }
  return hostfw::ConfigHeader(gIp4Config2FormSetGuid, kIp4FormVarStoreName, Path);
}

void CheckProgress(const CHAR16 *Progress, const std::u16string &Given) {
  if (Progress != nullptr && (Progress < Given.c_str() || Progress > Given.c_str() + Given.size())) {
    fuzz::Finding(kTarget, "Progress points outside the string given");
  }
}

void TakeResults(fuzz::RavonetBoard &Board, EFI_STRING Results) {
  if (Results == nullptr) {
    return;
  }
  size_t Length = 0;
  while (Results[Length] != 0) Length++;
  fuzz::Touch(Results, Length * sizeof(CHAR16));
  Board.BS()->FreePool(Results);
}

void SetStatic(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{192, 168, 10, 12}}, {{255, 255, 255, 0}}};
  EFI_IPv4_ADDRESS Gateway = {{192, 168, 10, 1}};
  EFI_IPv4_ADDRESS Dns[2] = {{{192, 168, 10, 8}}, {{192, 168, 10, 9}}};
  if (Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy) != EFI_SUCCESS ||
      Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual) != EFI_SUCCESS ||
      Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway) != EFI_SUCCESS ||
      Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, sizeof(Dns), Dns) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "the static configuration is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  uint8_t Flags = In.Byte();
  std::vector<std::u16string> Parts(1);
  for (uint8_t B : In.Rest()) {
    if (B == '\n') {
      Parts.emplace_back();
    } else {
      Parts.back() += (char16_t)B;
    }
  }

  fuzz::RavonetBoard Board(kTarget);
  hostfw::net::Controller *Nic = Board.AddController(kNicMac);
  Ip4Service *Service = Board.Connect(Nic) == EFI_SUCCESS ? Board.ServiceOf(Nic) : nullptr;
  if (Service == nullptr) {
    fuzz::Finding(kTarget, "the controller does not start");
  }
  Ip4Config2Instance *Instance = &Service->Config2;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Instance->FormCallback.ConfigAccess;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Board.Hii->Routing.Protocol();
  if ((Flags & 0x01) != 0) {
    SetStatic(&Instance->Config2Protocol);
  }
  std::u16string Header = (Flags & 0x02) != 0 ? FormHeader(*Board.Fw, Instance) : u"";
  bool Routed = (Flags & 0x04) != 0;

  for (size_t Index = 0; Index < Parts.size(); Index++) {
    std::u16string Text = Header + Parts[Index];
    const auto *String = reinterpret_cast<const CHAR16 *>(Text.c_str());
    const CHAR16 *Progress = nullptr;
    // A refused field shows a pop-up that waits for a key.
    Board.Fw->QueueKey(EFI_INPUT_KEY{0, u'\r'});
    if (Index + 1 < Parts.size()) {
      (void)(Routed ? Routing->RouteConfig(Routing, String, &Progress) : Access->RouteConfig(Access, String, &Progress));
    } else {
      EFI_STRING Results = nullptr;
      (void)(Routed ? Routing->ExtractConfig(Routing, String, &Progress, &Results)
                    : Access->ExtractConfig(Access, String, &Progress, &Results));
      TakeResults(Board, Results);
    }
    CheckProgress(Progress, Text);
    Board.Fw->Advance(std::chrono::milliseconds(1));
  }
  if ((Flags & 0x08) != 0) {
    const CHAR16 *Progress = nullptr;
    EFI_STRING Results = nullptr;
    (void)Access->ExtractConfig(Access, nullptr, &Progress, &Results);
    TakeResults(Board, Results);
  }
  Board.Shutdown();
  return 0;
}
