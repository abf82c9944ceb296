// The form browser of the simulator. It reads a package list's forms
// package (form set, forms, checkboxes, strings, actions, subtitles,
// suppress-if conditions, default stores, buffer varstores), keeps an edit
// buffer per varstore filled through the driver's ExtractConfig, calls the
// driver's Callback with EFI_BROWSER_ACTION_CHANGED after each change of a
// question that asks for it and applies the requested action. It draws on
// the UEFI console (ConOut) and reads keys from ConIn, so a test feeds it
// queued keys and a terminal front end mirrors the console to a tty.
//
// EFI_FORM_BROWSER2_PROTOCOL is installed: SendForm runs the key loop and
// BrowserCallback gives the open form's buffer as a configuration string.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/FormBrowser2.h"
#include "uefi/HiiConfigAccess.h"

namespace hostfw {

class Firmware;
class HiiDatabase;

class FormBrowser {
 public:
  enum class Kind { Checkbox, String, Action, Subtitle, Text };
  // One step of a condition in postfix order.
  struct CondOp {
    uint8_t OpCode;
    uint16_t QuestionId = 0;
    uint16_t Value = 0;
  };
  struct Statement {
    Kind Type;
    EFI_STRING_ID Prompt = 0;
    EFI_STRING_ID Help = 0;
    EFI_QUESTION_ID QuestionId = 0;
    uint16_t VarStoreId = 0;
    uint16_t Offset = 0;
    uint8_t Flags = 0;          // question flags
    uint8_t TypeFlags = 0;      // checkbox defaults
    uint8_t MinSize = 0, MaxSize = 0;
    std::vector<std::vector<CondOp>> SuppressIf;  // every enclosing condition
  };
  struct VarStore {
    uint16_t Id = 0;
    EFI_GUID Guid{};
    std::string Name;
    uint16_t Size = 0;
    std::vector<uint8_t> Buffer;
  };
  struct Form {
    EFI_FORM_ID Id = 0;
    EFI_STRING_ID Title = 0;
    std::vector<Statement> Statements;
  };
  struct FormSet {
    EFI_GUID Guid{};
    EFI_STRING_ID Title = 0, Help = 0;
    std::vector<EFI_GUID> ClassGuids;
    std::vector<uint16_t> DefaultStores;
    std::vector<VarStore> VarStores;
    std::vector<Form> Forms;
    std::vector<std::vector<uint8_t>> GuidOps;  // vendor extension opcodes, raw
  };

  FormBrowser(Firmware &Fw, HiiDatabase &Db);
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  EFI_FORM_BROWSER2_PROTOCOL *Protocol();

  // Parses the forms package of Handle and reads the buffers through the
  // driver's ExtractConfig. EFI_NOT_FOUND without a forms package or
  // config access; EFI_INVALID_PARAMETER for a malformed package.
  EFI_STATUS Open(EFI_HII_HANDLE Handle);
  void Close();
  bool IsOpen() const { return Opened; }
  const FormSet &Set() const { return Parsed; }

  // The string in en-US (empty when absent).
  std::u16string Text(EFI_STRING_ID Id) const;
  // Statements of the first form that no condition suppresses.
  std::vector<const Statement *> Visible() const;
  bool IsVisible(EFI_QUESTION_ID Id) const;
  const Statement *Find(EFI_QUESTION_ID Id) const;
  // A question's current value: checkbox 0/1, string text.
  uint8_t CheckboxValue(EFI_QUESTION_ID Id) const;
  std::u16string StringValue(EFI_QUESTION_ID Id) const;
  const std::vector<uint8_t> *Buffer(uint16_t VarStoreId) const;

  // Changes a question as the user would; the Callback's status is
  // returned (EFI_SUCCESS without callback). A string longer than its
  // maximum is refused with EFI_INVALID_PARAMETER.
  EFI_STATUS SetCheckbox(EFI_QUESTION_ID Id, bool On);
  EFI_STATUS SetString(EFI_QUESTION_ID Id, const std::u16string &Value);
  // Presses an action; the requested browser action is applied (EXIT
  // closes the form, SUBMIT routes the buffers to the driver first).
  EFI_STATUS Press(EFI_QUESTION_ID Id);
  EFI_BROWSER_ACTION_REQUEST LastRequest() const { return LastActionRequest; }
  // Routes every buffer to the driver's RouteConfig (a save without action).
  EFI_STATUS Submit();

  // Draws the open form on ConOut; the help of the selected question is
  // wrapped over three lines.
  void Render();
  // Reads keys from ConIn until the form is left: arrows or Tab move,
  // Enter or Space toggles a checkbox, Enter edits a text (typing, Backspace,
  // Enter accepts, Esc cancels) or presses an action; Esc or q leaves.
  // Ctrl-C (a key, as a terminal in raw mode gives it) leaves at once, from
  // a text being edited too.
  void RunKeys();

  // Implementation of BrowserCallback (sizes in bytes).
  EFI_STATUS BrowserData(UINTN *Size, EFI_STRING Data, bool Retrieve, const EFI_GUID *Guid, const CHAR16 *Name);

  struct Interfaces;

 private:
  EFI_STATUS Parse(const std::vector<uint8_t> &Package);
  EFI_STATUS Extract(VarStore &Store);
  std::u16string Response(const VarStore &Store) const;
  VarStore *StoreOf(const Statement &S);
  const VarStore *StoreOf(const Statement &S) const;
  bool Evaluate(const std::vector<CondOp> &Ops) const;
  uint64_t QuestionValue(EFI_QUESTION_ID Id) const;
  EFI_STATUS Changed(const Statement &S, uint8_t Type, EFI_IFR_TYPE_VALUE *Value);
  void Apply(EFI_BROWSER_ACTION_REQUEST Request);
  bool EditLine(const Statement &S, std::u16string *Value);

  Firmware &Fw;
  HiiDatabase &Db;
  std::unique_ptr<Interfaces> Ifs;
  EFI_HANDLE ProtocolHandle = nullptr;
  bool Opened = false;
  EFI_HII_HANDLE Hii = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::vector<uint8_t> DriverPath;
  FormSet Parsed;
  size_t Selected = 0;  // index into Visible()
  EFI_BROWSER_ACTION_REQUEST LastActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
};

}  // namespace hostfw
