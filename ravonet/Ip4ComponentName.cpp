/*
 * Answers name queries for the driver and for its children through two protocol records that
 * differ only in how language codes are compared. Driver names come from a constant table. A
 * child's name is rebuilt from its current mode data on each query, stored in one shared heap
 * table, and then looked up in the same way. Since that table is replaced on every rebuild, a
 * returned child name lasts only until the next update or release.
 */
#include "ravonet/Ip4ComponentName.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"

// A table of these ends with an entry whose Language is null; LookupName walks until it meets that
// entry and has no other bound.
struct Ip4NameEntry {
  const CHAR8 *Language;  // one or more codes, ';'-separated
  const CHAR16 *Name;
};

constinit static const Ip4NameEntry DriverNameTable[] = {
    {"eng;en", u"IP4 Network Service Driver"},
    {nullptr, nullptr},
};

// Built for the child named last; both entries point at one owned text.
struct Ip4ControllerNames {
  // Room for two codes of up to three characters with their terminators: "eng" takes all 4 bytes,
  // "en" takes 3.
  CHAR8 Languages[2][4];
  // One entry per language form and the null terminator. The pointers lead back into this same
  // allocation, so it must not be copied or moved, and a single FreePool releases everything.
  Ip4NameEntry Entries[3];
  CHAR16 Text[80];
};
// Null until the first successful update. Shared by all children, so it describes only the child
// asked about last.
constinit static Ip4ControllerNames *ControllerNameTable = nullptr;

static BOOLEAN AsciiCharEqualNoCase(CHAR8 First, CHAR8 Second) {
  return AsciiCharToUpper(First) == AsciiCharToUpper(Second);
}

