// The "IPv4 Network Configuration" setup form of a controller: its
// varstore, identifiers and records, and its registration. The config
// access protocol (Ip4Config2FormAccess.h), the text conversions
// (Ip4Config2FormText.h) and the compiled packages have headers of their
// own.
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

// The last step of Config2Initialize: the form handle with its device path
// and config access protocol as a child of the controller, and the package
// list. A failure undoes everything that was made.
[[nodiscard]] EFI_STATUS FormRegister(Ip4Config2Instance *Instance);
// Releases everything FormRegister made and forgets it; a second call does
// nothing.
VOID FormUnregister(Ip4Config2Instance *Instance);
