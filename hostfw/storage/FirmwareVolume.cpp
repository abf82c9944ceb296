/*
 * Serves UEFI firmware volume reads from files held in memory. Create builds the device path,
 * fills a protocol table with the FvOps functions and installs both on a new handle. Callers then
 * enter through that table, and the two read calls get back to the volume through the Self pointer
 * stored behind it. A read finds the file by GUID, picks or builds its bytes and passes them to
 * Deliver, which either allocates or fills the caller's buffer. The installed interfaces point
 * into the object, so it must live as long as they are in use.
 */
#include "hostfw/storage/FirmwareVolume.h"

#include <cstring>

namespace hostfw::storage {

struct FvOps {
  // The cast holds only while Fv is the first member of FvRecord and callers pass the installed
  // table itself, not a copy of it.
  static FirmwareVolume *Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
    return reinterpret_cast<const FirmwareVolume::FvRecord *>(This)->Self;
  }

  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
    if (Attributes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Attributes = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                                    UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
    FirmwareVolume *Self = Of(This);
    // Counted before the checks, so rejected calls and scripted failures show up in ReadFileCalls
    // too.
    Self->ReadFiles++;
    if (Name == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
        AuthenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Tested before the lookup, so a scripted failure also hides whether the file exists.
    // EFI_ERROR is false for warning codes, so setting one of those changes nothing.
    if (EFI_ERROR(Self->FailReadFile)) {
      return Self->FailReadFile;
    }
    const FirmwareVolume::FvFile *File = Self->Find(Name);
    if (File == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Type, attributes and authentication status are filled in before the size is tested, so a
    // caller that gets EFI_BUFFER_TOO_SMALL already has them.
    std::vector<uint8_t> Data = FirmwareVolume::Image(*File);
    *FoundType = File->Type;
    *FileAttributes = 0;
    *AuthenticationStatus = 0;
    // A null Buffer is a pure size query. It differs from a null *Buffer, which makes Deliver
    // allocate.
    if (Buffer == nullptr) {
      *BufferSize = Data.size();
      return EFI_SUCCESS;
    }
    return Self->Deliver(Data, Buffer, BufferSize);
  }

  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus) {
    FirmwareVolume *Self = Of(This);
    Self->ReadSections++;
    // Unlike ReadFile, a null Buffer is an error here: there is no size query without a buffer
    // pointer.
    if (Name == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Self->FailReadSection)) {
      return Self->FailReadSection;
    }
    const FirmwareVolume::FvFile *File = Self->Find(Name);
    if (File == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Seen counts only the sections that match the type. With types A, B, A, asking for A instance
    // 1 skips B and returns the third section, while EFI_SECTION_ALL instance 1 returns B.
    UINTN Seen = 0;
    for (const FvSection &Section : File->Sections) {
      if (SectionType != EFI_SECTION_ALL && Section.Type != SectionType) {
        continue;
      }
      if (Seen++ == SectionInstance) {
        *AuthenticationStatus = 0;
        return Self->Deliver(Section.Data, Buffer, BufferSize);
      }
    }
    // Reached when the instance number is too high, and for raw files, whose section list is
    // empty.
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 Count,
                                     EFI_FV_WRITE_POLICY Policy, EFI_FV_WRITE_FILE_DATA *Data) {
    // Contents change only through AddFile and AddRawFile, never through the protocol.
    return EFI_WRITE_PROTECTED;
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                       EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                       EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Type,
                                   UINTN *BufferSize, VOID *Buffer) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Type,
                                   UINTN BufferSize, const VOID *Buffer) {
    return EFI_UNSUPPORTED;
  }
};

