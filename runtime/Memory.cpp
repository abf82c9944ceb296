// Copy, fill and compare a word at a time. Every word access is aligned:
// the delivered image is built for strict alignment (it also runs with the
// MMU off, where memory is device memory). A source that is not aligned
// like the destination is read in aligned words and shifted into place.
// Nothing outside the caller's ranges is ever read or written, so the
// sanitizers still see every overrun.
#include "runtime/Memory.h"

namespace {

typedef UINTN __attribute__((may_alias)) Word;
constexpr UINTN kWordBytes = sizeof(UINTN);
constexpr UINTN kWordMask = kWordBytes - 1;
// Below this many bytes aligning costs more than it saves.
constexpr UINTN kWordThreshold = 2 * kWordBytes;

// Whole chunks of four words go through a local copy: the compiler moves
// them with its widest registers (vector registers on the host, register
// pairs on AArch64), and a chunk is read whole before it is written, which
// keeps overlapping copies right.
constexpr UINTN kChunkBytes = 4 * kWordBytes;
struct Chunk {
  UINTN W[4];
};

inline VOID MoveChunk(Word *To, const Word *From) {
  Chunk Value;
  __builtin_memcpy(&Value, __builtin_assume_aligned(From, kWordBytes), kChunkBytes);
  __builtin_memcpy(__builtin_assume_aligned(To, kWordBytes), &Value, kChunkBytes);
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(kLittleEndian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);

UINTN Misalignment(const VOID *Pointer) { return (UINTN)Pointer & kWordMask; }

// Moves the bytes of W by Bytes (1 to kWordBytes - 1) positions towards
// higher (Later) or lower (Earlier) addresses, as the word would sit in
// memory; bytes pushed out are lost, zeros come in.
UINTN TowardLater(UINTN W, UINTN Bytes) { return kLittleEndian ? W << (8 * Bytes) : W >> (8 * Bytes); }
UINTN TowardEarlier(UINTN W, UINTN Bytes) { return kLittleEndian ? W >> (8 * Bytes) : W << (8 * Bytes); }

// Count bytes from Bytes as the first Count bytes of a word, the rest zero.
UINTN Gather(const UINT8 *Bytes, UINTN Count) {
  UINTN W = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Shift = kLittleEndian ? 8 * Index : 8 * (kWordBytes - 1 - Index);
    W |= (UINTN)Bytes[Index] << Shift;
  }
  return W;
}

// Successive words of a source that is not word aligned, from aligned
// loads. Take() needs kWordBytes - Skew bytes beyond the word it returns
// still inside the source range.
class ShiftedSource {
 public:
  explicit ShiftedSource(const UINT8 *Source)
      : Skew(Misalignment(Source)),
        Next(reinterpret_cast<const Word *>(Source + (kWordBytes - Skew))),
        Carry(Gather(Source, kWordBytes - Skew)) {}

  UINTN Take() {
    UINTN Loaded = *Next++;
    UINTN Out = Carry | TowardLater(Loaded, kWordBytes - Skew);
    Carry = TowardEarlier(Loaded, Skew);
    return Out;
  }

  // Source bytes a Take() reads past the word it returns.
  UINTN Lookahead() const { return kWordBytes - Skew; }

