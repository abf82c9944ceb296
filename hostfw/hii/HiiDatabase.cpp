/*
 * Keeps HII package lists in memory and serves them through the UEFI database and string
 * protocols. A caller enters through a protocol function, which recovers the owning object from
 * its This pointer and forwards to a method of that object. Incoming lists are parsed into string
 * packages, held as one identifier-to-text map per language, and other packages, held as raw
 * bytes; export turns both back into the binary layout. Lists maps a handle to its parsed list,
 * while Order remembers creation order, so the two must change together. Methods that fill a
 * caller's buffer write the needed size and return EFI_BUFFER_TOO_SMALL when it is too short.
 */
#include "hostfw/hii/HiiDatabase.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hostfw/Firmware.h"

namespace hostfw {

namespace {

// Assembles the value byte by byte, so P needs no alignment. The casts come before the shifts
// because a top byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Read32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }
uint16_t Read16(const uint8_t *P) { return uint16_t(P[0] | P[1] << 8); }
// Appends low byte first: 0x1234 goes out as 34 12, which Read16 turns back into 0x1234.
void Put16(std::vector<uint8_t> &Out, uint16_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}
void Put32(std::vector<uint8_t> &Out, uint32_t V) {
  Put16(Out, uint16_t(V));
  Put16(Out, uint16_t(V >> 16));
}

// Package header: 24-bit length, type in the high byte.
uint32_t PackageLength(const uint8_t *P) { return Read32(P) & 0xFFFFFF; }
// The fourth byte is the top byte of the little-endian header word, the part that PackageLength
// masks off.
uint8_t PackageType(const uint8_t *P) { return P[3]; }

// Folds ASCII letters only and ignores the locale, which is enough for language tags: "en-US" and
// "EN-us" both become "en-us".
std::string Lower(std::string S) {
  for (char &C : S) {
    if (C >= 'A' && C <= 'Z') {
      C = char(C - 'A' + 'a');
    }
  }
  return S;
}

// Reads a NUL-terminated UCS-2 string starting at *At, bounded by End.
bool ReadUcs2(const uint8_t *Base, size_t End, size_t *At, std::u16string *Out) {
  // ParseStringPackage reuses one buffer for all its strings, so the text of the previous block
  // has to go first.
  Out->clear();
  for (;;) {
    // A character needs two bytes. Text that reaches End without a terminator is an error, and Out
    // then holds the part read so far.
    if (*At + 2 > End) {
      return false;
    }
    char16_t C = char16_t(Read16(Base + *At));
    *At += 2;
    // *At has already moved past the terminator, so the caller continues directly at the next
    // block.
    if (C == 0) {
      return true;
    }
    Out->push_back(C);
  }
}

// Counterpart of ReadUcs2 for one-byte text, with the same contract: *At ends after the NUL, and
// false means that End came first.
bool ReadScsu(const uint8_t *Base, size_t End, size_t *At, std::u16string *Out) {
  Out->clear();
  for (;;) {
    if (*At >= End) {
      return false;
    }
    uint8_t C = Base[(*At)++];
    if (C == 0) {
      return true;
    }
    Out->push_back(char16_t(C));  // the ASCII subset is all that is read here
  }
}

}  // namespace

// Walks the string blocks from the info offset and numbers the strings as it goes, since the
// blocks carry no identifiers of their own. Returns false for a malformed package or a block type
// it does not handle; Out may be partly filled by then, so callers must discard it.
bool ParseStringPackage(const uint8_t *Package, size_t Length, HiiDatabase::StringPackage *Out) {
  constexpr size_t Fixed = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // The extra byte is room for at least the terminator of the language tag that follows the fixed
  // fields.
  if (Length < Fixed + 1) {
    return false;
  }
  uint32_t HdrSize = Read32(Package + 4);
  uint32_t InfoOffset = Read32(Package + 8);
  // The string blocks must start at or after the end of the header, and both offsets must lie
  // inside the package. For "en-US" the header takes 46 + 5 + 1 = 52 bytes, so an info offset
  // below 52 is refused.
  if (HdrSize < Fixed + 1 || HdrSize > Length || InfoOffset < HdrSize || InfoOffset > Length) {
    return false;
  }
  Out->LanguageName = Read16(Package + 44);
  Out->Language.clear();
  size_t At = Fixed;
  while (At < HdrSize && Package[At] != 0) {
    Out->Language.push_back(char(Package[At++]));
  }
  // Reaching HdrSize means that the tag has no terminator inside the header. An empty tag is
  // refused too, because lookups go by language.
  if (At >= HdrSize || Out->Language.empty()) {
    return false;
  }
  Out->Strings.clear();

  // Identifiers start at 1; GetStr and SetStr reject 0 as invalid. The counter is wider than
  // EFI_STRING_ID so that passing 0xFFFF can be detected instead of wrapping to 0.
  uint32_t Id = 1;
  At = InfoOffset;
  std::u16string Text;
  for (;;) {
    // Blocks must finish with an explicit end block; running out of bytes is an error, not an
    // implicit end.
    if (At >= Length || Id > 0xFFFF) {
      return false;
    }
    uint8_t Type = Package[At++];
    switch (Type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        // The font variants differ only by this one byte ahead of the text. It is dropped, and the
        // readers check the bound afterwards.
        At++;  // font identifier
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU:
        if (!(Type == EFI_HII_SIBT_STRING_UCS2 || Type == EFI_HII_SIBT_STRING_UCS2_FONT
                  ? ReadUcs2(Package, Length, &At, &Text)
                  : ReadScsu(Package, Length, &At, &Text))) {
          return false;
        }
        Out->Strings[EFI_STRING_ID(Id++)] = Text;
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        At++;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        if (At + 2 > Length) {
          return false;
        }
        uint16_t Count = Read16(Package + At);
        At += 2;
        bool Ucs2 = Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (uint16_t I = 0; I < Count; I++) {
          // One block can hold up to 65535 strings, so the identifier limit is tested for each
          // string here and not just once per block.
          if (!(Ucs2 ? ReadUcs2(Package, Length, &At, &Text) : ReadScsu(Package, Length, &At, &Text)) ||
              Id > 0xFFFF) {
            return false;
          }
          Out->Strings[EFI_STRING_ID(Id++)] = Text;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (At + 2 > Length) {
          return false;
        }
        // The block holds the identifier of an earlier string, whose text is copied under the next
        // identifier. A reference to an identifier not defined so far gives an empty string.
        auto Found = Out->Strings.find(Read16(Package + At));
        At += 2;
        Out->Strings[EFI_STRING_ID(Id++)] = Found == Out->Strings.end() ? u"" : Found->second;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (At + 1 > Length) {
          return false;
        }
        // Skipped identifiers get no map entry, so looking them up reports a missing string rather
        // than an empty one. With Id at 4 and a skip of 3, the next string becomes 7.
        Id += Package[At++];
        break;
      case EFI_HII_SIBT_SKIP2:
        if (At + 2 > Length) {
          return false;
        }
        Id += Read16(Package + At);
        At += 2;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // The extension blocks differ only in the width of their length field, which follows a
        // second type byte. At is on that second byte here, hence At + 1 for the length.
        size_t Width = Type == EFI_HII_SIBT_EXT1 ? 1 : Type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (At + 1 + Width > Length) {
          return false;
        }
        size_t BlockLength = Width == 1 ? Package[At + 1] : Width == 2 ? Read16(Package + At + 1) : Read32(Package + At + 1);
        // The length counts from the block's first type byte, at At - 1, and so must cover two
        // type bytes and the length field itself. The minimum also makes sure that the walk moves
        // forward.
        if (BlockLength < 2 + Width || At - 1 + BlockLength > Length) {
          return false;
        }
        // The content is skipped and uses up no identifier. A block starting at 60 with length 10
        // has At at 61 here and continues at 70.
        At = At - 1 + BlockLength;
        break;
      }
      default:
        return false;  // fonts and unknown blocks: not simulated
    }
  }
}

// Holds the two protocol tables next to a pointer to their owner. UEFI callers pass back only the
// address of a table, so From subtracts that member's offset to reach this struct and then follows
// Owner. This works only for the embedded tables, not for a copy of one.
struct HiiDatabase::Interfaces {
  EFI_HII_DATABASE_PROTOCOL Db;
  EFI_HII_STRING_PROTOCOL Str;
  HiiDatabase *Owner;

