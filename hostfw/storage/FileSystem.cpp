/*
 * Serves the files of a host directory, or of a map in memory, to UEFI code through protocol
 * records filled with static functions. OpenVolume hands out a handle for the root; FileOps::Open
 * resolves a name against the handle it is called on, asks Lookup whether something is there and
 * gets a new handle from NewFile. Read, SetPosition and GetInfo go through FileSize, and Read also
 * through ReadAt, which hide the choice between the two stores. A handle stays in the set Files
 * until Close frees it; the destructor reports and frees the rest.
 */
#include "hostfw/storage/FileSystem.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace hostfw::storage {

// One open handle. Two handles on the same file are separate records, each with its own Position.
struct HostFileSystem::File {
  EFI_FILE_PROTOCOL Protocol;  // first: the protocol leads back to the record
  HostFileSystem *Fs;
  std::filesystem::path Relative;  // below the root, normalised; empty for the root
  // Decided by Lookup at open time and not looked up again.
  bool Directory;
  // Byte offset of the next Read; stays 0 for a directory.
  UINT64 Position;
};

namespace {

// Walks Name (backslash separated) from Base; false when it climbs above
// the root.
bool ResolveName(const std::filesystem::path &Base, const std::u16string &Name, std::filesystem::path *Out) {
  // Used as a stack of components. With Base EFI/boot and the name ..\Image it starts as EFI,
  // boot; the two dots drop boot, Image is pushed, and the result is EFI/Image.
  std::vector<std::string> Parts;
  // An empty name keeps all of Base and so resolves to Base itself.
  if (Name.empty() || Name[0] != u'\\') {
    for (const auto &Part : Base) {
      Parts.push_back(Part.string());
    }
  }
  std::string Current;
  auto Flush = [&]() -> bool {
    // Empty components come from a leading, doubled or trailing backslash and are dropped like a
    // single dot.
    if (Current.empty() || Current == ".") {
    } else if (Current == "..") {
      if (Parts.empty()) {
        return false;
      }
      Parts.pop_back();
    } else {
      Parts.push_back(Current);
    }
    Current.clear();
    return true;
  };
  for (char16_t C : Name) {
    if (C == u'\\') {
      if (!Flush()) {
        return false;
      }
    } else if (C < 0x80) {
      Current.push_back(static_cast<char>(C));
    } else {
      Current.push_back('?');  // the host names in tests are ASCII
    }
  }
  // The last component has no backslash after it, so the loop has not handled it yet.
  if (!Flush()) {
    return false;
  }
  std::filesystem::path Result;
  for (const auto &Part : Parts) {
    Result /= Part;
  }
  *Out = Result;
  return true;
}

std::u16string Widen(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

}  // namespace

// A friend of HostFileSystem, so that plain static functions, as the protocol's members must be,
// can reach its private state.
struct FileOps {
  using File = HostFileSystem::File;

  // This must be a pointer that came from NewFile; nothing here can tell otherwise.
  static File *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<File *>(This); }

  // Joining an empty path would add a trailing separator to RootDir, hence the separate case for
  // the root.
  static std::filesystem::path HostPath(const File *F) {
    return F->Relative.empty() ? F->Fs->RootDir : F->Fs->RootDir / F->Relative;
  }

  // Whether Relative names a file or a directory; false when nothing.
  static bool Lookup(const HostFileSystem *Fs, const std::filesystem::path &Relative, bool *Directory) {
    if (!Fs->InMemory) {
      // With an error_code, status reports trouble without throwing; a failed query then counts as
      // nothing there.
      std::error_code Error;
      auto Status = std::filesystem::status(Relative.empty() ? Fs->RootDir : Fs->RootDir / Relative, Error);
      *Directory = !Error && std::filesystem::is_directory(Status);
      return !Error && std::filesystem::exists(Status);
    }
    *Directory = true;
    // The root exists even before AddFile has given any file.
    if (Relative.empty()) {
      return true;
    }
    // Paths compare component by component, so whatever lies below boot sorts directly after boot,
    // ahead of a sibling such as boot-old. The first entry not less than Relative therefore
    // settles both questions: it is the file itself, or lies below the directory, or neither
    // exists.
    auto At = Fs->Memory.lower_bound(Relative);
    if (At != Fs->Memory.end() && At->first == Relative) {
      *Directory = false;
      return true;
    }
    // A directory when some file lies below it.
    std::string Prefix = Relative.string() + "/";
    return At != Fs->Memory.end() && At->first.string().compare(0, Prefix.size(), Prefix) == 0;
  }

