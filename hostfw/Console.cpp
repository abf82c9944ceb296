// ConOut and StdErr captured for assertions; ConIn fed from a key script.
#include <cstdio>

#include "hostfw/Console.h"

#include "hostfw/Firmware.h"

namespace hostfw {

namespace {

constexpr INT32 kColumns = 80;
// Indexed by text mode: mode 0 is 80x25, mode 1 is 80x50. The checks for Mode >= 2 and the MaxMode
// of 2 have to follow its length.
constexpr INT32 kRows[] = {25, 50};
constexpr INT32 kDefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

// Encodes each 16-bit unit by itself in one to three bytes. U+00E9 takes the middle branch and
// gives C3 A9; U+2500 takes the last and gives E2 94 80.
std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | (C >> 12)));
      Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

}  // namespace

// The functions behind the console protocol tables. They hold no state: each finds the active
// Firmware and works on its members, and InitConsole puts them into the tables.
struct ConsoleOps {
  // Null means the firmware refused the call; the callers then return EFI_UNSUPPORTED before
  // touching any console state.
  static Firmware *Enter(const char *Name) {
    Firmware &F = Firmware::Active();
    return F.EnterBootService(Name) ? &F : nullptr;
  }
  // Both outputs share one set of functions, so the This pointer is what tells them apart.
  // Anything other than StdErr counts as ConOut.
  static SIMPLE_TEXT_OUTPUT_MODE *ModeOf(Firmware &F, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    return This == &F.StdErr ? &F.StdErrMode : &F.ConOutMode;
  }
  // Cursor visibility and the text captured so far stay as they are.
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
    Firmware *F = Enter("SimpleTextOut.Reset");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    SIMPLE_TEXT_OUTPUT_MODE *M = ModeOf(*F, This);
    M->Mode = 0;
    M->Attribute = kDefaultAttribute;
    M->CursorColumn = 0;
    M->CursorRow = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *Text) {
    Firmware *F = Enter("SimpleTextOut.OutputString");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    if (Text == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    F->ConsoleWrite(This == &F->StdErr, Text);
    return EFI_SUCCESS;
  }
  // Accepts every non-null string. Like QueryMode it does not pass through Enter, so it answers
  // whatever the state of the boot services.
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) {
    return Text == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows) {
    if (Columns == nullptr || Rows == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Mode >= 2) {
      return EFI_UNSUPPORTED;
    }
    *Columns = kColumns;
    *Rows = static_cast<UINTN>(kRows[Mode]);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
    Firmware *F = Enter("SimpleTextOut.SetMode");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    if (Mode >= 2) {
      return EFI_UNSUPPORTED;
    }
    SIMPLE_TEXT_OUTPUT_MODE *M = ModeOf(*F, This);
    M->Mode = static_cast<INT32>(Mode);
    // The old position may not exist in the new mode: row 40 is valid with 50 rows but not with
    // 25.
    M->CursorColumn = 0;
    M->CursorRow = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
    Firmware *F = Enter("SimpleTextOut.SetAttribute");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // An attribute has four foreground bits and three background bits, so 0x7F is the largest
    // valid value.
    if (Attribute > 0x7F) {
      return EFI_UNSUPPORTED;
    }
    ModeOf(*F, This)->Attribute = static_cast<INT32>(Attribute);
    return EFI_SUCCESS;
  }
  // Only the cursor moves. The captured text survives so that tests can still look at it;
  // ClearConsole is what empties it.
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    Firmware *F = Enter("SimpleTextOut.ClearScreen");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    SIMPLE_TEXT_OUTPUT_MODE *M = ModeOf(*F, This);
    M->CursorColumn = 0;
    M->CursorRow = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
    Firmware *F = Enter("SimpleTextOut.SetCursorPosition");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    SIMPLE_TEXT_OUTPUT_MODE *M = ModeOf(*F, This);
    // Limits depend on the current mode: columns 0 to 79, and rows 0 to 24 in mode 0 or 0 to 49 in
    // mode 1. A refused position leaves the cursor where it was.
    if (Column >= kColumns || Row >= static_cast<UINTN>(kRows[M->Mode])) {
      return EFI_UNSUPPORTED;
    }
    M->CursorColumn = static_cast<INT32>(Column);
    M->CursorRow = static_cast<INT32>(Row);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
    Firmware *F = Enter("SimpleTextOut.EnableCursor");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    ModeOf(*F, This)->CursorVisible = Visible;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
    Firmware *F = Enter("SimpleTextIn.Reset");
    return F == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
    Firmware *F = Enter("SimpleTextIn.ReadKeyStroke");
    if (F == nullptr) {
      return EFI_UNSUPPORTED;
    }
    return F->ReadKey(Key);
  }
  // Runs when someone checks or waits on ConIn.WaitForKey. Signalling the event here is what lets
  // DoCheck report it as ready; with no key due it stays unsignalled and the wait goes on.
  static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *) {
    Firmware &F = Firmware::Active();
    if (F.KeyReady()) {
      F.Signal(static_cast<Firmware::Event *>(Event));
    }
  }
};

