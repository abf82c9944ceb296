// Runs a fuzz target once over given inputs, without fuzzing: every file
// named on the command line and every file in a named directory (not
// recursing, names starting with '.' left out), in name order. Built into
// the sanitizer configuration so that `make test` replays each target's
// corpus and regressions. A crash, a sanitizer report or a leak the target
// reports ends the process; a replay that finds no input at all fails,
// since it would prove nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

bool IsDirectory(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

// The regular files of Dir, sorted; false when it cannot be read.
bool ListDirectory(const std::string &Dir, std::vector<std::string> *Out) {
  DIR *Handle = opendir(Dir.c_str());
  if (Handle == nullptr) {
    return false;
  }
  std::vector<std::string> Names;
  while (dirent *Entry = readdir(Handle)) {
    if (Entry->d_name[0] != '.') {
      Names.push_back(Entry->d_name);
    }
  }
  closedir(Handle);
  std::sort(Names.begin(), Names.end());
  for (const std::string &Name : Names) {
    std::string Path = Dir + "/" + Name;
    if (!IsDirectory(Path)) {
      Out->push_back(Path);
    }
  }
  return true;
}

bool ReadFile(const std::string &Path, std::vector<uint8_t> *Bytes) {
  FILE *File = std::fopen(Path.c_str(), "rb");
  if (File == nullptr) {
    return false;
  }
  uint8_t Buffer[65536];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof(Buffer), File)) > 0) {
    Bytes->insert(Bytes->end(), Buffer, Buffer + Got);
  }
  bool Ok = std::ferror(File) == 0;
  std::fclose(File);
  return Ok;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Inputs;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Path = Argv[Index];
    if (IsDirectory(Path)) {
      if (!ListDirectory(Path, &Inputs)) {
        std::fprintf(stderr, "replay: cannot read directory %s\n", Path.c_str());
        return 1;
      }
    } else {
      Inputs.push_back(Path);
    }
  }
  if (Inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs found in the arguments\n");
    return 1;
  }
  for (const std::string &Path : Inputs) {
    std::vector<uint8_t> Bytes;
    if (!ReadFile(Path, &Bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", Path.c_str());
      return 1;
    }
    std::printf("replay %s (%zu bytes)\n", Path.c_str(), Bytes.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, so a read past its end is caught,
    // and never a null pointer, as libFuzzer passes.
    std::unique_ptr<uint8_t[]> Exact(new uint8_t[Bytes.size()]);
    std::copy(Bytes.begin(), Bytes.end(), Exact.get());
    (void)LLVMFuzzerTestOneInput(Exact.get(), Bytes.size());
  }
  std::printf("replay: %zu input(s), no finding\n", Inputs.size());
  return 0;
}