std::unique_ptr<FirmwareVolume> FirmwareVolume::Create(Firmware &Fw, const EFI_GUID &VolumeName,
                                                       const DevicePathBuilder &Prefix) {
  std::unique_ptr<FirmwareVolume> Volume(new FirmwareVolume(Fw));
  DevicePathBuilder Path = Prefix;
  // The node body is just the volume's GUID, copied byte for byte.
  std::vector<uint8_t> Body(sizeof(EFI_GUID));
  std::memcpy(Body.data(), &VolumeName, sizeof(EFI_GUID));
  Path.Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Body);
  // Kept in a member because the firmware holds a pointer to these bytes. They must not change or
  // move until the destructor has uninstalled them.
  Volume->PathBytes = Path.Bytes();
  EFI_FIRMWARE_VOLUME2_PROTOCOL &Fv = Volume->Record.Fv;
  Fv.GetVolumeAttributes = FvOps::GetAttributes;
  Fv.SetVolumeAttributes = FvOps::SetAttributes;
  Fv.ReadFile = FvOps::ReadFile;
  Fv.ReadSection = FvOps::ReadSection;
  Fv.WriteFile = FvOps::WriteFile;
  Fv.GetNextFile = FvOps::GetNextFile;
  Fv.KeySize = 8;
  Fv.GetInfo = FvOps::GetInfo;
  Fv.SetInfo = FvOps::SetInfo;
  // The object stays at one heap address when the unique_ptr is moved, so Self remains valid for
  // the caller of Create.
  Volume->Record.Self = Volume.get();
  // Owner is still null here, which asks the firmware for a new handle. The final nullptr ends the
  // list of GUID and interface pairs.
  if (EFI_ERROR(Fw.BootServices()->InstallMultipleProtocolInterfaces(
          &Volume->Owner, &gEfiDevicePathProtocolGuid, Volume->PathBytes.data(), &gEfiFirmwareVolume2ProtocolGuid,
          &Volume->Record.Fv, nullptr))) {
    Fw.Fail("storage: cannot install a firmware volume");
    return nullptr;
  }
  return Volume;
}

FirmwareVolume::~FirmwareVolume() {
  // Nothing to undo if no handle was made or the firmware no longer knows it. The uninstall has to
  // name the same interface pointers that Create installed.
  if (Owner != nullptr && Fw.IsHandle(Owner)) {
    (void)Fw.BootServices()->UninstallMultipleProtocolInterfaces(Owner, &gEfiDevicePathProtocolGuid, PathBytes.data(),
                                                                 &gEfiFirmwareVolume2ProtocolGuid, &Record.Fv,
                                                                 nullptr);
  }
}

void FirmwareVolume::AddFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, std::vector<FvSection> Sections) {
  // No check for duplicates: Find returns the first match, so a second file with the same name is
  // stored but never read.
  Files.emplace_back(Name, FvFile{Type, false, {}, std::move(Sections)});
}

void FirmwareVolume::AddRawFile(const EFI_GUID &Name, std::vector<uint8_t> Data) {
  Files.emplace_back(Name, FvFile{EFI_FV_FILETYPE_RAW, true, std::move(Data), {}});
}

const FirmwareVolume::FvFile *FirmwareVolume::Find(const EFI_GUID *Name) const {
  for (const auto &[Guid, File] : Files) {
    if (SameGuid(Guid, *Name)) {
      return &File;
    }
  }
  return nullptr;
}

// Padding goes before a section, not after the last one. Sections with 5 and 2 data bytes give 9
// bytes, 3 zeros up to offset 12, then 6 bytes: 18 in all.
std::vector<uint8_t> FirmwareVolume::Image(const FvFile &File) {
  if (File.Raw) {
    return File.RawData;
  }
  std::vector<uint8_t> Out;
  for (const FvSection &Section : File.Sections) {
    while (Out.size() % 4 != 0) {
      Out.push_back(0);
    }
    // The size field counts the header too and is stored low byte first in three bytes. 300 data
    // bytes give 304, written as 30 01 00 in hex.
    size_t Size = 4 + Section.Data.size();
    Out.push_back(static_cast<uint8_t>(Size));
    Out.push_back(static_cast<uint8_t>(Size >> 8));
    Out.push_back(static_cast<uint8_t>(Size >> 16));
    Out.push_back(Section.Type);
    Out.insert(Out.end(), Section.Data.begin(), Section.Data.end());
  }
  return Out;
}

std::vector<uint8_t> FirmwareVolume::FileImage(const EFI_GUID &Name) const {
  const FvFile *File = Find(&Name);
  return File == nullptr ? std::vector<uint8_t>() : Image(*File);
}

EFI_STATUS FirmwareVolume::Deliver(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    VOID *Out = nullptr;
    // An empty file still gets a one-byte allocation, so the caller receives a real pool pointer
    // to free, with *BufferSize set to 0.
    if (EFI_ERROR(Fw.BootServices()->AllocatePool(EfiBootServicesData, Data.empty() ? 1 : Data.size(), &Out))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Out, Data.data(), Data.size());
    *Buffer = Out;
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  // Nothing is copied into a short buffer. The caller learns the full size and can call again.
  if (*BufferSize < Data.size()) {
    *BufferSize = Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(*Buffer, Data.data(), Data.size());
  *BufferSize = Data.size();
  return EFI_SUCCESS;
}

}  // namespace hostfw::storage
