/*
 * Wraps the firmware's HII protocols to register package lists, read and write their strings, and
 * build or match configuration headers. Protocols are looked up through gBS on each call and not
 * cached, so RuntimeInitialize has to run first. Language lists, strings and browser results are
 * read in two steps: a probe with size zero to learn the length, then a read into a pool buffer
 * with spare room. Returned strings are pool memory that passes to the caller. HiiGetBrowserData
 * ties the parts together, using the header builder to complete a browser result before the
 * routing protocol decodes it.
 */
#include "runtime/HiiLib.h"

#include <stdarg.h>

#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "uefi/FormBrowser2.h"
#include "uefi/HiiConfigRouting.h"
#include "uefi/HiiDatabase.h"
#include "uefi/HiiString.h"
#include "uefi/LoadOption.h"

namespace {

// Upper bound on the packages of one list; guards an unterminated list.
constexpr UINTN kMaxPackages = 64;
// Longest language list or tag read from the string service.
constexpr UINTN kMaxLanguageTag = 64;

template <typename Protocol>
Protocol *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  // The gBS test makes a call before RuntimeInitialize report a missing protocol instead of
  // dereferencing null.
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<Protocol *>(Interface);
}

// Reads byte by byte, so Data may have any alignment; package data sits at arbitrary offsets.
UINT32 ReadLe32(const VOID *Data) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// The low 24 bits of a package header are its length, header included, and the top 8 its type:
// bytes 10 00 00 02 read as 0x02000010, giving length 16.
UINT32 PackageLength(const UINT8 *Package) {
  return ReadLe32(Package) & 0x00FFFFFF;
}

// A pool copy of the ';'-separated language list of the package list, or
// null.
CHAR8 *GetLanguages(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE HiiHandle) {
  UINTN Size = 0;
  CHAR8 Probe = 0;
  // With Size zero the expected answer is EFI_BUFFER_TOO_SMALL plus the needed size. Any other
  // status, success included, means there is no list to fetch.
  EFI_STATUS Status = Strings->GetLanguages(Strings, HiiHandle, &Probe, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  auto *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(Strings->GetLanguages(Strings, HiiHandle, Languages, &Size))) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

// Copies the language at *List (up to ';' or the end) into Tag and moves
// *List past it; false at the end of the list or for an overlong tag.
bool NextLanguage(const CHAR8 **List, CHAR8 (&Tag)[kMaxLanguageTag]) {
  const CHAR8 *At = *List;
  // Skips the separator the previous call stopped at, and empty entries too. From "en-US;;fr-FR"
  // the first call yields en-US and leaves *List at ";;fr-FR"; the second yields fr-FR.
  while (*At == ';') {
    At++;
  }
  if (*At == 0) {
    return false;
  }
  UINTN Length = 0;
  while (At[Length] != 0 && At[Length] != ';') {
    Length++;
  }
  // Tag also holds the terminator, so 63 characters is the longest that fits. *List stays where it
  // was on this path.
  if (Length >= kMaxLanguageTag) {
    return false;
  }
  CopyMem(Tag, At, Length);
  Tag[Length] = 0;
  *List = At + Length;
  return true;
}

// Looks in exactly one language and returns a pool copy, or null on failure; falling back to
// another language is left to HiiGetString. Size counts bytes, so anything below one CHAR16 cannot
// even hold a terminator.
EFI_STRING GetStringIn(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                       const CHAR8 *Language) {
  UINTN Size = 0;
  CHAR16 Probe = 0;
  EFI_STATUS Status = Strings->GetString(Strings, Language, HiiHandle, StringId, &Probe, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(CHAR16)) {
    return nullptr;
  }
  // One spare character keeps the copy terminated whatever the service
  // wrote.
  auto *String = static_cast<CHAR16 *>(AllocateZeroPool(Size + sizeof(CHAR16)));
  if (String == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(Strings->GetString(Strings, Language, HiiHandle, StringId, String, &Size, nullptr))) {
    FreePool(String);
    return nullptr;
  }
  return String;
}

// A pool copy of the platform language, or null.
CHAR8 *PlatformLanguage() {
  if (gRT == nullptr) {
    return nullptr;
  }
  // The service may fill at most 64 bytes of the 65 zeroed ones, so the text stays terminated even
  // if the variable is stored without a NUL. A longer value fails the read and gives null.
  UINTN Size = kMaxLanguageTag;
  auto *Language = static_cast<CHAR8 *>(AllocateZeroPool(kMaxLanguageTag + 1));
  if (Language == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &Size, Language))) {
    FreePool(Language);
    return nullptr;
  }
  return Language;
}

constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// Writes two digits per byte in memory order, high nibble first, and returns the position after
// them: byte 0x1F becomes "1f". No terminator is written; the caller must have room for 2 * Size
// characters.
CHAR16 *PutHexBytes(CHAR16 *At, const VOID *Data, UINTN Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  for (UINTN Index = 0; Index < Size; Index++) {
    *At++ = kHexDigits[Bytes[Index] >> 4];
    *At++ = kHexDigits[Bytes[Index] & 0xF];
  }
  return At;
}

// Leaves out the NUL, so pieces can be chained through the returned position.
CHAR16 *PutText(CHAR16 *At, const CHAR16 *Text) {
  while (*Text != 0) {
    *At++ = *Text++;
  }
  return At;
}

// "GUID=...&NAME=..." without PATH, or with it when DevicePath is given.
EFI_STRING BuildHeader(const EFI_GUID *Guid, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                       UINTN PathSize) {
  UINTN NameLength = StrLen(Name);
  // "GUID=" 32 "&NAME=" 4n ["&PATH=" 2p] NUL
  UINTN Length = 5 + 32 + 6 + 4 * NameLength + (DevicePath != nullptr ? 6 + 2 * PathSize : 0);
  // For the name "Ab" without a path this is 5 + 32 + 6 + 8 = 51 characters plus the NUL; a 4-byte
  // path adds 6 + 8. The writes below are unchecked, so any change to the layout must change
  // Length as well.
  auto *Header = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16 *At = PutText(Header, u"GUID=");
  At = PutHexBytes(At, Guid, sizeof(EFI_GUID));
  At = PutText(At, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    // Names go out as 16-bit values, most significant digit first, so 'A' becomes "0041".
    // PutHexBytes would give "4100" on the little-endian memory layout.
    UINT16 Char = (UINT16)Name[Index];
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      *At++ = kHexDigits[(Char >> Shift) & 0xF];
    }
  }
  if (DevicePath != nullptr) {
    At = PutText(At, u"&PATH=");
    At = PutHexBytes(At, DevicePath, PathSize);
  }
  *At = 0;
  return Header;
}

// Folds ASCII letters only, which covers the keywords and hex digits of a header; other characters
// pass unchanged.
UINTN Lower(CHAR16 Char) {
  return (Char >= 'A' && Char <= 'Z') ? (UINTN)Char + ('a' - 'A') : (UINTN)Char;
}

// Matches Expected at the start of Text, ignoring case;
// returns the end of the match in Text or null.
const CHAR16 *MatchPrefix(const CHAR16 *Text, const CHAR16 *Expected) {
  // A Text shorter than Expected stops at its own NUL, which differs from the expected character,
  // so the loop does not read past it.
  for (; *Expected != 0; Expected++, Text++) {
    if (Lower(*Text) != Lower(*Expected)) {
      return nullptr;
    }
  }
  return Text;
}

}  // namespace

// Each input is a package behind a 4-byte length that counts itself, and the array ends with null.
// The packages are joined without those prefixes between a list header and an end package. One
// 20-byte input holds a 16-byte package, so the total is 20 + 16 + 4 = 40.
EFI_HII_HANDLE HiiAddPackageArray(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                  const VOID *const *Packages) {
  if (PackageListGuid == nullptr || Packages == nullptr) {
    return nullptr;
  }
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr) {
    return nullptr;
  }
  // Validate every package and total the size before allocating.
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  UINTN Count = 0;
  for (; Packages[Count] != nullptr; Count++) {
    // Exactly 64 packages are accepted; a 65th entry that is not null rejects the call.
    if (Count == kMaxPackages) {
      return nullptr;
    }
    const auto *Data = static_cast<const UINT8 *>(Packages[Count]);
    UINT32 Length = ReadLe32(Data);
    // The minimum is tested first, so Length - 4 cannot wrap. The two lengths must then agree,
    // because the second pass copies by the prefix while the database walks the list by the
    // package's own length.
    if (Length < 4 + sizeof(EFI_HII_PACKAGE_HEADER) || PackageLength(Data + 4) != Length - 4) {
      return nullptr;
    }
    Total += Length - 4;
    if (Total > MAX_UINT32) {
      return nullptr;
    }
  }
  auto *List = static_cast<UINT8 *>(AllocatePool(Total));
  if (List == nullptr) {
    return nullptr;
  }
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  CopyGuid(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = (UINT32)Total;
  UINT8 *At = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN Index = 0; Index < Count; Index++) {
    const auto *Data = static_cast<const UINT8 *>(Packages[Index]);
    UINT32 Length = ReadLe32(Data) - 4;
    CopyMem(At, Data + 4, Length);
    At += Length;
  }
  // The end package is a bare header; its 4 bytes were counted in the initial Total.
  EFI_HII_PACKAGE_HEADER End = {};
  End.Length = sizeof(EFI_HII_PACKAGE_HEADER);
  End.Type = EFI_HII_PACKAGE_END;
  CopyMem(At, &End, sizeof(End));

  EFI_HII_HANDLE HiiHandle = nullptr;
  EFI_STATUS Status = Database->NewPackageList(Database, Header, DeviceHandle, &HiiHandle);
  FreePool(List);
  return EFI_ERROR(Status) ? nullptr : HiiHandle;
}

