// Helpers over the HII database, string, configuration routing and form
// browser services.
//
// Package data format: each package handed to HiiAddPackages is a byte
// array whose first 4 bytes are a little-endian UINT32 giving the array's
// total length including those 4 bytes, followed by the package itself
// (EFI_HII_PACKAGE_HEADER and body), as the form and string compilers
// emit them. The helper strips the length word, concatenates the packages
// behind an EFI_HII_PACKAGE_LIST_HEADER and closes the list with an end
// package.
//
// Configuration headers have the form
//   GUID=<32 hex: the GUID's 16 bytes in memory order, lower case>
//   &NAME=<each UCS-2 character of the name as 4 lower-case hex digits>
//   &PATH=<the device path's bytes, end node included, lower case hex>
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Hii.h"
#include "uefi/SystemTable.h"

// Registers the packages (a null-terminated list) under PackageListGuid
// with DeviceHandle (optional) as the list's device. Returns the new HII
// handle, or null when a service is missing, a package is malformed (its
// length word below 4 + a package header, or disagreeing with the
// package header's length), memory is short or the database refuses.
EFI_HII_HANDLE HiiAddPackageArray(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                  const VOID *const *Packages);
// The same with the packages as arguments, the last one null.
EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
// Accepts null.
VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle);

// A pool copy of the string in Language, or when Language is null in the
// platform language ("PlatformLang" variable) and failing that the list's
// first language. Null when not found or out of memory. The caller frees.
EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);
// Sets string StringId (0: adds a new string) in every language of
// SupportedLanguages (a ';'-separated list), or in all languages of the
// package list when that is null. Returns the string's identifier, 0 on
// failure.
EFI_STRING_ID HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String,
                           const CHAR8 *SupportedLanguages);

// The configuration header for Guid, Name (optional: empty NAME) and a
// device path (see the top of this file). New pool string the caller
// frees; null for a null Guid, an invalid path or no memory.
EFI_STRING HiiConstructConfigHdrForPath(const EFI_GUID *Guid, const CHAR16 *Name,
                                        const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The same with the device path of DriverHandle; null when it has none.
EFI_STRING HiiConstructConfigHdr(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle);
// True when ConfigHdr begins with the GUID and (unless Name is null) the
// NAME element for Name, each followed by '&' or the end of the string.
// Hex digits compare without regard to case.
BOOLEAN HiiIsConfigHdrMatch(const CHAR16 *ConfigHdr, const EFI_GUID *Guid, const CHAR16 *Name);

// Reads the form browser's current (uncommitted) data of the varstore
// VariableGuid/VariableName into Buffer (BufferSize bytes). Fails when
// the browser or routing service is missing or has no data for it
// (EFI_NOT_FOUND), memory is short, or the data does not fit.
[[nodiscard]] EFI_STATUS HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName,
                                           UINTN BufferSize, UINT8 *Buffer);
