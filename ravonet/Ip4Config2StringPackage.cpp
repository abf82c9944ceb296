// The form's string package: one language, en-US, whose printable name is
// string 1. Strings 3 and 5 are completed with the link address when the
// form is registered.
#include "ravonet/Ip4Config2StringPackage.h"

#include "ravonet/Ip4Config2Form.h"
#include "ravonet/Ip4Config2PackageWriter.h"
#include "uefi/Hii.h"

namespace {

// Index i holds string i + 1.
constexpr const char16_t *kStrings[] = {
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    u"Local NetMask",
    u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    u"Local Gateway",
    u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    u"Local DNS Servers",
    u"Enter DNS Servers in dotted-decimal notation, separated by spaces. Example: 192.168.10.8 192.168.10.9\r\n",
    u"Save Changes and Exit",
    u"",
};
static_assert(sizeof(kStrings) / sizeof(kStrings[0]) == kStrBlankLine);

constexpr char kLanguage[] = "en-US";
constexpr UINTN kHeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(kLanguage);

constexpr void EmitStrings(ip4pkg::Emitter &E) {
  UINTN Start = E.BeginPackage();
  E.U32((UINT32)kHeaderSize);
  E.U32((UINT32)kHeaderSize);  // the blocks follow the header
  for (UINTN I = 0; I < 16; I++) {
    E.U16(0);  // LanguageWindow
  }
  E.U16(kStrLanguageName);
  for (char C : kLanguage) {
    E.Byte((UINT8)C);
  }
  for (const char16_t *Text : kStrings) {
    E.Byte(EFI_HII_SIBT_STRING_UCS2);
    for (UINTN I = 0; Text[I] != 0; I++) {
      E.U16(Text[I]);
    }
    E.U16(0);
  }
  E.Byte(EFI_HII_SIBT_END);
  E.EndPackage(Start, EFI_HII_PACKAGE_STRINGS);
}

constexpr UINTN kSize = ip4pkg::Count(EmitStrings);
constinit const ip4pkg::Bytes<kSize> kPackage = ip4pkg::Build<kSize>(EmitStrings);

}  // namespace

extern const UINT8 *const Ip4Config2StringsPackage = kPackage.Data;
