// The configuration form on a simulated controller: text conversions, the
// registered packages and handle, ExtractConfig and RouteConfig through
// the simulator's configuration routing, and the callbacks driven by the
// simulator's form browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/FormBrowser.h"
#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4Config2FormText.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Service.h"
#include "runtime/Pool.h"

namespace {

using hostfw::net::Mac;

// The registration test expects this address as the text 020000AB12CD in the form's help strings,
// so the bytes here and the strings there change together.
constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD};

EFI_IPv4_ADDRESS A(uint8_t B0, uint8_t B1, uint8_t B2, uint8_t B3) { return EFI_IPv4_ADDRESS{{B0, B1, B2, B3}}; }
std::string Dotted(const EFI_IPv4_ADDRESS &X) {
  return std::to_string(X.Addr[0]) + "." + std::to_string(X.Addr[1]) + "." + std::to_string(X.Addr[2]) + "." +
         std::to_string(X.Addr[3]);
}

TEST(Ip4FormText, DottedQuad) {
  struct Case {
    const char16_t *Text;
    bool Ok;
    EFI_IPv4_ADDRESS Want;
  } Cases[] = {
      {u"192.168.10.12", true, A(192, 168, 10, 12)},
      {u"1.2.3.4.", true, A(1, 2, 3, 4)},
      {u"1.2..4", true, A(1, 2, 0, 4)},
      {u"255.255.255.255", true, A(255, 255, 255, 255)},
      {u"1.2.3", false, {}},
      {u"1.2.3.4.5", false, {}},
      {u"1.2.3.4..", false, {}},
      {u" 1.2.3.4", false, {}},
      {u"1.2.3.256", false, {}},
      {u"1,2.3.4", false, {}},
      {u"", false, {}},
      // 2^32 + 1 wraps to 1 in a 32-bit accumulator; it must stay refused.
      {u"4294967297.1.1.1", false, {}},
      {u"1.2.3.99999999999999999999999999999999999999", false, {}},
  };
  for (const Case &C : Cases) {
    // The start value is none of the wanted addresses, so a parser that reports success without
    // writing its result fails the comparison below.
    EFI_IPv4_ADDRESS Got = A(9, 9, 9, 9);
    EFI_STATUS Status = ParseDottedQuad(C.Text, &Got);
    // Any status other than EFI_SUCCESS counts as a refusal; the table doesn't tell error codes
    // apart. The text is narrowed to char only for the failure message, which works because the
    // cases are plain ASCII.
    EXPECT_EQ(Status == EFI_SUCCESS, C.Ok) << std::string(C.Text, C.Text + std::char_traits<char16_t>::length(C.Text));
    if (C.Ok && Status == EFI_SUCCESS) EXPECT_EQ(Dotted(Got), Dotted(C.Want));
  }
  EFI_IPv4_ADDRESS Mask = A(255, 255, 255, 0);
  EXPECT_EQ(MaskPrefixLength(&Mask), 24u);
  Mask = A(255, 0, 255, 0);
  EXPECT_EQ(MaskPrefixLength(&Mask), 0u);
}

// The list parser hands out pool memory, and the pool needs the simulated firmware. No driver or
// controller is started for these tests.
class Ip4FormTextPool : public hostfw::FirmwareTest {};

