// The "IPv4 Network Configuration" setup form of a controller.
//
// The form keeps no configuration of its own: its varstore buffer
// IP4_CONFIG2_IFR_NVDATA is built from Config2 GetData on demand and
// applied back through Config2 SetData of the same controller, so
// validation, persistence and listeners stay with Config2.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Hii.h"
#include "uefi/HiiConfigAccess.h"
#include "uefi/Ip4Config2.h"

struct Ip4Config2Instance;

inline constexpr UINT32 kIp4FormCallbackSignature = SIGNATURE_32('I', 'F', 'C', 'I');

// Names the form set, its varstore and the configuration strings.
inline constexpr EFI_GUID gIp4Config2FormSetGuid = {
    0x1074F86F, 0x9FF4, 0x4D71, {0xB4, 0x00, 0x6F, 0x3B, 0x19, 0x57, 0xA6, 0x74}};
// The driver's own GUID: the vendor node that ends the form's device path.
inline constexpr EFI_GUID gIp4DriverVendorGuid = {
    0x0D01B3B8, 0x02CB, 0x49DE, {0x86, 0x20, 0xE0, 0xE4, 0xED, 0x4B, 0x46, 0xBF}};

inline constexpr CHAR16 kIp4FormVarStoreName[] = u"IP4_CONFIG2_IFR_NVDATA";

// Text field widths in UCS-2 characters, terminator included.
inline constexpr UINTN kIp4AddressFieldChars = 16;
inline constexpr UINTN kIp4DnsFieldChars = 255;

#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 InterfaceConfigured;  // 1 while the default interface has an address
  UINT8 DhcpEnabled;          // 1 for the DHCP policy
  CHAR16 LocalAddress[kIp4AddressFieldChars];
  CHAR16 LocalNetMask[kIp4AddressFieldChars];
  CHAR16 LocalGateway[kIp4AddressFieldChars];
  CHAR16 LocalDnsServers[kIp4DnsFieldChars];  // addresses separated by spaces
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, DhcpEnabled) == 1);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, LocalAddress) == 2);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, LocalNetMask) == 34);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, LocalGateway) == 66);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, LocalDnsServers) == 98);

inline constexpr UINT16 kIp4FormVarStoreId = 1;
inline constexpr EFI_FORM_ID kIp4FormId = 1;

// Question identifiers.
enum : EFI_QUESTION_ID {
  kQuestionConfigured = 0x100,
  kQuestionDhcpEnabled = 0x101,
  kQuestionLocalAddress = 0x102,
  kQuestionLocalNetMask = 0x103,
  kQuestionLocalGateway = 0x104,
  kQuestionLocalDnsServers = 0x105,
  kQuestionSaveChanges = 0x106,
};

// String identifiers of the string package.
enum : EFI_STRING_ID {
  kStrLanguageName = 1,
  kStrFormSetTitle = 2,
  kStrFormSetHelp = 3,
  kStrFormTitle = 4,
  kStrDeviceHelp = 5,
  kStrConfigured = 6,
  kStrEnableDhcp = 7,
  kStrLocalAddress = 8,
  kStrLocalAddressHelp = 9,
  kStrLocalNetMask = 10,
  kStrLocalNetMaskHelp = 11,
  kStrLocalGateway = 12,
  kStrLocalGatewayHelp = 13,
  kStrLocalDnsServers = 14,
  kStrLocalDnsServersHelp = 15,
  kStrSaveChanges = 16,
  kStrBlankLine = 17,
};

// Framework class marks of the form set.
inline constexpr UINT16 kIp4FormClassNetwork = 4;
inline constexpr UINT16 kIp4FormSubclass = 3;

// The compiled packages, each prefixed by its 4-byte little-endian length
// as HiiAddPackages takes them (Ip4Config2Strings.cpp, Ip4Config2Forms.cpp).
extern const UINT8 *const Ip4Config2StringsPackage;
extern const UINT8 *const Ip4Config2FormsPackage;

// The form's record inside the Config2 instance; the config access
// protocol leads back to it by its fixed position.
struct Ip4FormCallbackInfo {
  UINT32 Signature;
  EFI_HANDLE FormHandle;  // carries VendorPath and ConfigAccess
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL *VendorPath;  // owned: controller path + vendor node
  EFI_HII_HANDLE HiiHandle;
};

// The arrays last handed to SetData, kept until the next apply or until
// unregistration.
struct Ip4FormPending {
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *Addresses;
  UINT32 AddressCount;
  EFI_IPv4_ADDRESS *Gateways;
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINT32 DnsServerCount;
};

#define IP4_FORM_CALLBACK_FROM_ACCESS(This) BASE_CR((This), Ip4FormCallbackInfo, ConfigAccess)

// ---- Registration (Ip4Config2Form.cpp) ----------------------------------

// The last step of Config2Initialize: the form handle with its device path
// and config access protocol as a child of the controller, and the package
// list. A failure undoes everything that was made.
[[nodiscard]] EFI_STATUS FormRegister(Ip4Config2Instance *Instance);
// Releases everything FormRegister made and forgets it; a second call does
// nothing.
VOID FormUnregister(Ip4Config2Instance *Instance);

// ---- Configuration access (Ip4Config2FormAccess.cpp) ---------------------

EFI_STATUS EFIAPI Ip4FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                       const CHAR16 **Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI Ip4FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                     const CHAR16 **Progress);
EFI_STATUS EFIAPI Ip4FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Fills a zero-filled buffer from the Config2 data. A failing query ends
// the conversion with what was filled so far.
VOID ConfigToForm(Ip4Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *NvData);
// Validates the buffer (a pop-up per refused field, nothing applied) and
// applies it through SetData: policy, manual address, gateway, DNS servers.
[[nodiscard]] EFI_STATUS FormToConfig(const IP4_CONFIG2_IFR_NVDATA *NvData, Ip4Config2Instance *Instance);

// A box with one message line, light grey on blue, until a key is pressed.
VOID Ip4FormPopup(const CHAR16 *Message);

// Releases the pending arrays and zeroes their counts.
VOID Ip4FormPendingClear(Ip4FormPending *Pending);

// ---- Text conversions (Ip4Config2FormText.cpp) ---------------------------

// Dotted-decimal to 4 bytes in network order; EFI_INVALID_PARAMETER unless
// exactly four components of at most 255 (an empty one counts as 0, one
// trailing dot is allowed).
[[nodiscard]] EFI_STATUS ParseDottedQuad(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address);
// Addresses separated by spaces into a pool array (*Addresses is null for
// an empty list). EFI_INVALID_PARAMETER for any bad token.
[[nodiscard]] EFI_STATUS ParseAddressList(const CHAR16 *Text, EFI_IPv4_ADDRESS **Addresses, UINT32 *Count);
// "%d.%d.%d.%d" into a 16-character field.
VOID FormatDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 (&Field)[kIp4AddressFieldChars]);
// The addresses separated by single spaces into the 255-character DNS
// field; addresses that no longer fit whole are left out. Returns how many
// were written.
UINT32 FormatAddressList(const EFI_IPv4_ADDRESS *Addresses, UINT32 Count, CHAR16 (&Field)[kIp4DnsFieldChars]);
// Leading one bits of a contiguous mask (network order); 0 for a
// non-contiguous or zero mask.
UINT32 MaskPrefixLength(const EFI_IPv4_ADDRESS *Mask);
