// TFTP packets and option lists for the MTFTP4 tests, built byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ByteOrder.h"
#include "uefi/Mtftp4.h"

namespace tftptest {

using Bytes = std::vector<uint8_t>;

// A string literal with its embedded NULs (and without the final one).
template <size_t N>
std::string Z(const char (&Literal)[N]) {
  return std::string(Literal, N - 1);
}

inline Bytes Op(uint16_t Opcode, uint16_t Number) {
  Bytes P(4);
  StoreBe16(&P[0], Opcode);
  StoreBe16(&P[2], Number);
  return P;
}
inline Bytes Ack(uint16_t Block) { return Op(4, Block); }
inline Bytes Data(uint16_t Block, const Bytes &Payload) {
  Bytes P = Op(3, Block);
  P.insert(P.end(), Payload.begin(), Payload.end());
  return P;
}
// An opcode and what follows it.
inline Bytes Packet(uint16_t Opcode, const std::string &Rest = {}) {
  Bytes P(2);
  StoreBe16(&P[0], Opcode);
  P.insert(P.end(), Rest.begin(), Rest.end());
  return P;
}
inline Bytes Oack(const std::string &Options) { return Packet(6, Options); }
inline Bytes Error(uint16_t Code, const std::string &Text, bool Terminated = true) {
  Bytes P = Op(5, Code);
  P.insert(P.end(), Text.begin(), Text.end());
  if (Terminated) P.push_back(0);
  return P;
}

inline Bytes Pattern(size_t Size, uint32_t Seed = 1) {
  Bytes B(Size);
  for (auto &Byte : B) {
    Seed = Seed * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>(Seed >> 16);
  }
  return B;
}

// A caller's list of EFI_MTFTP4_OPTION over name/value texts it owns.
struct OptionList {
  std::vector<std::string> Texts;
  std::vector<EFI_MTFTP4_OPTION> List;
  explicit OptionList(const std::vector<std::pair<std::string, std::string>> &Pairs) {
    Texts.reserve(Pairs.size() * 2);
    for (const auto &[Name, Value] : Pairs) {
      Texts.push_back(Name);
      Texts.push_back(Value);
    }
    for (size_t N = 0; N < Texts.size(); N += 2) {
      List.push_back({reinterpret_cast<UINT8 *>(Texts[N].data()), reinterpret_cast<UINT8 *>(Texts[N + 1].data())});
    }
  }
  OptionList(const OptionList &) = delete;
  OptionList &operator=(const OptionList &) = delete;
  UINT32 Count() const { return static_cast<UINT32>(List.size()); }
  EFI_MTFTP4_OPTION *Data() { return List.empty() ? nullptr : List.data(); }
};

}  // namespace tftptest
