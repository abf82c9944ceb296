// The console: ConOut and StdErr captured for assertions, and ConIn fed
// from a key script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "hostfw/Variables.h"

namespace hostfw {

struct ConsoleSegment {
  std::u16string Text;
  UINTN Attribute;
};

class FirmwareConsole : public FirmwareVariables {
 public:
  // Everything written to ConOut (and, separately, StdErr) since power-on or the last clear.
  std::u16string ConsoleText() const { return ConOutText; }
  std::string ConsoleUtf8() const;  // ConOut as UTF-8
  std::u16string StdErrText() const { return StdErrTextValue; }
  const std::vector<ConsoleSegment> &ConsoleSegments() const { return ConOutSegments; }
  void ClearConsole();
  INT32 ConsoleAttribute() const { return ConOutMode.Attribute; }
  // Keys for ConIn; a key with a delay becomes readable that much virtual time after queueing.
  void QueueKey(EFI_INPUT_KEY Key, Ticks Delay = 0);
  void QueueKeys(const std::u16string &Text, Ticks Delay = 0);
  size_t PendingKeys() const { return Keys.size(); }

 protected:
  explicit FirmwareConsole(const Options &Opts) : FirmwareVariables(Opts) {}

  void InitConsole();
  void ConsoleWrite(bool Err, const CHAR16 *Text);
  EFI_STATUS ReadKey(EFI_INPUT_KEY *Key);
  bool KeyReady();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr{};
  SIMPLE_TEXT_OUTPUT_MODE ConOutMode{};
  SIMPLE_TEXT_OUTPUT_MODE StdErrMode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  std::u16string ConOutText;
  std::u16string StdErrTextValue;
  std::vector<ConsoleSegment> ConOutSegments;
  struct ScriptedKey {
    EFI_INPUT_KEY Key;
    Ticks ReadyAt;
  };
  std::deque<ScriptedKey> Keys;
  EFI_HANDLE ConsoleHandle = nullptr;
};

}  // namespace hostfw
