// The C library symbols the device-tree library (and the compiler, for
// large copies) links against, for the delivered image only (the host has
// its own C library). Built with -fno-builtin so the compiler does not turn
// these loops back into calls to the functions being defined.
#include <stddef.h>
#include <stdint.h>

#include "runtime/Memory.h"

extern "C" {

void *memchr(const void *Buffer, int Value, size_t Length) {
  const unsigned char *Bytes = static_cast<const unsigned char *>(Buffer);
  for (size_t Index = 0; Index < Length; Index++) {
    if (Bytes[Index] == (unsigned char)Value) {
      return const_cast<unsigned char *>(Bytes + Index);
    }
  }
  return nullptr;
}

// The memory functions are the runtime's word-at-a-time primitives; those
// are compiled freestanding, so they never call back into these.
int memcmp(const void *First, const void *Second, size_t Length) {
  return (int)CompareMem(First, Second, Length);
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

void *memcpy(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

void *memset(void *Buffer, int Value, size_t Length) {
  return SetMem(Buffer, Length, (UINT8)Value);
}

size_t strlen(const char *String) {
  size_t Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

size_t strnlen(const char *String, size_t MaxLength) {
  size_t Length = 0;
  while (Length < MaxLength && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

char *strchr(const char *String, int Char) {
  for (;; String++) {
    if (*String == (char)Char) {
      return const_cast<char *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

char *strrchr(const char *String, int Char) {
  const char *Last = nullptr;
  for (;; String++) {
    if (*String == (char)Char) {
      Last = String;
    }
    if (*String == '\0') {
      return const_cast<char *>(Last);
    }
  }
}

// No errno here: overflow gives ULONG_MAX as the C library does.
unsigned long strtoul(const char *String, char **EndPointer, int Base) {
  const char *At = String;
  while (*At == ' ' || (*At >= '\t' && *At <= '\r')) {
    At++;
  }
  bool Negative = false;
  if (*At == '+' || *At == '-') {
    Negative = *At == '-';
    At++;
  }
  auto Digit = [](char Char) -> int {
    if (Char >= '0' && Char <= '9') return Char - '0';
    if (Char >= 'a' && Char <= 'z') return Char - 'a' + 10;
    if (Char >= 'A' && Char <= 'Z') return Char - 'A' + 10;
    return 99;
  };
  if ((Base == 0 || Base == 16) && At[0] == '0' && (At[1] == 'x' || At[1] == 'X') && Digit(At[2]) < 16) {
    At += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = At[0] == '0' ? 8 : 10;
  }
  if (Base < 2 || Base > 36) {
    if (EndPointer != nullptr) {
      *EndPointer = const_cast<char *>(String);
    }
    return 0;
  }
  const char *Digits = At;
  unsigned long Value = 0;
  bool Overflow = false;
  for (; Digit(*At) < Base; At++) {
    unsigned long D = (unsigned long)Digit(*At);
    if (Value > (~0UL - D) / (unsigned long)Base) {
      Overflow = true;
    } else {
      Value = Value * (unsigned long)Base + D;
    }
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<char *>(At == Digits ? String : At);
  }
  if (Overflow) {
    return ~0UL;
  }
  return Negative ? (unsigned long)0 - Value : Value;
}

uintptr_t __stack_chk_guard = 0x595E9FBD94FDA766ull;

[[noreturn]] void __stack_chk_fail(void) {
  for (;;) {
#if defined(__aarch64__)
    __asm__ volatile("wfi");
#else
    __asm__ volatile("" ::: "memory");  // host test build of this file
#endif
  }
}

}  // extern "C"
