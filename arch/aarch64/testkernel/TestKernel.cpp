// A stand-in for a Linux kernel: it reports on the emulated board's PL011
// what a boot loader handed it, so the host can judge the hand-over. Lines:
//
//   RAVO-KERNEL x0=<hex> x1=<hex> x2=<hex> x3=<hex>
//   RAVO-KERNEL image=<hex> el=<n> mmu=on|off dcache=on|off icache=on|off
//   RAVO-KERNEL header text_offset=<hex> image_size=<hex> flags=<hex>
//   RAVO-KERNEL initrd start=<hex> end=<hex> fnv1a=<hex>   (or "initrd none")
//   RAVO-KERNEL fdt size=<decimal>
//   RAVO-FDT <up to 64 bytes of the tree as hex>           (repeated)
//   RAVO-KERNEL done
//
// The tree is only read here (with byte loads: the MMU is off, so every
// access is to device memory and must be aligned); tests/qemu decodes it.
#include <stddef.h>
#include <stdint.h>

namespace {

// The "virt" board's PL011.
constexpr uintptr_t kUartBase = 0x09000000;
constexpr uintptr_t kUartFlag = 0x18;
constexpr uint32_t kUartTxFull = 1u << 5;
// Bigger trees are not dumped (a loader bug would otherwise flood the log).
constexpr uint32_t kMaxTreeSize = 2u << 20;

void PutChar(char Char) {
  volatile uint32_t *Flag = reinterpret_cast<volatile uint32_t *>(kUartBase + kUartFlag);
  volatile uint32_t *Data = reinterpret_cast<volatile uint32_t *>(kUartBase);
  while ((*Flag & kUartTxFull) != 0) {
  }
  *Data = static_cast<uint8_t>(Char);
}

void Put(const char *Text) {
  for (; *Text != '\0'; Text++) {
    if (*Text == '\n') {
      PutChar('\r');
    }
    PutChar(*Text);
  }
}

void PutHexDigits(uint64_t Value, int Digits) {
  for (int Index = Digits - 1; Index >= 0; Index--) {
    uint64_t Nibble = (Value >> (4 * Index)) & 0xF;
    PutChar(static_cast<char>(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10));
  }
}

void PutHex(uint64_t Value) {
  int Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  Put("0x");
  PutHexDigits(Value, Digits);
}

void PutDecimal(uint64_t Value) {
  char Text[21];
  int Index = 20;
  Text[Index] = '\0';
  do {
    Text[--Index] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Put(Text + Index);
}

uint64_t CurrentEl() {
  uint64_t Value;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(Value));
  return (Value >> 2) & 3;
}

uint64_t SystemControl(uint64_t El) {
  uint64_t Value = 0;
  if (El == 2) {
    __asm__ volatile("mrs %0, sctlr_el2" : "=r"(Value));
  } else {
    __asm__ volatile("mrs %0, sctlr_el1" : "=r"(Value));
  }
  return Value;
}

uint32_t Be32(const uint8_t *Bytes) {
  return (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) | Bytes[3];
}

uint64_t BeCells(const uint8_t *Bytes, uint32_t Length) {
  return Length == 8 ? (uint64_t{Be32(Bytes)} << 32) | Be32(Bytes + 4) : Be32(Bytes);
}

bool NameIs(const uint8_t *Name, const char *Wanted) {
  for (; *Wanted != '\0'; Name++, Wanted++) {
    if (*Name != static_cast<uint8_t>(*Wanted)) {
      return false;
    }
  }
  return *Name == '\0';
}

constexpr uint32_t kFdtMagic = 0xD00DFEED;
constexpr uint32_t kBeginNode = 1, kEndNode = 2, kProp = 3, kNop = 4;

// The RAM disk named by /chosen (linux,initrd-start and -end); false when
// the tree has none. Walks the structure block with bounds checks, so a
// damaged tree gives "none" rather than a wild read.
bool FindInitrd(const uint8_t *Tree, uint32_t Size, uint64_t *Start, uint64_t *End) {
  uint32_t StructOffset = Be32(Tree + 8);
  uint32_t StringsOffset = Be32(Tree + 12);
  uint32_t StringsSize = Be32(Tree + 32);
  uint32_t StructSize = Be32(Tree + 36);
  if (StructOffset > Size || StructSize > Size - StructOffset || StringsOffset > Size ||
      StringsSize > Size - StringsOffset) {
    return false;
  }
  const uint8_t *Cursor = Tree + StructOffset;
  const uint8_t *Limit = Cursor + StructSize;
  int Depth = 0;
  bool InChosen = false, HaveStart = false, HaveEnd = false;
  while (Cursor + 4 <= Limit) {
    uint32_t Token = Be32(Cursor);
    Cursor += 4;
    if (Token == kBeginNode) {
      const uint8_t *Name = Cursor;
      while (Cursor < Limit && *Cursor != '\0') {
        Cursor++;
      }
      Cursor = Tree + ((Cursor + 1 - Tree + 3) & ~uintptr_t{3});
      Depth++;
      InChosen = Depth == 2 && NameIs(Name, "chosen");
    } else if (Token == kEndNode) {
      Depth--;
      InChosen = false;
    } else if (Token == kProp) {
      if (Cursor + 8 > Limit) {
        return false;
      }
      uint32_t Length = Be32(Cursor);
      uint32_t NameOffset = Be32(Cursor + 4);
      const uint8_t *Value = Cursor + 8;
      if (Length > static_cast<uint32_t>(Limit - Value) || NameOffset >= StringsSize) {
        return false;
      }
      if (InChosen && (Length == 4 || Length == 8)) {
        const uint8_t *Name = Tree + StringsOffset + NameOffset;
        if (NameIs(Name, "linux,initrd-start")) {
          *Start = BeCells(Value, Length);
          HaveStart = true;
        } else if (NameIs(Name, "linux,initrd-end")) {
          *End = BeCells(Value, Length);
          HaveEnd = true;
        }
      }
      Cursor = Tree + ((Value + Length - Tree + 3) & ~uintptr_t{3});
    } else if (Token == kNop) {
    } else {
      break;  // kEnd, or a damaged structure block
    }
  }
  return HaveStart && HaveEnd;
}

uint64_t Fnv1a(const volatile uint8_t *Bytes, uint64_t Length) {
  uint64_t Hash = 0xCBF29CE484222325ULL;
  for (uint64_t Index = 0; Index < Length; Index++) {
    Hash = (Hash ^ Bytes[Index]) * 0x100000001B3ULL;
  }
  return Hash;
}

void ReportTree(const uint8_t *Tree) {
  if (Tree == nullptr || Be32(Tree) != kFdtMagic) {
    Put("RAVO-KERNEL FAIL no device tree at x0\n");
    return;
  }
  uint32_t Size = Be32(Tree + 4);
  if (Size < 40 || Size > kMaxTreeSize) {
    Put("RAVO-KERNEL FAIL device tree size out of range\n");
    return;
  }
  uint64_t Start = 0, End = 0;
  if (FindInitrd(Tree, Size, &Start, &End) && End >= Start) {
    Put("RAVO-KERNEL initrd start=");
    PutHex(Start);
    Put(" end=");
    PutHex(End);
    Put(" fnv1a=");
    PutHex(Fnv1a(reinterpret_cast<const volatile uint8_t *>(static_cast<uintptr_t>(Start)), End - Start));
    Put("\n");
  } else {
    Put("RAVO-KERNEL initrd none\n");
  }
  Put("RAVO-KERNEL fdt size=");
  PutDecimal(Size);
  Put("\n");
  for (uint32_t Offset = 0; Offset < Size; Offset += 64) {
    Put("RAVO-FDT ");
    for (uint32_t Index = Offset; Index < Size && Index < Offset + 64; Index++) {
      PutHexDigits(Tree[Index], 2);
    }
    Put("\n");
  }
}

const char *OnOff(uint64_t Sctlr, unsigned Bit) {
  return (Sctlr >> Bit) & 1 ? "on" : "off";
}

}  // namespace

