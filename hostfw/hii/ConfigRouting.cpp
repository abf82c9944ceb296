/*
 * Converts between binary blocks and configuration strings and forwards whole strings to the
 * driver they name. Firmware callers enter through the static Rt functions, which recover the
 * ConfigRouting object from the protocol pointer and call the method of the same purpose. The two
 * conversions split the string into elements, skip or copy the header, then work through the
 * OFFSET groups. Extract and Route instead decode the PATH element, look for a handle with exactly
 * that device path and pass the string to its config access protocol. Progress points into the
 * caller's own string, which is why elements remember their position.
 */
#include "hostfw/hii/ConfigRouting.h"

#include <cstring>

#include "hostfw/Firmware.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/HiiConfigAccess.h"

namespace hostfw {

namespace {

// Output is lower case, while HexValue reads both cases.
const char16_t kHex[] = u"0123456789abcdef";

// Returns int so that -1 for a bad digit stays distinct from the values 0 to 15.
int HexValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// High digit first: 0x3A is written as "3a".
void PutByte(std::u16string &Out, uint8_t B) {
  Out.push_back(kHex[B >> 4]);
  Out.push_back(kHex[B & 15]);
}

// A pool copy for the caller, who frees it with FreePool.
EFI_STRING PoolString(Firmware &Fw, const std::u16string &Text) {
  VOID *Buffer = nullptr;
  // One extra character for the terminator, two bytes per character. The copy below takes the
  // terminator along from c_str().
  if (Fw.BootServices()->AllocatePool(EfiBootServicesData, (Text.size() + 1) * 2, &Buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * 2);
  return static_cast<EFI_STRING>(Buffer);
}

// Parses a hex number of at most 16 digits; false on anything else.
bool ParseHex(const std::u16string &Text, uint64_t *Value) {
  // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out.
  if (Text.empty() || Text.size() > 16) return false;
  uint64_t V = 0;
  for (char16_t C : Text) {
    int D = HexValue(C);
    if (D < 0) return false;
    // "1F" gives 1, then 1 * 16 + 15 = 31.
    V = V << 4 | uint64_t(D);
  }
  *Value = V;
  return true;
}

// Splits at '&' keeping the position of each element in the string.
struct Element {
  // Index of the element's first character in the split text; the conversions add it to the input
  // pointer to report Progress.
  size_t At;
  std::u16string Name;
  std::u16string Value;
};
// "A=1&B" gives {0, "A", "1"} and {4, "B", ""}. Only the first '=' of an element separates, so a
// value may contain more of them. A trailing '&' adds no element, but two in a row give one with
// an empty name.
std::vector<Element> Split(const std::u16string &Text) {
  std::vector<Element> Out;
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find(u'&', At);
    if (End == std::u16string::npos) End = Text.size();
    std::u16string Part = Text.substr(At, End - At);
    size_t Eq = Part.find(u'=');
    Out.push_back({At, Eq == std::u16string::npos ? Part : Part.substr(0, Eq),
                   Eq == std::u16string::npos ? u"" : Part.substr(Eq + 1)});
    At = End + 1;
  }
  return Out;
}

}  // namespace

std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const std::vector<uint8_t> &Path) {
  std::u16string Out = u"GUID=";
  // The GUID is written in memory order, not in the order of its usual printed form: on a
  // little-endian machine the first field starts with its low byte.
  const auto *G = reinterpret_cast<const uint8_t *>(&Guid);
  for (size_t I = 0; I < sizeof(EFI_GUID); I++) PutByte(Out, G[I]);
  Out += u"&NAME=";
  for (char16_t C : Name) {
    // Each character takes four digits, high byte first: 'A' becomes "0041". This is the opposite
    // of the low-byte-first order in which the character lies in memory.
    PutByte(Out, uint8_t(C >> 8));
    PutByte(Out, uint8_t(C));
  }
  Out += u"&PATH=";
  for (uint8_t B : Path) PutByte(Out, B);
  return Out;
}