// The arguments must end with a null pointer, since that is the only thing that stops the loop
// before the limit. The array has one slot more than the limit for the terminator
// HiiAddPackageArray looks for.
EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  const VOID *Packages[kMaxPackages + 1];
  va_list Marker;
  va_start(Marker, DeviceHandle);
  UINTN Count = 0;
  for (;;) {
    const VOID *Package = va_arg(Marker, const VOID *);
    if (Package == nullptr) {
      break;
    }
    if (Count == kMaxPackages) {
      va_end(Marker);
      return nullptr;
    }
    Packages[Count++] = Package;
  }
  va_end(Marker);
  Packages[Count] = nullptr;
  return HiiAddPackageArray(PackageListGuid, DeviceHandle, Packages);
}

VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle == nullptr) {
    return;
  }
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database != nullptr) {
    Database->RemovePackageList(Database, HiiHandle);
  }
}

// A given Language is tried alone, with no fallback. With null, the platform language is tried
// first, then the first language the package list names. The caller frees the result.
EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  if (HiiHandle == nullptr || StringId == 0) {
    return nullptr;
  }
  auto *Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  if (Strings == nullptr) {
    return nullptr;
  }
  if (Language != nullptr) {
    return GetStringIn(Strings, HiiHandle, StringId, Language);
  }
  EFI_STRING Result = nullptr;
  CHAR8 *Platform = PlatformLanguage();
  if (Platform != nullptr) {
    Result = GetStringIn(Strings, HiiHandle, StringId, Platform);
    FreePool(Platform);
  }
  if (Result == nullptr) {
    CHAR8 *Languages = GetLanguages(Strings, HiiHandle);
    if (Languages != nullptr) {
      const CHAR8 *List = Languages;
      CHAR8 Tag[kMaxLanguageTag];
      if (NextLanguage(&List, Tag)) {
        Result = GetStringIn(Strings, HiiHandle, StringId, Tag);
      }
      FreePool(Languages);
    }
  }
  return Result;
}

EFI_STRING_ID HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String,
                           const CHAR8 *SupportedLanguages) {
  if (HiiHandle == nullptr || String == nullptr) {
    return 0;
  }
  auto *Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  if (Strings == nullptr) {
    return 0;
  }
  CHAR8 *Owned = nullptr;
  // Captures Owned by reference, so the list assigned below is released on every later return.
  ScopeGuard FreeOwned([&] { FreePool(Owned); });
  if (SupportedLanguages == nullptr) {
    Owned = GetLanguages(Strings, HiiHandle);
    if (Owned == nullptr) {
      return 0;
    }
    SupportedLanguages = Owned;
  }
  const CHAR8 *List = SupportedLanguages;
  CHAR8 Tag[kMaxLanguageTag];
  bool Any = false;
  while (NextLanguage(&List, Tag)) {
    EFI_STATUS Status;
    // When StringId is 0, the first language creates the string and NewString stores the new id
    // here, so the remaining languages take the other branch. For "en-US;fr-FR" that is NewString
    // for en-US, then SetString with the same id for fr-FR.
    if (StringId == 0) {
      Status = Strings->NewString(Strings, HiiHandle, &StringId, Tag, nullptr, String, nullptr);
    } else {
      Status = Strings->SetString(Strings, HiiHandle, StringId, Tag, String, nullptr);
    }
    if (EFI_ERROR(Status)) {
      return 0;
    }
    Any = true;
  }
  // A list without a single tag, such as "" or ";", writes nothing and reports 0.
  return Any ? StringId : 0;
}

