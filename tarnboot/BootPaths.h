// The paths of a boot request as a person types them at a firmware prompt:
// short forms on the device Tarnboot came from or on a numbered file
// system, the device-path text form, and what to say when one does not
// lead to a file.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Uefi.h"

// The device path (pool; the caller frees it) for one path of the request:
//   fsN:\dir\file  the file on file system N, numbered as ListBootSources
//                  shows them (the backslash after the colon may be left out);
//   \dir\file      or any text whose first node is a file path: the file on
//                  the device Tarnboot was loaded from, when it has one;
//   anything else  the device-path text form, converted by the firmware's
//                  service where it has one, else by Tarnboot's own.
// What names the file in messages ("kernel"). On failure one line says
// what is wrong with Text: EFI_INVALID_PARAMETER (no device-path text),
// EFI_NOT_FOUND (no such file system), EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS BootPathFromText(EFI_HANDLE ImageHandle, const CHAR8 *What, const CHAR16 *Text,
                                          EFI_DEVICE_PATH_PROTOCOL **Path);

// After loading the What at Path failed with Status: one line naming the
// path and the part that failed (no device with that path, a device
// without a file system, no such file, a network controller without the
// TFTP service and the images that bring it), else the status.
VOID ReportLoadFailure(const CHAR8 *What, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_STATUS Status);

// The size of the file at Path when a file system holds it: EFI_SUCCESS
// with *Size; any error when the size cannot be told without loading.
[[nodiscard]] EFI_STATUS ProbeFileSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT64 *Size);

// The handles carrying a file system, in the order of their numbers
// (fs0:, fs1:, ...); *Handles is a pool array the caller frees.
[[nodiscard]] EFI_STATUS FileSystemHandles(UINTN *Count, EFI_HANDLE **Handles);

// Prints the file systems and network controllers Tarnboot can load from,
// each with the text to use for it in a path; marks the device Tarnboot
// was loaded from and says what a controller lacks for TFTP.
VOID ListBootSources(EFI_HANDLE ImageHandle);
