// The C library calls of the distribution's gzip decompressor archives
// (libdeflate; zlib in the benchmark image) as they link into a UEFI
// image: memory from the boot-services pool, and no files, so the
// decompressor's probe of /proc for processor features finds none and
// it takes its portable code.
#include <stddef.h>
#include <stdint.h>

#include "runtime/Pool.h"

namespace {

// malloc's alignment on AArch64 (that of max_align_t); pool memory is only
// 8-byte aligned, so each block keeps its pool address just below it.
constexpr size_t kAlignment = 16;

int gErrno = 0;
constexpr int kNoSystem = 38;  // ENOSYS

}  // namespace

extern "C" {

void *malloc(size_t Size) {
  if (Size > SIZE_MAX - 2 * kAlignment) {
    return nullptr;
  }
  auto *Block = static_cast<uint8_t *>(AllocatePool(Size + 2 * kAlignment));
  if (Block == nullptr) {
    return nullptr;
  }
  uintptr_t User = (reinterpret_cast<uintptr_t>(Block) + 2 * kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
  reinterpret_cast<void **>(User)[-1] = Block;
  return reinterpret_cast<void *>(User);
}

void free(void *Pointer) {
  if (Pointer != nullptr) {
    FreePool(static_cast<void **>(Pointer)[-1]);
  }
}

int *__errno_location(void) { return &gErrno; }

int open(const char *Path, int Flags, ...) {
  gErrno = kNoSystem;
  return -1;
}

long read(int File, void *Buffer, size_t Count) {
  gErrno = kNoSystem;
  return -1;
}

int close(int File) {
  gErrno = kNoSystem;
  return -1;
}

}  // extern "C"