void FirmwareConsole::InitConsole() {
  for (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out : {&ConOut, &StdErr}) {
    Out->Reset = ConsoleOps::Reset;
    Out->OutputString = ConsoleOps::OutputString;
    Out->TestString = ConsoleOps::TestString;
    Out->QueryMode = ConsoleOps::QueryMode;
    Out->SetMode = ConsoleOps::SetMode;
    Out->SetAttribute = ConsoleOps::SetAttribute;
    Out->ClearScreen = ConsoleOps::ClearScreen;
    Out->SetCursorPosition = ConsoleOps::SetCursorPosition;
    Out->EnableCursor = ConsoleOps::EnableCursor;
  }
  for (SIMPLE_TEXT_OUTPUT_MODE *M : {&ConOutMode, &StdErrMode}) {
    M->MaxMode = 2;
    M->Mode = 0;
    M->Attribute = kDefaultAttribute;
    M->CursorVisible = TRUE;
  }
  ConOut.Mode = &ConOutMode;
  StdErr.Mode = &StdErrMode;
  ConIn.Reset = ConsoleOps::InReset;
  ConIn.ReadKeyStroke = ConsoleOps::ReadKeyStroke;
  (void)NewEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, ConsoleOps::WaitForKeyNotify, nullptr, nullptr, &ConIn.WaitForKey);
  (void)Install(&ConsoleHandle, &kSimpleTextInProtocolGuid, &ConIn, false);
  (void)Install(&ConsoleHandle, &kSimpleTextOutProtocolGuid, &ConOut, false);
  St.ConsoleInHandle = ConsoleHandle;
  St.ConIn = &ConIn;
  St.ConsoleOutHandle = ConsoleHandle;
  St.ConOut = &ConOut;
  St.StandardErrorHandle = ConsoleHandle;
  St.StdErr = &StdErr;
}

void FirmwareConsole::ConsoleWrite(bool Err, const CHAR16 *Text) {
  std::u16string Piece;
  for (size_t Index = 0; Text[Index] != 0 && Index < (1u << 24); Index++) {
    Piece.push_back(Text[Index]);
  }
  SIMPLE_TEXT_OUTPUT_MODE &M = Err ? StdErrMode : ConOutMode;
  for (char16_t C : Piece) {
    if (C == u'\r') {
      M.CursorColumn = 0;
    } else if (C == u'\n') {
      M.CursorRow = std::min<INT32>(M.CursorRow + 1, kRows[M.Mode] - 1);
    } else if (C == u'\b') {
      M.CursorColumn = M.CursorColumn > 0 ? M.CursorColumn - 1 : 0;
    } else if (++M.CursorColumn >= kColumns) {
      M.CursorColumn = 0;
      M.CursorRow = std::min<INT32>(M.CursorRow + 1, kRows[M.Mode] - 1);
    }
  }
  if (Err) {
    StdErrTextValue += Piece;
  } else {
    ConOutText += Piece;
    UINTN Attribute = static_cast<UINTN>(M.Attribute);
    if (!ConOutSegments.empty() && ConOutSegments.back().Attribute == Attribute) {
      ConOutSegments.back().Text += Piece;
    } else if (!Piece.empty()) {
      ConOutSegments.push_back(ConsoleSegment{Piece, Attribute});
    }
  }
  if (Opts.EchoConsole) {
    std::fputs(Utf8(Piece).c_str(), stderr);
  }
}

std::string FirmwareConsole::ConsoleUtf8() const { return Utf8(ConOutText); }

void FirmwareConsole::ClearConsole() {
  ConOutText.clear();
  StdErrTextValue.clear();
  ConOutSegments.clear();
}

void FirmwareConsole::QueueKey(EFI_INPUT_KEY Key, Ticks Delay) {
  Ticks Ready = Clock + Delay;
  if (!Keys.empty() && Keys.back().ReadyAt > Ready) {
    Ready = Keys.back().ReadyAt;  // keys arrive in order
  }
  Keys.push_back(ScriptedKey{Key, Ready});
}

void FirmwareConsole::QueueKeys(const std::u16string &Text, Ticks Delay) {
  for (char16_t C : Text) {
    QueueKey(EFI_INPUT_KEY{SCAN_NULL, C == u'\n' ? static_cast<CHAR16>(CHAR_CARRIAGE_RETURN) : C}, Delay);
    Delay = 0;
  }
}

bool FirmwareConsole::KeyReady() { return !Keys.empty() && Keys.front().ReadyAt <= Now(); }

EFI_STATUS FirmwareConsole::ReadKey(EFI_INPUT_KEY *Key) {
  if (Key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!KeyReady()) {
    return EFI_NOT_READY;
  }
  *Key = Keys.front().Key;
  Keys.pop_front();
  return EFI_SUCCESS;
}

}  // namespace hostfw