  // Size is written on failure too, so callers must check the result before using it.
  static bool FileSize(const File *F, UINT64 *Size) {
    if (F->Fs->InMemory) {
      auto At = F->Fs->Memory.find(F->Relative);
      *Size = At != F->Fs->Memory.end() ? At->second.size() : 0;
      return At != F->Fs->Memory.end();
    }
    std::error_code Error;
    *Size = std::filesystem::file_size(HostPath(F), Error);
    return !Error;
  }

  // Count bytes from Position into Buffer; false when they cannot be read.
  static bool ReadAt(const File *F, UINT64 Position, UINT64 Count, VOID *Buffer) {
    if (F->Fs->InMemory) {
      auto At = F->Fs->Memory.find(F->Relative);
      if (At == F->Fs->Memory.end() || Position + Count > At->second.size()) {
        return false;
      }
      // For zero bytes both pointers may be null (an empty vector, or a caller that passed no
      // buffer), which memcpy does not allow.
      if (Count != 0) {
        std::memcpy(Buffer, At->second.data() + Position, Count);
      }
      return true;
    }
    // The host file is opened anew for each call; the only position kept between calls is the one
    // in the record.
    std::ifstream In(HostPath(F), std::ios::binary);
    In.seekg(static_cast<std::streamoff>(Position));
    In.read(static_cast<char *>(Buffer), static_cast<std::streamsize>(Count));
    // Reading fewer than Count bytes sets the stream's fail bit, so a file that shrank after
    // FileSize gives false, not a partial result.
    return In || Count == 0;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes) {
    if (This == nullptr || NewHandle == nullptr || FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    HostFileSystem *Fs = F->Fs;
    // Counted before the scripted fault and the mode check, so failed opens are included.
    Fs->Opens++;
    if (EFI_ERROR(Fs->Faults.Open)) {
      return Fs->Faults.Open;
    }
    if (OpenMode != EFI_FILE_MODE_READ) {
      // These are the two valid modes that ask for writing; other combinations, such as write
      // without read, are invalid parameters.
      if (OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
          OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
        return EFI_WRITE_PROTECTED;
      }
      return EFI_INVALID_PARAMETER;
    }
    std::filesystem::path Relative;
    // A name opened from a file handle is taken relative to the directory holding that file.
    std::filesystem::path Base = F->Directory ? F->Relative : F->Relative.parent_path();
    if (!ResolveName(Base, std::u16string(FileName), &Relative)) {
      return EFI_NOT_FOUND;
    }
    bool Directory = false;
    if (!Lookup(Fs, Relative, &Directory)) {
      return EFI_NOT_FOUND;
    }
    *NewHandle = &Fs->NewFile(Relative, Directory)->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    if (F->Fs->Files.erase(F) == 0) {
      F->Fs->Fw.Fail("storage: Close of a file that is not open");
      return EFI_INVALID_PARAMETER;
    }
    delete F;
    return EFI_SUCCESS;
  }

  // The handle is closed although the file stays, so the caller must not use or close it again
  // after the warning.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    (void)Close(This);
    return EFI_WARN_DELETE_FAILURE;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    if (This == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    HostFileSystem *Fs = F->Fs;
    Fs->Reads++;
    if (F->Directory) {
      return EFI_UNSUPPORTED;
    }
    if (EFI_ERROR(Fs->Faults.Read)) {
      return Fs->Faults.Read;
    }
    UINT64 Size = 0;
    // A position past the end is an error, but one exactly at the end is not: Count becomes 0 and
    // the call succeeds with an empty result, which is how callers see the end of the file.
    if (!FileSize(F, &Size) || F->Position > Size) {
      return EFI_DEVICE_ERROR;
    }
    // With Size 1000, Position 900 and a buffer of 512, Count is 100; a ShortRead of 64 cuts it to
    // 64, and Position ends at 964.
    UINT64 Count = std::min<UINT64>(*BufferSize, Size - F->Position);
    if (Fs->Faults.ShortRead != 0) {
      Count = std::min<UINT64>(Count, Fs->Faults.ShortRead);
    }
    if (!ReadAt(F, F->Position, Count, Buffer)) {
      return EFI_DEVICE_ERROR;
    }
    // Moved only after the bytes have arrived, so a failed Read can be repeated from the same
    // place.
    F->Position += Count;
    *BufferSize = Count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
    return EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    if (This == nullptr || Position == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Of(This)->Directory) {
      return EFI_UNSUPPORTED;
    }
    *Position = Of(This)->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    if (F->Directory) {
      return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    // FileSize overwrites the parameter with the end of the file. Other values are stored
    // unchecked, and one past the end shows up only at the next Read.
    if (Position == MAX_UINT64 && !FileSize(F, &Position)) {
      return EFI_DEVICE_ERROR;
    }
    F->Position = Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
    if (This == nullptr || Type == nullptr || BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    if (EFI_ERROR(F->Fs->Faults.GetInfo)) {
      return F->Fs->Faults.GetInfo;
    }
    if (SameGuid(*Type, gEfiFileInfoGuid)) {
      std::u16string Name = F->Relative.empty() ? u"" : Widen(F->Relative.filename().string());
      // The name follows the fixed part with its terminator: Image adds (5 + 1) * 2 = 12 bytes.
      UINTN Needed = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
      // A null buffer counts as too small whatever size is claimed, so the caller learns the size
      // needed and can call again.
      if (*BufferSize < Needed || Buffer == nullptr) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      UINT64 Size = 0;
      if (!F->Directory && !FileSize(F, &Size)) {
        return EFI_DEVICE_ERROR;
      }
      EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
      // Fields not set below, the times among them, read as zero.
      std::memset(Info, 0, Needed);
      Info->Size = Needed;
      Info->FileSize = Size;
      // Rounds up to whole blocks of 512 bytes: 1000 gives 1511 with the low nine bits cleared,
      // 1024; 0 stays 0.
      Info->PhysicalSize = (Size + 511) & ~static_cast<UINT64>(511);
      Info->Attribute = EFI_FILE_READ_ONLY | (F->Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
      std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
      *BufferSize = Needed;
      return EFI_SUCCESS;
    }
    if (SameGuid(*Type, gEfiFileSystemInfoGuid)) {
      const std::u16string Label = u"HOSTFS";
      UINTN Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16);
      if (*BufferSize < Needed || Buffer == nullptr) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      EFI_FILE_SYSTEM_INFO *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
      // The volume size and free space are not filled in and stay zero.
      std::memset(Info, 0, Needed);
      Info->Size = Needed;
      Info->ReadOnly = TRUE;
      Info->BlockSize = 512;
      std::memcpy(Info->VolumeLabel, Label.c_str(), (Label.size() + 1) * sizeof(CHAR16));
      *BufferSize = Needed;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize,
                                   const VOID *Buffer) {
    return EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
    return EFI_UNSUPPORTED;
  }
  // ReadEx, WriteEx and FlushEx have the same signature, so this one function serves all three.
  static EFI_STATUS EFIAPI TokenOp(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) { return EFI_UNSUPPORTED; }
};

// Files holds the raw pointer and is the only record of ownership: the handle lives until Close or
// the destructor deletes it.
HostFileSystem::File *HostFileSystem::NewFile(std::filesystem::path Relative, bool Directory) {
  File *F = new File{};
  // Revision 2 tells callers that the asynchronous members exist, so they must be filled in, even
  // if only to refuse.
  F->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION2;
  F->Protocol.Open = FileOps::Open;
  F->Protocol.Close = FileOps::Close;
  F->Protocol.Delete = FileOps::Delete;
  F->Protocol.Read = FileOps::Read;
  F->Protocol.Write = FileOps::Write;
  F->Protocol.GetPosition = FileOps::GetPosition;
  F->Protocol.SetPosition = FileOps::SetPosition;
  F->Protocol.GetInfo = FileOps::GetInfo;
  F->Protocol.SetInfo = FileOps::SetInfo;
  F->Protocol.Flush = FileOps::Flush;
  F->Protocol.OpenEx = FileOps::OpenEx;
  F->Protocol.ReadEx = FileOps::TokenOp;
  F->Protocol.WriteEx = FileOps::TokenOp;
  F->Protocol.FlushEx = FileOps::TokenOp;
  F->Fs = this;
  F->Relative = std::move(Relative);
  F->Directory = Directory;
  F->Position = 0;
  Files.insert(F);
  return F;
}

std::unique_ptr<HostFileSystem> HostFileSystem::Install(Firmware &Fw, EFI_HANDLE Handle, std::filesystem::path Root) {
  std::unique_ptr<HostFileSystem> Fs(new HostFileSystem(Fw, Handle, std::move(Root)));
  // The record is complete before it is installed, since others can find and call it from then on.
  // It sits inside the heap object, so moving the returned pointer leaves its address valid.
  Fs->Record.Fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Fs->Record.Fs.OpenVolume = OpenVolume;
  Fs->Record.Self = Fs.get();
  EFI_HANDLE Target = Handle;
  // Given a null handle, InstallProtocolInterface would create a new one that Owner does not know,
  // so null is refused first.
  if (Handle == nullptr ||
      EFI_ERROR(Fw.BootServices()->InstallProtocolInterface(&Target, &gEfiSimpleFileSystemProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Fs->Record.Fs))) {
    Fw.Fail("storage: cannot install the file system of " + Fs->RootDir.string());
    return nullptr;
  }
  return Fs;
}

std::unique_ptr<HostFileSystem> HostFileSystem::InstallInMemory(Firmware &Fw, EFI_HANDLE Handle) {
  // Install does not look at the path, so this name serves only Root and the failure messages.
  std::unique_ptr<HostFileSystem> Fs = Install(Fw, Handle, "(memory)");
  if (Fs != nullptr) {
    Fs->InMemory = true;
  }
  return Fs;
}

HostFileSystem::~HostFileSystem() {
  if (!Files.empty()) {
    Fw.Fail("storage: " + std::to_string(Files.size()) + " file handle(s) of " + RootDir.string() +
            " were never closed");
    for (File *F : Files) {
      delete F;
    }
  }
  // The handle may be gone or boot services over by now; then there is nothing to uninstall from.
  if (Fw.IsHandle(Owner) && !Fw.BootServicesExited()) {
    (void)Fw.BootServices()->UninstallProtocolInterface(Owner, &gEfiSimpleFileSystemProtocolGuid, &Record.Fs);
  }
}

EFI_STATUS EFIAPI HostFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast relies on Fs being the first member of FsRecord.
  HostFileSystem *Self = reinterpret_cast<FsRecord *>(This)->Self;
  // Checked before NewFile, so a scripted failure leaves no handle to close.
  if (EFI_ERROR(Self->Faults.OpenVolume)) {
    return Self->Faults.OpenVolume;
  }
  *Root = &Self->NewFile({}, true)->Protocol;
  return EFI_SUCCESS;
}

}  // namespace hostfw::storage
