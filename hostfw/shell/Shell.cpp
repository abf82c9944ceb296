/*
 * Plays the UEFI Shell towards applications in the simulator. The constructor fills one shell
 * protocol table and installs it; its functions take no object, so they find the shell through
 * gShell. AddMapping, SetCurrent and SetEnvironment set up state for two paths: SetCommandLine
 * splits text into arguments and SetArguments installs them on an image handle, while
 * ResolveFilePath turns a file name into device path bytes, which the protocol hands out as a pool
 * copy. Names are stored in lower case, so lookups ignore ASCII case. Call AddMapping before
 * SetCurrent, as it puts the mapping's directory back at the root.
 */
#include "hostfw/shell/Shell.h"

#include <cstring>

#include "hostfw/Firmware.h"

namespace hostfw {

namespace {

// The shell's functions take no This: they reach the one live shell.
Shell *gShell = nullptr;

std::u16string Lower(std::u16string S) {
  for (char16_t &C : S) {
    if (C >= u'A' && C <= u'Z') {
      C = char16_t(C - u'A' + u'a');
    }
  }
  return S;
}

bool IsBlank(char16_t C) { return C == u' ' || C == u'\t'; }

// Joins Base and Rest as one absolute path, resolving "." and "..".
std::u16string JoinPath(const std::u16string &Base, const std::u16string &Rest) {
  std::u16string Raw = (!Rest.empty() && (Rest[0] == u'\\' || Rest[0] == u'/')) ? Rest : Base + u"\\" + Rest;
  std::vector<std::u16string> Parts;
  std::u16string Part;
  // The step past the end supplies a closing separator, so the last part is handled like the
  // others. With Base \boot and Rest ..\efi\.\a.efi the parts are boot, removed again by the two
  // dots, then efi and a.efi, giving \efi\a.efi.
  for (size_t I = 0; I <= Raw.size(); I++) {
    char16_t C = I < Raw.size() ? Raw[I] : u'\\';
    if (C == u'\\' || C == u'/') {
      if (Part == u"..") {
        // At the root there is nothing to go up from, so extra .. parts are dropped.
        if (!Parts.empty()) {
          Parts.pop_back();
        }
      } else if (!Part.empty() && Part != u".") {
        // Doubled separators, as when Base is the root, leave empty parts, which do not get here.
        Parts.push_back(Part);
      }
      Part.clear();
    } else {
      Part.push_back(C);
    }
  }
  std::u16string Out;
  for (const std::u16string &P : Parts) {
    Out += u"\\" + P;
  }
  return Out.empty() ? u"\\" : Out;
}

}  // namespace

struct Shell::Parameters {
  // Argv holds pointers into these strings, so Words must not change once Argv is filled.
  std::vector<std::u16string> Words;
  std::vector<CHAR16 *> Argv;
  EFI_SHELL_PARAMETERS_PROTOCOL Protocol{};
};

struct Shell::Interfaces {
  EFI_SHELL_PROTOCOL Protocol{};
};

namespace {

Shell &Active() { return *gShell; }

// The functions with one fixed result ignore their arguments. They still fill their slots in the
// table, so a caller gets a status or a null result instead of jumping through a null pointer.
EFI_STATUS EFIAPI ShExecute(EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *) { return EFI_UNSUPPORTED; }
const CHAR16 *EFIAPI ShGetEnv(const CHAR16 *) { return nullptr; }
EFI_STATUS EFIAPI ShSetEnv(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN) {
  if (Name == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The value goes into the map that SetCommandLine expands names from. The volatile flag is
  // ignored, since nothing is kept beyond the shell object.
  Active().SetEnvironment(Name, Value);
  return EFI_SUCCESS;
}
const CHAR16 *EFIAPI ShGetAlias(const CHAR16 *, BOOLEAN *) { return nullptr; }
EFI_STATUS EFIAPI ShSetAlias(const CHAR16 *, const CHAR16 *, BOOLEAN, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShGetHelpText(const CHAR16 *, const CHAR16 *, CHAR16 **) { return EFI_UNSUPPORTED; }
const EFI_DEVICE_PATH_PROTOCOL *EFIAPI ShGetDevicePathFromMap(const CHAR16 *) { return nullptr; }
const CHAR16 *EFIAPI ShGetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **) { return nullptr; }

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ShGetDevicePathFromFilePath(const CHAR16 *Path) {
  if (Path == nullptr) {
    return nullptr;
  }
  std::vector<uint8_t> Bytes = Active().ResolveFilePath(Path);
  if (Bytes.empty()) {
    return nullptr;
  }
  // The caller gets its own pool memory, to be released with FreePool, because Bytes ends with
  // this call. An unresolved path and a failed allocation both come back as null.
  VOID *Copy = nullptr;
  if (Firmware::Active().BootServices()->AllocatePool(EfiBootServicesData, Bytes.size(), &Copy) != EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(Copy, Bytes.data(), Bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

CHAR16 *EFIAPI ShGetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *) { return nullptr; }
EFI_STATUS EFIAPI ShSetMap(const EFI_DEVICE_PATH_PROTOCOL *, const CHAR16 *) { return EFI_UNSUPPORTED; }
const CHAR16 *EFIAPI ShGetCurDir(const CHAR16 *) { return nullptr; }
EFI_STATUS EFIAPI ShSetCurDir(const CHAR16 *, const CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShOpenFileList(CHAR16 *, UINT64, EFI_SHELL_FILE_INFO **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShFreeFileList(EFI_SHELL_FILE_INFO **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShRemoveDupInFileList(EFI_SHELL_FILE_INFO **) { return EFI_UNSUPPORTED; }
BOOLEAN EFIAPI ShBatchIsActive() { return FALSE; }
BOOLEAN EFIAPI ShIsRootShell() { return TRUE; }
EFI_FILE_INFO *EFIAPI ShGetFileInfo(SHELL_FILE_HANDLE) { return nullptr; }
EFI_STATUS EFIAPI ShSetFileInfo(SHELL_FILE_HANDLE, const EFI_FILE_INFO *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShOpenFileByName(const CHAR16 *, SHELL_FILE_HANDLE *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShCloseFile(SHELL_FILE_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShCreateFile(const CHAR16 *, UINT64, SHELL_FILE_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShReadFile(SHELL_FILE_HANDLE, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShWriteFile(SHELL_FILE_HANDLE, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShDeleteFile(SHELL_FILE_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShDeleteFileByName(const CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShGetFilePosition(SHELL_FILE_HANDLE, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShSetFilePosition(SHELL_FILE_HANDLE, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShFlushFile(SHELL_FILE_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShFindFiles(const CHAR16 *, EFI_SHELL_FILE_INFO **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShFindFilesInDir(SHELL_FILE_HANDLE, EFI_SHELL_FILE_INFO **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShGetFileSize(SHELL_FILE_HANDLE, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShOpenRoot(EFI_DEVICE_PATH_PROTOCOL *, SHELL_FILE_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShOpenRootByHandle(EFI_HANDLE, SHELL_FILE_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShGetDeviceName(EFI_HANDLE, EFI_SHELL_DEVICE_NAME_FLAGS, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShRegisterGuidName(const EFI_GUID *, const CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShGetGuidName(const EFI_GUID *, const CHAR16 **) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI ShGetGuidFromName(const CHAR16 *, EFI_GUID *) { return EFI_NOT_FOUND; }
const CHAR16 *EFIAPI ShGetEnvEx(const CHAR16 *, UINT32 *) { return nullptr; }

}  // namespace

Shell::Shell(Firmware &Firmware) : Fw(Firmware), Ifs(std::make_unique<Interfaces>()) {
  if (gShell != nullptr) {
    Fw.Fail("Shell: only one shell can run at a time");
  }
  // Set before the install below, so the table's functions can find the shell as soon as the
  // protocol is visible.
  gShell = this;
  EFI_SHELL_PROTOCOL &P = Ifs->Protocol;
  P.Execute = ShExecute;
  P.GetEnv = ShGetEnv;
  P.SetEnv = ShSetEnv;
  P.GetAlias = ShGetAlias;
  P.SetAlias = ShSetAlias;
  P.GetHelpText = ShGetHelpText;
  P.GetDevicePathFromMap = ShGetDevicePathFromMap;
  P.GetMapFromDevicePath = ShGetMapFromDevicePath;
  P.GetDevicePathFromFilePath = ShGetDevicePathFromFilePath;
  P.GetFilePathFromDevicePath = ShGetFilePathFromDevicePath;
  P.SetMap = ShSetMap;
  P.GetCurDir = ShGetCurDir;
  P.SetCurDir = ShSetCurDir;
  P.OpenFileList = ShOpenFileList;
  P.FreeFileList = ShFreeFileList;
  P.RemoveDupInFileList = ShRemoveDupInFileList;
  P.BatchIsActive = ShBatchIsActive;
  P.IsRootShell = ShIsRootShell;
  // Lambdas here may touch the shell's private page-break state.
  P.EnablePageBreak = [] {
    gShell->PageBreakOn = true;
    // Counts calls, not changes: enabling twice in a row adds two, and disabling takes nothing
    // off.
    gShell->Enables++;
  };
  P.DisablePageBreak = [] { gShell->PageBreakOn = false; };
  P.GetPageBreak = []() -> BOOLEAN { return gShell->PageBreakOn; };
  P.GetDeviceName = ShGetDeviceName;
  P.GetFileInfo = ShGetFileInfo;
  P.SetFileInfo = ShSetFileInfo;
  P.OpenFileByName = ShOpenFileByName;
  P.CloseFile = ShCloseFile;
  P.CreateFile = ShCreateFile;
  P.ReadFile = ShReadFile;
  P.WriteFile = ShWriteFile;
  P.DeleteFile = ShDeleteFile;
  P.DeleteFileByName = ShDeleteFileByName;
  P.GetFilePosition = ShGetFilePosition;
  P.SetFilePosition = ShSetFilePosition;
  P.FlushFile = ShFlushFile;
  P.FindFiles = ShFindFiles;
  P.FindFilesInDir = ShFindFilesInDir;
  P.GetFileSize = ShGetFileSize;
  P.OpenRoot = ShOpenRoot;
  P.OpenRootByHandle = ShOpenRootByHandle;
  P.ExecutionBreak = nullptr;
  P.MajorVersion = 2;
  P.MinorVersion = 2;
  P.RegisterGuidName = ShRegisterGuidName;
  P.GetGuidName = ShGetGuidName;
  P.GetGuidFromName = ShGetGuidFromName;
  P.GetEnvEx = ShGetEnvEx;
  if (Fw.BootServices()->InstallProtocolInterface(&ProtocolHandle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &Ifs->Protocol) != EFI_SUCCESS) {
    Fw.Fail("Shell: installing the shell protocol failed");
  }
}

Shell::~Shell() {
  // Once the firmware is gone or boot services have ended, the protocols can no longer be
  // uninstalled, and only the shell's own memory is released.
  bool Live = Firmware::HasActive() && &Firmware::Active() == &Fw && !Fw.BootServicesExited();
  if (Live) {
    while (!Installed.empty()) {
      RemoveArguments(Installed.begin()->first);
    }
    if (ProtocolHandle != nullptr) {
      (void)Fw.BootServices()->UninstallProtocolInterface(ProtocolHandle, &gEfiShellProtocolGuid, &Ifs->Protocol);
    }
  }
  if (gShell == this) {
    gShell = nullptr;
  }
}

EFI_SHELL_PROTOCOL *Shell::Protocol() { return &Ifs->Protocol; }

// DevicePath must include its end node, because ResolveFilePath later passes on just a pointer to
// the bytes.
void Shell::AddMapping(const std::u16string &Name, const std::vector<uint8_t> &DevicePath) {
  Mappings[Lower(Name)] = DevicePath;
  Directories[Lower(Name)] = u"\\";
}

// Directory is taken from the root, not from the earlier current directory, so boot and \boot mean
// the same. The mapping is not looked up here; an unknown one shows when ResolveFilePath returns
// empty.
void Shell::SetCurrent(const std::u16string &Mapping, const std::u16string &Directory) {
  CurrentMapping = Lower(Mapping);
  if (!Mapping.empty()) {
    Directories[CurrentMapping] = JoinPath(u"\\", Directory);
  }
}

void Shell::SetEnvironment(const std::u16string &Name, const std::u16string &Value) {
  Environment[Lower(Name)] = Value;
}

const std::vector<uint8_t> *Shell::FindMapping(const std::u16string &Name) const {
  auto It = Mappings.find(Lower(Name));
  return It == Mappings.end() ? nullptr : &It->second;
}

// Scans once, building Word and using InWord to tell an empty argument from no argument. With name
// set to x y, the line a "b c" %name% gives a, then b c, then x y.
std::vector<std::u16string> Shell::Split(const std::u16string &CommandLine,
                                         const std::map<std::u16string, std::u16string> &Environment) {
  std::vector<std::u16string> Words;
  std::u16string Word;
  bool InWord = false;
  bool Quoted = false;
  for (size_t I = 0; I < CommandLine.size(); I++) {
    char16_t C = CommandLine[I];
    // Checked first, so an escaped quote or percent sign loses its meaning inside quotes too. A
    // caret at the very end has nothing to escape and is kept.
    if (C == u'^' && I + 1 < CommandLine.size()) {
      char16_t Next = CommandLine[I + 1];
      if (Next == u'"' || Next == u'^' || Next == u'%' || IsBlank(Next)) {
        Word.push_back(Next);
        InWord = true;
        I++;
        continue;
      }
    }
    if (C == u'"') {
      Quoted = !Quoted;
      // Makes a pair of quotes with nothing between them an empty argument.
      InWord = true;
      continue;
    }
    if (C == u'%') {
      // An unknown name or a missing closing sign falls through, and the percent sign is kept as
      // text.
      size_t End = CommandLine.find(u'%', I + 1);
      if (End != std::u16string::npos) {
        auto It = Environment.find(Lower(CommandLine.substr(I + 1, End - I - 1)));
        if (It != Environment.end()) {
          // The value is added whole and not scanned again, so blanks, quotes or carets in it are
          // plain text.
          Word += It->second;
          InWord = true;
          I = End;
          continue;
        }
      }
    }
    if (IsBlank(C) && !Quoted) {
      if (InWord) {
        Words.push_back(Word);
        Word.clear();
        InWord = false;
      }
      continue;
    }
    Word.push_back(C);
    InWord = true;
  }
  // The line can end without a blank, and an unclosed quote runs to the end.
  if (InWord) {
    Words.push_back(Word);
  }
  return Words;
}

EFI_STATUS Shell::SetArguments(EFI_HANDLE ImageHandle, const std::vector<std::u16string> &Argv) {
  // Earlier parameters go first, as a handle holds one interface per GUID; if the install then
  // fails, the image is left without any from this shell.
  RemoveArguments(ImageHandle);
  auto P = std::make_unique<Parameters>();
  P->Words = Argv;
  // Pointers are taken from the stored copy, not from the caller's Argv, so they outlive this
  // call.
  for (std::u16string &Word : P->Words) {
    P->Argv.push_back(Word.data());
  }
  // The closing null pointer is not counted by Argc: two words give Argc 2 and three entries.
  P->Argv.push_back(nullptr);
  P->Protocol.Argv = P->Argv.data();
  P->Protocol.Argc = P->Words.size();
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = Fw.BootServices()->InstallProtocolInterface(&Handle, &gEfiShellParametersProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &P->Protocol);
  if (Status == EFI_SUCCESS) {
    // Moves only the owning pointer; the record and the addresses inside it stay put.
    Installed[ImageHandle] = std::move(P);
  }
  return Status;
}

EFI_STATUS Shell::SetCommandLine(EFI_HANDLE ImageHandle, const std::u16string &CommandLine) {
  return SetArguments(ImageHandle, Split(CommandLine, Environment));
}

void Shell::RemoveArguments(EFI_HANDLE ImageHandle) {
  auto It = Installed.find(ImageHandle);
  if (It == Installed.end()) {
    return;
  }
  // The image handle may already be gone, for example after an unload; then only the record is
  // dropped.
  if (Fw.IsHandle(ImageHandle)) {
    (void)Fw.BootServices()->UninstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid,
                                                        &It->second->Protocol);
  }
  Installed.erase(It);
}

std::vector<uint8_t> Shell::ResolveFilePath(const std::u16string &Path) const {
  std::u16string Map;
  std::u16string Rest;
  size_t Colon = Path.find(u':');
  if (Colon != std::u16string::npos) {
    Map = Lower(Path.substr(0, Colon));
    Rest = Path.substr(Colon + 1);
  } else {
    if (CurrentMapping.empty()) {
      return {};  // relative path without a current directory
    }
    Map = CurrentMapping;
    Rest = Path;
  }
  const std::vector<uint8_t> *Device = FindMapping(Map);
  if (Device == nullptr) {
    return {};
  }
  auto Dir = Directories.find(Map);
  // Rest starts from the mapping's own directory: with fs2 at \boot, fs2:a.efi becomes
  // \boot\a.efi, while fs2:\a.efi ignores that directory.
  std::u16string File = JoinPath(Dir == Directories.end() ? u"\\" : Dir->second, Rest);

  DevicePathBuilder Builder;
  Builder.Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Device->data()));
  Builder.File(File);
  return Builder.Bytes();
}

}  // namespace hostfw
