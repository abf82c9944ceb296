/*
 * Tests the HII helper functions: building and matching configuration headers, registering package
 * lists, reading and setting strings, and fetching browser data. The protocols they depend on are
 * replaced by small fakes whose state is reached through file-level pointers or strings. A test
 * fills in a fake's function pointers, registers it with FakeFirmware as a global protocol, and
 * then calls the helper. Some tests call the helper before registration as well, to check what
 * happens when the protocol is absent. Strings returned by the helpers come from the pool and have
 * to be freed, or the fixture reports a leak.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/HiiLib.h"
#include "runtime/Pool.h"
#include "tests/runtime/FakeFirmware.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/FormBrowser2.h"
#include "uefi/HiiConfigRouting.h"
#include "uefi/HiiDatabase.h"
#include "uefi/HiiString.h"

namespace {

// The header text gives the GUID in memory order. On a little-endian machine 0x12345678 reads
// 78563412 and 0x9ABC reads bc9a, while the last eight bytes keep their order.
constexpr EFI_GUID kFormSet = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0xA5, 0xB6, 0xC7, 0xD8}};
// A 6-byte node followed by the 4-byte end node. Both appear in the header's PATH part, as 20 hex
// digits.
const UINT8 kPath[] = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
// The hex digits are lower case, and each NAME character takes four of them with the high digits
// first, so 'I' is 0049. GUID and PATH are written byte by byte instead.
const char *kHeader =
    "GUID=78563412bc9af0de01020304a5b6c7d8"
    "&NAME=00490050003400"                        // I P 4
    "5f0043004f004e004600490047003200"            // _ C O N F I G 2
    "5f004900460052005f004e00560044004100540041"  // _ I F R _ N V D A T A
    "&PATH=01010600021f7fff0400";

const EFI_DEVICE_PATH_PROTOCOL *Path() {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kPath);
}

class Hii : public RuntimeTest {};

TEST_F(Hii, ConfigHeaderExactText) {
  // NAME digits per character, as expected above.
  std::string Expected = kHeader;
  // Expects the same text from both builders: this one is given the path directly, and
  // HiiConstructConfigHdr below looks it up on a driver handle.
  EFI_STRING Header = HiiConstructConfigHdrForPath(&kFormSet, u"IP4_CONFIG2_IFR_NVDATA", Path());
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Narrow(Header), Expected);
  FreePool(Header);

  int Driver = 0, NoPath = 0;
  Fw.AddProtocol(&Driver, gEfiDevicePathProtocolGuid, (void *)kPath);
  Header = HiiConstructConfigHdr(&kFormSet, u"IP4_CONFIG2_IFR_NVDATA", &Driver);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Narrow(Header), Expected);
  FreePool(Header);

  // A null name leaves the NAME part in place but empty.
  Header = HiiConstructConfigHdr(&kFormSet, nullptr, &Driver);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Narrow(Header), "GUID=78563412bc9af0de01020304a5b6c7d8&NAME=&PATH=01010600021f7fff0400");
  FreePool(Header);
  // This handle has no device path installed, and without one no header is built for it.
  EXPECT_EQ(HiiConstructConfigHdr(&kFormSet, u"N", &NoPath), nullptr);
  EXPECT_EQ(HiiConstructConfigHdr(nullptr, u"N", &Driver), nullptr);
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(HiiConstructConfigHdrForPath(&kFormSet, u"N", Path()), nullptr);
}

TEST_F(Hii, ConfigHeaderMatch) {
  const std::string Header = kHeader;
  std::string Upper = Header;
  // Positions 5 to 36 are the 32 digits after "GUID=". Matching has to ignore their case.
  for (size_t Index = 5; Index < 37; Index++) Upper[Index] = (char)toupper(Upper[Index]);
  EFI_GUID Other = kFormSet;
  // Changes the last GUID byte from D8 to D9, so a comparison that stopped early would still
  // report a match.
  Other.Data4[7] ^= 1;
  struct Case {
    std::string Text;
    const EFI_GUID *Guid;
    const CHAR16 *Name;
    bool Match;
  } Cases[] = {
      {Header, &kFormSet, u"IP4_CONFIG2_IFR_NVDATA", true},
      {Header + "&OFFSET=0&WIDTH=0000000000000260", &kFormSet, u"IP4_CONFIG2_IFR_NVDATA", true},
      {Upper, &kFormSet, u"IP4_CONFIG2_IFR_NVDATA", true},
      {Header, &Other, u"IP4_CONFIG2_IFR_NVDATA", false},
      {Header, &kFormSet, u"IP4_CONFIG2_IFR_NVDAT", false},  // a prefix of the name
      {Header, &kFormSet, u"IP4_CONFIG2_IFR_NVDATAX", false},
      {Header, &kFormSet, nullptr, true},  // GUID only
      {"GUID=78563412bc9af0de01020304a5b6c7d8", &kFormSet, nullptr, true},
      {"GUID=78563412bc9af0de01020304a5b6c7d80", &kFormSet, nullptr, false},
      {"GUID=78563412", &kFormSet, nullptr, false},
      {"", &kFormSet, nullptr, false},
      {"NAME=00&GUID=78563412bc9af0de01020304a5b6c7d8", &kFormSet, nullptr, false},
  };
  // The cases also cover what surrounds the header: further "&" parts may follow it, a 33rd GUID
  // digit spoils the match, and a text that does not begin with the GUID is refused.
  for (const Case &C : Cases) {
    std::u16string Text = Wide(C.Text);
    // Narrow turns a null name into "<null>", so the failure message can print the cases that have
    // none.
    EXPECT_EQ(HiiIsConfigHdrMatch(Text.c_str(), C.Guid, C.Name), C.Match)
        << C.Text << " / " << Narrow(C.Name);
  }
  EXPECT_FALSE(HiiIsConfigHdrMatch(nullptr, &kFormSet, nullptr));
}

// A database that keeps what it is given.
struct FakeDatabase {
  EFI_HII_DATABASE_PROTOCOL Protocol{};
  std::vector<UINT8> List;
  EFI_HANDLE Device = nullptr;
  std::vector<EFI_HII_HANDLE> Removed;
  // Its address serves as the package list handle; the value is unused.
  int Token = 0;
};
// The fake functions ignore their protocol argument and find their state here, so a test must set
// this before calling the helpers.
FakeDatabase *gDatabase = nullptr;

EFI_STATUS EFIAPI FakeNewPackageList(const EFI_HII_DATABASE_PROTOCOL *,
                                     const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE Device,
                                     EFI_HII_HANDLE *Handle) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(List);
  // Copies as many bytes as the list's own length field states, so a wrong total shows up in the
  // comparison. The copy also stays valid if the caller frees its list after the call.
  gDatabase->List.assign(Bytes, Bytes + List->PackageLength);
  gDatabase->Device = Device;
  *Handle = &gDatabase->Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  gDatabase->Removed.push_back(Handle);
  return EFI_SUCCESS;
}

TEST_F(Hii, AddPackagesBuildsOneList) {
  // Compiler output: a 4-byte length (including itself), then the package.
  const UINT8 Strings[] = {10, 0, 0, 0, 6, 0, 0, EFI_HII_PACKAGE_STRINGS, 0xAA, 0xBB};
  // Here the outer length 9 is the 4-byte prefix plus a package of 5. The package repeats its
  // length in three bytes, followed by the type byte.
  const UINT8 Forms[] = {9, 0, 0, 0, 5, 0, 0, EFI_HII_PACKAGE_FORMS, 0xCC};
  // The outer length leaves 5 bytes for the package, but the package claims 6.
  const UINT8 Broken[] = {9, 0, 0, 0, 6, 0, 0, EFI_HII_PACKAGE_FORMS, 0xCC};  // lengths disagree

  // No database is registered yet at this point, so the helper has nowhere to put the list.
  EXPECT_EQ(HiiAddPackages(&kFormSet, nullptr, Strings, nullptr), nullptr) << "no database";
  FakeDatabase Database;
  gDatabase = &Database;
  Database.Protocol.NewPackageList = FakeNewPackageList;
  Database.Protocol.RemovePackageList = FakeRemovePackageList;
  Fw.AddGlobalProtocol(gEfiHiiDatabaseProtocolGuid, &Database.Protocol);

  int Device = 0;
  // The packages are a variable argument list, and the closing nullptr marks its end.
  EFI_HII_HANDLE Handle = HiiAddPackages(&kFormSet, &Device, Strings, Forms, nullptr);
  ASSERT_EQ(Handle, &Database.Token);
  EXPECT_EQ(Database.Device, &Device);
  std::vector<UINT8> Expected(reinterpret_cast<const UINT8 *>(&kFormSet),
                              reinterpret_cast<const UINT8 *>(&kFormSet) + 16);
  // Total length 35: 20 bytes of list header (the GUID and this field), the packages of 6 and 5
  // bytes, and an end package of 4.
  Expected.insert(Expected.end(), {20 + 6 + 5 + 4, 0, 0, 0});
  // Starting at offset 4 drops the length prefix, which is not part of the package.
  Expected.insert(Expected.end(), Strings + 4, Strings + 10);
  Expected.insert(Expected.end(), Forms + 4, Forms + 9);
  Expected.insert(Expected.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  EXPECT_EQ(Database.List, Expected);

  // Cleared so that the next check can tell a refused list from the one stored before.
  Database.List.clear();
  EXPECT_EQ(HiiAddPackages(&kFormSet, nullptr, Strings, Broken, nullptr), nullptr);
  EXPECT_TRUE(Database.List.empty()) << "a malformed package must not reach the database";
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(HiiAddPackages(&kFormSet, nullptr, Strings, nullptr), nullptr);
  Fw.FailPoolAfter = -1;

  HiiRemovePackages(Handle);
  // A null handle must be ignored: Removed ends up with the real handle alone.
  HiiRemovePackages(nullptr);
  EXPECT_EQ(Database.Removed, std::vector<EFI_HII_HANDLE>{Handle});
  gDatabase = nullptr;
}

// A string service with strings per (language, id).
struct FakeStrings {
  EFI_HII_STRING_PROTOCOL Protocol{};
  std::string Languages = "en-US;fr-FR";
  std::map<std::pair<std::string, EFI_STRING_ID>, std::u16string> Table;
  // Starts above the ids this test uses directly, so a newly created string cannot collide with
  // them.
  EFI_STRING_ID NextId = 20;
};
FakeStrings *gStrings = nullptr;

// Looks up the exact pair of language and id without any fallback, so a fallback seen in the test
// comes from HiiGetString. Sizes are in bytes and include the NUL: three characters need 8.
EFI_STATUS EFIAPI FakeGetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE,
                                EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
  auto It = gStrings->Table.find({Language, Id});
  if (It == gStrings->Table.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = (It->second.size() + 1) * 2;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(String, It->second.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID Id,
                                const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *) {
  gStrings->Table[{Language, Id}] = String;
  return EFI_SUCCESS;
}

// Stores the text under the next free id in the given language alone, and ignores the language's
// display name.
EFI_STATUS EFIAPI FakeNewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *Id,
                                const CHAR8 *Language, const CHAR16 *, const CHAR16 *String,
                                const EFI_FONT_INFO *) {
  *Id = gStrings->NextId++;
  gStrings->Table[{Language, *Id}] = String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages,
                                   UINTN *Size) {
  // The language list is one NUL-terminated string with semicolons between the entries;
  // "en-US;fr-FR" needs 12 bytes.
  UINTN Needed = gStrings->Languages.size() + 1;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Languages, gStrings->Languages.c_str(), Needed);
  return EFI_SUCCESS;
}

TEST_F(Hii, GetAndSetStrings) {
  FakeStrings Strings;
  gStrings = &Strings;
  Strings.Protocol.GetString = FakeGetString;
  Strings.Protocol.SetString = FakeSetString;
  Strings.Protocol.NewString = FakeNewString;
  Strings.Protocol.GetLanguages = FakeGetLanguages;
  Fw.AddGlobalProtocol(gEfiHiiStringProtocolGuid, &Strings.Protocol);
  int List = 0;
  Strings.Table[{"en-US", 3}] = u"Configure network parameters.";
  Strings.Table[{"fr-FR", 3}] = u"Configurer le réseau.";

  // Copies the text out and frees the pool string straight away, so the checks below cannot leak
  // it.
  auto Get = [&](const CHAR8 *Language) {
    EFI_STRING String = HiiGetString(&List, 3, Language);
    std::string Text = Narrow(String);
    FreePool(String);
    return Text;
  };
  EXPECT_EQ(Get("fr-FR"), "Configurer le réseau.");
  // No platform language is set yet, so the first entry of the language list decides.
  EXPECT_EQ(Get(nullptr), "Configure network parameters.") << "first language without a platform language";
  Fw.SetPlatformLanguage("fr-FR");
  EXPECT_EQ(Get(nullptr), "Configurer le réseau.");
  // A language with no strings in the table, which forces the fallback to the first listed one.
  Fw.SetPlatformLanguage("de-DE");
  EXPECT_EQ(Get(nullptr), "Configure network parameters.")
      << "falls back when the platform language is missing";
  EXPECT_EQ(HiiGetString(&List, 9, "en-US"), nullptr);
  // Id 0 does not name a string; for HiiSetString it asks for a new one.
  EXPECT_EQ(HiiGetString(&List, 0, "en-US"), nullptr);

  // With a null language the text is stored in each language that the service lists, and the given
  // id is returned.
  EXPECT_EQ(HiiSetString(&List, 5, u"MAC:020000AB12CD", nullptr), 5);
  EXPECT_EQ((Strings.Table[{"en-US", 5}]), u"MAC:020000AB12CD");
  EXPECT_EQ((Strings.Table[{"fr-FR", 5}]), u"MAC:020000AB12CD");
  // Id 0 creates a string, and the returned id is the one the service handed out. With a language
  // named, the other languages get no entry.
  EFI_STRING_ID Added = HiiSetString(&List, 0, u"new", "en-US");
  EXPECT_EQ(Added, 20);
  EXPECT_EQ((Strings.Table[{"en-US", 20}]), u"new");
  EXPECT_EQ((Strings.Table.count({"fr-FR", 20})), 0u);
  // A null text is refused with id 0, which no stored string has.
  EXPECT_EQ(HiiSetString(&List, 5, nullptr, nullptr), 0);
  gStrings = nullptr;
}

// The browser hands back the varstore body; the routing service turns the
// whole response into bytes.
std::u16string gRouted;
EFI_STATUS EFIAPI FakeBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results,
                                      BOOLEAN Retrieve, const EFI_GUID *, const CHAR16 *) {
  // Begins with "&" because it holds the part after the configuration header; the caller has to
  // put the header in front.
  const std::u16string Body = u"&OFFSET=0&WIDTH=0002&VALUE=0101";
  UINTN Needed = (Body.size() + 1) * 2;
  // Accepts requests to read the browser's data and refuses those that would write to it.
  if (!Retrieve) {
    return EFI_UNSUPPORTED;
  }
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Results, Body.c_str(), Needed);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Response,
                                    UINT8 *Block, UINTN *Size, const CHAR16 **Progress) {
  // Keeps the complete response so that the test can check the header and body as they were
  // joined.
  gRouted = Response;
  *Progress = Response + gRouted.size();
  // The value 0101 fills two bytes, so a smaller block is refused and the needed size reported.
  if (*Size < 2) {
    *Size = 2;
    return EFI_BUFFER_TOO_SMALL;
  }
  Block[0] = Block[1] = 1;
  return EFI_SUCCESS;
}

TEST_F(Hii, BrowserDataGoesThroughRouting) {
  UINT8 Buffer[2] = {};
  // Neither protocol is registered yet, so the lookup fails before any data is requested.
  EXPECT_EQ(HiiGetBrowserData(&kFormSet, u"N", sizeof(Buffer), Buffer), EFI_NOT_FOUND);
  EFI_FORM_BROWSER2_PROTOCOL Browser{};
  Browser.BrowserCallback = FakeBrowserCallback;
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  Routing.ConfigToBlock = FakeConfigToBlock;
  Fw.AddGlobalProtocol(gEfiFormBrowser2ProtocolGuid, &Browser);
  Fw.AddGlobalProtocol(gEfiHiiConfigRoutingProtocolGuid, &Routing);
  ASSERT_EQ(HiiGetBrowserData(&kFormSet, u"N", sizeof(Buffer), Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 1);
  // No driver handle is involved, so PATH holds a bare end node, 7fff0400. The name "N" becomes
  // 004e, and the browser's body follows unchanged.
  EXPECT_EQ(Narrow(gRouted.c_str()),
            "GUID=78563412bc9af0de01020304a5b6c7d8&NAME=004e&PATH=7fff0400&OFFSET=0&WIDTH=0002&VALUE=0101");
  // The routing service needs 2 bytes, and its error is passed on to the caller.
  EXPECT_EQ(HiiGetBrowserData(&kFormSet, u"N", 1, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(HiiGetBrowserData(nullptr, u"N", 1, Buffer), EFI_INVALID_PARAMETER);
}

}  // namespace
