// Device-path text to binary and back, in both directions, for whole paths
// and for single nodes. A conversion may refuse its input, but whatever one
// direction produces the other must take back unchanged: a path that does
// not survive the round trip is a finding, not only a crash.
//
// Input: a mode byte, then the value.
//   bit 0 clear: the value is text (bit 1 clear: one character per byte;
//         set: UTF-16LE), cut at its first NUL. Text -> path -> text ->
//         path must give the same path twice and the same text twice.
//   bit 0 set: the value is a binary device path (used only when every
//         node is at least 4 bytes and an end node lies inside the value).
//         Path -> text -> path must give the path back.
//   Either way each node of the path goes through the node conversions,
//   node -> text -> node, which must give the node back.
// Paths are compared node by node up to their end node, whose length is
// not part of the path (the walks take it as 4 bytes).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "tests/fuzz/FuzzBoard.h"

namespace {

constexpr const char *kTarget = "device_path_text";

// Conversions need only pool, so one board serves every input; each input
// must give back all it took.
hostfw::Firmware &Board() {
  static std::unique_ptr<hostfw::Firmware> Fw = [] {
    auto Made = fuzz::PowerOn(kTarget);
    RuntimeInitialize(Made->SystemTable());
    return Made;
  }();
  return *Fw;
}

template <typename T>
struct Pool {
  T *Value;
  explicit Pool(T *V) : Value(V) {}
  ~Pool() { FreePool(Value); }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
};

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) {
    Out += *Text < 0x80 ? (char)*Text : '?';
  }
  return Out;
}

[[noreturn]] void RoundTripChanged(const char *What, const CHAR16 *Text) {
  std::string Message = std::string(What) + " (text \"" + Narrow(Text) + "\")";
  fuzz::Finding(kTarget, Message.c_str());
}

// Bytes of the nodes before the end of the entire path (the path must be valid).
std::vector<uint8_t> Body(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(Bytes, Bytes + Size - END_DEVICE_PATH_LENGTH);
}

bool SameNode(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Length = DevicePathNodeLength(A);
  return Length == DevicePathNodeLength(B) && std::memcmp(A, B, Length) == 0;
}

// Node -> text -> node for one node (display text is only printed).
void NodeRoundTrip(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  Pool<CHAR16> Display(DeviceNodeToText(Node, TRUE, FALSE));
  Pool<CHAR16> Text(DeviceNodeToText(Node, FALSE, FALSE));
  if (Text.Value == nullptr) {
    fuzz::Finding(kTarget, "a node does not print");
  }
  Pool<EFI_DEVICE_PATH_PROTOCOL> Back(DeviceNodeFromText(Text.Value));
  if (Back.Value == nullptr) {
    RoundTripChanged("the text of a node does not parse", Text.Value);
  }
  if (!SameNode(Node, Back.Value)) {
    RoundTripChanged("a node changed through its text", Text.Value);
  }
}

// Path -> text -> path; the path must be valid. Returns the text printed.
std::u16string PathRoundTrip(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  Pool<CHAR16> Display(DevicePathToText(Path, TRUE, FALSE));
  Pool<CHAR16> Text(DevicePathToText(Path, FALSE, FALSE));
  if (Text.Value == nullptr) {
    fuzz::Finding(kTarget, "a valid path does not print");
  }
  Pool<EFI_DEVICE_PATH_PROTOCOL> Back(DevicePathFromText(Text.Value));
  if (Back.Value == nullptr) {
    RoundTripChanged("the text of a path does not parse", Text.Value);
  }
  if (!IsDevicePathValid(Back.Value, 0) || Body(Path) != Body(Back.Value)) {
    RoundTripChanged("a path changed through its text", Text.Value);
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    NodeRoundTrip(Node);
  }
  return std::u16string(Text.Value);
}

void FromText(const std::u16string &Text) {
  Pool<EFI_DEVICE_PATH_PROTOCOL> Node(DeviceNodeFromText(Text.c_str()));
  if (Node.Value != nullptr) {
    NodeRoundTrip(Node.Value);
  }
  Pool<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromText(Text.c_str()));
  if (Path.Value == nullptr) {
    return;
  }
  if (!IsDevicePathValid(Path.Value, 0)) {
    fuzz::Finding(kTarget, "text gave an invalid path");
  }
  std::u16string Printed = PathRoundTrip(Path.Value);
  // Printing is canonical: the path read back prints the same text.
  Pool<EFI_DEVICE_PATH_PROTOCOL> Again(DevicePathFromText(Printed.c_str()));
  Pool<CHAR16> Reprinted(DevicePathToText(Again.Value, FALSE, FALSE));
  if (Reprinted.Value == nullptr || Printed != Reprinted.Value) {
    RoundTripChanged("the text of a path printed differently the second time", Printed.c_str());
  }
}

void FromBinary(const std::vector<uint8_t> &Bytes) {
  const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  if (Bytes.size() < END_DEVICE_PATH_LENGTH || !IsDevicePathValid(Path, Bytes.size())) {
    return;
  }
  (void)PathRoundTrip(Path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  hostfw::Firmware &Fw = Board();
  fuzz::Input In(Data, Size);
  uint8_t Mode = In.Byte();
  // Exactly the value's bytes: a read past the path is a read past the allocation.
  std::vector<uint8_t> Value = In.Rest();
  if ((Mode & 1) != 0) {
    FromBinary(Value);
  } else {
    std::u16string Text;
    if ((Mode & 2) != 0) {
      for (size_t I = 0; I + 1 < Value.size(); I += 2) Text += (char16_t)(Value[I] | Value[I + 1] << 8);
    } else {
      for (uint8_t B : Value) Text += (char16_t)B;
    }
    Text = Text.substr(0, Text.find(u'\0'));
    FromText(Text);
  }
  fuzz::CheckNoLeaks(Fw, kTarget);
  return 0;
}
