/*
 * Simulates a network card that hands out a boot file, and records what its callers asked for.
 * Create fills the load-file and PXE tables and installs the device path, plus whichever of the
 * two protocols the options select, on one new handle. LoadFile and Stop read the device's public
 * fields at call time, so a change between calls takes effect at once. They are linked through
 * StartedElsewhere, which makes LoadFile refuse until Stop clears it.
 */
#include "hostfw/storage/NetBoot.h"

#include <cstring>

namespace hostfw::storage {

struct NetBootOps {
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
    NetBootDevice *Self = reinterpret_cast<NetBootDevice::LoadFileRecord *>(This)->Self;
    // Counting and recording come before the checks, so refused calls are logged too. Entry n - 1
    // of BootPolicies and of FilePaths belongs to call n.
    unsigned Call = ++Self->LoadFileCalls;
    Self->BootPolicies.push_back(BootPolicy);
    size_t PathSize = FilePath == nullptr ? 0 : DevicePathSize(FilePath);
    const uint8_t *PathBytes = reinterpret_cast<const uint8_t *>(FilePath);
    // A null path is logged as an empty entry, which keeps the lists in step.
    Self->FilePaths.emplace_back(PathBytes, PathBytes + PathSize);
    if (FilePath == nullptr || BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Comes before the size query, so that is refused too. Every call uses up a number: with 2 in
    // AlreadyStartedCalls, a size query as call 1 works and the copy as call 2 is refused.
    if (Self->StartedElsewhere || Self->AlreadyStartedCalls.count(Call) != 0) {
      return EFI_ALREADY_STARTED;
    }
    if (Buffer == nullptr || *BufferSize < Self->File.size()) {
      *BufferSize = Self->File.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // Only a call whose buffer is large enough gets this far; a short one is told the size
    // instead.
    if (EFI_ERROR(Self->FailTransfer)) {
      return Self->FailTransfer;
    }
    std::memcpy(Buffer, Self->File.data(), Self->File.size());
    *BufferSize = Self->File.size();
    return EFI_SUCCESS;
  }

  static NetBootDevice *OfPxe(EFI_PXE_BASE_CODE_PROTOCOL *This) {
    return reinterpret_cast<NetBootDevice::PxeRecord *>(This)->Self;
  }

  static EFI_STATUS EFIAPI Start(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
    NetBootDevice *Self = OfPxe(This);
    // Follows only the started flag that callers can see through the Mode pointer.
    // StartedElsewhere has no effect here.
    if (Self->Mode.Started) {
      return EFI_ALREADY_STARTED;
    }
    Self->Mode.Started = TRUE;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
    NetBootDevice *Self = OfPxe(This);
    Self->StopCalls++;
    // A scripted error leaves both started flags as they were.
    if (EFI_ERROR(Self->StopStatus)) {
      return Self->StopStatus;
    }
    // Even when the stop is ignored the caller is told it succeeded, and finds out only when
    // LoadFile refuses again.
    if (!Self->StopIgnored) {
      Self->StartedElsewhere = false;
      Self->Mode.Started = FALSE;
    }
    return EFI_SUCCESS;
  }

  // Args is deduced from the type of each table entry it is assigned to, so this one body stands
  // in for functions with different parameters.
  template <typename... Args>
  static EFI_STATUS EFIAPI NotSimulated(EFI_PXE_BASE_CODE_PROTOCOL *, Args...) {
    return EFI_UNSUPPORTED;
  }
};

std::unique_ptr<NetBootDevice> NetBootDevice::Create(Firmware &Fw, NetBootOptions Opts) {
  std::unique_ptr<NetBootDevice> D(new NetBootDevice(Fw));
  D->Opts = std::move(Opts);
  // LoadFile serves this copy, so later changes go to File and not to the options.
  D->File = D->Opts.File;
  D->PathBytes = D->Opts.Path.Bytes();
  D->LoadFileIf.LoadFile.LoadFile = NetBootOps::LoadFile;
  D->LoadFileIf.Self = D.get();
  EFI_PXE_BASE_CODE_PROTOCOL &P = D->PxeIf.Pxe;
  P.Revision = 0x00010000;
  P.Start = NetBootOps::Start;
  P.Stop = NetBootOps::Stop;
  P.Dhcp = NetBootOps::NotSimulated;
  P.Discover = NetBootOps::NotSimulated;
  P.Mtftp = NetBootOps::NotSimulated;
  P.UdpWrite = NetBootOps::NotSimulated;
  P.UdpRead = NetBootOps::NotSimulated;
  P.SetIpFilter = NetBootOps::NotSimulated;
  P.Arp = NetBootOps::NotSimulated;
  P.SetParameters = NetBootOps::NotSimulated;
  P.SetStationIp = NetBootOps::NotSimulated;
  P.SetPackets = NetBootOps::NotSimulated;
  P.Mode = &D->Mode;
  D->PxeIf.Self = D.get();
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The first install creates the handle and the later ones add to it. Each step runs only if the
  // one before succeeded, so Status holds the first failure.
  EFI_STATUS Status = Bs->InstallProtocolInterface(&D->Owner, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   D->PathBytes.data());
  if (!EFI_ERROR(Status) && D->Opts.LoadFile) {
    Status = Bs->InstallProtocolInterface(&D->Owner, &gEfiLoadFileProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &D->LoadFileIf.LoadFile);
  }
  if (!EFI_ERROR(Status) && D->Opts.Pxe) {
    Status = Bs->InstallProtocolInterface(&D->Owner, &gEfiPxeBaseCodeProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &D->PxeIf.Pxe);
  }
  if (EFI_ERROR(Status)) {
    Fw.Fail("storage: cannot install the network boot device");
    return nullptr;
  }
  return D;
}

NetBootDevice::~NetBootDevice() {
  if (Owner == nullptr || !Fw.IsHandle(Owner)) {
    return;
  }
  // The device path goes last: a handle disappears with its last protocol, and the other two
  // uninstalls still need it.
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  if (Opts.Pxe) {
    (void)Bs->UninstallProtocolInterface(Owner, &gEfiPxeBaseCodeProtocolGuid, &PxeIf.Pxe);
  }
  if (Opts.LoadFile) {
    (void)Bs->UninstallProtocolInterface(Owner, &gEfiLoadFileProtocolGuid, &LoadFileIf.LoadFile);
  }
  (void)Bs->UninstallProtocolInterface(Owner, &gEfiDevicePathProtocolGuid, PathBytes.data());
}

}  // namespace hostfw::storage
