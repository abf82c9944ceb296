/*
 * Shows a driver's form on the text console and lets keys or direct calls change its values. Open
 * parses the forms package into Parsed, finds the driver's config access protocol and fills a
 * buffer per variable store. Edits change these buffers and, for questions with the callback flag,
 * notify the driver, whose action request can submit or close the form. Submit turns each buffer
 * back into a configuration string for the driver. RunKeys loops over drawing, waiting and acting
 * until Opened becomes false, and SendForm wraps open, key loop and close into one blocking call.
 */
#include "hostfw/hii/FormBrowser.h"

#include <cstring>

#include "hostfw/Firmware.h"
#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/HiiDatabase.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/Hii.h"

namespace hostfw {

namespace {

constexpr UINTN kAttrNormal = 0x07;    // light grey on black
constexpr UINTN kAttrTitle = 0x0F;     // white on black
constexpr UINTN kAttrSelected = 0x70;  // black on light grey
constexpr UINTN kAttrHelp = 0x03;      // cyan on black
constexpr UINTN kPromptColumn = 2;
constexpr UINTN kValueColumn = 32;
constexpr UINTN kFirstRow = 4;
constexpr UINTN kHelpRow = 19;  // the help of the selected question, wrapped up to the edit row
constexpr UINTN kEditRow = 22;
constexpr UINTN kKeysRow = 24;
constexpr UINTN kLastColumn = 79;  // text stops before it
constexpr UINT16 kScanUp = 0x01, kScanDown = 0x02, kScanEsc = 0x17;
constexpr char16_t kCtrlC = 0x03;

// IFR fields are little-endian: bytes 34 12 give 0x1234.
uint16_t Read16(const uint8_t *P) { return uint16_t(P[0] | P[1] << 8); }

// Copied rather than cast, because a GUID inside an opcode need not be aligned.
EFI_GUID ReadGuid(const uint8_t *P) {
  EFI_GUID G;
  std::memcpy(&G, P, sizeof(G));
  return G;
}

// Copies the path from its first node through the 4 bytes of the end node. It has no size to check
// against, so the path must be terminated; a node length below 4 is treated as the end so that the
// walk cannot stall.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *Node = Start;
  for (;;) {
    size_t Length = size_t(Node[2] | Node[3] << 8);
    if ((Node[0] == 0x7F && Node[1] == 0xFF) || Length < 4) {
      return std::vector<uint8_t>(Start, Node + 4);
    }
    Node += Length;
  }
}

// Widens byte by byte without decoding, which suits ASCII names.
std::u16string Widen(const std::string &S) { return std::u16string(S.begin(), S.end()); }

// Printable text for one console line: line breaks dropped.
std::u16string OneLine(const std::u16string &S) {
  // A line break would move the cursor off the row that Render has chosen.
  std::u16string Out;
  for (char16_t C : S) {
    if (C != u'\r' && C != u'\n') Out.push_back(C);
  }
  return Out;
}

// Text cut into lines of at most Width characters, at spaces where it can
// be (a longer word is cut where the line ends).
std::vector<std::u16string> Wrap(const std::u16string &Text, size_t Width) {
  std::vector<std::u16string> Lines;
  std::u16string Rest = Text;
  while (Rest.size() > Width) {
    // The search may hit a space right at index Width, so a line can use the full width: "abc def"
    // at width 3 cuts at 3 into "abc" and "def".
    size_t Cut = Rest.rfind(u' ', Width);
    // A cut at 0 would add an empty line, so a leading space is handled like a word that is too
    // long.
    if (Cut == std::u16string::npos || Cut == 0) {
      Lines.push_back(Rest.substr(0, Width));
      Rest.erase(0, Width);
    } else {
      Lines.push_back(Rest.substr(0, Cut));
      // The extra character removed is the space at the cut.
      Rest.erase(0, Cut + 1);
    }
  }
  if (!Rest.empty()) Lines.push_back(Rest);
  return Lines;
}

std::u16string Hex(uint64_t V, int Digits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string Out(size_t(Digits), u'0');
  // Fills from the right and drops digits that do not fit: 0x1F with 4 digits gives "001f".
  for (int I = Digits - 1; I >= 0; I--, V >>= 4) Out[size_t(I)] = kDigits[V & 15];
  return Out;
}

// Looked up at each use instead of being stored; null when no routing protocol is installed.
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing(Firmware &Fw) {
  VOID *Interface = nullptr;
  if (Fw.BootServices()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(Interface);
}

}  // namespace

// Protocol must stay the first member, since From casts the protocol pointer to Interfaces.
struct FormBrowser::Interfaces {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  FormBrowser *Owner;
  static FormBrowser &From(const EFI_FORM_BROWSER2_PROTOCOL *This) {
    return *reinterpret_cast<const Interfaces *>(This)->Owner;
  }
};

namespace {

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, const EFI_HII_HANDLE *Handles, UINTN Count,
                           const EFI_GUID *, EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR *,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // Just the first handle is opened. The form set GUID, form id and screen size are accepted and
  // ignored.
  if (Handles == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  FormBrowser &B = FormBrowser::Interfaces::From(This);
  EFI_STATUS Status = B.Open(Handles[0]);
  if (Status != EFI_SUCCESS) return Status;
  // Blocks until a key or a driver request clears Opened.
  B.RunKeys();
  if (ActionRequest != nullptr) *ActionRequest = B.LastRequest();
  B.Close();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *Size, EFI_STRING Data,
                                  BOOLEAN Retrieve, const EFI_GUID *Guid, const CHAR16 *Name) {
  return FormBrowser::Interfaces::From(This).BrowserData(Size, Data, Retrieve != FALSE, Guid, Name);
}

}  // namespace

FormBrowser::FormBrowser(Firmware &Firmware, HiiDatabase &Database)
    : Fw(Firmware), Db(Database), Ifs(std::make_unique<Interfaces>()) {
  Ifs->Owner = this;
  Ifs->Protocol = EFI_FORM_BROWSER2_PROTOCOL{SendForm, BrowserCallback};
  if (Fw.BootServices()->InstallProtocolInterface(&ProtocolHandle, &gEfiFormBrowser2ProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &Ifs->Protocol) != EFI_SUCCESS) {
    Fw.Fail("FormBrowser: installing the protocol failed");
  }
}

FormBrowser::~FormBrowser() {
  // The destructor calls boot services only while this firmware is active and has not exited them.
  if (ProtocolHandle != nullptr && Firmware::HasActive() && &Firmware::Active() == &Fw && !Fw.BootServicesExited()) {
    (void)Fw.BootServices()->UninstallProtocolInterface(ProtocolHandle, &gEfiFormBrowser2ProtocolGuid,
                                                        &Ifs->Protocol);
  }
}

EFI_FORM_BROWSER2_PROTOCOL *FormBrowser::Protocol() { return &Ifs->Protocol; }

// Walks the opcodes in one pass with a stack of open scopes and appends what it finds to Parsed.
// The caller must start with an empty Parsed, and after an error it may be partly filled.
EFI_STATUS FormBrowser::Parse(const std::vector<uint8_t> &Package) {
  // One open scope. For a suppress-if, Collecting holds while its expression is being read, and
  // Cond keeps the expression's operators in the order met, which is postfix.
  struct Scope {
    uint8_t OpCode;
    bool Collecting;
    std::vector<CondOp> Cond;
  };
  std::vector<Scope> Scopes;
  Form *Current = nullptr;
  size_t At = 4;  // package header
  while (At < Package.size()) {
    if (At + 2 > Package.size()) return EFI_INVALID_PARAMETER;
    const uint8_t *Op = Package.data() + At;
    uint8_t Code = Op[0];
    // The second byte packs two things: 0x86 means a 6-byte opcode that opens a scope.
    size_t Length = Op[1] & 0x7F;
    bool Scoped = (Op[1] & 0x80) != 0;
    // At least 2, so that every round moves forward, and never past the package end.
    if (Length < 2 || At + Length > Package.size()) return EFI_INVALID_PARAMETER;
    // Guards the fixed offsets read from an opcode; each case asks for its own minimum before
    // reading.
    auto Need = [&](size_t N) { return Length >= N; };
    bool IsExpression = Code == EFI_IFR_EQ_ID_VAL_OP || Code == EFI_IFR_OR_OP || Code == EFI_IFR_AND_OP ||
                        Code == EFI_IFR_NOT_OP || Code == EFI_IFR_TRUE_OP || Code == EFI_IFR_FALSE_OP;
    // Expression opcodes right after a suppress-if form its condition. The first other opcode ends
    // the collecting and is then handled normally as content of the scope.
    if (!Scopes.empty() && Scopes.back().OpCode == EFI_IFR_SUPPRESS_IF_OP && Scopes.back().Collecting) {
      if (IsExpression) {
        CondOp C{Code};
        if (Code == EFI_IFR_EQ_ID_VAL_OP) {
          if (!Need(6)) return EFI_INVALID_PARAMETER;
          C.QuestionId = Read16(Op + 2);
          C.Value = Read16(Op + 4);
        }
        Scopes.back().Cond.push_back(C);
        At += Length;
        continue;
      }
      Scopes.back().Collecting = false;
    }
    // Takes the conditions of all suppress-if scopes open at this point, outermost first, so a
    // statement also carries those of enclosing scopes.
    auto Conditions = [&]() {
      std::vector<std::vector<CondOp>> Out;
      for (const Scope &S : Scopes) {
        if (S.OpCode == EFI_IFR_SUPPRESS_IF_OP) Out.push_back(S.Cond);
      }
      return Out;
    };
    // Reads the header shared by the question opcodes, up to byte 12. The calling case must have
    // checked for at least 13 bytes.
    auto Question = [&](Kind Type) -> Statement {
      Statement S{};
      S.Type = Type;
      S.Prompt = Read16(Op + 2);
      S.Help = Read16(Op + 4);
      S.QuestionId = Read16(Op + 6);
      S.VarStoreId = Read16(Op + 8);
      S.Offset = Read16(Op + 10);
      S.Flags = Op[12];
      S.SuppressIf = Conditions();
      return S;
    };
    switch (Code) {
      case EFI_IFR_FORM_SET_OP:
        if (!Need(23)) return EFI_INVALID_PARAMETER;
        Parsed.Guid = ReadGuid(Op + 2);
        Parsed.Title = Read16(Op + 18);
        Parsed.Help = Read16(Op + 20);
        // The low two bits hold the number of class GUIDs, 0 to 3. The length test stops early if
        // the opcode is shorter than the count claims: one GUID needs 39 bytes.
        for (size_t I = 0; I < size_t(Op[22] & 3) && 23 + 16 * (I + 1) <= Length; I++) {
          Parsed.ClassGuids.push_back(ReadGuid(Op + 23 + 16 * I));
        }
        break;
      case EFI_IFR_GUID_OP:
        // Kept raw with the opcode header, since the meaning is up to whoever defined the GUID.
        Parsed.GuidOps.emplace_back(Op, Op + Length);
        break;
      case EFI_IFR_DEFAULTSTORE_OP:
        if (!Need(6)) return EFI_INVALID_PARAMETER;
        Parsed.DefaultStores.push_back(Read16(Op + 4));
        break;
      case EFI_IFR_VARSTORE_OP: {
        if (!Need(23)) return EFI_INVALID_PARAMETER;
        VarStore V;
        V.Guid = ReadGuid(Op + 2);
        V.Id = Read16(Op + 18);
        V.Size = Read16(Op + 20);
        // The name ends at a zero byte or at the end of the opcode, whichever comes first.
        for (size_t I = 22; I < Length && Op[I] != 0; I++) V.Name.push_back(char(Op[I]));
        // Zeros until Extract fetches the driver's data in Open.
        V.Buffer.assign(V.Size, 0);
        Parsed.VarStores.push_back(std::move(V));
        break;
      }
      case EFI_IFR_FORM_OP:
        if (!Need(6)) return EFI_INVALID_PARAMETER;
        Parsed.Forms.push_back(Form{Read16(Op + 2), Read16(Op + 4), {}});
        // Points into the Forms vector, whose growth may move its elements, so it has to be taken
        // again after each push.
        Current = &Parsed.Forms.back();
        break;
      case EFI_IFR_CHECKBOX_OP:
        // A statement outside a form has nowhere to go and makes the package invalid.
        if (!Need(14) || Current == nullptr) return EFI_INVALID_PARAMETER;
        Current->Statements.push_back(Question(Kind::Checkbox));
        Current->Statements.back().TypeFlags = Op[13];
        break;
      case EFI_IFR_STRING_OP:
        if (!Need(16) || Current == nullptr) return EFI_INVALID_PARAMETER;
        Current->Statements.push_back(Question(Kind::String));
        // Both sizes count characters, not bytes; SetString and StringValue double them.
        Current->Statements.back().MinSize = Op[13];
        Current->Statements.back().MaxSize = Op[14];
        break;
      case EFI_IFR_ACTION_OP:
        if (!Need(13) || Current == nullptr) return EFI_INVALID_PARAMETER;
        Current->Statements.push_back(Question(Kind::Action));
        break;
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP: {
        if (!Need(6) || Current == nullptr) return EFI_INVALID_PARAMETER;
        Statement S{};
        S.Type = Code == EFI_IFR_SUBTITLE_OP ? Kind::Subtitle : Kind::Text;
        S.Prompt = Read16(Op + 2);
        S.Help = Read16(Op + 4);
        S.SuppressIf = Conditions();
        Current->Statements.push_back(S);
        break;
      }
      case EFI_IFR_END_OP:
        if (Scopes.empty()) return EFI_INVALID_PARAMETER;
        // Leaving the form scope clears Current, so later statements are refused until another
        // form opens.
        if (Scopes.back().OpCode == EFI_IFR_FORM_OP) Current = nullptr;
        Scopes.pop_back();
        break;
      default:
        break;  // other opcodes are not shown
    }
    // Done for ignored opcodes too, because their END must find a scope of its own to pop.
    if (Scoped) Scopes.push_back(Scope{Code, Code == EFI_IFR_SUPPRESS_IF_OP, {}});
    At += Length;
  }
  // Open scopes left over mean missing END opcodes. Find and Visible rely on the first form, so
  // one must exist.
  if (!Scopes.empty() || Parsed.Forms.empty()) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Loads the form in dependency order: package, driver interfaces, then store contents. Opened is
// set last, so edits are refused unless every step succeeded.
EFI_STATUS FormBrowser::Open(EFI_HII_HANDLE Handle) {
  // Ends any earlier form first, so a failed open does not leave the old one showing.
  Close();
  const HiiDatabase::PackageList *List = Db.List(Handle);
  if (List == nullptr) return EFI_NOT_FOUND;
  const std::vector<uint8_t> *Forms = nullptr;
  for (const auto &Package : List->OtherPackages) {
    // Byte 3 of the package header is its type. There is no break, so the last forms package is
    // used if there are several.
    if (Package.size() >= 4 && Package[3] == EFI_HII_PACKAGE_FORMS) Forms = &Package;
  }
  if (Forms == nullptr) return EFI_NOT_FOUND;
  // Parse only appends, so the previous form set must go first.
  Parsed = FormSet{};
  EFI_STATUS Status = Parse(*Forms);
  if (Status != EFI_SUCCESS) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = List->DriverHandle != nullptr ? Fw.DevicePathOf(List->DriverHandle) : nullptr;
  VOID *Interface = nullptr;
  // The driver handle needs both a device path, which goes into the strings, and config access,
  // which receives them.
  if (Path == nullptr || Fw.BootServices()->HandleProtocol(List->DriverHandle, &gEfiHiiConfigAccessProtocolGuid,
                                                          &Interface) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  // Set before the loop below, because Extract needs both the access protocol and the path.
  DriverPath = PathBytes(Path);
  Hii = Handle;
  for (VarStore &Store : Parsed.VarStores) {
    Status = Extract(Store);
    if (Status != EFI_SUCCESS) return Status;
  }
  Opened = true;
  Selected = 0;
  // Reset for each form, so that SendForm does not report a request from an earlier one.
  LastActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  return EFI_SUCCESS;
}

// Leaves Parsed in place, so values can still be read after closing, while Text returns empty
// strings because Hii is null.
void FormBrowser::Close() {
  Opened = false;
  Access = nullptr;
  Hii = nullptr;
}

// Encodes the whole store as one block at offset 0, bytes from last to first: a buffer of 01 02
// gives WIDTH=0002&VALUE=0201.
std::u16string FormBrowser::Response(const VarStore &Store) const {
  std::u16string Out = ConfigHeader(Store.Guid, Widen(Store.Name), DriverPath);
  Out += u"&OFFSET=0000&WIDTH=" + Hex(Store.Size, 4) + u"&VALUE=";
  for (size_t I = Store.Buffer.size(); I > 0; I--) Out += Hex(Store.Buffer[I - 1], 2);
  return Out;
}

// Asks the driver for the whole store as one block and lets the routing protocol decode the answer
// into the buffer. The result string belongs to this method after a successful call and is freed
// on both ways out.
EFI_STATUS FormBrowser::Extract(VarStore &Store) {
  std::u16string Request =
      ConfigHeader(Store.Guid, Widen(Store.Name), DriverPath) + u"&OFFSET=0&WIDTH=" + Hex(Store.Size, 4);
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = Access->ExtractConfig(Access, Request.c_str(), &Progress, &Results);
  if (Status != EFI_SUCCESS) return Status;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing(Fw);
  if (Router == nullptr) {
    (void)Fw.BootServices()->FreePool(Results);
    return EFI_NOT_FOUND;
  }
  // Passes the buffer's capacity, so a response reaching beyond the declared store size is refused
  // instead of written.
  UINTN Size = Store.Buffer.size();
  Status = Router->ConfigToBlock(Router, Results, Store.Buffer.data(), &Size, &Progress);
  (void)Fw.BootServices()->FreePool(Results);
  return Status;
}

// Returns the first store with the statement's id, or null if the form declares none. The pointer
// stays valid until Parsed changes.
FormBrowser::VarStore *FormBrowser::StoreOf(const Statement &S) {
  for (VarStore &V : Parsed.VarStores) {
    if (V.Id == S.VarStoreId) return &V;
  }
  return nullptr;
}
const FormBrowser::VarStore *FormBrowser::StoreOf(const Statement &S) const {
  // Shares the lookup above; the result becomes const again on return.
  return const_cast<FormBrowser *>(this)->StoreOf(S);
}

std::u16string FormBrowser::Text(EFI_STRING_ID Id) const {
  // Strings are looked up in en-US; a missing string or a closed form gives empty text.
  const std::u16string *S = Hii != nullptr ? Db.String(Hii, "en-US", Id) : nullptr;
  return S != nullptr ? *S : std::u16string();
}

// Searches the first form. Subtitles and texts are skipped because Parse leaves their QuestionId
// at 0 and they hold no value.
const FormBrowser::Statement *FormBrowser::Find(EFI_QUESTION_ID Id) const {
  if (Parsed.Forms.empty()) return nullptr;
  for (const Statement &S : Parsed.Forms[0].Statements) {
    if (S.QuestionId == Id && S.Type != Kind::Subtitle && S.Type != Kind::Text) return &S;
  }
  return nullptr;
}

// Reads one byte and only for checkboxes; anything else counts as 0. A suppress condition on
// another kind of question therefore compares with 0.
uint64_t FormBrowser::QuestionValue(EFI_QUESTION_ID Id) const {
  const Statement *S = Find(Id);
  const VarStore *V = S != nullptr ? StoreOf(*S) : nullptr;
  if (V == nullptr || S->Type != Kind::Checkbox || S->Offset >= V->Buffer.size()) return 0;
  return V->Buffer[S->Offset];
}

// Runs the postfix condition on a stack. With question 5 holding 0, "5 equals 0" pushes true and a
// following NOT turns it into false, so the statement is shown.
bool FormBrowser::Evaluate(const std::vector<CondOp> &Ops) const {
  std::vector<bool> Stack;
  for (const CondOp &Op : Ops) {
    bool A, B;
    switch (Op.OpCode) {
      case EFI_IFR_EQ_ID_VAL_OP: Stack.push_back(QuestionValue(Op.QuestionId) == Op.Value); break;
      case EFI_IFR_TRUE_OP: Stack.push_back(true); break;
      case EFI_IFR_FALSE_OP: Stack.push_back(false); break;
      case EFI_IFR_NOT_OP:
        // A malformed condition counts as false, which leaves the statement visible.
        if (Stack.empty()) return false;
        Stack.back() = !Stack.back();
        break;
      default:  // and, or
        if (Stack.size() < 2) return false;
        // The right operand is popped and the result overwrites the left one, so two entries
        // become one.
        B = Stack.back();
        Stack.pop_back();
        A = Stack.back();
        Stack.back() = Op.OpCode == EFI_IFR_OR_OP ? (A || B) : (A && B);
        break;
    }
  }
  // A complete expression leaves exactly one value. An empty condition leaves none and hides
  // nothing.
  return Stack.size() == 1 && Stack.back();
}

// Evaluated anew from the current buffers on each call. The pointers refer into Parsed and must
// not be kept across another Open.
std::vector<const FormBrowser::Statement *> FormBrowser::Visible() const {
  std::vector<const Statement *> Out;
  if (Parsed.Forms.empty()) return Out;
  for (const Statement &S : Parsed.Forms[0].Statements) {
    bool Hidden = false;
    // One true condition among the nested ones is enough to hide the statement.
    for (const auto &Cond : S.SuppressIf) Hidden = Hidden || Evaluate(Cond);
    if (!Hidden) Out.push_back(&S);
  }
  return Out;
}

bool FormBrowser::IsVisible(EFI_QUESTION_ID Id) const {
  for (const Statement *S : Visible()) {
    if (S->QuestionId == Id && S->Type != Kind::Subtitle) return true;
  }
  return false;
}

uint8_t FormBrowser::CheckboxValue(EFI_QUESTION_ID Id) const { return uint8_t(QuestionValue(Id)); }

std::u16string FormBrowser::StringValue(EFI_QUESTION_ID Id) const {
  const Statement *S = Find(Id);
  const VarStore *V = S != nullptr ? StoreOf(*S) : nullptr;
  std::u16string Out;
  if (V == nullptr || S->Type != Kind::String) return Out;
  // Both bytes of a character must lie in the buffer: with offset 4 and 10 bytes, at most three
  // characters are read. A zero character ends the text earlier.
  for (size_t I = 0; I < S->MaxSize && S->Offset + 2 * I + 1 < V->Buffer.size(); I++) {
    char16_t C = char16_t(Read16(V->Buffer.data() + S->Offset + 2 * I));
    if (C == 0) break;
    Out.push_back(C);
  }
  return Out;
}

const std::vector<uint8_t> *FormBrowser::Buffer(uint16_t VarStoreId) const {
  for (const VarStore &V : Parsed.VarStores) {
    if (V.Id == VarStoreId) return &V.Buffer;
  }
  return nullptr;
}

// Tells the driver about a change the caller has already put in the buffer, then carries out the
// driver's request. Without the callback flag the change stays local and LastActionRequest keeps
// its value.
EFI_STATUS FormBrowser::Changed(const Statement &S, uint8_t Type, EFI_IFR_TYPE_VALUE *Value) {
  if ((S.Flags & EFI_IFR_FLAG_CALLBACK) == 0 || Access == nullptr) return EFI_SUCCESS;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, S.QuestionId, Type, Value, &Request);
  LastActionRequest = Request;
  // This may clear Opened, so a caller that goes on must look at it again, as the RunKeys loop
  // does.
  Apply(Request);
  return Status;
}

void FormBrowser::Apply(EFI_BROWSER_ACTION_REQUEST Request) {
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
      (void)Submit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      (void)Submit();
      // Only the flag is cleared. Access and Hii stay until Close, so the calls still in progress
      // can finish.
      Opened = false;
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      // Leaves without routing the buffers, so unsent edits do not reach the driver.
      Opened = false;
      break;
    default:
      break;
  }
}

EFI_STATUS FormBrowser::SetCheckbox(EFI_QUESTION_ID Id, bool On) {
  const Statement *S = Find(Id);
  VarStore *V = S != nullptr ? StoreOf(*S) : nullptr;
  if (!Opened || V == nullptr || S->Type != Kind::Checkbox || S->Offset >= V->Buffer.size()) return EFI_NOT_FOUND;
  // Changes only the local buffer; the driver's storage follows with Submit.
  V->Buffer[S->Offset] = On ? 1 : 0;
  EFI_IFR_TYPE_VALUE Value{};
  Value.b = On ? 1 : 0;
  return Changed(*S, EFI_IFR_TYPE_BOOLEAN, &Value);
}

EFI_STATUS FormBrowser::SetString(EFI_QUESTION_ID Id, const std::u16string &Text) {
  const Statement *S = Find(Id);
  VarStore *V = S != nullptr ? StoreOf(*S) : nullptr;
  if (!Opened || V == nullptr || S->Type != Kind::String) return EFI_NOT_FOUND;
  // The limit is in characters and does not count the terminator.
  if (Text.size() > S->MaxSize) return EFI_INVALID_PARAMETER;
  // Room for the longest text plus its terminator: MaxSize 10 gives 22 bytes.
  size_t Width = size_t(S->MaxSize + 1) * 2;
  if (S->Offset + Width > V->Buffer.size()) Width = V->Buffer.size() - S->Offset;
  // The whole field is zeroed first, so a shorter text leaves no tail of the old one and ends with
  // a zero.
  std::memset(V->Buffer.data() + S->Offset, 0, Width);
  std::memcpy(V->Buffer.data() + S->Offset, Text.data(), std::min(Width, Text.size() * 2));
  EFI_IFR_TYPE_VALUE Value{};
  // No string id is made for the new text; the callback can read it from the store through
  // BrowserCallback.
  Value.string = 0;
  return Changed(*S, EFI_IFR_TYPE_STRING, &Value);
}

// An action has no stored value, so its whole effect is the driver callback and the request that
// comes back.
EFI_STATUS FormBrowser::Press(EFI_QUESTION_ID Id) {
  const Statement *S = Find(Id);
  if (!Opened || S == nullptr || S->Type != Kind::Action) return EFI_NOT_FOUND;
  EFI_IFR_TYPE_VALUE Value{};
  return Changed(*S, EFI_IFR_TYPE_ACTION, &Value);
}

// Sends the stores in declaration order and stops at the first error; stores before it have been
// routed by then.
EFI_STATUS FormBrowser::Submit() {
  if (Access == nullptr) return EFI_NOT_FOUND;
  for (const VarStore &V : Parsed.VarStores) {
    std::u16string Config = Response(V);
    const CHAR16 *Progress = nullptr;
    EFI_STATUS Status = Access->RouteConfig(Access, Config.c_str(), &Progress);
    if (Status != EFI_SUCCESS) return Status;
  }
  return EFI_SUCCESS;
}

// Gives a driver access to the unsaved buffers, typically from inside its callback. Retrieve
// copies a store out as a configuration string; otherwise the string in Data is decoded into the
// store.
EFI_STATUS FormBrowser::BrowserData(UINTN *Size, EFI_STRING Data, bool Retrieve, const EFI_GUID *Guid,
                                    const CHAR16 *Name) {
  if (Size == nullptr || (*Size > 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if (Access == nullptr) return EFI_NOT_FOUND;
  VarStore *Store = nullptr;
  // A null Guid or Name matches every store, and with several matches the last one is taken.
  for (VarStore &V : Parsed.VarStores) {
    bool GuidMatch = Guid == nullptr || std::memcmp(&V.Guid, Guid, sizeof(EFI_GUID)) == 0;
    bool NameMatch = Name == nullptr || Widen(V.Name) == std::u16string(Name);
    if (GuidMatch && NameMatch) Store = &V;
  }
  if (Store == nullptr) return EFI_NOT_FOUND;
  if (Retrieve) {
    std::u16string Text = Response(*Store);
    // In bytes with the terminator. A call with size 0 and null Data is thus a way to ask for the
    // size.
    UINTN Needed = (Text.size() + 1) * 2;
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Data, Text.c_str(), Needed);
    *Size = Needed;
    return EFI_SUCCESS;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing(Fw);
  if (Router == nullptr) return EFI_NOT_FOUND;
  UINTN BlockSize = Store->Buffer.size();
  const CHAR16 *Progress = nullptr;
  return Router->ConfigToBlock(Router, Data, Store->Buffer.data(), &BlockSize, &Progress);
}

// Redraws the whole screen from current state, and also pulls Selected back into range.
void FormBrowser::Render() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  auto Put = [&](UINTN Column, UINTN Row, UINTN Attr, const std::u16string &Text) {
    std::u16string Line = OneLine(Text);
    // Cuts text before column 79: 60 characters at column 32 are reduced to 47. The inner test
    // keeps the subtraction from wrapping when Column is already too far right.
    if (Column + Line.size() > kLastColumn) Line.resize(Column < kLastColumn ? kLastColumn - Column : 0);
    (void)Out->SetAttribute(Out, Attr);
    (void)Out->SetCursorPosition(Out, Column, Row);
    (void)Out->OutputString(Out, Line.c_str());
  };
  (void)Out->SetAttribute(Out, kAttrNormal);
  (void)Out->ClearScreen(Out);
  // A closed form leaves a blank screen, which RunKeys uses when it ends.
  if (!Opened) return;
  Put(kPromptColumn, 0, kAttrTitle, Text(Parsed.Title));
  Put(kPromptColumn, 1, kAttrHelp, Text(Parsed.Help));
  Put(kPromptColumn, 2, kAttrNormal, std::u16string(76, u'-'));
  std::vector<const Statement *> Rows = Visible();
  // Selected counts only statements that can be acted on, so this list maps it to a row index.
  std::vector<size_t> Selectable;
  for (size_t I = 0; I < Rows.size(); I++) {
    if (Rows[I]->Type != Kind::Subtitle && Rows[I]->Type != Kind::Text) Selectable.push_back(I);
  }
  // Toggling a checkbox can hide statements and leave Selected past the end.
  if (Selected >= Selectable.size()) Selected = Selectable.empty() ? 0 : Selectable.size() - 1;
  // Fourteen statements fit, on rows 4 to 17; row 18 stays free above the help.
  for (size_t I = 0; I < Rows.size() && kFirstRow + I < kHelpRow - 1; I++) {
    const Statement *S = Rows[I];
    // The emptiness test must come first, since Selected is 0 even when there is nothing to
    // select.
    bool IsSelected = !Selectable.empty() && Selectable[Selected] == I;
    UINTN Attr = IsSelected ? kAttrSelected : kAttrNormal;
    Put(kPromptColumn, kFirstRow + I, Attr, Text(S->Prompt));
    if (S->Type == Kind::Checkbox) {
      Put(kValueColumn, kFirstRow + I, kAttrNormal, CheckboxValue(S->QuestionId) ? u"[X]" : u"[ ]");
    } else if (S->Type == Kind::String) {
      Put(kValueColumn, kFirstRow + I, kAttrNormal, u"[" + StringValue(S->QuestionId) + u"]");
    }
    if (IsSelected) {
      // Lines of up to 77 characters; the loop shows at most three of them, on rows 19 to 21.
      std::vector<std::u16string> Help = Wrap(OneLine(Text(S->Help)), kLastColumn - kPromptColumn);
      for (size_t Line = 0; Line < Help.size() && kHelpRow + Line < kEditRow; Line++) {
        Put(kPromptColumn, kHelpRow + Line, kAttrHelp, Help[Line]);
      }
    }
  }
  Put(kPromptColumn, kKeysRow, kAttrNormal, u"Up/Down=Move  Enter=Select  Space=Toggle  Esc/q=Exit");
}

// Edits a copy of the text and writes it back only on Enter. Escape and Ctrl-C return false with
// Value unchanged.
bool FormBrowser::EditLine(const Statement &S, std::u16string *Value) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw.SystemTable()->ConIn;
  std::u16string Line = *Value;
  for (;;) {
    std::u16string Shown = u"Enter text: " + Line + u"_";
    // Padding overwrites what a longer earlier line left behind. The label and cursor mark take 13
    // of the 78 places, so more than 65 characters are cut on screen but kept in Line.
    Shown.resize(78, u' ');
    (void)Out->SetAttribute(Out, kAttrTitle);
    (void)Out->SetCursorPosition(Out, 0, kEditRow);
    (void)Out->OutputString(Out, Shown.c_str());
    UINTN Index = 0;
    (void)Fw.BootServices()->WaitForEvent(1, &In->WaitForKey, &Index);
    EFI_INPUT_KEY Key;
    // If no key can be read, the loop simply waits again.
    if (In->ReadKeyStroke(In, &Key) != EFI_SUCCESS) continue;
    if (Key.ScanCode == kScanEsc) return false;
    if (Key.UnicodeChar == kCtrlC) {
      Opened = false;  // leaves the form, not only the field
      return false;
    }
    if (Key.UnicodeChar == u'\r' || Key.UnicodeChar == u'\n') {
      *Value = Line;
      return true;
    }
    if (Key.UnicodeChar == 0x08) {
      if (!Line.empty()) Line.pop_back();
    } else if (Key.UnicodeChar == 0x15) {  // Ctrl-U clears the line
      Line.clear();
    } else if (Key.UnicodeChar >= 0x20 && Line.size() < S.MaxSize) {
      // Reached only for characters from 0x20 up, so keys that carry just a scan code add nothing.
      Line.push_back(Key.UnicodeChar);
    }
  }
}

// Handles one key per round until Opened is cleared by an exit key, by EditLine or by a driver
// request. Leaving with Esc, q or Ctrl-C does not submit, so edits not yet sent stay in the
// buffers.
void FormBrowser::RunKeys() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw.SystemTable()->ConIn;
  while (Opened) {
    Render();
    UINTN Index = 0;
    (void)Fw.BootServices()->WaitForEvent(1, &In->WaitForKey, &Index);
    EFI_INPUT_KEY Key;
    if (In->ReadKeyStroke(In, &Key) != EFI_SUCCESS) continue;
    // Built again for each key, because the previous one may have changed which statements are
    // suppressed.
    std::vector<const Statement *> Rows = Visible();
    std::vector<const Statement *> Selectable;
    for (const Statement *S : Rows) {
      if (S->Type != Kind::Subtitle && S->Type != Kind::Text) Selectable.push_back(S);
    }
    if (Key.ScanCode == kScanEsc || Key.UnicodeChar == u'q' || Key.UnicodeChar == kCtrlC) {
      Opened = false;
      break;
    }
    // With nothing to select only the exit keys work; this also protects the modulo and the index
    // below.
    if (Selectable.empty()) continue;
    if (Selected >= Selectable.size()) Selected = Selectable.size() - 1;
    if (Key.ScanCode == kScanUp) {
      // Up from the first entry goes to the last.
      Selected = Selected == 0 ? Selectable.size() - 1 : Selected - 1;
      continue;
    }
    if (Key.ScanCode == kScanDown || Key.UnicodeChar == u'\t') {
      // Wraps forward: with 3 entries, index 2 goes to 0.
      Selected = (Selected + 1) % Selectable.size();
      continue;
    }
    const Statement *S = Selectable[Selected];
    bool Enter = Key.UnicodeChar == u'\r' || Key.UnicodeChar == u'\n';
    if (S->Type == Kind::Checkbox && (Enter || Key.UnicodeChar == u' ')) {
      (void)SetCheckbox(S->QuestionId, CheckboxValue(S->QuestionId) == 0);
    } else if (S->Type == Kind::String && Enter) {
      std::u16string Value = StringValue(S->QuestionId);
      // A cancelled edit skips SetString, so neither the buffer nor the driver sees it.
      if (EditLine(*S, &Value)) (void)SetString(S->QuestionId, Value);
    } else if (S->Type == Kind::Action && Enter) {
      (void)Press(S->QuestionId);
    }
  }
  // Opened is false by now, so this call just clears the screen.
  Render();
}

}  // namespace hostfw
