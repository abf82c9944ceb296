// In-process images: registration, LoadImage, StartImage, Exit and
// UnloadImage with the loaded image protocol.
#include <algorithm>
#include <cstring>

#include "hostfw/Images.h"
#include "uefi/DevicePathProtocols.h"

namespace hostfw {

namespace {

// Each byte becomes one UTF-16 unit with no decoding, so names should be plain ASCII.
std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// True when Path ends, at a node boundary, with exactly the nodes of File.
bool EndsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const std::vector<uint8_t> &File) {
  size_t Size = DevicePathSize(Path);
  if (Size == 0 || File.empty()) {
    return false;
  }
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  while (Offset < Size) {
    // Only the offset that leaves exactly File's length can match: with a 40-byte Path and a
    // 24-byte File that is offset 16, and only if a node starts there.
    if (Size - Offset == File.size() && std::memcmp(Bytes + Offset, File.data(), File.size()) == 0) {
      return true;
    }
    size_t Length = Bytes[Offset + 2] | (Bytes[Offset + 3] << 8);
    // A node's length includes its 4-byte header. A smaller value is malformed, and zero would
    // keep the loop at the same offset forever.
    if (Length < 4) {
      return false;
    }
    Offset += Length;
  }
  return false;
}

}  // namespace

// The core image gets no Desc, which is what makes DoStartImage, DoExit and DoUnloadImage refuse
// it. It serves as the parent when LoadImageByName is given none.
void FirmwareImages::InitCoreImage() {
  auto I = std::make_unique<Image>();
  I->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  I->Loaded.SystemTable = &St;
  I->Loaded.ImageCodeType = EfiBootServicesCode;
  I->Loaded.ImageDataType = EfiBootServicesData;
  I->Started = true;
  EFI_HANDLE Handle = nullptr;
  (void)Install(&Handle, &gEfiLoadedImageProtocolGuid, &I->Loaded, false);
  I->H = FindHandle(Handle);
  CoreImageHandle = Handle;
  Images.emplace(I->H, std::move(I));
}

EFI_DEVICE_PATH_PROTOCOL *FirmwareImages::RegisterImage(ImageDesc Desc) {
  if (Desc.FilePath.empty()) {
    Desc.FilePath = DevicePathBuilder().File(Widen(Desc.Name)).Bytes();
  }
  // Each descriptor has its own heap block, so the returned path and the pointers images keep to
  // it stay valid when the list grows.
  ImageDescs.push_back(std::make_unique<ImageDesc>(std::move(Desc)));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ImageDescs.back()->FilePath.data());
}

// The descriptor's address stands in for the file contents: DoLoadImage compares it with Source
// and does not read through it.
const void *FirmwareImages::ImageBuffer(const std::string &Name) const {
  for (const auto &Desc : ImageDescs) {
    if (Desc->Name == Name) {
      return Desc.get();
    }
  }
  return nullptr;
}

