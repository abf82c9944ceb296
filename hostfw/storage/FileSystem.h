// A read-only simple file system over a host directory: the
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a handle and the EFI_FILE_PROTOCOL
// instances it opens. Names use backslashes ("\EFI\boot\Image"); a leading
// backslash starts at the root, otherwise at the directory opened from;
// "." and ".." work but never leave the root. Files are read from the host
// at each Read, so a test may change them between loads. Or the same over
// files held in memory (InstallInMemory), for targets that run many boots
// a second, where reading the host at every Read would cost more than the
// boot: a directory is then any path some file lies below.
//
// Supported: OpenVolume; Open (read mode only: write or create answer
// EFI_WRITE_PROTECTED), Close, Read of files, GetPosition, SetPosition
// (all ones: end of file), GetInfo of EFI_FILE_INFO and
// EFI_FILE_SYSTEM_INFO, Flush. Reading a directory, Write, Delete, SetInfo
// and the asynchronous members answer EFI_UNSUPPORTED or
// EFI_WRITE_PROTECTED. Faults can be scripted per operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hostfw/Firmware.h"
#include "uefi/SimpleFileSystem.h"

namespace hostfw::storage {

struct FileSystemFaults {
  EFI_STATUS OpenVolume = EFI_SUCCESS;  // an error here is returned by the call
  EFI_STATUS Open = EFI_SUCCESS;
  EFI_STATUS GetInfo = EFI_SUCCESS;  // fails both the size query and the read of the record
  EFI_STATUS Read = EFI_SUCCESS;
  // Non-zero: Read delivers at most this many bytes (and says so).
  size_t ShortRead = 0;
};

class HostFileSystem {
 public:
  // Installs the file system of Root on Handle (an existing handle, which
  // should carry a device path). Null after a firmware failure report.
  static std::unique_ptr<HostFileSystem> Install(Firmware &Fw, EFI_HANDLE Handle, std::filesystem::path Root);
  // The same with no host directory: its files are those AddFile gives.
  static std::unique_ptr<HostFileSystem> InstallInMemory(Firmware &Fw, EFI_HANDLE Handle);
  // Adds or replaces the file at Name below the root ("boot/Image").
  void AddFile(const std::filesystem::path &Name, std::vector<uint8_t> Contents) {
    Memory[Name.lexically_normal()] = std::move(Contents);
  }
  // Uninstalls; file handles still open are reported as a firmware failure.
  ~HostFileSystem();
  HostFileSystem(const HostFileSystem &) = delete;
  HostFileSystem &operator=(const HostFileSystem &) = delete;

  EFI_HANDLE Handle() const { return Owner; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &Record.Fs; }
  const std::filesystem::path &Root() const { return RootDir; }

  // File handles (the root included) opened and not closed yet.
  size_t OpenFiles() const { return Files.size(); }
  uint64_t OpenCalls() const { return Opens; }
  uint64_t ReadCalls() const { return Reads; }

  FileSystemFaults Faults;

  struct File;

 private:
  HostFileSystem(Firmware &Fw, EFI_HANDLE Handle, std::filesystem::path Root)
      : Fw(Fw), Owner(Handle), RootDir(std::move(Root)) {}
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  File *NewFile(std::filesystem::path Relative, bool Directory);
  friend struct FileOps;

  struct FsRecord {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs;
    HostFileSystem *Self;
  };
  FsRecord Record{};
  Firmware &Fw;
  EFI_HANDLE Owner;
  std::filesystem::path RootDir;
  bool InMemory = false;
  std::map<std::filesystem::path, std::vector<uint8_t>> Memory;
  std::set<File *> Files;
  uint64_t Opens = 0;
  uint64_t Reads = 0;
};

}  // namespace hostfw::storage
