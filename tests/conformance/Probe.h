// What the conformance application and its driver image share: the probe
// protocol through which the driver reports what it did, and the GUIDs of
// the test protocols its driver binding manages.
#pragma once

#include "runtime/Globals.h"
#include "uefi/DriverBinding.h"
#include "uefi/Uefi.h"

// Installed by the application; the driver image finds it with
// LocateProtocol and records each step ("bus.start", "bus.stop(1)", ...).
struct CONFORMANCE_PROBE_PROTOCOL {
  VOID(EFIAPI *Record)(CONFORMANCE_PROBE_PROTOCOL *This, const CHAR8 *Word);
};

inline constexpr EFI_GUID kConformanceProbeGuid = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xD4, 0x01}};
// A bus controller: the driver image binds to it and makes one child.
inline constexpr EFI_GUID kConformanceBusIoGuid = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xD4, 0x02}};
// The child's protocol: the application's own leaf driver binds to it.
inline constexpr EFI_GUID kConformanceChildIoGuid = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xD4, 0x03}};
// Vendor node GUID of the child's device path (after its parent's path).
inline constexpr EFI_GUID kConformanceChildNodeGuid = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xD4, 0x04}};

// The usual Supported() test: the protocol is there and nobody, this
// driver included, holds it BY_DRIVER.
inline EFI_STATUS DriverCanTake(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Protocol, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, Protocol, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// File name of the driver image, beside the application.
#define CONFORMANCE_DRIVER_FILE u"\\ConformanceDriver.efi"
// Version of the driver image's binding.
inline constexpr UINT32 kConformanceDriverVersion = 0x24;

// The driver image's entry point.
EFI_STATUS EFIAPI ConformanceDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
