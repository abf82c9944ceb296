/*
 * Builds the console messages into an HII string package at compile time, so nothing is assembled
 * at run time. The order of the text table fixes the string identifiers. One pass over the table
 * computes the package size, which sets the array's length and the length fields; a second pass
 * writes the bytes, and both must count a block the same way. Static assertions tie the table, the
 * usage line count and the header layout to their declarations.
 */
#include "tarnboot/StandardMessages.h"

namespace {

// The usage text, one "\r\n" after every line; printed line by line so the
// console's per-print limit never cuts it.
#define USAGE_LINE(Text) Text u"\r\n"
constexpr const CHAR16 kUsage[] =
    USAGE_LINE(u"USAGE:")
    USAGE_LINE(u"Tarnboot KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]")
    USAGE_LINE(u"")
    USAGE_LINE(u" -f  Path to the RAM root file system.")
    USAGE_LINE(u" -a  Indicate a Linux kernel with ATAG support.")
    USAGE_LINE(u" -d  Path to the Flat Device Tree.")
    USAGE_LINE(u" -c  Linux Kernel command line.")
    USAGE_LINE(u" -b  Show the output page by page (EFI Shell).")
    USAGE_LINE(u" -h  Show this text.")
    USAGE_LINE(u"")
    USAGE_LINE(u"The 'Tarnboot.efi' UEFI application is intended to boot Linux Kernel")
    USAGE_LINE(u"images containing or not an 'EFI Boot Stub' (see www.kernel.org/doc/")
    USAGE_LINE(u"Documentation/efi-stub.txt for more information).")
    USAGE_LINE(u"")
    USAGE_LINE(u"This application can be called either from the EFI Shell or during the")
    USAGE_LINE(u"Boot Device Selection (BDS) phase of the boot flow.")
    USAGE_LINE(u"")
    USAGE_LINE(u"If the application is called during the BDS phase then all the paths")
    USAGE_LINE(u"must be device paths in the text form.")
    USAGE_LINE(u"")
    USAGE_LINE(u"If the application is called from the EFI Shell, the usual alias")
    USAGE_LINE(u"and variable substitutions apply. Moreover, each path can be either")
    USAGE_LINE(u"an EFI Shell file path or a device path in the text form. The application")
    USAGE_LINE(u"first tries to interpret the path as an EFI Shell file path. If the")
    USAGE_LINE(u"interpretation fails then the path is handled as a device path in the")
    USAGE_LINE(u"text form.")
    USAGE_LINE(u"")
    USAGE_LINE(u"EXAMPLES:")
    USAGE_LINE(u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command")
    USAGE_LINE(u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT")
    USAGE_LINE(u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files")
    USAGE_LINE(u"    being located at the root of the 'fs2:' volume :")
    USAGE_LINE(u"    Shell> Tarnboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\")
    USAGE_LINE(u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"")
    USAGE_LINE(u"    fs2:\\> Tarnboot Image -d fdt.dtb -f ramdisk.img             \\")
    USAGE_LINE(u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"")
    USAGE_LINE(u"  * Arguments to pass to the application for the same boot but from")
    USAGE_LINE(u"    the boot manager, the device path to the 'fs2:' volume being ")
    USAGE_LINE(u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :")
    USAGE_LINE(u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\")
    USAGE_LINE(u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\")
    USAGE_LINE(u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\")
    USAGE_LINE(u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"")
    USAGE_LINE(u"  * Arguments to pass to boot ATAG linux kernel:")
    USAGE_LINE(u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\")
    USAGE_LINE(u"    -a 2272                                                    \\")
    USAGE_LINE(u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\")
    USAGE_LINE(u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"");
#undef USAGE_LINE

// By string identifier, starting at 1.
constexpr const CHAR16 *kTexts[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    kUsage,
    u"The firmware reports no system memory.\r\n",
};
// The text at index N has identifier N + 1, so the count must equal the last identifier, here 9.
// This catches a missing or extra entry, but not two swapped ones.
static_assert(ARRAY_SIZE(kTexts) == MessageNoSystemMemory);

constexpr char kLanguage[] = "en-US";

constexpr UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

constexpr UINTN CountLines(const CHAR16 *Text) {
  UINTN Lines = 0;
  for (UINTN I = 0; Text[I] != 0; I++) {
    // Looking one character ahead stays in bounds, because the current one is not the NUL.
    if (Text[I] == u'\r' && Text[I + 1] == u'\n') {
      Lines++;
    }
  }
  return Lines;
}
static_assert(CountLines(kUsage) == kUsageLineCount);

// Fixed part of EFI_HII_STRING_PACKAGE_HDR before Language: package header,
// HdrSize, StringInfoOffset, LanguageWindow[16], LanguageName.
constexpr UINTN kFixedHeaderSize = 4 + 4 + 4 + 32 + 2;
// The sum, 46, must match the structure's offset, since Build writes these fields one by one and
// not through the structure.
static_assert(kFixedHeaderSize == offsetof(EFI_HII_STRING_PACKAGE_HDR, Language));
// sizeof counts the NUL of "en-US" as well, so the header takes 46 + 6 = 52 bytes.
constexpr UINTN kHeaderSize = kFixedHeaderSize + sizeof(kLanguage);

constexpr UINTN PackageSize() {
  UINTN Size = kHeaderSize;
  for (const CHAR16 *Text : kTexts) {
    // One block-type byte, then the text and its NUL at two bytes each: "English" takes 1 + 8 * 2
    // = 17 bytes.
    Size += 1 + (TextLength(Text) + 1) * sizeof(CHAR16);  // EFI_HII_SIBT_STRING_UCS2
  }
  return Size + 1;  // EFI_HII_SIBT_END
}

constexpr UINTN kBlobSize = 4 + PackageSize();
// Build puts the package type in the top 8 bits of the same word, and a longer length would run
// into them.
static_assert(PackageSize() < (1u << 24), "package length is a 24-bit field");

struct Blob {
  UINT8 Bytes[kBlobSize];
};

// Appends values at At, lowest byte first, so the result does not depend on the host's byte order.
// Going byte by byte also needs no alignment, which matters because the one-byte block types can
// leave a text at an odd offset.
struct Writer {
  Blob *Out;
  UINTN At;
  constexpr void Byte(UINTN Value) { Out->Bytes[At++] = (UINT8)Value; }
  constexpr void Word16(UINTN Value) {
    Byte(Value & 0xFF);
    Byte((Value >> 8) & 0xFF);
  }
  constexpr void Word32(UINTN Value) {
    Word16(Value & 0xFFFF);
    Word16((Value >> 16) & 0xFFFF);
  }
};

constexpr Blob Build() {
  Blob Result{};
  Writer W{&Result, 0};
  // This total counts its own 4 bytes; the package length in the next word does not.
  W.Word32(kBlobSize);
  W.Word32(PackageSize() | ((UINTN)EFI_HII_PACKAGE_STRINGS << 24));
  W.Word32(kHeaderSize);  // HdrSize
  W.Word32(kHeaderSize);  // StringInfoOffset: the blocks follow the header
  for (UINTN I = 0; I < 16; I++) {
    W.Word16(0);  // LanguageWindow
  }
  W.Word16(MessageLanguageName);
  // The loop covers the whole array, so it writes the NUL that kHeaderSize counted.
  for (char C : kLanguage) {
    W.Byte((UINT8)C);
  }
  for (const CHAR16 *Text : kTexts) {
    W.Byte(EFI_HII_SIBT_STRING_UCS2);
    UINTN Length = TextLength(Text);
    // Running up to and including Length writes the terminating NUL that PackageSize allowed for.
    for (UINTN I = 0; I <= Length; I++) {
      W.Word16(Text[I]);
    }
  }
  W.Byte(EFI_HII_SIBT_END);
  return Result;
}

// constinit makes the compiler run Build, so a write past the end of Bytes stops the compilation.
// A PackageSize that came out too large would not: it would leave zero bytes at the end.
alignas(8) constinit const Blob kStandardMessages = Build();

}  // namespace

// A const object at namespace scope has internal linkage by default; the extern declaration in the
// header makes this one visible to other files.
const UINT8 *const StandardMessages = kStandardMessages.Bytes;
