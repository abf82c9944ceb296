// A read-only simple file system over files held in memory: the
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a handle and the EFI_FILE_PROTOCOL
// instances it opens. Only a root directory: "Name", "\Name" and ".\Name"
// name a file, "\", "." and "" the root; anything else is EFI_NOT_FOUND.
// For targets that run many boots a second (fuzzing), where reading a
// host directory at every Read would cost more than the boot.
//
// Supported: OpenVolume; Open (read mode only), Close, Read of files,
// GetPosition, SetPosition (all ones: end of file), GetInfo of
// EFI_FILE_INFO and EFI_FILE_SYSTEM_INFO, Flush. Everything else answers
// EFI_UNSUPPORTED or EFI_WRITE_PROTECTED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "uefi/SimpleFileSystem.h"

namespace hostfw::storage {

class MemoryFileSystem {
 public:
  // Installs the file system on Handle (an existing handle, which should
  // carry a device path). Null after a firmware failure report.
  static std::unique_ptr<MemoryFileSystem> Install(Firmware &Fw, EFI_HANDLE Handle);
  // Uninstalls; file handles still open are reported as a firmware failure.
  ~MemoryFileSystem();
  MemoryFileSystem(const MemoryFileSystem &) = delete;
  MemoryFileSystem &operator=(const MemoryFileSystem &) = delete;

  // Adds or replaces the file Name (no backslash) in the root.
  void Add(const std::u16string &Name, std::vector<uint8_t> Contents) { Stored[Name] = std::move(Contents); }

  EFI_HANDLE Handle() const { return Owner; }
  // File handles (the root included) opened and not closed yet.
  size_t OpenFiles() const { return Files.size(); }

  struct File;

 private:
  MemoryFileSystem(Firmware &Fw, EFI_HANDLE Handle) : Fw(Fw), Owner(Handle) {}
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  File *NewFile(const std::vector<uint8_t> *Contents, std::u16string Name);
  friend struct MemoryFileOps;

  struct FsRecord {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs;
    MemoryFileSystem *Self;
  };
  FsRecord Record{};
  Firmware &Fw;
  EFI_HANDLE Owner;
  std::map<std::u16string, std::vector<uint8_t>> Stored;
  std::set<File *> Files;
};

}  // namespace hostfw::storage
