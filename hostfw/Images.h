// Images: in-process images registered by name or path, loading, starting,
// exit from any depth, unloading, and the firmware's own image.
#pragma once

#include <csetjmp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/Protocols.h"
#include "uefi/LoadedImage.h"

namespace hostfw {

// An in-process image: what LoadImage finds for a device path.
struct ImageDesc {
  std::string Name;  // also the file-name node of its default path
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  EFI_IMAGE_UNLOAD Unload = nullptr;  // preset in the loaded image; images may set their own
  bool Driver = false;  // boot-service driver (stays loaded) or application
  std::vector<uint8_t> LoadOptions;  // default load options of every load
  std::vector<uint8_t> FilePath;  // empty: a file node with Name
  EFI_HANDLE DeviceHandle = nullptr;
};

class FirmwareImages : public FirmwareProtocols {
 public:
  // The record of a loaded image.
  struct Image {
    Handle *H = nullptr;
    const ImageDesc *Desc = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL Loaded{};
    std::vector<uint8_t> Options;
    std::vector<uint8_t> FilePath;
    std::vector<uint8_t> FullPath;
    bool Started = false;
    bool Running = false;
    std::jmp_buf *ExitJump = nullptr;
    EFI_STATUS ExitStatus = EFI_SUCCESS;
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
  };

  // Image handle of the firmware itself: parent of loaded images and agent
  // of HandleProtocol.
  EFI_HANDLE CoreImage() const { return CoreImageHandle; }
  // Registers an image; returns its file path (owned by the firmware).
  EFI_DEVICE_PATH_PROTOCOL *RegisterImage(ImageDesc Desc);
  // LoadImage of a registered image by name; null handle on failure.
  EFI_STATUS LoadImageByName(const std::string &Name, EFI_HANDLE *ImageHandle, EFI_HANDLE Parent = nullptr);
  // Replaces the load options a loaded image sees (boot-manager style).
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::vector<uint8_t> &Options);
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Text);  // with terminator
  // Token a SourceBuffer may point at to load a registered image.
  const void *ImageBuffer(const std::string &Name) const;

 protected:
  explicit FirmwareImages(const Options &Opts) : FirmwareProtocols(Opts) {}

  EFI_STATUS DoLoadImage(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN SourceSize,
                         EFI_HANDLE *ImageHandle);
  EFI_STATUS DoStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS DoExit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data);
  EFI_STATUS DoUnloadImage(EFI_HANDLE ImageHandle);
  EFI_STATUS ReleaseImage(Image *I);
  void InitCoreImage();

  EFI_HANDLE CoreImageHandle = nullptr;
  std::vector<std::unique_ptr<ImageDesc>> ImageDescs;
  std::map<Handle *, std::unique_ptr<Image>> Images;
  std::vector<Image *> Running;
};

}  // namespace hostfw