EFI_STATUS FirmwareImages::LoadImageByName(const std::string &Name, EFI_HANDLE *ImageHandle, EFI_HANDLE Parent) {
  for (const auto &Desc : ImageDescs) {
    if (Desc->Name == Name) {
      return DoLoadImage(Parent == nullptr ? CoreImageHandle : Parent,
                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Desc->FilePath.data()), nullptr, 0,
                         ImageHandle);
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FirmwareImages::DoLoadImage(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                                       UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == nullptr || FindProtocol(FindHandle(Parent), &gEfiLoadedImageProtocolGuid) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *ImageHandle = nullptr;
  const ImageDesc *Desc = nullptr;
  for (const auto &Candidate : ImageDescs) {
    // A Source buffer decides by address alone, even when a Path is given too. Otherwise the first
    // registered image whose file path ends Path wins.
    if (Source != nullptr ? Source == Candidate.get() : (Path != nullptr && EndsWith(Path, Candidate->FilePath))) {
      Desc = Candidate.get();
      break;
    }
  }
  if (Desc == nullptr) {
    return Source != nullptr ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
  }
  // Counted before anything is built, so a refused allocation leaves nothing to undo and the
  // caller's handle stays null.
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto I = std::make_unique<Image>();
  I->Desc = Desc;
  I->Options = Desc->LoadOptions;
  // As a firmware loads from a device: the loaded image's file path is what
  // follows the device's own path, and the loaded-image device path is
  // the two together.
  EFI_HANDLE Device = Desc->DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *File = Path;
  if (Path != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = Device != nullptr ? DevicePathOf(Device) : nullptr;
    long Prefix = DevicePath != nullptr ? MatchDevicePathPrefix(DevicePath, Path) : -1;
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Located = nullptr;
    if (Prefix >= 0) {
      // Prefix is a byte offset: if the device's nodes take 20 bytes at the start of Path, the
      // file path begins at byte 20.
      File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(Path) + Prefix);
    } else if (Device == nullptr &&
               !EFI_ERROR(DoLocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Located))) {
      Device = Located;
      File = Remaining;
      Prefix = 0;
    }
    if (Prefix < 0 && DevicePath != nullptr) {
      // A path relative to the device: the full path puts the device first.
      size_t DeviceBytes = DevicePathSize(DevicePath) - END_DEVICE_PATH_LENGTH;
      const uint8_t *DeviceNodes = reinterpret_cast<const uint8_t *>(DevicePath);
      I->FullPath.assign(DeviceNodes, DeviceNodes + DeviceBytes);
    }
    I->FullPath.insert(I->FullPath.end(), reinterpret_cast<uint8_t *>(Path),
                       reinterpret_cast<uint8_t *>(Path) + DevicePathSize(Path));
  }
  if (File != nullptr) {
    I->FilePath.assign(reinterpret_cast<uint8_t *>(File), reinterpret_cast<uint8_t *>(File) + DevicePathSize(File));
  } else {
    // Loaded from a buffer without a path: the registered path is used, and FullPath stays empty,
    // so no loaded-image device path is installed below.
    I->FilePath = Desc->FilePath;
  }
  EFI_LOADED_IMAGE_PROTOCOL &L = I->Loaded;
  L.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  L.ParentHandle = Parent;
  L.SystemTable = &St;
  L.DeviceHandle = Device;
  // The protocol points into vectors the Image owns, so changing FilePath or Options later means
  // refreshing these pointers, as SetLoadOptions does.
  L.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(I->FilePath.data());
  L.LoadOptionsSize = static_cast<UINT32>(I->Options.size());
  L.LoadOptions = I->Options.empty() ? nullptr : I->Options.data();
  L.ImageBase = reinterpret_cast<VOID *>(Desc->Entry);
  L.ImageSize = EFI_PAGE_SIZE;
  L.ImageCodeType = Desc->Driver ? EfiBootServicesCode : EfiLoaderCode;
  L.ImageDataType = Desc->Driver ? EfiBootServicesData : EfiLoaderData;
  L.Unload = Desc->Unload;
  EFI_HANDLE Handle = nullptr;
  (void)Install(&Handle, &gEfiLoadedImageProtocolGuid, &I->Loaded, false);
  if (!I->FullPath.empty()) {
    (void)Install(&Handle, &gEfiLoadedImageDevicePathProtocolGuid, I->FullPath.data(), false);
  }
  I->H = FindHandle(Handle);
  // Only the owning pointer moves; the Image keeps its address, on which the interfaces just
  // installed depend.
  Images.emplace(I->H, std::move(I));
  *ImageHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareImages::SetLoadOptions(EFI_HANDLE ImageHandle, const std::vector<uint8_t> &Options) {
  auto It = Images.find(FindHandle(ImageHandle));
  if (It == Images.end()) {
    return EFI_INVALID_PARAMETER;
  }
  Image &I = *It->second;
  I.Options = Options;
  I.Loaded.LoadOptionsSize = static_cast<UINT32>(I.Options.size());
  I.Loaded.LoadOptions = I.Options.empty() ? nullptr : I.Options.data();
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareImages::SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Text) {
  // The terminating null is counted: two characters give 6 bytes, and an empty text still gives 2,
  // so LoadOptions is not null then.
  std::vector<uint8_t> Bytes((Text.size() + 1) * 2, 0);
  std::memcpy(Bytes.data(), Text.data(), Text.size() * 2);
  return SetLoadOptions(ImageHandle, Bytes);
}

EFI_STATUS FirmwareImages::DoStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  auto It = Images.find(FindHandle(ImageHandle));
  // Started is not cleared after a run, so a driver that stays loaded cannot be started again.
  if (It == Images.end() || It->second->Started || It->second->Desc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Image *I = It->second.get();
  I->Started = true;
  I->Running = true;
  std::jmp_buf Jump;
  // Jump lives in this stack frame, so ExitJump is valid only while the entry point runs and is
  // cleared afterwards.
  I->ExitJump = &Jump;
  EFI_TPL StartTpl = Tpl;
  size_t Depth = Running.size();
  Running.push_back(I);
  volatile EFI_STATUS Status = EFI_SUCCESS;
  if (setjmp(Jump) == 0) {
    Status = I->Desc->Entry(ImageHandle, &St);
    I->ExitDataSize = 0;
    I->ExitData = nullptr;
  } else {
    // Back from Exit (or a reset) possibly deep inside the image.
    Status = I->ExitStatus;
    // The jump skips any TPL restore the image still had to make, so the level from before the
    // start is put back here.
    Tpl = StartTpl;
  }
  // Cutting back to the saved depth, instead of popping one entry, also drops nested images whose
  // own return was jumped over.
  Running.resize(Depth);
  I->Running = false;
  I->ExitJump = nullptr;
  if (ExitDataSize != nullptr) {
    *ExitDataSize = I->ExitDataSize;
  }
  // The exit data passes to a caller that asks for it; otherwise it is freed here, since nobody
  // else would learn its address.
  if (ExitData != nullptr) {
    *ExitData = I->ExitData;
  } else if (I->ExitData != nullptr) {
    (void)PoolFree(I->ExitData);
  }
  // Applications end with their return; drivers stay unless they failed.
  if (!I->Desc->Driver || EFI_ERROR(Status)) {
    (void)ReleaseImage(I);
  }
  return Status;
}

EFI_STATUS FirmwareImages::DoExit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data) {
  auto It = Images.find(FindHandle(ImageHandle));
  if (It == Images.end() || It->second->Desc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Image *I = It->second.get();
  // Exit on an image that was loaded but not started simply unloads it.
  if (!I->Started) {
    return ReleaseImage(I);
  }
  // Only the innermost running image may exit. If A started B, an Exit for A is refused until B
  // has ended, and so is one for a driver whose entry point has already returned.
  if (Running.empty() || Running.back() != I) {
    return EFI_INVALID_PARAMETER;
  }
  I->ExitStatus = Status;
  I->ExitDataSize = Data != nullptr ? DataSize : 0;
  I->ExitData = Data;
  std::longjmp(*I->ExitJump, 1);
}

EFI_STATUS FirmwareImages::DoUnloadImage(EFI_HANDLE ImageHandle) {
  auto It = Images.find(FindHandle(ImageHandle));
  // A running image still has its entry point on the stack, so it cannot be unloaded.
  if (It == Images.end() || It->second->Desc == nullptr || It->second->Running) {
    return EFI_INVALID_PARAMETER;
  }
  Image *I = It->second.get();
  if (I->Started) {
    if (I->Loaded.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // The pointer is read from the protocol, not from Desc, so a handler the image installed while
    // running is the one called. If it fails, the image stays loaded.
    EFI_STATUS Status = I->Loaded.Unload(ImageHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return ReleaseImage(I);
}

// Closes what the image still has open and removes its protocols.
EFI_STATUS FirmwareImages::ReleaseImage(Image *I) {
  Handle *H = I->H;
  for (Handle *Other : HandleOrder) {
    for (ProtocolIf &P : Other->Protocols) {
      P.Opens.erase(std::remove_if(P.Opens.begin(), P.Opens.end(),
                                   [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &O) { return O.AgentHandle == H; }),
                    P.Opens.end());
    }
  }
  if (H->Live) {
    (void)Uninstall(H, &gEfiLoadedImageDevicePathProtocolGuid, I->FullPath.empty() ? nullptr : I->FullPath.data());
    EFI_STATUS Status = Uninstall(H, &gEfiLoadedImageProtocolGuid, &I->Loaded);
    if (EFI_ERROR(Status)) {
      // The failure is only reported; the image is erased all the same.
      Fail("the loaded image protocol of an unloaded image is still in use");
    }
  }
  // This frees the Image together with the interface and path bytes its protocols pointed to, so
  // it has to come after the uninstalls.
  Images.erase(H);
  return EFI_SUCCESS;
}

}  // namespace hostfw