// The name must match exactly, including case, and the first match wins. Value is left untouched
// when nothing matches.
bool ConfigElement(const std::u16string &Config, const std::u16string &Name, std::u16string *Value) {
  for (const Element &E : Split(Config)) {
    if (E.Name == Name) {
      *Value = E.Value;
      return true;
    }
  }
  return false;
}

// Bad input and empty input both give an empty result. Callers that must tell them apart compare
// lengths, as ConfigToBlock does.
std::vector<uint8_t> HexBytes(const std::u16string &Hex) {
  std::vector<uint8_t> Out;
  if (Hex.size() % 2 != 0) return {};
  for (size_t I = 0; I < Hex.size(); I += 2) {
    int H = HexValue(Hex[I]), L = HexValue(Hex[I + 1]);
    if (H < 0 || L < 0) return {};
    Out.push_back(uint8_t(H << 4 | L));
  }
  return Out;
}

// Ties the C protocol table to its C++ object. Protocol must stay the first member, because From
// casts the protocol pointer straight to Interfaces.
struct ConfigRouting::Interfaces {
  EFI_HII_CONFIG_ROUTING_PROTOCOL Protocol;
  ConfigRouting *Owner;
  static ConfigRouting &From(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
    return *reinterpret_cast<const Interfaces *>(This)->Owner;
  }
};

namespace {

EFI_STATUS EFIAPI RtExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                            const CHAR16 **Progress, EFI_STRING *Results) {
  return ConfigRouting::Interfaces::From(This).Extract(Request, Progress, Results);
}
EFI_STATUS EFIAPI RtExport(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtRoute(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Configuration,
                          const CHAR16 **Progress) {
  return ConfigRouting::Interfaces::From(This).Route(Configuration, Progress);
}
EFI_STATUS EFIAPI RtBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                  const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config,
                                  const CHAR16 **Progress) {
  return ConfigRouting::Interfaces::From(This).BlockToConfig(Request, Block, BlockSize, Config, Progress);
}
EFI_STATUS EFIAPI RtConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Response,
                                  UINT8 *Block, UINTN *BlockSize, const CHAR16 **Progress) {
  return ConfigRouting::Interfaces::From(This).ConfigToBlock(Response, Block, BlockSize, Progress);
}
EFI_STATUS EFIAPI RtGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const EFI_GUID *,
                                 const CHAR16 *, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  // No alternative configurations are kept, so a lookup finds none whatever the arguments.
  return EFI_NOT_FOUND;
}

}  // namespace

ConfigRouting::ConfigRouting(Firmware &Firmware) : Fw(Firmware), Ifs(std::make_unique<Interfaces>()) {
  Ifs->Owner = this;
  // The entries are positional and must follow the member order of the protocol structure.
  Ifs->Protocol = EFI_HII_CONFIG_ROUTING_PROTOCOL{RtExtract,       RtExport,        RtRoute,
                                                  RtBlockToConfig, RtConfigToBlock, RtGetAltConfig};
  // The installed address points into Ifs, so that allocation has to live as long as the protocol
  // is installed.
  if (Fw.BootServices()->InstallProtocolInterface(&ProtocolHandle, &gEfiHiiConfigRoutingProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &Ifs->Protocol) != EFI_SUCCESS) {
    Fw.Fail("ConfigRouting: installing the protocol failed");
  }
}