// ISO 639-2: Language's first three characters equal one three-character
// code of List, taken in steps of three.
static BOOLEAN MatchIso639(const CHAR8 *Language, const CHAR8 *List) {
  // Rules out short codes such as "en" first, because the comparison below reads three characters
  // of Language.
  if (AsciiStrLen(Language) < 3) {
    return FALSE;
  }
  // A remainder shorter than three characters ends the loop, so nothing past the terminator is
  // compared. "eng;en" is read as "eng", then ";en", then stops at offset 6, which is why the
  // driver table can serve both forms.
  for (UINTN Offset = 0; AsciiStrnLenS(List + Offset, 3) == 3; Offset += 3) {
    if (CompareMem(Language, List + Offset, 3) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// RFC 4646: Language equals (without regard to case) one of List's
// ';'-separated codes.
static BOOLEAN MatchRfc4646(const CHAR8 *Language, const CHAR8 *List) {
  UINTN Length = AsciiStrLen(Language);
  const CHAR8 *Code = List;
  while (*Code != '\0') {
    UINTN CodeLength = 0;
    while (Code[CodeLength] != '\0' && Code[CodeLength] != ';') {
      CodeLength++;
    }
    // Whole codes must agree in length, with no prefix matching: "en-US" does not match "en". For
    // "en" in "eng;en", the first code is passed over for its length of 3 and the second one
    // matches.
    if (CodeLength == Length) {
      UINTN Index = 0;
      while (Index < Length && AsciiCharEqualNoCase(Code[Index], Language[Index])) {
        Index++;
      }
      if (Index == Length) {
        return TRUE;
      }
    }
    Code += CodeLength;
    // Steps over the separator only; at the end of the list Code stays on the terminator and the
    // outer loop ends.
    if (*Code == ';') {
      Code++;
    }
  }
  return FALSE;
}

static BOOLEAN MatchLanguage(const CHAR8 *Language, const CHAR8 *List, BOOLEAN Iso639) {
  return Iso639 ? MatchIso639(Language, List) : MatchRfc4646(Language, List);
}

static EFI_STATUS LookupName(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                             const Ip4NameEntry *Table, CHAR16 **Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The language must be in the record's own list before the table is searched. A code that only
  // the table knows is still unsupported: "en" passes for the second record but not for the first.
  if (SupportedLanguages == nullptr || Table == nullptr ||
      !MatchLanguage(Language, SupportedLanguages, Iso639)) {
    return EFI_UNSUPPORTED;
  }
  for (; Table->Language != nullptr; Table++) {
    if (MatchLanguage(Language, Table->Language, Iso639)) {
      *Name = const_cast<CHAR16 *>(Table->Name);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **DriverName);
static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                           CHAR16 **ControllerName);
static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                        CHAR16 **DriverName);
static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                            CHAR16 **ControllerName);

// The language list here also selects the comparison: the first record's functions match
// three-letter codes, the second's match ';'-separated ones. ControllerNameUpdate checks both
// lists, so changing either can make it fail.
constinit EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {GetDriverName, GetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {GetDriverName2, GetControllerName2, "en"};

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **DriverName) {
  return LookupName(Language, This->SupportedLanguages, DriverNameTable, DriverName, TRUE);
}

static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                        CHAR16 **DriverName) {
  return LookupName(Language, This->SupportedLanguages, DriverNameTable, DriverName, FALSE);
}

VOID ControllerNameRelease() {
  // The pointer is cleared along with the release, so a later update does not free the same table
  // again.
  FreePool(ControllerNameTable);
  ControllerNameTable = nullptr;
}

EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4) {
  if (Ip4 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_MODE_DATA ModeData;
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The new table is complete in Text before the old one is given up, so a failed mode query or
  // allocation leaves the previous names in place.
  auto *Names = static_cast<Ip4ControllerNames *>(AllocateZeroPool(sizeof(Ip4ControllerNames)));
  if (Names == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ModeData.IsStarted && ModeData.IsConfigured) {
    const UINT8 *Address = ModeData.ConfigData.StationAddress.Addr;
    UnicodeSPrint(Names->Text, sizeof(Names->Text), u"IPv4 (SrcIP=%d.%d.%d.%d)", Address[0], Address[1],
                  Address[2], Address[3]);
  } else {
    UnicodeSPrint(Names->Text, sizeof(Names->Text), u"IPv4 (Not started)");
  }
  // From here on the old names are gone; if a language check below fails, no table is left at all.
  ControllerNameRelease();

  // "eng" against the first record's languages, "en" against the second's.
  static constexpr const CHAR8 *Codes[2] = {"eng", "en"};
  const CHAR8 *Supported[2] = {gIp4ComponentName.SupportedLanguages, gIp4ComponentName2.SupportedLanguages};
  for (UINTN Index = 0; Index < 2; Index++) {
    // Index 0 uses the three-letter comparison and index 1 the ';'-separated one, in step with the
    // two protocol records.
    if (!MatchLanguage(Codes[Index], Supported[Index], Index == 0)) {
      FreePool(Names);
      return EFI_UNSUPPORTED;
    }
    CopyMem(Names->Languages[Index], Codes[Index], AsciiStrSize(Codes[Index]));
    Names->Entries[Index] = {Names->Languages[Index], Names->Text};
  }
  Names->Entries[2] = {nullptr, nullptr};
  ControllerNameTable = Names;
  return EFI_SUCCESS;
}

// The name of a child: only children of this driver (by-child users of the
// controller's MNP child) are named.
static EFI_STATUS ControllerNameOf(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                   CHAR16 **ControllerName, BOOLEAN Iso639, const CHAR8 *SupportedLanguages) {
  // Without a child the question is about the controller itself, which this driver does not name.
  if (ChildHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      gBS->OpenProtocolInformation(ControllerHandle, &gEfiManagedNetworkProtocolGuid, &Info, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN IsChild = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The child must appear as a by-child opener of the controller's MNP protocol; a handle that
    // opened it in some other way does not count.
    if (Info[Index].ControllerHandle == ChildHandle &&
        (Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      IsChild = TRUE;
    }
  }
  FreePool(Info);
  if (!IsChild) {
    return EFI_UNSUPPORTED;
  }

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4), nullptr,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Rebuilt on every query, so the name follows the current address; success also guarantees that
  // ControllerNameTable is not null for the lookup.
  Status = ControllerNameUpdate(Ip4);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LookupName(Language, SupportedLanguages, ControllerNameTable->Entries, ControllerName, Iso639);
}

static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                           CHAR16 **ControllerName) {
  return ControllerNameOf(ControllerHandle, ChildHandle, Language, ControllerName, TRUE,
                          This->SupportedLanguages);
}

static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                            CHAR16 **ControllerName) {
  return ControllerNameOf(ControllerHandle, ChildHandle, Language, ControllerName, FALSE,
                          This->SupportedLanguages);
}
