/*
 * Serves a flat, read-only directory of in-memory files through the UEFI file protocols.
 * OpenVolume and Open each create a File record and hand out the protocol table at its start;
 * later calls cast that pointer back to the record. A record borrows its bytes from the Stored map
 * and keeps its own position, so two handles on one file read independently. The Files set tracks
 * the records from NewFile until Close, or the destructor for those left open, deletes them.
 */
#include "hostfw/storage/MemoryFileSystem.h"

#include <algorithm>
#include <cstring>

namespace hostfw::storage {

// State of one open handle, not of one stored file: opening the same name twice gives two records.
struct MemoryFileSystem::File {
  EFI_FILE_PROTOCOL Protocol;  // first: the protocol leads back to the record
  MemoryFileSystem *Fs;
  // Points into the Stored map, whose entries stay in place when other files are added. Replacing
  // a file with Add assigns to the same vector, so a handle already open sees the new bytes at its
  // old position.
  const std::vector<uint8_t> *Contents;  // null for the root
  std::u16string Name;
  UINT64 Position;
};

namespace {

// The file name Name gives in the root: "" for the root itself; false for
// a name below a subdirectory (there are none) or above the root.
bool RootName(std::u16string Name, std::u16string *Out) {
  // The prefixes come off in this order, each at most once: "\.\boot.efi" becomes ".\boot.efi",
  // then "boot.efi". A lone "\" ends up empty, which means the root.
  if (!Name.empty() && Name[0] == u'\\') {
    Name.erase(0, 1);
  }
  if (Name.size() >= 2 && Name[0] == u'.' && Name[1] == u'\\') {
    Name.erase(0, 2);
  }
  if (Name == u".") {
    Name.clear();
  }
  // A backslash still left after the prefixes means a subdirectory, as in "a\b". A doubled leading
  // backslash is refused for the same reason.
  if (Name.find(u'\\') != std::u16string::npos || Name == u"..") {
    return false;
  }
  *Out = Name;
  return true;
}

}  // namespace

struct MemoryFileOps {
  using File = MemoryFileSystem::File;

