// Shared pieces of the network library tests: a fixture on a fresh host
// firmware that ends every test with an empty leak report, and buffers built
// over test-owned memory with a counting release function.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hostfw/Firmware.h"
#include "netlib/NetBuffer.h"
#include "netlib/NetBufferOps.h"
#include "runtime/Globals.h"

namespace netlib_test {

class NetlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Firmware = std::make_unique<hostfw::Firmware>();
    Firmware->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << Message; });
    RuntimeInitialize(Firmware->SystemTable());
  }
  void TearDown() override {
    EXPECT_TRUE(Firmware->LeakFree()) << Firmware->LeakReport();
    Firmware.reset();
  }
  hostfw::Firmware &Fw() { return *Firmware; }

 private:
  std::unique_ptr<hostfw::Firmware> Firmware;
};

// Counts calls of the external release function and remembers the argument.
struct FreeRecord {
  int Calls = 0;
  void *LastArg = nullptr;
};

inline VOID EFIAPI CountingFree(VOID *Arg) {
  auto *Record = static_cast<FreeRecord *>(Arg);
  Record->Calls++;
  Record->LastArg = Arg;
}

// Byte n of every test packet.
inline uint8_t PatternByte(size_t Offset) {
  return (uint8_t)(Offset * 7 + 3);
}

// Test-owned memory cut into fragments of the given sizes, holding the
// pattern in order across the fragments.
struct ExternalData {
  std::vector<std::vector<uint8_t>> Blocks;
  std::vector<NetFragment> Table;
  explicit ExternalData(const std::vector<uint32_t> &Sizes) {
    size_t Offset = 0;
    Blocks.reserve(Sizes.size());
    for (uint32_t Size : Sizes) {
      Blocks.emplace_back(Size + 1);  // never a null pointer, even for 0 bytes
      for (uint32_t Index = 0; Index < Size; Index++) {
        Blocks.back()[Index] = PatternByte(Offset++);
      }
      Table.push_back({Size, Blocks.back().data()});
    }
  }
  std::vector<uint8_t> Expected(size_t Offset, size_t Len) const {
    std::vector<uint8_t> Out;
    for (size_t Index = 0; Index < Len; Index++) {
      Out.push_back(PatternByte(Offset + Index));
    }
    return Out;
  }
};

// All data bytes of a buffer, in order.
inline std::vector<uint8_t> BufferBytes(NetBuffer *Nbuf) {
  std::vector<uint8_t> Out(Nbuf->TotalSize);
  if (!Out.empty()) {
    EXPECT_EQ(NetBufferCopy(Nbuf, 0, Nbuf->TotalSize, Out.data()), Nbuf->TotalSize);
  }
  return Out;
}

// The invariants every buffer keeps, reported at the caller's line.
inline void CheckInvariants(const NetBuffer *Nbuf) {
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->Signature, NET_BUF_SIGNATURE);
  EXPECT_EQ(Nbuf->Vector->Signature, NET_VECTOR_SIGNATURE);
  uint64_t Sum = 0;
  for (uint32_t Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NetBlockOp &Op = Nbuf->BlockOp[Index];
    EXPECT_LE(Op.BlockHead, Op.Head) << "block op " << Index;
    EXPECT_LE(Op.Head, Op.Tail) << "block op " << Index;
    EXPECT_LE(Op.Tail, Op.BlockTail) << "block op " << Index;
    EXPECT_EQ((uint64_t)(Op.Tail - Op.Head), Op.Size) << "block op " << Index;
    Sum += Op.Size;
  }
  EXPECT_EQ(Sum, Nbuf->TotalSize);
}
#define EXPECT_CONSISTENT(Nbuf)        \
  do {                                 \
    SCOPED_TRACE("buffer invariants"); \
    CheckInvariants(Nbuf);             \
  } while (0)

}  // namespace netlib_test