  static HiiDatabase &From(const EFI_HII_DATABASE_PROTOCOL *This) {
    return *reinterpret_cast<const Interfaces *>(reinterpret_cast<const uint8_t *>(This) - offsetof(Interfaces, Db))
                ->Owner;
  }
  static HiiDatabase &From(const EFI_HII_STRING_PROTOCOL *This) {
    return *reinterpret_cast<const Interfaces *>(reinterpret_cast<const uint8_t *>(This) - offsetof(Interfaces, Str))
                ->Owner;
  }
};

namespace {

// The protocol tables need plain functions with the EFIAPI calling convention, so this and the
// similar functions below only find the owner and pass the arguments on in the method's order.
EFI_STATUS EFIAPI DbNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                                   EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  return HiiDatabase::Interfaces::From(This).NewList(List, DriverHandle, Handle);
}
EFI_STATUS EFIAPI DbRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  return HiiDatabase::Interfaces::From(This).RemoveList(Handle);
}
EFI_STATUS EFIAPI DbUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                      const EFI_HII_PACKAGE_LIST_HEADER *List) {
  return HiiDatabase::Interfaces::From(This).UpdateList(Handle, List);
}
EFI_STATUS EFIAPI DbListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 Type, const EFI_GUID *Guid,
                                     UINTN *Length, EFI_HII_HANDLE *Handles) {
  return HiiDatabase::Interfaces::From(This).ListLists(Type, Guid, Length, Handles);
}
EFI_STATUS EFIAPI DbExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *Size,
                                       EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  return HiiDatabase::Interfaces::From(This).ExportLists(Handle, Size, Buffer);
}
EFI_STATUS EFIAPI DbRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                          EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  // No notification can be registered, so the unregister function below has no valid handle to
  // accept and answers EFI_NOT_FOUND.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DbUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DbFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *Length, EFI_GUID *) {
  if (Length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Length = 0;
  // Keyboard layouts are not kept: the list is reported with length 0, and getting or setting a
  // layout answers EFI_NOT_FOUND.
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DbGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                      EFI_HII_KEYBOARD_LAYOUT *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DbSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DbGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                         EFI_HANDLE *DriverHandle) {
  return HiiDatabase::Interfaces::From(This).ListHandle(Handle, DriverHandle);
}