extern "C" [[noreturn]] void TestKernelMain(uint64_t X0, uint64_t X1, uint64_t X2, uint64_t X3,
                                            uint64_t Image) {
  Put("\nRAVO-KERNEL x0=");
  PutHex(X0);
  Put(" x1=");
  PutHex(X1);
  Put(" x2=");
  PutHex(X2);
  Put(" x3=");
  PutHex(X3);
  Put("\n");

  uint64_t El = CurrentEl();
  uint64_t Sctlr = SystemControl(El);
  Put("RAVO-KERNEL image=");
  PutHex(Image);
  Put(" el=");
  PutDecimal(El);
  Put(" mmu=");
  Put(OnOff(Sctlr, 0));
  Put(" dcache=");
  Put(OnOff(Sctlr, 2));
  Put(" icache=");
  Put(OnOff(Sctlr, 12));
  Put("\n");

  // Its own header, as placed: where the boot loader had to put it and
  // how much memory beyond the file it had to keep free.
  const volatile uint64_t *Header = reinterpret_cast<const volatile uint64_t *>(static_cast<uintptr_t>(Image));
  Put("RAVO-KERNEL header text_offset=");
  PutHex(Header[1]);
  Put(" image_size=");
  PutHex(Header[2]);
  Put(" flags=");
  PutHex(Header[3]);
  Put("\n");

  ReportTree(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(X0)));
  Put("RAVO-KERNEL done\n");
  for (;;) {
    __asm__ volatile("wfi");
  }
}
