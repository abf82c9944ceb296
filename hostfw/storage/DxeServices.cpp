/*
 * Builds a DXE services table in which Dispatch alone does any work, and publishes it to the
 * firmware as a configuration table. Create fills the table, publishes it and then records it in
 * gLiveTable; the static Dispatch finds its object through that pointer, and the destructor clears
 * it. Sharing this one pointer is why Create refuses a second table while the first lives.
 */
#include "hostfw/storage/DxeServices.h"

#include <cstring>

namespace hostfw::storage {

namespace {

// Dispatch takes no arguments: the one live table is found here.
DxeServicesTable *gLiveTable = nullptr;

// The argument types are deduced from the member being assigned, so one template fits all the
// differing signatures.
template <typename... Args>
EFI_STATUS EFIAPI NotSimulated(Args...) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::unique_ptr<DxeServicesTable> DxeServicesTable::Create(Firmware &Fw, DispatchHook Hook) {
  if (gLiveTable != nullptr) {
    Fw.Fail("storage: a DXE services table already exists");
    return nullptr;
  }
  std::unique_ptr<DxeServicesTable> Table(new DxeServicesTable(Fw));
  DXE_SERVICES &S = Table->Services;
  S.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  S.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  S.AddMemorySpace = NotSimulated;
  S.AllocateMemorySpace = NotSimulated;
  S.FreeMemorySpace = NotSimulated;
  S.RemoveMemorySpace = NotSimulated;
  S.GetMemorySpaceDescriptor = NotSimulated;
  S.SetMemorySpaceAttributes = NotSimulated;
  S.GetMemorySpaceMap = NotSimulated;
  S.AddIoSpace = NotSimulated;
  S.AllocateIoSpace = NotSimulated;
  S.FreeIoSpace = NotSimulated;
  S.RemoveIoSpace = NotSimulated;
  S.GetIoSpaceDescriptor = NotSimulated;
  S.GetIoSpaceMap = NotSimulated;
  S.Dispatch = Dispatch;
  S.Schedule = NotSimulated;
  S.Trust = NotSimulated;
  S.ProcessFirmwareVolume = NotSimulated;
  S.SetMemorySpaceCapabilities = NotSimulated;
  Table->OnDispatch = std::move(Hook);
  if (EFI_ERROR(Fw.BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &Table->Services))) {
    Fw.Fail("storage: cannot publish the DXE services table");
    return nullptr;
  }
  // Set only now: if publishing fails, the destructor does not find itself here and leaves the
  // firmware's configuration tables alone.
  gLiveTable = Table.get();
  return Table;
}

DxeServicesTable::~DxeServicesTable() {
  if (gLiveTable == this) {
    gLiveTable = nullptr;
    (void)Fw.BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr);
  }
}

EFI_STATUS EFIAPI DxeServicesTable::Dispatch() {
  DxeServicesTable *Self = gLiveTable;
  if (Self == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Counted before the hook is looked at, so calls without a hook count too.
  Self->Calls++;
  return Self->OnDispatch ? Self->OnDispatch() : EFI_NOT_FOUND;
}

}  // namespace hostfw::storage