// The font information is dropped; only the text and the language name reach the database.
EFI_STATUS EFIAPI StrNewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, EFI_STRING_ID *Id,
                               const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *Text,
                               const EFI_FONT_INFO *) {
  return HiiDatabase::Interfaces::From(This).NewStr(Handle, Id, Language, LanguageName, Text);
}
EFI_STATUS EFIAPI StrGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE Handle,
                               EFI_STRING_ID Id, EFI_STRING Out, UINTN *Size, EFI_FONT_INFO **Font) {
  // No font is recorded for strings, so the caller's pointer is cleared even when the lookup then
  // fails.
  if (Font != nullptr) {
    *Font = nullptr;
  }
  return HiiDatabase::Interfaces::From(This).GetStr(Language, Handle, Id, Out, Size);
}
EFI_STATUS EFIAPI StrSetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                               const CHAR8 *Language, const CHAR16 *Text, const EFI_FONT_INFO *) {
  return HiiDatabase::Interfaces::From(This).SetStr(Handle, Id, Language, Text);
}
EFI_STATUS EFIAPI StrGetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, CHAR8 *Out,
                                  UINTN *Size) {
  return HiiDatabase::Interfaces::From(This).GetLangs(Handle, Out, Size);
}
EFI_STATUS EFIAPI StrGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                           UINTN *) {
  return EFI_NOT_FOUND;
}

}  // namespace