  static File *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<File *>(This); }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes) {
    if (This == nullptr || NewHandle == nullptr || FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Plain read is the only mode that opens anything. The two valid write modes are told the
    // volume is protected, and other combinations count as a bad argument.
    if (OpenMode != EFI_FILE_MODE_READ) {
      if (OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
          OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
        return EFI_WRITE_PROTECTED;
      }
      return EFI_INVALID_PARAMETER;
    }
    // Only the file system is taken from This, so the name is looked up in the root even when This
    // is an open file.
    MemoryFileSystem *Fs = Of(This)->Fs;
    std::u16string Name;
    if (!RootName(std::u16string(FileName), &Name)) {
      return EFI_NOT_FOUND;
    }
    if (Name.empty()) {
      *NewHandle = &Fs->NewFile(nullptr, Name)->Protocol;
      return EFI_SUCCESS;
    }
    // The match is exact, case included: "BOOT.EFI" does not find "boot.efi".
    auto Found = Fs->Stored.find(Name);
    if (Found == Fs->Stored.end()) {
      return EFI_NOT_FOUND;
    }
    *NewHandle = &Fs->NewFile(&Found->second, Name)->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    if (F->Fs->Files.erase(F) == 0) {
      F->Fs->Fw.Fail("storage: Close of a memory file that is not open");
      return EFI_INVALID_PARAMETER;
    }
    // Already out of Files, so the destructor will neither report this record as left open nor
    // delete it again.
    delete F;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    (void)Close(This);
    // The handle is closed but the stored file stays, which is what this warning tells the caller.
    // EFI_ERROR does not treat it as a failure.
    return EFI_WARN_DELETE_FAILURE;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    if (This == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    // The root has no contents, and listing it is not offered.
    if (F->Contents == nullptr) {
      return EFI_UNSUPPORTED;
    }
    UINT64 Size = F->Contents->size();
    // Only a position beyond the end is an error. Exactly at the end, the read succeeds with a
    // count of 0, which is how callers see end of file.
    if (F->Position > Size) {
      return EFI_DEVICE_ERROR;
    }
    // With 10 bytes stored and the position at 8, a request for 4 returns 2 and leaves the
    // position at 10.
    UINT64 Count = std::min<UINT64>(*BufferSize, Size - F->Position);
    // A zero-byte read may come with a null Buffer, so the copy is skipped.
    if (Count != 0) {
      std::memcpy(Buffer, F->Contents->data() + F->Position, Count);
    }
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
    if (Of(This)->Contents == nullptr) {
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
    if (F->Contents == nullptr) {
      // Rewinding the root is accepted as a no-op; other positions mean nothing without contents.
      return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    // Positions past the end are stored as given; it is the next Read that fails.
    F->Position = Position == MAX_UINT64 ? F->Contents->size() : Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
    if (This == nullptr || Type == nullptr || BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File *F = Of(This);
    if (SameGuid(*Type, gEfiFileInfoGuid)) {
      // The name is stored at the end of the structure with its terminator. A 5-character name
      // adds (5 + 1) * 2 = 12 bytes to the fixed part, and the root's empty name adds 2.
      UINTN Needed = SIZE_OF_EFI_FILE_INFO + (F->Name.size() + 1) * sizeof(CHAR16);
      // A null Buffer counts as too small whatever size is given, so both ways of asking for the
      // size work.
      if (*BufferSize < Needed || Buffer == nullptr) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      UINT64 Size = F->Contents == nullptr ? 0 : F->Contents->size();
      EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
      // Fields not set below, such as the file times, read as zero.
      std::memset(Info, 0, Needed);
      Info->Size = Needed;
      Info->FileSize = Size;
      // Rounds up to whole 512-byte blocks: 1 gives 512, 512 stays 512, 513 gives 1024, and 0
      // stays 0.
      Info->PhysicalSize = (Size + 511) & ~static_cast<UINT64>(511);
      Info->Attribute = EFI_FILE_READ_ONLY | (F->Contents == nullptr ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
      std::memcpy(Info->FileName, F->Name.c_str(), (F->Name.size() + 1) * sizeof(CHAR16));
      *BufferSize = Needed;
      return EFI_SUCCESS;
    }
    if (SameGuid(*Type, gEfiFileSystemInfoGuid)) {
      const std::u16string Label = u"MEMFS";
      UINTN Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16);
      if (*BufferSize < Needed || Buffer == nullptr) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      EFI_FILE_SYSTEM_INFO *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
      // The volume size and free space are left at zero, so callers cannot learn the real total
      // from here.
      std::memset(Info, 0, Needed);
      Info->Size = Needed;
      Info->ReadOnly = TRUE;
      // Agrees with the rounding of PhysicalSize above; change both together.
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

  // Writes are refused, so there is never anything to flush.
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
    return EFI_UNSUPPORTED;
  }
  // Shared by ReadEx, WriteEx and FlushEx, which have the same signature.
  static EFI_STATUS EFIAPI TokenOp(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) { return EFI_UNSUPPORTED; }
};

// Makes a record with its position at the start and enters it in Files. The caller hands out the
// protocol pointer, and the record lives until Close. A null Contents makes it a root handle.
MemoryFileSystem::File *MemoryFileSystem::NewFile(const std::vector<uint8_t> *Contents, std::u16string Name) {
  File *F = new File{};
  // Revision 2 tells callers that the Ex entries exist, so they have to be filled in even though
  // they only refuse.
  F->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION2;
  F->Protocol.Open = MemoryFileOps::Open;
  F->Protocol.Close = MemoryFileOps::Close;
  F->Protocol.Delete = MemoryFileOps::Delete;
  F->Protocol.Read = MemoryFileOps::Read;
  F->Protocol.Write = MemoryFileOps::Write;
  F->Protocol.GetPosition = MemoryFileOps::GetPosition;
  F->Protocol.SetPosition = MemoryFileOps::SetPosition;
  F->Protocol.GetInfo = MemoryFileOps::GetInfo;
  F->Protocol.SetInfo = MemoryFileOps::SetInfo;
  F->Protocol.Flush = MemoryFileOps::Flush;
  F->Protocol.OpenEx = MemoryFileOps::OpenEx;
  F->Protocol.ReadEx = MemoryFileOps::TokenOp;
  F->Protocol.WriteEx = MemoryFileOps::TokenOp;
  F->Protocol.FlushEx = MemoryFileOps::TokenOp;
  F->Fs = this;
  F->Contents = Contents;
  F->Name = std::move(Name);
  F->Position = 0;
  Files.insert(F);
  return F;
}

std::unique_ptr<MemoryFileSystem> MemoryFileSystem::Install(Firmware &Fw, EFI_HANDLE Handle) {
  std::unique_ptr<MemoryFileSystem> Fs(new MemoryFileSystem(Fw, Handle));
  Fs->Record.Fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Fs->Record.Fs.OpenVolume = OpenVolume;
  Fs->Record.Self = Fs.get();
  EFI_HANDLE Target = Handle;
  // A null handle is refused up front because the firmware would otherwise create a new one, while
  // Owner would stay null.
  if (Handle == nullptr ||
      EFI_ERROR(Fw.BootServices()->InstallProtocolInterface(&Target, &gEfiSimpleFileSystemProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Fs->Record.Fs))) {
    Fw.Fail("storage: cannot install a memory file system");
    return nullptr;
  }
  return Fs;
}

MemoryFileSystem::~MemoryFileSystem() {
  if (!Files.empty()) {
    Fw.Fail("storage: " + std::to_string(Files.size()) + " memory file handle(s) were never closed");
    // The records are freed after the report, so protocol pointers still held by callers end here.
    for (File *F : Files) {
      delete F;
    }
  }
  // Boot services may not be called once they have been exited, and the handle may be gone by
  // then.
  if (Fw.IsHandle(Owner) && !Fw.BootServicesExited()) {
    (void)Fw.BootServices()->UninstallProtocolInterface(Owner, &gEfiSimpleFileSystemProtocolGuid, &Record.Fs);
  }
}

EFI_STATUS EFIAPI MemoryFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) {
    // Each successful call makes a new root handle that the caller has to close; it counts in
    // OpenFiles.
    return EFI_INVALID_PARAMETER;
  }
  *Root = &reinterpret_cast<FsRecord *>(This)->Self->NewFile(nullptr, u"")->Protocol;
  return EFI_SUCCESS;
}

}  // namespace hostfw::storage
