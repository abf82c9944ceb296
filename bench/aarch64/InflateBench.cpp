// Under the emulated board: how fast the two gzip decompressors built for
// AArch64 from the distribution's arm64 packages (libdeflate and zlib)
// inflate the same kernel, run after run in turn. The compressed file is
// placed in memory by U-Boot; the load options name it:
//
//   <address> <size> <runs>           (numbers in C notation)
//
// Lines, for bench/inflate-qemu to read:
//   RAVO-BENCH inflate <library> run <n> <microseconds> us <bytes> bytes
//   RAVO-BENCH done
// The counter is the architectural timer (CNTPCT_EL0 at CNTFRQ_EL0).
#include <libdeflate.h>
#include <zlib.h>

#include "arch/aarch64/tests/TestConsole.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/Hardware.h"

namespace {

// Numbers of the load options: decimal or 0x hexadecimal, separated by spaces.
bool NextNumber(const CHAR16 **Cursor, UINT64 *Value) {
  const CHAR16 *At = *Cursor;
  while (*At == u' ') At++;
  UINT64 Base = 10;
  if (At[0] == u'0' && (At[1] == u'x' || At[1] == u'X')) {
    Base = 16;
    At += 2;
  }
  UINT64 Result = 0;
  const CHAR16 *Start = At;
  for (;; At++) {
    UINT64 Digit;
    if (*At >= u'0' && *At <= u'9') Digit = *At - u'0';
    else if (Base == 16 && *At >= u'a' && *At <= u'f') Digit = *At - u'a' + 10;
    else if (Base == 16 && *At >= u'A' && *At <= u'F') Digit = *At - u'A' + 10;
    else break;
    Result = Result * Base + Digit;
  }
  *Cursor = At;
  *Value = Result;
  return At != Start;
}

void Report(const char *Library, UINT64 Run, UINT64 Ticks, UINT64 Bytes) {
  TestPrintAscii("RAVO-BENCH inflate ");
  TestPrintAscii(Library);
  TestPrintAscii(" run ");
  TestPrintDecimal(Run);
  TestPrintAscii(" ");
  TestPrintDecimal(Ticks * 1000000 / ArmCounterFrequency());
  TestPrintAscii(" us ");
  TestPrintDecimal(Bytes);
  TestPrintAscii(" bytes\r\n");
}

void Fail(const char *Why) {
  TestPrintAscii("RAVO-TEST FAIL inflate-bench: ");
  TestPrintAscii(Why);
  TestPrintAscii("\r\n");
}

UINT64 WithLibdeflate(libdeflate_decompressor *Decompressor, const UINT8 *In, UINT64 InSize, UINT8 *Out,
                      UINT64 OutSize) {
  size_t Written = 0;
  if (libdeflate_gzip_decompress(Decompressor, In, InSize, Out, OutSize, &Written) != LIBDEFLATE_SUCCESS) {
    return 0;
  }
  return Written;
}

UINT64 WithZlib(const UINT8 *In, UINT64 InSize, UINT8 *Out, UINT64 OutSize) {
  z_stream Stream;
  ZeroMem(&Stream, sizeof(Stream));
  if (inflateInit2(&Stream, 16 + MAX_WBITS) != Z_OK) {
    return 0;
  }
  Stream.next_in = const_cast<UINT8 *>(In);
  Stream.avail_in = static_cast<uInt>(InSize);
  Stream.next_out = Out;
  Stream.avail_out = static_cast<uInt>(OutSize);
  int Result = inflate(&Stream, Z_FINISH);
  UINT64 Written = Stream.total_out;
  inflateEnd(&Stream);
  return Result == Z_STREAM_END ? Written : 0;
}

}  // namespace

EFI_STATUS EFIAPI InflateBenchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  CHAR16 Options[128];
  const CHAR16 *Cursor = TestLoadOptions(ImageHandle, Options, 128);
  UINT64 Address = 0, Size = 0, Runs = 0;
  if (Cursor == nullptr || !NextNumber(&Cursor, &Address) || !NextNumber(&Cursor, &Size) ||
      !NextNumber(&Cursor, &Runs) || Size < 18 || Runs == 0) {
    Fail("load options must be: address size runs");
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *In = reinterpret_cast<const UINT8 *>(Address);
  // The gzip trailer's last word: the uncompressed size (mod 2^32).
  UINT32 Expanded;
  CopyMem(&Expanded, In + Size - 4, sizeof(Expanded));
  EFI_PHYSICAL_ADDRESS Out = 0;
  UINTN Pages = EFI_SIZE_TO_PAGES(Expanded);
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, Pages, &Out))) {
    Fail("no memory for the output");
    return EFI_OUT_OF_RESOURCES;
  }
  libdeflate_decompressor *Decompressor = libdeflate_alloc_decompressor();
  if (Decompressor == nullptr) {
    Fail("no libdeflate decompressor");
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Buffer = reinterpret_cast<UINT8 *>(Out);
  for (UINT64 Run = 1; Run <= Runs; Run++) {
    UINT64 Start = ArmReadCounter();
    UINT64 Bytes = WithLibdeflate(Decompressor, In, Size, Buffer, Expanded);
    Report("libdeflate", Run, ArmReadCounter() - Start, Bytes);
    Start = ArmReadCounter();
    Bytes = WithZlib(In, Size, Buffer, Expanded);
    Report("zlib", Run, ArmReadCounter() - Start, Bytes);
  }
  libdeflate_free_decompressor(Decompressor);
  gBS->FreePages(Out, Pages);
  TestPrintAscii("RAVO-BENCH done\r\n");
  return EFI_SUCCESS;
}