// The interfaces live on the heap, so the table addresses given to the firmware stay fixed while
// this object exists. Owner is set before the install, since the protocols can be called as soon
// as they are visible.
HiiDatabase::HiiDatabase(Firmware &Firmware) : Fw(Firmware), Ifs(std::make_unique<Interfaces>()) {
  Ifs->Owner = this;
  // The initializers are positional and must follow the member order of the protocol structs.
  Ifs->Db = EFI_HII_DATABASE_PROTOCOL{DbNewPackageList,      DbRemovePackageList,     DbUpdatePackageList,
                                      DbListPackageLists,    DbExportPackageLists,    DbRegisterPackageNotify,
                                      DbUnregisterPackageNotify, DbFindKeyboardLayouts, DbGetKeyboardLayout,
                                      DbSetKeyboardLayout,   DbGetPackageListHandle};
  Ifs->Str = EFI_HII_STRING_PROTOCOL{StrNewString, StrGetString, StrSetString, StrGetLanguages,
                                     StrGetSecondaryLanguages};
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The first install creates a handle if ProtocolHandle is null, and the second adds the string
  // protocol to that same handle. The || skips the second install when the first one fails.
  if (Bs->InstallProtocolInterface(&ProtocolHandle, &gEfiHiiDatabaseProtocolGuid, EFI_NATIVE_INTERFACE, &Ifs->Db) !=
          EFI_SUCCESS ||
      Bs->InstallProtocolInterface(&ProtocolHandle, &gEfiHiiStringProtocolGuid, EFI_NATIVE_INTERFACE, &Ifs->Str) !=
          EFI_SUCCESS) {
    Fw.Fail("HiiDatabase: installing the HII protocols failed");
  }
}

