// The HII database and HII string services of the simulator, for package
// lists with string packages (other packages are kept and exported as
// given). Strings are held per package list and language; NewString and
// SetString change them, and export writes them back as UCS-2 string
// blocks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/HiiDatabase.h"
#include "uefi/HiiString.h"

namespace hostfw {

class Firmware;

class HiiDatabase {
 public:
  // Installs both protocols on a new handle of Fw.
  explicit HiiDatabase(Firmware &Fw);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database();
  EFI_HII_STRING_PROTOCOL *Strings();

  size_t PackageListCount() const { return Lists.size(); }
  // The string of a registered list, or null when absent.
  const std::u16string *String(EFI_HII_HANDLE Handle, const std::string &Language, EFI_STRING_ID Id) const;
  // Languages of a list's string packages, in package order.
  std::vector<std::string> Languages(EFI_HII_HANDLE Handle) const;

  struct StringPackage {
    std::string Language;
    EFI_STRING_ID LanguageName = 0;
    std::map<EFI_STRING_ID, std::u16string> Strings;
  };
  struct PackageList {
    EFI_GUID Guid;
    EFI_HANDLE DriverHandle;
    std::vector<std::vector<uint8_t>> OtherPackages;  // raw, header included
    std::vector<StringPackage> StringPackages;
  };
  // The parsed package list, or null when absent.
  const PackageList *List(EFI_HII_HANDLE Handle) const;

  // Implementation entry points of the protocol functions.
  EFI_STATUS NewList(const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
  EFI_STATUS RemoveList(EFI_HII_HANDLE Handle);
  EFI_STATUS UpdateList(EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *List);
  EFI_STATUS ListLists(UINT8 Type, const EFI_GUID *Guid, UINTN *Length, EFI_HII_HANDLE *Handles);
  EFI_STATUS ExportLists(EFI_HII_HANDLE Handle, UINTN *Size, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  EFI_STATUS ListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle);
  EFI_STATUS NewStr(EFI_HII_HANDLE Handle, EFI_STRING_ID *Id, const CHAR8 *Language, const CHAR16 *LanguageName,
                    const CHAR16 *Text);
  EFI_STATUS GetStr(const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING Out, UINTN *Size);
  EFI_STATUS SetStr(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR8 *Language, const CHAR16 *Text);
  EFI_STATUS GetLangs(EFI_HII_HANDLE Handle, CHAR8 *Out, UINTN *Size);

 // The protocol records and their way back to this object.
  struct Interfaces;

 private:
  PackageList *Find(EFI_HII_HANDLE Handle);
  const PackageList *Find(EFI_HII_HANDLE Handle) const;
  EFI_STATUS Parse(const EFI_HII_PACKAGE_LIST_HEADER *List, PackageList *Out) const;
  std::vector<uint8_t> Export(const PackageList &List) const;

  Firmware &Fw;
  std::unique_ptr<Interfaces> Ifs;
  EFI_HANDLE ProtocolHandle = nullptr;
  std::map<EFI_HII_HANDLE, PackageList> Lists;
  std::vector<EFI_HII_HANDLE> Order;
  uintptr_t NextHandle = 0x4848000;  // handles are opaque tokens, never dereferenced
};

// Parses the string blocks of one string package (header included).
// False when the package is malformed.
bool ParseStringPackage(const uint8_t *Package, size_t Length, HiiDatabase::StringPackage *Out);

}  // namespace hostfw