ConfigRouting::~ConfigRouting() {
  // Boot services may be called only while Fw is still the active firmware and has not left boot
  // services. A null handle means there is nothing to uninstall.
  if (ProtocolHandle != nullptr && Firmware::HasActive() && &Firmware::Active() == &Fw && !Fw.BootServicesExited()) {
    (void)Fw.BootServices()->UninstallProtocolInterface(ProtocolHandle, &gEfiHiiConfigRoutingProtocolGuid,
                                                        &Ifs->Protocol);
  }
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting::Protocol() { return &Ifs->Protocol; }

// Copies the request and adds a VALUE after each OFFSET and WIDTH pair. Config is written only on
// success; on a bad pair Progress points at its OFFSET position.
EFI_STATUS ConfigRouting::BlockToConfig(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize,
                                        EFI_STRING *Config, const CHAR16 **Progress) {
  // Progress itself must be checked before it can be set, so these failures leave it alone.
  if (Request == nullptr || Progress == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (Block == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text(Request);
  std::vector<Element> Parts = Split(Text);
  std::u16string Out;
  size_t I = 0;
  // The header (everything before the first OFFSET) is copied as it is.
  for (; I < Parts.size() && Parts[I].Name != u"OFFSET"; I++) {
    if (!Out.empty()) Out += u'&';
    // The piece runs up to the next element's start less one, which drops the '&' between them.
    // Taking it from the text rather than from Name and Value keeps an element without '='
    // unchanged.
    Out += Text.substr(Parts[I].At, (I + 1 < Parts.size() ? Parts[I + 1].At - 1 : Text.size()) - Parts[I].At);
  }
  if (I == Parts.size()) {
    *Progress = Request + Text.size();
    return EFI_INVALID_PARAMETER;
  }
  // Strict pairs: whatever follows a WIDTH must be another OFFSET, so a request that already
  // carries a VALUE is refused there.
  for (; I < Parts.size(); I += 2) {
    uint64_t Offset = 0, Width = 0;
    // The I + 1 bound is tested before Parts[I + 1] is read; keep that order.
    if (Parts[I].Name != u"OFFSET" || !ParseHex(Parts[I].Value, &Offset) || I + 1 >= Parts.size() ||
        Parts[I + 1].Name != u"WIDTH" || !ParseHex(Parts[I + 1].Value, &Width)) {
      *Progress = Request + Parts[I].At;
      return EFI_INVALID_PARAMETER;
    }
    // Comparing Width with what is left after Offset avoids an overflowing sum. For a block of 8,
    // offset 6 with width 3 fails because only 2 bytes remain.
    if (Width == 0 || Offset > BlockSize || Width > BlockSize - Offset) {
      *Progress = Request + Parts[I].At;
      return EFI_DEVICE_ERROR;
    }
    // The numbers are echoed as the caller spelled them, leading zeros included.
    Out += u"&OFFSET=" + Parts[I].Value + u"&WIDTH=" + Parts[I + 1].Value + u"&VALUE=";
    // Counts down from Width so that the unsigned index never goes below zero. Bytes 34 12 at
    // offset 0 with width 2 give "1234".
    for (uint64_t B = Width; B > 0; B--) PutByte(Out, Block[Offset + B - 1]);
  }
  EFI_STRING Result = PoolString(Fw, Out);
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  *Config = Result;
  *Progress = Request + Text.size();
  return EFI_SUCCESS;
}

// Works in two passes: all OFFSET, WIDTH and VALUE triples are decoded into Pieces first, and the
// block is written only after the largest end is known to fit. A malformed triple late in the
// string therefore leaves the block unchanged.
EFI_STATUS ConfigRouting::ConfigToBlock(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize,
                                        const CHAR16 **Progress) {
  if (Response == nullptr || BlockSize == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Response;
  // A null block with size 0 is allowed as a size query: the size check below reports how much is
  // needed.
  if (*BlockSize != 0 && Block == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text(Response);
  std::vector<Element> Parts = Split(Text);
  size_t I = 0;
  while (I < Parts.size() && Parts[I].Name != u"OFFSET") I++;
  // One decoded triple, with its bytes already in block order and padded to the full width.
  struct Piece {
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Piece> Pieces;
  uint64_t Needed = 0;
  for (; I < Parts.size(); I += 3) {
    uint64_t Offset = 0, Width = 0;
    // The I + 2 bound comes before both look-aheads. Width is limited to 16777216 because it sizes
    // the allocation below.
    if (Parts[I].Name != u"OFFSET" || !ParseHex(Parts[I].Value, &Offset) || I + 2 >= Parts.size() ||
        Parts[I + 1].Name != u"WIDTH" || !ParseHex(Parts[I + 1].Value, &Width) || Parts[I + 2].Name != u"VALUE" ||
        Width == 0 || Width > (1u << 24)) {
      *Progress = Response + Parts[I].At;
      return EFI_INVALID_PARAMETER;
    }
    // The value may be shorter than the width (leading zeros left out).
    std::u16string Hex = Parts[I + 2].Value;
    // HexBytes takes whole pairs only, so "123" becomes "0123" and decodes to 01 23.
    if (Hex.size() % 2 != 0) Hex.insert(Hex.begin(), u'0');
    std::vector<uint8_t> Big = HexBytes(Hex);
    // HexBytes returns nothing for a bad digit, which shows up here as a length mismatch. An empty
    // value passes and yields all zeros.
    if (Big.size() * 2 != Hex.size() || Big.size() > Width) {
      *Progress = Response + Parts[I + 2].At;
      return EFI_INVALID_PARAMETER;
    }
    std::vector<uint8_t> Bytes(Width, 0);
    // Reverses into block order and leaves the high bytes zero: width 4 with value "1234" gives 34
    // 12 00 00.
    for (size_t B = 0; B < Big.size(); B++) Bytes[B] = Big[Big.size() - 1 - B];
    // The furthest end of the pieces, not their sum: offset 2 with width 4 needs 6 bytes.
    Needed = std::max<uint64_t>(Needed, Offset + Width);
    Pieces.push_back({Offset, std::move(Bytes)});
  }
  if (Pieces.empty()) {
    *Progress = Response + Text.size();
    return EFI_NOT_FOUND;
  }
  // Nothing is written unless everything fits.
  if (Needed > *BlockSize) {
    *BlockSize = UINTN(Needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Written in string order, so where pieces overlap the later one wins. Bytes that no piece
  // covers keep their old value.
  for (const Piece &P : Pieces) std::memcpy(Block + P.Offset, P.Bytes.data(), P.Bytes.size());
  *Progress = Response + Text.size();
  return EFI_SUCCESS;
}

namespace {

// The config access protocol on the handle whose device path is the PATH element.
EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessFor(Firmware &Fw, const std::u16string &Config) {
  std::u16string PathHex;
  if (!ConfigElement(Config, u"PATH", &PathHex)) return nullptr;
  std::vector<uint8_t> Path = HexBytes(PathHex);
  // No PATH, bad hex and an empty path all end as "not found" in Extract and Route.
  if (Path.empty()) return nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The handle buffer is allocated by the call and freed once the search is over.
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = Fw.DevicePathOf(Handles[I]);
    if (DevicePath == nullptr) continue;
    size_t Size = 0;
    // Each node starts with type, subtype and a little-endian 16-bit length that counts the 4-byte
    // node header. Size adds up the nodes including the end node, 7F FF.
    for (const uint8_t *Node = reinterpret_cast<const uint8_t *>(DevicePath);;) {
      size_t Length = size_t(Node[2] | Node[3] << 8);
      Size += Length;
      if (Node[0] == 0x7F && Node[1] == 0xFF) break;
      // A length below 4 cannot cover the node header, and a zero length would keep the walk on
      // the same node forever.
      if (Length < 4) break;
      Node += Length;
    }
    // The match is byte for byte over the whole path, so PATH has to contain the end node as well.
    if (Size == Path.size() && std::memcmp(DevicePath, Path.data(), Size) == 0) {
      VOID *Interface = nullptr;
      if (Bs->HandleProtocol(Handles[I], &gEfiHiiConfigAccessProtocolGuid, &Interface) == EFI_SUCCESS) {
        Found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
      }
    }
  }
  (void)Bs->FreePool(Handles);
  return Found;
}

}  // namespace

// The driver receives the complete request, header included, and its status, Progress and Results
// go back unchanged. Progress stays at the start when no driver matches.
EFI_STATUS ConfigRouting::Extract(const CHAR16 *Request, const CHAR16 **Progress, EFI_STRING *Results) {
  if (Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessFor(Fw, Request);
  if (Access == nullptr) return EFI_NOT_FOUND;
  return Access->ExtractConfig(Access, Request, Progress, Results);
}

// The counterpart of Extract for writing: the driver found through PATH gets the whole
// configuration and decides what to store.
EFI_STATUS ConfigRouting::Route(const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessFor(Fw, Configuration);
  if (Access == nullptr) return EFI_NOT_FOUND;
  return Access->RouteConfig(Access, Configuration, Progress);
}

}  // namespace hostfw