HiiDatabase::~HiiDatabase() {
  // The tables are withdrawn only while this firmware is still the active one and its boot
  // services are running. HasActive is tested before Active is called.
  if (ProtocolHandle != nullptr && Firmware::HasActive() && &Firmware::Active() == &Fw &&
      !Fw.BootServicesExited()) {
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    (void)Bs->UninstallProtocolInterface(ProtocolHandle, &gEfiHiiStringProtocolGuid, &Ifs->Str);
    (void)Bs->UninstallProtocolInterface(ProtocolHandle, &gEfiHiiDatabaseProtocolGuid, &Ifs->Db);
  }
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase::Database() { return &Ifs->Db; }
EFI_HII_STRING_PROTOCOL *HiiDatabase::Strings() { return &Ifs->Str; }

// The pointer refers to the stored list itself, so callers can change it in place; it is dead once
// RemoveList drops the handle.
HiiDatabase::PackageList *HiiDatabase::Find(EFI_HII_HANDLE Handle) {
  auto It = Lists.find(Handle);
  return It == Lists.end() ? nullptr : &It->second;
}
const HiiDatabase::PackageList *HiiDatabase::Find(EFI_HII_HANDLE Handle) const {
  auto It = Lists.find(Handle);
  return It == Lists.end() ? nullptr : &It->second;
}

// Returns a pointer into the database, not a copy, so it must not be kept across a removal or
// update of the list. Null covers an unknown handle, language or identifier alike.
const std::u16string *HiiDatabase::String(EFI_HII_HANDLE Handle, const std::string &Language,
                                          EFI_STRING_ID Id) const {
  const PackageList *List = Find(Handle);
  if (List == nullptr) {
    return nullptr;
  }
  for (const StringPackage &Package : List->StringPackages) {
    // The first package whose tag matches, ignoring case, decides the result. There is no fallback
    // to another language when the identifier is missing there.
    if (Lower(Package.Language) == Lower(Language)) {
      auto It = Package.Strings.find(Id);
      return It == Package.Strings.end() ? nullptr : &It->second;
    }
  }
  return nullptr;
}

const HiiDatabase::PackageList *HiiDatabase::List(EFI_HII_HANDLE Handle) const { return Find(Handle); }

std::vector<std::string> HiiDatabase::Languages(EFI_HII_HANDLE Handle) const {
  std::vector<std::string> Out;
  if (const PackageList *List = Find(Handle)) {
    for (const StringPackage &Package : List->StringPackages) {
      Out.push_back(Package.Language);
    }
  }
  return Out;
}

// Splits a binary list into Out. Callers pass a fresh PackageList and store it only on success, so
// a malformed list never leaves a half-parsed entry in the database.
EFI_STATUS HiiDatabase::Parse(const EFI_HII_PACKAGE_LIST_HEADER *List, PackageList *Out) const {
  const uint8_t *Base = reinterpret_cast<const uint8_t *>(List);
  // The total size follows the 16-byte GUID and counts the list header too.
  uint32_t Total = Read32(Base + 16);
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(&Out->Guid, Base, sizeof(EFI_GUID));
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (At < Total) {
    if (At + 4 > Total) {
      return EFI_INVALID_PARAMETER;
    }
    uint32_t Length = PackageLength(Base + At);
    uint8_t Type = PackageType(Base + At);
    // A package is at least its own 4-byte header. That minimum keeps the loop advancing and lets
    // later code read the type from any stored package.
    if (Length < 4 || At + Length > Total) {
      return EFI_INVALID_PARAMETER;
    }
    // An end package stops the walk even if bytes remain. A list that fills Total exactly without
    // one is accepted as well.
    if (Type == EFI_HII_PACKAGE_END) {
      break;
    }
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      StringPackage Strings;
      if (!ParseStringPackage(Base + At, Length, &Strings)) {
        return EFI_INVALID_PARAMETER;
      }
      Out->StringPackages.push_back(std::move(Strings));
    } else {
      // The raw copy keeps the 4-byte header, which UpdateList and ListLists read for the type and
      // Export writes back unchanged.
      Out->OtherPackages.emplace_back(Base + At, Base + At + Length);
    }
    At += Length;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::NewList(const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle,
                                EFI_HII_HANDLE *Handle) {
  if (List == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList Parsed{};
  Parsed.DriverHandle = DriverHandle;
  EFI_STATUS Status = Parse(List, &Parsed);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // Handles are made-up numbers, not addresses. The counter only grows and RemoveList does not
  // turn it back, so a removed handle is not given to a later list.
  EFI_HII_HANDLE New = reinterpret_cast<EFI_HII_HANDLE>(NextHandle);
  NextHandle += 0x10;
  Lists.emplace(New, std::move(Parsed));
  Order.push_back(New);
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemoveList(EFI_HII_HANDLE Handle) {
  if (Lists.erase(Handle) == 0) {
    return EFI_NOT_FOUND;
  }
  // Order holds each handle once, added by NewList together with the map entry, so the search
  // succeeds whenever the erase above removed something.
  Order.erase(std::find(Order.begin(), Order.end(), Handle));
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::UpdateList(EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *List) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *Existing = Find(Handle);
  if (Existing == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Parsing into a separate list first leaves the existing one untouched on failure. Only packages
  // are taken over; the stored GUID and driver handle stay as they were.
  PackageList Update{};
  EFI_STATUS Status = Parse(List, &Update);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // Packages of a type the update carries replace the old ones of that type.
  if (!Update.StringPackages.empty()) {
    // Replaces all languages at once: updating a list of en-US and fr-FR with only en-US strings
    // drops fr-FR.
    Existing->StringPackages = std::move(Update.StringPackages);
  }
  // Removal and insertion are separate passes. In a single pass, the second of two new packages of
  // the same type would erase the first.
  for (const auto &Package : Update.OtherPackages) {
    uint8_t Type = PackageType(Package.data());
    std::erase_if(Existing->OtherPackages,
                  [Type](const std::vector<uint8_t> &Old) { return PackageType(Old.data()) == Type; });
  }
  for (auto &Package : Update.OtherPackages) {
    Existing->OtherPackages.push_back(std::move(Package));
  }
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ListLists(UINT8 Type, const EFI_GUID *Guid, UINTN *Length, EFI_HII_HANDLE *Handles) {
  // A GUID must be given exactly when the type is the GUID type: it is an error both to omit it
  // there and to pass one with another type.
  if (Length == nullptr || (*Length > 0 && Handles == nullptr) || (Type == EFI_HII_PACKAGE_TYPE_GUID) != (Guid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> Match;
  for (EFI_HII_HANDLE Handle : Order) {
    const PackageList &List = Lists.at(Handle);
    // Strings are stored apart from the raw packages, so the loop below cannot find them and they
    // are checked here.
    bool Has = Type == EFI_HII_PACKAGE_TYPE_ALL || (Type == EFI_HII_PACKAGE_STRINGS && !List.StringPackages.empty());
    for (const auto &Package : List.OtherPackages) {
      if (PackageType(Package.data()) != Type) {
        continue;
      }
      // For the GUID type the package's own GUID, right after the 4-byte header, must match too.
      // The size test comes first so that a short package is not read past its end.
      if (Type != EFI_HII_PACKAGE_TYPE_GUID ||
          (Package.size() >= 4 + sizeof(EFI_GUID) && std::memcmp(Package.data() + 4, Guid, sizeof(EFI_GUID)) == 0)) {
        Has = true;
      }
    }
    if (Has) {
      Match.push_back(Handle);
    }
  }
  if (Match.empty()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Match.size() * sizeof(EFI_HII_HANDLE);
  if (*Length < Needed) {
    *Length = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handles, Match.data(), Needed);
  *Length = Needed;
  return EFI_SUCCESS;
}

// Rebuilds the binary form with the raw packages first, then one string package per language. The
// original order of packages and string block types is therefore not preserved, but identifiers
// and texts are.
std::vector<uint8_t> HiiDatabase::Export(const PackageList &List) const {
  std::vector<uint8_t> Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
  std::memcpy(Out.data(), &List.Guid, sizeof(EFI_GUID));
  for (const auto &Package : List.OtherPackages) {
    Out.insert(Out.end(), Package.begin(), Package.end());
  }
  for (const StringPackage &Strings : List.StringPackages) {
    // These 4 bytes are a placeholder for the package header, whose length is known only after the
    // blocks are written.
    std::vector<uint8_t> P(4, 0);
    uint32_t HdrSize = uint32_t(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Strings.Language.size() + 1);
    Put32(P, HdrSize);
    // The same value is written twice, as header size and as string info offset, because the
    // blocks start right after the header.
    Put32(P, HdrSize);
    // The 32 zero bytes fill the language window, which puts LanguageName at offset 44 (4 + 8 +
    // 32), where ParseStringPackage reads it.
    P.resize(P.size() + 32, 0);
    Put16(P, Strings.LanguageName);
    P.insert(P.end(), Strings.Language.begin(), Strings.Language.end());
    P.push_back(0);
    uint32_t Next = 1;
    for (const auto &[Id, Text] : Strings.Strings) {
      // Gaps must become skip blocks, or the following strings would be renumbered on parsing.
      // With identifiers 1 and 5, Next is 2 after the first string, so a skip of 3 is written and
      // the next string is 5 again.
      while (Next < Id) {
        uint32_t Skip = std::min<uint32_t>(Id - Next, 0xFFFF);
        P.push_back(EFI_HII_SIBT_SKIP2);
        Put16(P, uint16_t(Skip));
        Next += Skip;
      }
      P.push_back(EFI_HII_SIBT_STRING_UCS2);
      for (char16_t C : Text) {
        Put16(P, C);
      }
      Put16(P, 0);
      Next = Id + 1u;
    }
    P.push_back(EFI_HII_SIBT_END);
    uint32_t Header = uint32_t(P.size()) | uint32_t(EFI_HII_PACKAGE_STRINGS) << 24;
    std::memcpy(P.data(), &Header, 4);
    Out.insert(Out.end(), P.begin(), P.end());
  }
  uint32_t End = 4u | uint32_t(EFI_HII_PACKAGE_END) << 24;
  Put32(Out, End);
  // The total is filled in last because it counts the header, all packages and the end package.
  uint32_t Total = uint32_t(Out.size());
  std::memcpy(Out.data() + 16, &Total, 4);
  return Out;
}

EFI_STATUS HiiDatabase::ExportLists(EFI_HII_HANDLE Handle, UINTN *Size, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (Size == nullptr || (*Size > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> Out;
  if (Handle != nullptr) {
    const PackageList *List = Find(Handle);
    if (List == nullptr) {
      return EFI_NOT_FOUND;
    }
    Out = Export(*List);
  } else {
    // A null handle exports all lists back to back in creation order, each with its own header and
    // end package.
    for (EFI_HII_HANDLE H : Order) {
      std::vector<uint8_t> One = Export(Lists.at(H));
      Out.insert(Out.end(), One.begin(), One.end());
    }
  }
  if (*Size < Out.size()) {
    *Size = Out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Out.data(), Out.size());
  *Size = Out.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle) {
  const PackageList *List = Find(Handle);
  // An unknown handle is an invalid parameter here, not EFI_NOT_FOUND; that status means a known
  // list without a driver handle.
  if (DriverHandle == nullptr || List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DriverHandle = List->DriverHandle;
  return List->DriverHandle == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::NewStr(EFI_HII_HANDLE Handle, EFI_STRING_ID *Id, const CHAR8 *Language,
                               const CHAR16 *LanguageName, const CHAR16 *Text) {
  if (Id == nullptr || Language == nullptr || Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The new identifier must be free in every language, so the highest one of the whole list
  // counts. The map is sorted by identifier, so its last key is that package's maximum.
  uint32_t Max = 0;
  for (const StringPackage &Package : List->StringPackages) {
    if (!Package.Strings.empty()) {
      Max = std::max<uint32_t>(Max, Package.Strings.rbegin()->first);
    }
  }
  if (Max >= 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  StringPackage *Target = nullptr;
  for (StringPackage &Package : List->StringPackages) {
    if (Lower(Package.Language) == Lower(Language)) {
      Target = &Package;
    }
  }
  EFI_STRING_ID New = EFI_STRING_ID(Max + 1);
  if (Target == nullptr) {
    // A language not seen before gets its own package. If a name is given, it takes the first new
    // identifier and the text the next: with a highest identifier of 7, the name becomes 8 and the
    // text 9. The name is stored in this language only.
    List->StringPackages.push_back(StringPackage{Language, 0, {}});
    Target = &List->StringPackages.back();
    if (LanguageName != nullptr) {
      Target->Strings[New] = LanguageName;
      Target->LanguageName = New;
      New = EFI_STRING_ID(New + 1);
    }
  }
  // The new identifier exists in every language, with the same text.
  for (StringPackage &Package : List->StringPackages) {
    Package.Strings[New] = Text;
  }
  *Id = New;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetStr(const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING Out,
                               UINTN *Size) {
  if (Language == nullptr || Size == nullptr || Id == 0 || (*Size > 0 && Out == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  const StringPackage *Match = nullptr;
  for (const StringPackage &Package : List->StringPackages) {
    if (Lower(Package.Language) == Lower(Language)) {
      Match = &Package;
    }
  }
  // An absent language and an absent identifier give different errors, so a caller can tell when
  // to try another language.
  if (Match == nullptr) {
    return EFI_INVALID_LANGUAGE;
  }
  auto It = Match->Strings.find(Id);
  if (It == Match->Strings.end()) {
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes and include the terminator: "Yes" needs (3 + 1) * 2 = 8.
  UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Out, It->second.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

// Changes an existing string in one language and leaves the others alone. It does not create
// entries; a missing identifier or language gives EFI_NOT_FOUND, and NewStr is the way to add one.
EFI_STATUS HiiDatabase::SetStr(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR8 *Language, const CHAR16 *Text) {
  if (Language == nullptr || Text == nullptr || Id == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (StringPackage &Package : List->StringPackages) {
    if (Lower(Package.Language) == Lower(Language)) {
      auto It = Package.Strings.find(Id);
      if (It == Package.Strings.end()) {
        return EFI_NOT_FOUND;
      }
      It->second = Text;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HiiDatabase::GetLangs(EFI_HII_HANDLE Handle, CHAR8 *Out, UINTN *Size) {
  if (Size == nullptr || (*Size > 0 && Out == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Tags are joined with semicolons in package order: "en-US;fr-FR" is 11 characters, so 12 bytes
  // are needed. A list without string packages gives an empty string of size 1.
  std::string Text;
  for (const StringPackage &Package : List->StringPackages) {
    if (!Text.empty()) {
      Text += ';';
    }
    Text += Package.Language;
  }
  if (*Size < Text.size() + 1) {
    *Size = Text.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Out, Text.c_str(), Text.size() + 1);
  *Size = Text.size() + 1;
  return EFI_SUCCESS;
}

}  // namespace hostfw
