// Files the boot-application tests hand to Tarnboot: device trees from
// source (through the device-tree compiler), arm64 kernel Images with a
// chosen header, gzip streams of them, and patterned bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnboot_test {

// Bytes no two files share, so a misplaced copy shows.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed);

// The blob of "/dts-v1/;\n" + Source in blob version Version (17, 16 or,
// with node names that are paths, 3); empty (and a test failure) when the
// compiler refuses it.
std::vector<uint8_t> CompileTree(const std::string &Source, int Version = 17);
// The source form of the blob at Tree.
std::string DumpTree(const void *Tree);

// Trees that libfdt's own walks do not survive, made from a whole Blob:
// - its reservation map moved to its end, one entry long with no
//   terminating entry inside totalsize (the header stays valid);
// - the first property of the node at Path given Length, and Version put
//   in the header (only the field: below 16 names must be paths).
std::vector<uint8_t> WithUnterminatedReservations(std::vector<uint8_t> Blob);
std::vector<uint8_t> WithPropertyLength(std::vector<uint8_t> Blob, const char *Path, uint32_t Length,
                                        uint32_t Version = 17);

// Flags of the arm64 Image header.
inline constexpr uint64_t kLittleEndian4K = 1u << 1;  // 4 KiB pages
inline constexpr uint64_t kAnywhere = 1u << 3;

// An arm64 Image of FileSize bytes (at least the 64-byte header): the
// header with TextOffset, ImageSize and Flags, then Pattern(Seed).
std::vector<uint8_t> Arm64Image(size_t FileSize, uint64_t TextOffset, uint64_t ImageSize, uint64_t Flags,
                                uint8_t Seed = 1);
// The kernel most tests boot: like Debian's, text offset 0, a footprint a
// little larger than the file, 4 KiB pages, anywhere.
std::vector<uint8_t> DefaultKernel(size_t FileSize = 0x5000, uint8_t Seed = 1);

// Payload behind a 64-byte U-Boot legacy header's magic (the rest of the
// header zero), as RAM disks may come.
std::vector<uint8_t> WithUbootHeader(std::vector<uint8_t> Payload);

// A U-Boot legacy image of Payload as mkimage makes it with Arguments
// (its -A, -O, -T and -C options, and -a and -e where the type wants
// them).
std::vector<uint8_t> Mkimage(const std::vector<uint8_t> &Payload,
                             const std::string &Arguments = "-A arm64 -O linux -T kernel -C none -a 0x40080000 "
                                                            "-e 0x40080000");

// A gzip stream of Bytes at the strongest level.
std::vector<uint8_t> Gzip(const std::vector<uint8_t> &Bytes);

}  // namespace tarnboot_test