// A null Name is treated as empty and leaves "NAME=" without digits. A path of size 0 gives null,
// so a header from here has a PATH element.
EFI_STRING HiiConstructConfigHdrForPath(const EFI_GUID *Guid, const CHAR16 *Name,
                                        const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (Guid == nullptr) {
    return nullptr;
  }
  UINTN PathSize = GetDevicePathSize(DevicePath);
  if (PathSize == 0) {
    return nullptr;
  }
  return BuildHeader(Guid, Name == nullptr ? u"" : Name, DevicePath, PathSize);
}

EFI_STRING HiiConstructConfigHdr(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle) {
  return HiiConstructConfigHdrForPath(Guid, Name, DevicePathFromHandle(DriverHandle));
}

BOOLEAN HiiIsConfigHdrMatch(const CHAR16 *ConfigHdr, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (ConfigHdr == nullptr || Guid == nullptr) {
    return FALSE;
  }
  EFI_STRING Expected = BuildHeader(Guid, Name == nullptr ? u"" : Name, nullptr, 0);
  if (Expected == nullptr) {
    return FALSE;
  }
  // Expected is "GUID=<32>&NAME=<hex>"; the GUID element ends at 37.
  constexpr UINTN GuidElementLength = 5 + 32;
  BOOLEAN Match = FALSE;
  if (Name == nullptr) {
    // Without a name only the GUID element is compared, so cut Expected at index 37, where
    // "&NAME=" begins.
    Expected[GuidElementLength] = 0;
  }
  const CHAR16 *End = MatchPrefix(ConfigHdr, Expected);
  // The match has to end at an element boundary. Otherwise the name "A" (0041) would also match a
  // header for "AB" (00410042).
  if (End != nullptr && (*End == '&' || *End == 0)) {
    Match = TRUE;
  }
  FreePool(Expected);
  return Match;
}

// Fetches the browser's current values for one varstore as configuration text and has the routing
// protocol unpack them into Buffer. BufferSize is in bytes.
EFI_STATUS HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BufferSize,
                             UINT8 *Buffer) {
  if (VariableGuid == nullptr || VariableName == nullptr || Buffer == nullptr || BufferSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  if (Browser == nullptr || Routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN ResultsSize = 0;
  CHAR16 Probe = 0;
  EFI_STATUS Status =
      Browser->BrowserCallback(Browser, &ResultsSize, &Probe, TRUE, VariableGuid, VariableName);
  if (Status != EFI_BUFFER_TOO_SMALL || ResultsSize < sizeof(CHAR16)) {
    return EFI_NOT_FOUND;
  }
  auto *Results = static_cast<CHAR16 *>(AllocateZeroPool(ResultsSize + sizeof(CHAR16)));
  if (Results == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeResults([&] { FreePool(Results); });
  Status = Browser->BrowserCallback(Browser, &ResultsSize, Results, TRUE, VariableGuid, VariableName);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  // The browser may hand back the body only; the routing service wants a
  // whole response, so give it a header naming the varstore.
  const CHAR16 *Response = Results;
  CHAR16 *Joined = nullptr;
  ScopeGuard FreeJoined([&] { FreePool(Joined); });
  if (StrnCmp(Results, u"GUID=", 5) != 0) {
    // The header builder refuses an empty path, so a lone end node stands in and prints as
    // "&PATH=7fff0400".
    const UINT8 EndNode[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
    EFI_STRING Header = HiiConstructConfigHdrForPath(
        VariableGuid, VariableName, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndNode));
    if (Header == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN HeaderLength = StrLen(Header);
    UINTN Separator = Results[0] == '&' ? 0 : 1;  // the body may bring its own '&'
    UINTN BodyLength = StrLen(Results);
    Joined = static_cast<CHAR16 *>(AllocatePool((HeaderLength + Separator + BodyLength + 1) * sizeof(CHAR16)));
    if (Joined != nullptr) {
      CopyMem(Joined, Header, HeaderLength * sizeof(CHAR16));
      Joined[HeaderLength] = '&';
      // With Separator 0 the copy starts on the '&' just written and replaces it with the body's
      // own; with 1 it starts after it. Either way one '&' joins the parts, and the extra
      // character copied is the NUL.
      CopyMem(Joined + HeaderLength + Separator, Results, (BodyLength + 1) * sizeof(CHAR16));
    }
    // Released before the null test so that both outcomes free it.
    FreePool(Header);
    if (Joined == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Response = Joined;
  }
  // ConfigToBlock may update the size, so it gets a local copy. Neither that size nor Progress
  // reaches the caller, only the status.
  UINTN BlockSize = BufferSize;
  const CHAR16 *Progress = nullptr;
  return Routing->ConfigToBlock(Routing, Response, Buffer, &BlockSize, &Progress);
}
