/*
 * Builds test inputs as byte vectors or strings, either in memory or by running a command-line
 * tool over temporary files. The tool paths go through one shell helper, which turns a failed
 * command into a test failure but still returns whatever output was read. The functions that
 * damage a tree or wrap a payload take their vector by value, so the caller's copy stays whole.
 * Device-tree fields are big-endian, the arm64 header fields little-endian.
 */
#include "tests/tarnboot/TestFiles.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/ByteOrder.h"

namespace tarnboot_test {

namespace {

// Only standard output is captured. A non-zero exit status is a non-fatal failure, so callers go
// on with possibly empty output.
std::string Run(const std::string &Command) {
  std::string Output;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << Command;
    return Output;
  }
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Output.append(Buffer, Got);
  }
  EXPECT_EQ(pclose(Pipe), 0) << Command;
  return Output;
}

// A file of its own in the test's temporary directory, gone with the object.
class TempFile {
 public:
  // The process id keeps parallel test processes apart, and Serial keeps objects within one
  // process apart.
  explicit TempFile(const char *Suffix)
      : Name(testing::TempDir() + "tarnboot_file_" + std::to_string(getpid()) + "_" + std::to_string(Serial++) +
             Suffix) {}
  ~TempFile() { std::remove(Name.c_str()); }
  const std::string Name;

 private:
  static inline int Serial = 0;
};

void Put64(std::vector<uint8_t> &Bytes, size_t At, uint64_t Value) {
  for (int Byte = 0; Byte < 8; Byte++) {
    Bytes[At + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
  }
}


}  // namespace

// Index * 7 alone repeats every 256 bytes, so Index >> 9 adds one per 512 bytes: with Seed 1, byte
// 0 is 1 and byte 512 is 2. A block shifted by 512 bytes therefore differs.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 9));
  }
  return Bytes;
}

std::vector<uint8_t> CompileTree(const std::string &Source, int Version) {
  TempFile In(".dts");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the compiler opens the file.
  std::ofstream(In.Name) << "/dts-v1/;\n" << Source;
  std::string Blob =
      Run(std::string(RAVO_DTC) + " -q -I dts -O dtb -V " + std::to_string(Version) + " " + In.Name);
  return std::vector<uint8_t>(Blob.begin(), Blob.end());
}

std::string DumpTree(const void *Tree) {
  TempFile In(".dtb");
  const uint8_t *Header = static_cast<const uint8_t *>(Tree);
  uint32_t Size = LoadBe32(Header + 4);
  std::ofstream(In.Name, std::ios::binary).write(static_cast<const char *>(Tree), Size);
  return Run(std::string(RAVO_DTC) + " -q -I dtb -O dts " + In.Name);
}

std::vector<uint8_t> WithUnterminatedReservations(std::vector<uint8_t> Blob) {
  const uint32_t Total = LoadBe32(&Blob[4]);
  // The 16 new bytes hold one entry, a big-endian 64-bit address and a 64-bit size. Totalsize then
  // ends right behind it.
  Blob.resize(Total + 16, 0);
  Blob[Total + 4] = 0x43;  // one entry: 0x43000000, 0x1000 bytes
  Blob[Total + 14] = 0x10;
  StoreBe32(&Blob[4], Total + 16);  // totalsize
  StoreBe32(&Blob[16], Total);      // off_mem_rsvmap
  return Blob;
}

std::vector<uint8_t> WithPropertyLength(std::vector<uint8_t> Blob, const char *Path, uint32_t Length,
                                        uint32_t Version) {
  int Node = fdt_path_offset(Blob.data(), Path);
  // A negative node error is carried into Property, so one check covers both lookups.
  int Property = Node < 0 ? Node : fdt_first_property_offset(Blob.data(), Node);
  if (Property < 0) {
    ADD_FAILURE() << "no property in " << Path;
    return Blob;
  }
  // Property offsets count from the structure block, whose position is at header byte 8. The 4
  // skips the property's tag and reaches its length.
  StoreBe32(&Blob[LoadBe32(&Blob[8]) + Property + 4], Length);
  if (Version != LoadBe32(&Blob[20])) {
    StoreBe32(&Blob[20], Version);
    StoreBe32(&Blob[24], Version < 17 ? 2 : 16);  // last_comp_version
  }
  return Blob;
}

std::vector<uint8_t> Arm64Image(size_t FileSize, uint64_t TextOffset, uint64_t ImageSize, uint64_t Flags,
                                uint8_t Seed) {
  // The pattern is laid over the whole file before the header is cleared, so byte 64 onwards keeps
  // the value of its file offset.
  std::vector<uint8_t> Image = Pattern(FileSize < 64 ? 64 : FileSize, Seed);
  std::memset(Image.data(), 0, 64);
  Image[0] = 0x4D;  // "MZ", as a kernel with its UEFI stub starts
  Image[1] = 0x5A;
  Put64(Image, 8, TextOffset);
  Put64(Image, 16, ImageSize);
  Put64(Image, 24, Flags);
  std::memcpy(Image.data() + 0x38, "ARM\x64", 4);
  return Image;
}

std::vector<uint8_t> DefaultKernel(size_t FileSize, uint8_t Seed) {
  return Arm64Image(FileSize, 0, FileSize + 0x3000, kLittleEndian4K | kAnywhere, Seed);
}

std::vector<uint8_t> WithUbootHeader(std::vector<uint8_t> Payload) {
  std::vector<uint8_t> Image(64, 0);
  Image[0] = 0x27;
  Image[1] = 0x05;
  Image[2] = 0x19;
  Image[3] = 0x56;
  Image.insert(Image.end(), Payload.begin(), Payload.end());
  return Image;
}

std::vector<uint8_t> Mkimage(const std::vector<uint8_t> &Payload, const std::string &Arguments) {
  TempFile In(".bin");
  TempFile Out(".uimg");
  std::ofstream(In.Name, std::ios::binary).write(reinterpret_cast<const char *>(Payload.data()), Payload.size());
  Run(std::string(RAVO_MKIMAGE) + " " + Arguments + " -d " + In.Name + " " + Out.Name + " >/dev/null");
  std::ifstream File(Out.Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t> &Bytes) {
  libdeflate_compressor *Compressor = libdeflate_alloc_compressor(9);
  // The bound is the worst case for this size, so a result of 0 means a failure and not a tight
  // buffer.
  std::vector<uint8_t> Out(libdeflate_gzip_compress_bound(Compressor, Bytes.size()));
  size_t Size = libdeflate_gzip_compress(Compressor, Bytes.data(), Bytes.size(), Out.data(), Out.size());
  libdeflate_free_compressor(Compressor);
  EXPECT_NE(Size, 0u);
  Out.resize(Size);
  return Out;
}

}  // namespace tarnboot_test
