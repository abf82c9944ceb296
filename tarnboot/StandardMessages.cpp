#include "tarnboot/StandardMessages.h"

namespace {

// The usage text, one "\r\n" after every line; printed line by line so the
// console's per-print limit never cuts it.
#define USAGE_LINE(Text) Text u"\r\n"
constexpr const CHAR16 kUsage[] =
    USAGE_LINE(u"USAGE:")
    USAGE_LINE(u"Tarnboot KernelPath [-f InitrdPath] [-d FdtPath] [-c CommandLine]")
    USAGE_LINE(u"Tarnboot -o OptionsFile [more options]")
    USAGE_LINE(u"Tarnboot -l | -h")
    USAGE_LINE(u"")
    USAGE_LINE(u"  KernelPath  the kernel: an arm64 Image, gzip-compressed or not, or a")
    USAGE_LINE(u"              U-Boot legacy image")
    USAGE_LINE(u"  -f  the initial RAM disk")
    USAGE_LINE(u"  -d  the device tree; without it the firmware's own")
    USAGE_LINE(u"  -c  the kernel command line; quote it when it has spaces")
    USAGE_LINE(u"  -o  take the options from a text file, for options longer than the")
    USAGE_LINE(u"      firmware's prompt takes (not at the UEFI Shell)")
    USAGE_LINE(u"  -l  list the file systems and network controllers to load from, with")
    USAGE_LINE(u"      the text of their paths")
    USAGE_LINE(u"  -b  the output page by page (UEFI Shell only)")
    USAGE_LINE(u"  -h  this text")
    USAGE_LINE(u"")
    USAGE_LINE(u"A path is one of:")
    USAGE_LINE(u"  \\File             on the device Tarnboot.efi was loaded from")
    USAGE_LINE(u"  fsN:\\File         on file system N (see -l)")
    USAGE_LINE(u"  <device>/\\File    a device path in text form (see -l)")
    USAGE_LINE(u"  <nic>/IPv4(Server,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/File   by TFTP")
    USAGE_LINE(u"and, from the UEFI Shell, any shell path.")
    USAGE_LINE(u"")
    USAGE_LINE(u"EXAMPLES:")
    USAGE_LINE(u"  From U-Boot, with the files beside Tarnboot.efi:")
    USAGE_LINE(u"    => setenv bootargs '\\Image.gz -f \\initrd.img -c \"console=ttyAMA0\"'")
    USAGE_LINE(u"    => load virtio 0:1 ${kernel_addr_r} Tarnboot.efi")
    USAGE_LINE(u"    => bootefi ${kernel_addr_r}")
    USAGE_LINE(u"  From the UEFI Shell:")
    USAGE_LINE(u"    Shell> Tarnboot fs0:\\Image.gz -d fs0:\\board.dtb -c \"console=ttyAMA0\"")
    USAGE_LINE(u"  With the options in the file \\tarnboot.txt beside Tarnboot.efi:")
    USAGE_LINE(u"    => setenv bootargs '-o \\tarnboot.txt'");
#undef USAGE_LINE

// By string identifier, starting at 1.
constexpr const CHAR16 *kTexts[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Unknown option '%s' (Tarnboot -h lists them).\r\n",
    u"Path to the Linux kernel not defined: the options begin with it.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    kUsage,
    u"The firmware reports no system memory.\r\n",
    u"'%s' is no option: quote a path that has spaces.\r\n",
    u"'%s' is no option: quote a value that has spaces, as in -%c \"%s %s\".\r\n",
    u"Only one options file (-o) may be given, and it may not name another.\r\n",
};
static_assert(ARRAY_SIZE(kTexts) == MessageOneOptionsFile);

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

const CHAR16 *BuiltInMessage(UINTN MessageId) {
  return MessageId >= 1 && MessageId <= ARRAY_SIZE(kTexts) ? kTexts[MessageId - 1] : nullptr;
}

// A const object at namespace scope has internal linkage by default; the extern declaration in the
// header makes this one visible to other files.
const UINT8 *const StandardMessages = kStandardMessages.Bytes;