TEST_F(Ip4FormTextPool, AddressListsAndTheFieldBound) {
  EFI_IPv4_ADDRESS *List = nullptr;
  UINT32 Count = 7;
  // Leading, trailing and doubled spaces separate nothing extra, so this text holds two addresses
  // and not four or five. The caller owns the list and frees it.
  ASSERT_EQ(ParseAddressList(u" 192.168.10.8  192.168.10.9 ", &List, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Dotted(List[0]), "192.168.10.8");
  EXPECT_EQ(Dotted(List[1]), "192.168.10.9");
  FreePool(List);
  EXPECT_EQ(ParseAddressList(u"192.168.10.8,192.168.10.9", &List, &Count), EFI_INVALID_PARAMETER);
  // List still held the pointer freed above when the call was made, so null here shows that a
  // refused text resets the output and leaves a caller nothing stale to free.
  EXPECT_EQ(List, nullptr);
  // A text of spaces alone is an empty list, not an error.
  EXPECT_EQ(ParseAddressList(u"   ", &List, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);

  // Twenty servers of 15 characters: only whole ones that fit are written,
  // and nothing lands past the 255-character field.
  std::vector<EFI_IPv4_ADDRESS> Many(20, A(255, 255, 255, 254));
  // Guard follows Field directly, so a write past the end of the field lands in it. The 0xEE fill
  // makes each untouched CHAR16 read as 0xEEEE.
  struct {
    CHAR16 Field[kIp4DnsFieldChars];
    CHAR16 Guard[8];
  } Out;
  std::memset(&Out, 0xEE, sizeof(Out));
  UINT32 Written = FormatAddressList(Many.data(), UINT32(Many.size()), Out.Field);
  // Fifteen addresses take 15 * 15 characters and 14 spaces, 239 in all. A sixteenth would add a
  // space and 15 characters, making 255, which leaves no room for the terminator.
  EXPECT_EQ(Written, 15u);
  std::u16string Text(Out.Field);
  EXPECT_EQ(Text.size(), 15u * 15 + 14);
  EXPECT_EQ(Text.substr(0, 32), u"255.255.255.254 255.255.255.254 ");
  for (CHAR16 G : Out.Guard) EXPECT_EQ(G, 0xEEEE);
  // Field still holds the long text from above, so the zero in its first element shows that an
  // empty list writes a terminator rather than leaving the field alone.
  EXPECT_EQ(FormatAddressList(nullptr, 0, Out.Field), 0u);
  EXPECT_EQ(Out.Field[0], 0);
}

// Each test gets the real driver, started and connected to one simulated controller, and reaches
// the form in three ways: directly through Access, through Browser as a user would, and through
// Config2 to set up or check the outcome. No address is configured at the start.
class Ip4FormTest : public hostfw::FirmwareTest {
 protected:
  // The HII database, the routing and the browser exist before the driver starts, because its form
  // has to be registered by the time ConnectController returns. The last assertion checks exactly
  // that, so a test body can rely on the form.
  void SetUp() override {
    FirmwareTest::SetUp();
    Db = std::make_unique<hostfw::HiiDatabase>(*Fw);
    Routing = std::make_unique<hostfw::ConfigRouting>(*Fw);
    Browser = std::make_unique<hostfw::FormBrowser>(*Fw, *Db);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "form");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    ASSERT_EQ(Fw->LoadImageByName("Ravonet", &Image), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    Nic = hostfw::net::MakeController(*Fw, *Seg, kNicMac);
    // The list of driver images ends with a null handle. It puts this image first when the
    // firmware picks a driver for the controller.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    ASSERT_EQ(BS()->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    // An open with GET_PROTOCOL needs no matching close, so this lookup doesn't stand in the way
    // of the unload in TearDown.
    ASSERT_EQ(BS()->OpenProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Binding), Image, Nic->Handle(),
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    Service = IP4_SERVICE_FROM_BINDING(Binding);
    Instance = &Service->Config2;
    Config2 = &Instance->Config2Protocol;
    Access = &Instance->FormCallback.ConfigAccess;
    ASSERT_EQ(Instance->FormCallback.Signature, kIp4FormCallbackSignature) << "the form is not registered";
  }

  // The driver is unloaded while the controller and the HII services still exist, because its
  // cleanup has to take the form back out of them. The browser goes before the database it was
  // built on. This also runs when SetUp stopped early, hence the check of Image.
  void TearDown() override {
    Browser->Close();
    if (Image != nullptr) EXPECT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    Nic.reset();
    Seg.reset();
    Browser.reset();
    Routing.reset();
    Db.reset();
    FirmwareTest::TearDown();
  }

  // Empty lists skip their call, so SetStatic never clears gateways or DNS servers explicitly. A
  // failed assertion in here ends only this helper, and the test that called it goes on.
  void SetStatic(EFI_IPv4_ADDRESS Address, EFI_IPv4_ADDRESS Mask, std::vector<EFI_IPv4_ADDRESS> Gateways,
                 std::vector<EFI_IPv4_ADDRESS> Dns) {
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    // The policy has to come first: under the DHCP policy the protocol doesn't accept a manual
    // address.
    ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Address, Mask};
    ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
    if (!Gateways.empty()) {
      // SetData takes a size in bytes, and an IPv4 address is 4 of them, so two gateways are
      // passed as 8.
      ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4 * Gateways.size(), Gateways.data()),
                EFI_SUCCESS);
    }
    if (!Dns.empty()) {
      ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, 4 * Dns.size(), Dns.data()), EFI_SUCCESS);
    }
  }

  // The first call passes no room and learns the size, the second fetches the data: two DNS
  // servers report 8 bytes and give a vector of two. Any failure gives an empty vector, so callers
  // that use at(0) get an exception instead of a read out of bounds. Pass Status to see why a
  // result is empty.
  template <typename T>
  std::vector<T> Get(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status = nullptr) {
    UINTN Size = 0;
    EFI_STATUS S = Config2->GetData(Config2, Type, &Size, nullptr);
    std::vector<T> Out(Size / sizeof(T));
    if (S == EFI_BUFFER_TOO_SMALL) S = Config2->GetData(Config2, Type, &Size, Out.data());
    if (Status != nullptr) *Status = S;
    return S == EFI_SUCCESS ? Out : std::vector<T>();
  }

  // The whole buffer as ExtractConfig reports it.
  IP4_CONFIG2_IFR_NVDATA Extract() {
    // Progress starts out non-null so that the null expected below must have been written by
    // ExtractConfig, which has no request string to point into here.
    const CHAR16 *Progress = u"x";
    EFI_STRING Results = nullptr;
    IP4_CONFIG2_IFR_NVDATA Data{};
    EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
    EXPECT_EQ(Progress, nullptr);
    // Without results the zeroed buffer is returned, so the caller's own expectations fail instead
    // of the test crashing.
    if (Results == nullptr) return Data;
    UINTN Size = sizeof(Data);
    EXPECT_EQ(Routing->ConfigToBlock(Results, reinterpret_cast<UINT8 *>(&Data), &Size, &Progress), EFI_SUCCESS);
    FreePool(Results);
    return Data;
  }

  // Data is turned into a configuration string and handed to the driver, the reverse of Extract.
  // The status is returned unchecked because several tests expect a refusal.
  EFI_STATUS Route(const IP4_CONFIG2_IFR_NVDATA &Data) {
    // The width is hexadecimal: 0x260 is 608, the size of the whole buffer. If the structure
    // changes size, this text has to follow.
    std::u16string Request = Header() + u"&OFFSET=0&WIDTH=0260";
    const CHAR16 *Progress = nullptr;
    EFI_STRING Config = nullptr;
    EXPECT_EQ(Routing->BlockToConfig(Request.c_str(), reinterpret_cast<const UINT8 *>(&Data), sizeof(Data), &Config,
                                     &Progress),
              EFI_SUCCESS);
    EFI_STATUS Status = Access->RouteConfig(Access, Config, &Progress);
    FreePool(Config);
    return Status;
  }

  // The header names a form set, a variable store and a device path. Passing another GUID gives a
  // well-formed header that belongs to a different form, which the driver has to turn down.
  std::u16string Header(const EFI_GUID &Guid = gIp4Config2FormSetGuid) {
    EFI_DEVICE_PATH_PROTOCOL *Path = Fw->DevicePathOf(Instance->FormCallback.FormHandle);
    std::vector<uint8_t> Bytes;
    // A node keeps its length in bytes 2 and 3, low byte first, so 0x14 0x00 is 20. The node is
    // copied before the test for the end, so the end node is part of the result.
    for (const uint8_t *N = reinterpret_cast<const uint8_t *>(Path);; N += N[2] | N[3] << 8) {
      Bytes.insert(Bytes.end(), N, N + (N[2] | N[3] << 8));
      if (N[0] == 0x7F && N[1] == 0xFF) break;
    }
    return hostfw::ConfigHeader(Guid, kIp4FormVarStoreName, Bytes);
  }

  // The terminator is copied too, 2 bytes per character, so a shorter text fully replaces a longer
  // one: what remains behind the terminator is not read as text. The field must have room for
  // both.
  static void Put(CHAR16 *Field, const std::u16string &Text) { std::memcpy(Field, Text.c_str(), (Text.size() + 1) * 2); }

  // Only text written with attribute 0x17 counts, so the same words elsewhere on the form don't
  // pass for a pop-up. The message has to lie within one segment.
  bool PopupShown(const std::u16string &Message) {
    for (const auto &Segment : Fw->ConsoleSegments()) {
      if (Segment.Attribute == 0x17 && Segment.Text.find(Message) != std::u16string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<hostfw::HiiDatabase> Db;
  std::unique_ptr<hostfw::ConfigRouting> Routing;
  std::unique_ptr<hostfw::FormBrowser> Browser;
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Nic;
  // Stays null until the image is loaded, which TearDown uses to decide whether there is anything
  // to unload.
  EFI_HANDLE Image = nullptr;
  // This and the three pointers below refer to memory that belongs to the driver, so they are
  // valid only until the image is unloaded.
  Ip4Service *Service = nullptr;
  Ip4Config2Instance *Instance = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};

TEST_F(Ip4FormTest, RegistrationPublishesTheFormAsAChildOfTheController) {
  Ip4FormCallbackInfo &Form = Instance->FormCallback;
  ASSERT_NE(Form.HiiHandle, nullptr);
  EXPECT_EQ(*Db->String(Form.HiiHandle, "en-US", kStrFormSetHelp),
            u"Configure network parameters. (MAC:020000AB12CD)");
  EXPECT_EQ(*Db->String(Form.HiiHandle, "en-US", kStrDeviceHelp), u"MAC:020000AB12CD");
  EXPECT_EQ(*Db->String(Form.HiiHandle, "en-US", kStrFormSetTitle), u"IPv4 Network Configuration");

  // The form's path is the controller's path with the vendor node.
  EFI_DEVICE_PATH_PROTOCOL *Path = Fw->DevicePathOf(Form.FormHandle);
  ASSERT_NE(Path, nullptr);
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  // Last trails Node by one step, so when the loop meets the end node, Last is the node before it,
  // the one the form added.
  const uint8_t *Last = Node;
  while (!(Node[0] == 0x7F && Node[1] == 0xFF)) {
    Last = Node;
    Node += Node[2] | Node[3] << 8;
  }
  // Type 1 with subtype 4 is a hardware vendor node. Its length of 20 is the 4-byte header plus
  // the 16-byte GUID compared below.
  EXPECT_EQ(Last[0], 1);
  EXPECT_EQ(Last[1], 4);
  EXPECT_EQ(Last[2] | Last[3] << 8, 20);
  EXPECT_EQ(std::memcmp(Last + 4, &gIp4DriverVendorGuid, 16), 0);
  bool Child = false;
  // The form's handle counts as a child of the controller only through an open made with
  // BY_CHILD_CONTROLLER; the longer device path alone doesn't make it one.
  for (const auto &E : Fw->OpenEntries(Service->Controller, gEfiManagedNetworkServiceBindingProtocolGuid)) {
    Child = Child || (E.ControllerHandle == Form.FormHandle && E.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  EXPECT_TRUE(Child);

  // The browser finds the form set, its class, stores and varstore.
  ASSERT_EQ(Browser->Open(Form.HiiHandle), EFI_SUCCESS);
  const auto &Set = Browser->Set();
  EXPECT_EQ(std::memcmp(&Set.Guid, &gIp4Config2FormSetGuid, 16), 0);
  ASSERT_EQ(Set.ClassGuids.size(), 1u);
  EXPECT_EQ(std::memcmp(&Set.ClassGuids[0], &gEfiHiiPlatformSetupFormsetGuid, 16), 0);
  // These are the standard and the manufacturing default stores, in the order they are declared.
  EXPECT_EQ(Set.DefaultStores, (std::vector<uint16_t>{0, 1}));
  ASSERT_EQ(Set.VarStores.size(), 1u);
  EXPECT_EQ(Set.VarStores[0].Name, "IP4_CONFIG2_IFR_NVDATA");
  EXPECT_EQ(Set.VarStores[0].Size, 608);
  EXPECT_EQ(Set.GuidOps.size(), 2u);
  Browser->Close();

  // Unregistering twice is harmless; the driver's cleanup calls it again.
  FormUnregister(Instance);
  FormUnregister(Instance);
  EXPECT_EQ(Form.HiiHandle, nullptr);
  // The form's package list was the only one in the database, so none may be left.
  EXPECT_EQ(Db->PackageListCount(), 0u);
}

TEST_F(Ip4FormTest, ExtractWithAndWithoutARequest) {
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  std::u16string Text(Results);
  FreePool(Results);
  // With no request the driver asks for its whole buffer itself and writes the width with 16
  // digits; 0x260 is 608 bytes.
  EXPECT_NE(Text.find(u"&OFFSET=0&WIDTH=0000000000000260&VALUE="), std::u16string::npos);
  std::u16string Value;
  ASSERT_TRUE(hostfw::ConfigElement(Text, u"VALUE", &Value));
  // Each byte becomes two hexadecimal digits, which makes 1216 characters.
  EXPECT_EQ(Value.size(), 2u * 608);

  std::u16string Other = Header(gEfiIp4Config2ProtocolGuid) + u"&OFFSET=0&WIDTH=2";
  Results = nullptr;
  EXPECT_EQ(Access->ExtractConfig(Access, Other.c_str(), &Progress, &Results), EFI_NOT_FOUND);
  // For a request that isn't the form's, Progress points at its start, meaning nothing was
  // processed.
  EXPECT_EQ(Progress, Other.c_str());
  EXPECT_EQ(Results, nullptr);

  std::u16string HeaderOnly = Header();
  ASSERT_EQ(Access->ExtractConfig(Access, HeaderOnly.c_str(), &Progress, &Results), EFI_SUCCESS);
  // A header without any element is a valid request, and Progress at the terminator says that all
  // of it was accepted.
  EXPECT_EQ(Progress, HeaderOnly.c_str() + HeaderOnly.size());
  FreePool(Results);

  std::u16string Part = Header() + u"&OFFSET=0&WIDTH=2";
  ASSERT_EQ(Access->ExtractConfig(Access, Part.c_str(), &Progress, &Results), EFI_SUCCESS);
  // The result repeats the request and appends the value, so cutting off the request's length
  // leaves the value alone: four digits for the two bytes asked for.
  EXPECT_EQ(std::u16string(Results).substr(Part.size()), u"&VALUE=0000");  // unconfigured, DHCP
  FreePool(Results);
}

TEST_F(Ip4FormTest, RoundTripThroughConfig2AndTheVariable) {
  SetStatic(A(192, 168, 10, 12), A(255, 255, 255, 0), {A(192, 168, 10, 1)}, {A(192, 168, 10, 8), A(192, 168, 10, 9)});
  IP4_CONFIG2_IFR_NVDATA Data = Extract();
  EXPECT_EQ(Data.InterfaceConfigured, 1);
  EXPECT_EQ(Data.DhcpEnabled, 0);
  EXPECT_EQ(std::u16string(Data.LocalAddress), u"192.168.10.12");
  EXPECT_EQ(std::u16string(Data.LocalNetMask), u"255.255.255.0");
  EXPECT_EQ(std::u16string(Data.LocalGateway), u"192.168.10.1");
  EXPECT_EQ(std::u16string(Data.LocalDnsServers), u"192.168.10.8 192.168.10.9");

  Put(Data.LocalAddress, u"192.168.20.5");
  Put(Data.LocalGateway, u"192.168.20.1");
  Put(Data.LocalDnsServers, u"192.168.20.53");
  ASSERT_EQ(Route(Data), EFI_SUCCESS);
  auto Manual = Get<EFI_IP4_CONFIG2_MANUAL_ADDRESS>(Ip4Config2DataTypeManualAddress);
  ASSERT_EQ(Manual.size(), 1u);
  EXPECT_EQ(Dotted(Manual[0].Address), "192.168.20.5");
  EXPECT_EQ(Dotted(Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeGateway).at(0)), "192.168.20.1");
  auto Dns = Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeDnsServer);
  ASSERT_EQ(Dns.size(), 1u);
  EXPECT_EQ(Dotted(Dns[0]), "192.168.20.53");

  // The persisted variable holds the new address (manual-address record).
  UINT8 Variable[256];
  UINTN Size = sizeof(Variable);
  // The variable is named after the controller's MAC text, so each controller keeps its own
  // settings.
  ASSERT_EQ(RT()->GetVariable(Service->MacText, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Variable), EFI_SUCCESS);
  std::vector<uint8_t> Bytes(Variable, Variable + Size);
  // Address and mask lie next to each other, as in the manual address structure. The test searches
  // for the eight bytes so that it doesn't depend on where the record sits in the variable.
  const uint8_t Want[] = {192, 168, 20, 5, 255, 255, 255, 0};
  EXPECT_NE(std::search(Bytes.begin(), Bytes.end(), Want, Want + 8), Bytes.end());

  // A block larger than the buffer is refused and applies nothing.
  std::u16string Big = Header() + u"&OFFSET=0&WIDTH=0261&VALUE=" + std::u16string(2 * 0x261, u'0');
  const CHAR16 *Progress = nullptr;
  // The width 0x261 is 609, one byte too many, and the value has the matching 1218 digits, so the
  // string is well formed and only its size is wrong.
  EXPECT_EQ(Access->RouteConfig(Access, Big.c_str(), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dotted(Get<EFI_IP4_CONFIG2_MANUAL_ADDRESS>(Ip4Config2DataTypeManualAddress).at(0).Address),
            "192.168.20.5");
  std::u16string Other = Header(gEfiIp4Config2ProtocolGuid) + u"&OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ(Access->RouteConfig(Access, Other.c_str(), &Progress), EFI_NOT_FOUND);
}

TEST_F(Ip4FormTest, StaticWithoutGatewayKeepsTheGateways) {
  SetStatic(A(192, 168, 10, 12), A(255, 255, 255, 0), {}, {});
  IP4_CONFIG2_IFR_NVDATA Data = Extract();
  EXPECT_EQ(std::u16string(Data.LocalAddress), u"192.168.10.12");
  EXPECT_EQ(std::u16string(Data.LocalGateway), u"");
  EXPECT_EQ(std::u16string(Data.LocalDnsServers), u"");

  Put(Data.LocalAddress, u"192.168.10.14");
  Put(Data.LocalGateway, u"0.0.0.0");
  Put(Data.LocalDnsServers, u"192.168.10.8");
  ASSERT_EQ(Route(Data), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  (void)Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeGateway, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Dotted(Get<EFI_IP4_CONFIG2_MANUAL_ADDRESS>(Ip4Config2DataTypeManualAddress).at(0).Address),
            "192.168.10.14");
  EXPECT_EQ(Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeDnsServer).size(), 1u);

  // Two gateways: the field shows the first, and the rest still fills in.
  SetStatic(A(192, 168, 10, 12), A(255, 255, 255, 0), {A(192, 168, 10, 1), A(192, 168, 10, 2)}, {});
  Data = Extract();
  EXPECT_EQ(std::u16string(Data.LocalGateway), u"192.168.10.1");
  EXPECT_EQ(std::u16string(Data.LocalAddress), u"192.168.10.12");
}

TEST_F(Ip4FormTest, GatewayMustBeAnotherHostOfTheStationsSubnet) {
  SetStatic(A(192, 168, 10, 12), A(255, 255, 255, 0), {A(192, 168, 10, 1)}, {});
  // Saved through the whole buffer: a refusal shows its pop-up and applies
  // nothing, so the gateway stays the last one accepted.
  struct Case {
    const char16_t *Address, *Mask, *Gateway;
    const char *After;  // the configured gateway afterwards
  } Cases[] = {
      {u"192.168.10.12", u"255.255.255.0", u"192.168.20.1", "192.168.10.1"},    // another subnet
      {u"192.168.10.12", u"255.255.255.0", u"192.168.10.12", "192.168.10.1"},   // the station itself
      {u"192.168.10.12", u"255.255.255.0", u"192.168.10.255", "192.168.10.1"},  // the subnet's broadcast
      {u"192.168.10.12", u"255.255.255.0", u"192.168.10.0", "192.168.10.1"},    // the subnet's own address
      {u"192.168.10.12", u"255.255.255.0", u"192.168.10.254", "192.168.10.254"},
      {u"10.1.2.3", u"255.0.0.0", u"10.200.0.1", "10.200.0.1"},  // a wider subnet
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Gateway, C.Gateway + std::u16string(C.Gateway).size()));
    // A fresh extract for each case keeps the texts of a refused save out of the next one.
    IP4_CONFIG2_IFR_NVDATA Data = Extract();
    Put(Data.LocalAddress, C.Address);
    Put(Data.LocalNetMask, C.Mask);
    Put(Data.LocalGateway, C.Gateway);
    // A case is a refusal when the gateway configured afterwards isn't the one it asked for. A
    // refused row must therefore not name the gateway already in place, or it would be taken for a
    // success.
    bool Refused = std::string(C.After) != std::string(C.Gateway, C.Gateway + std::u16string(C.Gateway).size());
    Fw->ClearConsole();
    // The pop-up waits for a key inside RouteConfig, so the key must be queued before the call.
    // The count of pending keys below then shows that it was used.
    if (Refused) Fw->QueueKeys(u"\r");
    EXPECT_EQ(Route(Data), Refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    EXPECT_EQ(PopupShown(u"Invalid Gateway!"), Refused);
    EXPECT_EQ(Fw->PendingKeys(), 0u);
    EXPECT_EQ(Dotted(Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeGateway).at(0)), C.After);
  }

  // While editing, the field is checked against the address and mask the
  // form shows.
  SetStatic(A(192, 168, 10, 12), A(255, 255, 255, 0), {A(192, 168, 10, 1)}, {});
  ASSERT_EQ(Browser->Open(Instance->FormCallback.HiiHandle), EFI_SUCCESS);
  Fw->QueueKeys(u"\r");
  EXPECT_EQ(Browser->SetString(kQuestionLocalGateway, u"192.168.11.1"), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(PopupShown(u"Invalid Gateway!"));
  EXPECT_EQ(Browser->SetString(kQuestionLocalGateway, u"192.168.10.2"), EFI_SUCCESS);
}

TEST_F(Ip4FormTest, BrowserShowsQuestionsAsTheCheckboxesChange) {
  ASSERT_EQ(Browser->Open(Instance->FormCallback.HiiHandle), EFI_SUCCESS);
  EXPECT_TRUE(Browser->IsVisible(kQuestionConfigured));
  // Until the interface is marked as configured, the DHCP box and the address fields are hidden,
  // while saving stays possible.
  EXPECT_FALSE(Browser->IsVisible(kQuestionDhcpEnabled));
  EXPECT_FALSE(Browser->IsVisible(kQuestionLocalAddress));
  EXPECT_TRUE(Browser->IsVisible(kQuestionSaveChanges));
  ASSERT_EQ(Browser->SetCheckbox(kQuestionConfigured, true), EFI_SUCCESS);
  EXPECT_TRUE(Browser->IsVisible(kQuestionDhcpEnabled));
  EXPECT_TRUE(Browser->IsVisible(kQuestionLocalDnsServers));
  ASSERT_EQ(Browser->SetCheckbox(kQuestionDhcpEnabled, true), EFI_SUCCESS);
  EXPECT_FALSE(Browser->IsVisible(kQuestionLocalAddress));
  // DHCP is unticked again because the cases below edit the address fields it hides.
  ASSERT_EQ(Browser->SetCheckbox(kQuestionDhcpEnabled, false), EFI_SUCCESS);

  // Each field is checked when changed; a refusal shows its pop-up, which
  // waits for a key.
  struct Case {
    EFI_QUESTION_ID Question;
    const char16_t *Text;
    EFI_STATUS Want;
    const char16_t *Popup;
  } Cases[] = {
      {kQuestionLocalAddress, u"10.0.0.0", EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {kQuestionLocalAddress, u"10.1.2.0", EFI_SUCCESS, nullptr},
      {kQuestionLocalAddress, u"10.1.2", EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {kQuestionLocalNetMask, u"255.0.255.0", EFI_INVALID_PARAMETER, u"Invalid Subnet Mask!"},
      {kQuestionLocalNetMask, u"0.0.0.0", EFI_SUCCESS, nullptr},
      {kQuestionLocalGateway, u"224.0.0.1", EFI_INVALID_PARAMETER, u"Invalid Gateway!"},
      {kQuestionLocalGateway, u"0.0.0.0", EFI_SUCCESS, nullptr},
      {kQuestionLocalDnsServers, u" 192.168.10.8  192.168.10.9 ", EFI_SUCCESS, nullptr},
      {kQuestionLocalDnsServers, u"192.168.10.8,192.168.10.9", EFI_INVALID_PARAMETER, u"Invalid Dns Server!"},
      {kQuestionLocalDnsServers, u"192.168.10.255", EFI_INVALID_PARAMETER, u"Invalid Dns Server!"},
  };
  for (const Case &C : Cases) {
    Fw->ClearConsole();
    if (C.Popup != nullptr) Fw->QueueKeys(u"\r");
    EXPECT_EQ(Browser->SetString(C.Question, C.Text), C.Want) << std::u16string(C.Text).size();
    if (C.Popup != nullptr) {
      EXPECT_TRUE(PopupShown(C.Popup));
      EXPECT_EQ(Fw->PendingKeys(), 0u);  // the pop-up took its key
    } else {
      // An accepted text must print nothing at all, not merely no pop-up.
      EXPECT_EQ(Fw->ConsoleText(), u"");
    }
  }

  // Other actions are not handled.
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_IFR_TYPE_VALUE Value{};
  for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_RETRIEVE,
                                    EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_SUBMITTED}) {
    // The callback is called directly, past the browser, with an empty value: the action alone has
    // to decide the answer.
    EXPECT_EQ(Access->Callback(Access, Action, kQuestionLocalAddress, EFI_IFR_TYPE_STRING, &Value, &Request),
              EFI_UNSUPPORTED);
  }
}

TEST_F(Ip4FormTest, SavingAppliesStaticThenDhcp) {
  ASSERT_EQ(Browser->Open(Instance->FormCallback.HiiHandle), EFI_SUCCESS);
  ASSERT_EQ(Browser->SetCheckbox(kQuestionConfigured, true), EFI_SUCCESS);
  ASSERT_EQ(Browser->SetString(kQuestionLocalAddress, u"192.168.10.12"), EFI_SUCCESS);
  ASSERT_EQ(Browser->SetString(kQuestionLocalNetMask, u"255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(Browser->SetString(kQuestionLocalGateway, u"192.168.10.1"), EFI_SUCCESS);
  ASSERT_EQ(Browser->Press(kQuestionSaveChanges), EFI_SUCCESS);
  // The driver asks the browser to exit after a successful save, and that request is what closes
  // the form.
  EXPECT_EQ(Browser->LastRequest(), EFI_BROWSER_ACTION_REQUEST_EXIT);
  EXPECT_FALSE(Browser->IsOpen());
  auto Policy = Get<EFI_IP4_CONFIG2_POLICY>(Ip4Config2DataTypePolicy);
  EXPECT_EQ(Policy.at(0), Ip4Config2PolicyStatic);
  EXPECT_TRUE(Service->DefaultInterface->Configured);
  EXPECT_EQ(Dotted(Get<EFI_IPv4_ADDRESS>(Ip4Config2DataTypeGateway).at(0)), "192.168.10.1");

  // An invalid field refuses the save with its pop-up; nothing changes.
  ASSERT_EQ(Browser->Open(Instance->FormCallback.HiiHandle), EFI_SUCCESS);
  EXPECT_EQ(Browser->StringValue(kQuestionLocalAddress), u"192.168.10.12");
  // Two keys are needed: one for the pop-up when the field changes, one for the pop-up when the
  // save is refused.
  Fw->QueueKeys(u"\r\r");
  EXPECT_EQ(Browser->SetString(kQuestionLocalNetMask, u"255.0.255.0"), EFI_INVALID_PARAMETER);
  Fw->ClearConsole();
  // The browser keeps the refused mask in its buffer, so the save meets it again. That is why the
  // save needs a check of its own, beyond the one made while editing.
  EXPECT_EQ(Browser->Press(kQuestionSaveChanges), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(PopupShown(u"Invalid Subnet Mask!"));
  EXPECT_EQ(Dotted(Get<EFI_IP4_CONFIG2_MANUAL_ADDRESS>(Ip4Config2DataTypeManualAddress).at(0).SubnetMask),
            "255.255.255.0");

  // Ticking DHCP and saving switches the policy; the text fields hide.
  ASSERT_EQ(Browser->Open(Instance->FormCallback.HiiHandle), EFI_SUCCESS);
  ASSERT_EQ(Browser->SetCheckbox(kQuestionDhcpEnabled, true), EFI_SUCCESS);
  EXPECT_FALSE(Browser->IsVisible(kQuestionLocalAddress));
  ASSERT_EQ(Browser->Press(kQuestionSaveChanges), EFI_SUCCESS);
  EXPECT_EQ(Get<EFI_IP4_CONFIG2_POLICY>(Ip4Config2DataTypePolicy).at(0), Ip4Config2PolicyDhcp);
  EFI_STATUS Status = EFI_SUCCESS;
  (void)Get<EFI_IP4_CONFIG2_MANUAL_ADDRESS>(Ip4Config2DataTypeManualAddress, &Status);
  // No DHCP server has answered here, so after the switch there is no address to report, and the
  // static one must not linger.
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(Ip4FormTest, KeysDriveTheFormOnTheConsole) {
  // Tick "Configured", go to the address, type a bad one, dismiss the pop-up, leave.
  Fw->QueueKeys(u" ");
  Fw->QueueKey(EFI_INPUT_KEY{0x02, 0});  // down to "Enable DHCP"
  Fw->QueueKey(EFI_INPUT_KEY{0x02, 0});  // down to the address
  // The first Enter opens the field, the second confirms the text and the third dismisses the
  // pop-up.
  Fw->QueueKeys(u"\r10.0.0.0\r\r");
  Fw->QueueKey(EFI_INPUT_KEY{0x17, 0});  // Esc
  EFI_HII_HANDLE Handle = Instance->FormCallback.HiiHandle;
  EFI_BROWSER_ACTION_REQUEST Request = 99;
  // SendForm runs until a key makes it leave, so the whole session, including the final Esc, is
  // queued beforehand.
  ASSERT_EQ(Browser->Protocol()->SendForm(Browser->Protocol(), &Handle, 1, nullptr, 0, nullptr, &Request),
            EFI_SUCCESS);
  EXPECT_EQ(Fw->PendingKeys(), 0u);
  EXPECT_TRUE(PopupShown(u"Invalid IP address!"));
  std::u16string Screen = Fw->ConsoleText();
  EXPECT_NE(Screen.find(u"IPv4 Network Configuration"), std::u16string::npos);
  EXPECT_NE(Screen.find(u"Local IP Address"), std::u16string::npos);
  EXPECT_NE(Screen.find(u"[10.0.0.0]"), std::u16string::npos);
  // Ticking a box without saving changes nothing in the driver.
  EXPECT_EQ(Get<EFI_IP4_CONFIG2_POLICY>(Ip4Config2DataTypePolicy).at(0), Ip4Config2PolicyDhcp);
}

TEST_F(Ip4FormTest, EscQAndCtrlCLeaveTheForm) {
  constexpr EFI_INPUT_KEY kDown = {0x02, 0};
  constexpr EFI_INPUT_KEY kEsc = {0x17, 0};
  constexpr EFI_INPUT_KEY kQ = {0, u'q'};
  constexpr EFI_INPUT_KEY kCtrlC = {0, 0x03};
  struct Case {
    const char *Name;
    bool InField;  // pressed while the address is being edited
    EFI_INPUT_KEY Key;
  } Cases[] = {
      {"Esc", false, kEsc},
      {"q", false, kQ},
      {"Ctrl-C", false, kCtrlC},
      {"Ctrl-C in a field", true, kCtrlC},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Nothing was saved by the case before, so the form opens unconfigured each time and the space
    // ticks the box rather than clearing it.
    Fw->QueueKeys(u" ");  // "Configured": the fields show
    Fw->QueueKey(kDown);
    Fw->QueueKey(kDown);  // the address
    // The address is left half typed, so one Ctrl-C has to leave both the field and the form. Esc
    // needs one press for each, as the part after the loop shows.
    if (C.InField) Fw->QueueKeys(u"\r10.9");
    Fw->QueueKey(C.Key);
    EFI_HII_HANDLE Handle = Instance->FormCallback.HiiHandle;
    EFI_BROWSER_ACTION_REQUEST Request = 99;
    ASSERT_EQ(Browser->Protocol()->SendForm(Browser->Protocol(), &Handle, 1, nullptr, 0, nullptr, &Request),
              EFI_SUCCESS);
    EXPECT_FALSE(Browser->IsOpen());
    EXPECT_EQ(Fw->PendingKeys(), 0u);
    EXPECT_EQ(Get<EFI_IP4_CONFIG2_POLICY>(Ip4Config2DataTypePolicy).at(0), Ip4Config2PolicyDhcp);
  }
  // In a text field q is a character like any other.
  Fw->QueueKeys(u" ");
  Fw->QueueKey(kDown);
  Fw->QueueKey(kDown);
  Fw->QueueKeys(u"\rq");
  Fw->QueueKey(kEsc);  // the field
  Fw->QueueKey(kEsc);  // the form
  EFI_HII_HANDLE Handle = Instance->FormCallback.HiiHandle;
  ASSERT_EQ(Browser->Protocol()->SendForm(Browser->Protocol(), &Handle, 1, nullptr, 0, nullptr, nullptr),
            EFI_SUCCESS);
  // The q shows up in the prompt, so it was taken as text and left neither the field nor the form.
  EXPECT_NE(Fw->ConsoleText().find(u"Enter text: q_"), std::u16string::npos);
}

TEST_F(Ip4FormTest, HelpOfTheSelectedQuestionIsWrappedWhole) {
  // The DNS servers' help is longer than a line, which ends at column 79:
  // every word of it shows.
  Fw->QueueKeys(u" ");
  // The tick above comes first because hidden questions can't be selected. Two steps reach the
  // address and three more the DNS servers.
  for (int I = 0; I < 5; I++) Fw->QueueKey(EFI_INPUT_KEY{0x02, 0});  // down to the DNS servers
  Fw->QueueKey(EFI_INPUT_KEY{0x17, 0});
  EFI_HII_HANDLE Handle = Instance->FormCallback.HiiHandle;
  ASSERT_EQ(Browser->Protocol()->SendForm(Browser->Protocol(), &Handle, 1, nullptr, 0, nullptr, nullptr),
            EFI_SUCCESS);
  std::u16string Shown;
  for (const auto &Segment : Fw->ConsoleSegments()) {
    // Wrapping splits the help into several segments. The added space keeps the last word of one
    // line apart from the first word of the next, so a phrase broken across lines can still be
    // found.
    if (Segment.Attribute == 0x03) Shown += Segment.Text + u" ";  // the help colour
  }
  for (const char16_t *Word : {u"Enter DNS Servers", u"separated by spaces.", u"Example:", u"192.168.10.8",
                               u"192.168.10.9"}) {
    EXPECT_NE(Shown.find(Word), std::u16string::npos) << std::string(Word, Word + std::u16string(Word).size());
  }
}

}  // namespace
