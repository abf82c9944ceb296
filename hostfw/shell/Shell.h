// The UEFI Shell as applications see it: the shell protocol (mappings,
// current directories, environment, page break) and the shell parameters
// of an application's image handle, with the command line split the way
// the shell splits it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/Shell.h"

namespace hostfw {

class Firmware;

class Shell {
 public:
  // Installs EFI_SHELL_PROTOCOL on a new handle of Fw.
  explicit Shell(Firmware &Fw);
  ~Shell();
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  EFI_SHELL_PROTOCOL *Protocol();

  // Maps Name (without the colon, e.g. u"fs2") to the device path of a
  // file system; the mapping's current directory starts at its root.
  void AddMapping(const std::u16string &Name, const std::vector<uint8_t> &DevicePath);
  // The current file system and directory (e.g. u"fs2", u"\\boot"), the
  // base of relative paths. An empty Mapping means none.
  void SetCurrent(const std::u16string &Mapping, const std::u16string &Directory = u"\\");
  void SetEnvironment(const std::u16string &Name, const std::u16string &Value);

  bool PageBreak() const { return PageBreakOn; }
  unsigned PageBreakEnables() const { return Enables; }

  // The arguments the shell makes of a command line: blanks (space, tab)
  // separate words, double quotes group and are removed, %name% takes the
  // environment value, a caret makes a following '"', '^', '%' or blank
  // literal and is removed (before any other character it stays).
  static std::vector<std::u16string> Split(const std::u16string &CommandLine,
                                           const std::map<std::u16string, std::u16string> &Environment = {});

  // Installs shell parameters on ImageHandle (replacing earlier ones of
  // this shell): Argv as given, or split from a command line.
  EFI_STATUS SetArguments(EFI_HANDLE ImageHandle, const std::vector<std::u16string> &Argv);
  EFI_STATUS SetCommandLine(EFI_HANDLE ImageHandle, const std::u16string &CommandLine);
  // Removes the parameters from ImageHandle (done for all on destruction).
  void RemoveArguments(EFI_HANDLE ImageHandle);

  // GetDevicePathFromFilePath's result as bytes (empty: unresolved).
  std::vector<uint8_t> ResolveFilePath(const std::u16string &Path) const;

  struct Interfaces;

 private:
  struct Parameters;
  const std::vector<uint8_t> *FindMapping(const std::u16string &Name) const;

  Firmware &Fw;
  std::unique_ptr<Interfaces> Ifs;
  EFI_HANDLE ProtocolHandle = nullptr;
  std::map<std::u16string, std::vector<uint8_t>> Mappings;  // by lower-case name
  std::map<std::u16string, std::u16string> Directories;     // per mapping
  std::map<std::u16string, std::u16string> Environment;
  std::u16string CurrentMapping;
  std::u16string CurrentText;  // what GetCurDir returns
  bool PageBreakOn = false;
  unsigned Enables = 0;
  std::map<EFI_HANDLE, std::unique_ptr<Parameters>> Installed;
};

}  // namespace hostfw