 private:
  UINTN Skew;  // 1 to kWordBytes - 1
  const Word *Next;
  UINTN Carry;  // the source bytes before Next, at the front of a word
};

// Whole words from a source aligned unlike the destination, towards higher
// addresses; To is word aligned. Returns the bytes copied, a multiple of
// kWordBytes; the rest is the caller's byte loop. Kept out of line so that
// the common aligned copy stays small.
__attribute__((noinline)) UINTN CopyShiftedForward(Word *To, const UINT8 *From, UINTN Length) {
  ShiftedSource Source(From);
  UINTN Done = 0;
  for (; Length - Done >= kWordBytes + Source.Lookahead(); Done += kWordBytes) {
    *To++ = Source.Take();
  }
  return Done;
}

// The same towards lower addresses; To and From point past the ranges'
// ends, To word aligned.
__attribute__((noinline)) UINTN CopyShiftedBackward(Word *To, const UINT8 *From, UINTN Length) {
  // Carry: the Skew source bytes just below From, at the front of a word;
  // each aligned load below them completes one destination word.
  UINTN Skew = Misalignment(From);
  auto *Below = reinterpret_cast<const Word *>(From - Skew);
  UINTN Carry = Gather(From - Skew, Skew);
  UINTN Done = 0;
  for (; Length - Done >= kWordBytes + Skew; Done += kWordBytes) {
    UINTN Loaded = *--Below;
    *--To = TowardEarlier(Loaded, Skew) | TowardLater(Carry, kWordBytes - Skew);
    Carry = Loaded;
  }
  return Done;
}

// Copies towards higher addresses: safe when To is below From or the
// ranges are apart.
VOID CopyForward(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (Length >= kWordThreshold) {
    for (; Misalignment(To) != 0; Length--) {
      *To++ = *From++;
    }
    auto *ToWord = reinterpret_cast<Word *>(To);
    if (Misalignment(From) == 0) {
      auto *FromWord = reinterpret_cast<const Word *>(From);
      for (; Length >= kChunkBytes; Length -= kChunkBytes) {
        MoveChunk(ToWord, FromWord);
        ToWord += 4;
        FromWord += 4;
      }
      for (; Length >= kWordBytes; Length -= kWordBytes) {
        *ToWord++ = *FromWord++;
      }
      From = reinterpret_cast<const UINT8 *>(FromWord);
    } else {
      UINTN Done = CopyShiftedForward(ToWord, From, Length);
      ToWord += Done / kWordBytes;
      From += Done;
      Length -= Done;
    }
    To = reinterpret_cast<UINT8 *>(ToWord);
  }
  for (; Length > 0; Length--) {
    *To++ = *From++;
  }
}

// Copies towards lower addresses, starting at the end: safe when To is
// above From. To and From point past the ranges' ends.
VOID CopyBackward(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (Length >= kWordThreshold) {
    for (; Misalignment(To) != 0; Length--) {
      *--To = *--From;
    }
    auto *ToWord = reinterpret_cast<Word *>(To);
    if (Misalignment(From) == 0) {
      auto *FromWord = reinterpret_cast<const Word *>(From);
      for (; Length >= kChunkBytes; Length -= kChunkBytes) {
        ToWord -= 4;
        FromWord -= 4;
        MoveChunk(ToWord, FromWord);
      }
      for (; Length >= kWordBytes; Length -= kWordBytes) {
        *--ToWord = *--FromWord;
      }
      From = reinterpret_cast<const UINT8 *>(FromWord);
    } else {
      UINTN Done = CopyShiftedBackward(ToWord, From, Length);
      ToWord -= Done / kWordBytes;
      From -= Done;
      Length -= Done;
    }
    To = reinterpret_cast<UINT8 *>(ToWord);
  }
  for (; Length > 0; Length--) {
    *--To = *--From;
  }
}

}  // namespace

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  // Compared as integers: the ranges may belong to different objects.
  if ((UINTN)To < (UINTN)From || (UINTN)To - (UINTN)From >= Length) {
    CopyForward(To, From, Length);
  } else {
    CopyBackward(To + Length, From + Length, Length);
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *To = static_cast<UINT8 *>(Buffer);
  if (Length >= kWordThreshold) {
    for (; Misalignment(To) != 0; Length--) {
      *To++ = Value;
    }
    UINTN Pattern = (UINTN)Value * (MAX_UINTN / 0xFF);  // Value in every byte
    auto *ToWord = reinterpret_cast<Word *>(To);
    const Chunk Filled = {{Pattern, Pattern, Pattern, Pattern}};
    for (; Length >= kChunkBytes; Length -= kChunkBytes) {
      __builtin_memcpy(__builtin_assume_aligned(ToWord, kWordBytes), &Filled, kChunkBytes);
      ToWord += 4;
    }
    for (; Length >= kWordBytes; Length -= kWordBytes) {
      *ToWord++ = Pattern;
    }
    To = reinterpret_cast<UINT8 *>(ToWord);
  }
  for (; Length > 0; Length--) {
    *To++ = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length) {
  auto *A = static_cast<const UINT8 *>(First);
  auto *B = static_cast<const UINT8 *>(Second);
  if (Length >= kWordThreshold) {
    // Whole words are skipped while equal; the byte loop below finds the
    // first difference in the word that has one.
    for (; Misalignment(A) != 0 && Length > 0; Length--, A++, B++) {
      if (*A != *B) {
        return (INTN)*A - (INTN)*B;
      }
    }
    auto *AWord = reinterpret_cast<const Word *>(A);
    if (Misalignment(B) == 0) {
      auto *BWord = reinterpret_cast<const Word *>(B);
      for (; Length >= kWordBytes && *AWord == *BWord; Length -= kWordBytes) {
        AWord++;
        BWord++;
      }
      B = reinterpret_cast<const UINT8 *>(BWord);
    } else {
      ShiftedSource Source(B);
      for (; Length >= kWordBytes + Source.Lookahead() && *AWord == Source.Take(); Length -= kWordBytes) {
        AWord++;
        B += kWordBytes;
      }
    }
    A = reinterpret_cast<const UINT8 *>(AWord);
  }
  for (; Length > 0; Length--, A++, B++) {
    if (*A != *B) {
      return (INTN)*A - (INTN)*B;
    }
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  return CompareMem(First, Second, sizeof(EFI_GUID)) == 0;
}

VOID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  return CopyMem(Destination, Source, sizeof(EFI_GUID));
}
