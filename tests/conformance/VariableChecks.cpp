// Variables: sizes, attributes, appending, deletion and enumeration.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "tests/conformance/Conformance.h"

namespace conformance {

namespace {

// Runs a fixed series of checks on the firmware's variable services and reports through Observe
// the status codes and sizes that come back; it judges pass or fail nowhere itself. CheckVariables
// calls the observations in table order, and the shared state is the firmware's variable store.
// ObserveSetGet creates kName under kVendor, the next ones read it, try to change it, append to
// it, shrink it and enumerate it, and ObserveDelete removes it. The observations after that create
// what they need and delete it again. Moving an entry changes what the later ones find.
constexpr EFI_GUID kVendor = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xC0, 0x01}};
constexpr EFI_GUID kOtherVendor = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xC0, 0x02}};
constexpr CHAR16 kName[] = u"RavoConformance";
constexpr CHAR16 kMissing[] = u"RavoConformanceMissing";
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The loop runs on while either string has characters left, so the terminator of a shorter name is
// compared with a real character. For "AB" and "ABC" the third step compares 0 with 'C' and
// returns false before anything past the end of "AB" is read.
bool SameName(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 || *B != 0; A++, B++) {
    if (*A != *B) {
      return false;
    }
  }
  return true;
}

// How often (Name, Guid) appears in a walk of GetNextVariableName, and
// whether the walk ended with EFI_NOT_FOUND.
UINTN CountInEnumeration(const CHAR16 *Name, const EFI_GUID *Guid, EFI_STATUS *End) {
  // The empty name starts the walk. After that Buffer and Current are both result and cursor: the
  // name and GUID returned by one call tell the next where to go on, so nothing may change them
  // between calls.
  CHAR16 Buffer[256] = {};
  EFI_GUID Current{};
  UINTN Found = 0;
  // Bounds the walk, so firmware that keeps handing out names cannot hang the run. After 4096
  // successful calls the answer is EFI_ABORTED, set here and not by the firmware.
  for (int Guard = 0; Guard < 4096; Guard++) {
    // The size is both input and output, so it must be put back to the full buffer before the next
    // call.
    UINTN Size = sizeof(Buffer);
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Buffer, &Current);
    // Any error ends the walk, and *End passes it on, so the caller can tell the normal
    // EFI_NOT_FOUND from a walk cut short, for instance by a name too long for Buffer.
    if (EFI_ERROR(Status)) {
      *End = Status;
      return Found;
    }
    // The walk goes on after a match, so a variable listed twice is counted twice.
    if (SameName(Buffer, Name) && CompareGuid(&Current, Guid)) {
      Found++;
    }
  }
  *End = EFI_ABORTED;
  return Found;
}

// The first contents of kName (SetVariable takes it unqualified; nothing
// writes it). The observations after the first find the variable as the
// one before left it.
UINT8 gData[4] = {1, 2, 3, 4};

void ObserveSetGet() {
  EFI_STATUS Set = gRT->SetVariable(kName, &kVendor, kBsRt, sizeof(gData), gData);
  // Larger than the four bytes stored, so that a wrong size can show in the result. The zeros
  // differ from gData, so a read that delivers nothing prints "differ".
  UINT8 Read[16] = {};
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  EFI_STATUS Get = gRT->GetVariable(kName, &kVendor, &Attributes, &Size, Read);
  Observe("variables.set-get", "set %a, get %a, %u bytes %a, attributes 0x%x", StatusName(Set),
          StatusName(Get), static_cast<unsigned>(Size),
          CompareMem(Read, gData, sizeof(gData)) == 0 ? "equal" : "differ", Attributes);
}

void ObserveGetSizes() {
  UINT8 Read[16] = {};
  // One byte is too little for the four stored. The call writes the size it needs back into Size,
  // which is why SmallSize saves it before Size is used again.
  UINTN Size = 1;
  EFI_STATUS Small = gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  UINTN SmallSize = Size;
  // A size of zero with no buffer is the usual way to ask how much room a variable needs.
  Size = 0;
  EFI_STATUS NullData = gRT->GetVariable(kName, &kVendor, nullptr, &Size, nullptr);
  UINTN NullSize = Size;
  Size = sizeof(Read);
  EFI_STATUS NoAttributes = gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  Size = sizeof(Read);
  EFI_STATUS Missing = gRT->GetVariable(kMissing, &kVendor, nullptr, &Size, Read);
  Size = sizeof(Read);
  EFI_STATUS OtherGuid = gRT->GetVariable(kName, &kOtherVendor, nullptr, &Size, Read);
  EFI_STATUS NullSizePtr = gRT->GetVariable(kName, &kVendor, nullptr, nullptr, Read);
  Observe("variables.get-sizes",
          "1-byte buffer %a wanting %u, no buffer %a wanting %u, no attributes %a, "
          "missing %a, other GUID %a, no size %a",
          StatusName(Small), static_cast<unsigned>(SmallSize), StatusName(NullData),
          static_cast<unsigned>(NullSize), StatusName(NoAttributes), StatusName(Missing),
          StatusName(OtherGuid), StatusName(NullSizePtr));
}

// Attributes must stay as they were; runtime access needs boot access.
void ObserveSetRefused() {
  // Data and size match what is stored and just the runtime attribute is missing, so a refusal can
  // be put down to the attributes.
  EFI_STATUS Changed =
      gRT->SetVariable(kName, &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(gData), gData);
  EFI_STATUS RuntimeOnly =
      gRT->SetVariable(kMissing, &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, sizeof(gData), gData);
  EFI_STATUS EmptyName = gRT->SetVariable(u"", &kVendor, kBsRt, sizeof(gData), gData);
  EFI_STATUS NoData = gRT->SetVariable(kMissing, &kVendor, kBsRt, sizeof(gData), nullptr);
  // Firmware that accepts the call may have created kMissing. It is deleted with the same
  // attributes, so that the next attempt starts without it.
  if (!EFI_ERROR(NoData)) {
    gRT->SetVariable(kMissing, &kVendor, kBsRt, 0, nullptr);
  }
  EFI_STATUS NvOnly = gRT->SetVariable(kMissing, &kVendor, EFI_VARIABLE_NON_VOLATILE, sizeof(gData), gData);
  if (!EFI_ERROR(NvOnly)) {
    gRT->SetVariable(kMissing, &kVendor, EFI_VARIABLE_NON_VOLATILE, 0, nullptr);
  }
  EFI_STATUS Unknown = gRT->SetVariable(kMissing, &kVendor, kBsRt | 0x80000000u, sizeof(gData), gData);
  Observe("variables.set-refused",
          "other attributes %a, runtime only %a, empty name %a, no data %a, "
          "unknown attribute %a",
          StatusName(Changed), StatusName(RuntimeOnly), StatusName(EmptyName), StatusName(NoData),
          StatusName(Unknown));
  // Reported under its own name, apart from the refusals above.
  Observe("variables.non-volatile-only", "%a", StatusName(NvOnly));
}

// Appending adds to the end; appending nothing changes nothing; appending
// to a variable that does not exist makes it; a plain set overwrites.
void ObserveAppend() {
  UINT8 Read[16] = {};
  UINTN Size = sizeof(Read);
  UINT8 More[2] = {5, 6};
  EFI_STATUS Append =
      gRT->SetVariable(kName, &kVendor, kBsRt | EFI_VARIABLE_APPEND_WRITE, sizeof(More), More);
  // The status is not kept, because the size and contents decide: four bytes and two more must
  // give six, in order.
  gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  UINT8 Expected[6] = {1, 2, 3, 4, 5, 6};
  bool Appended = Size == 6 && CompareMem(Read, Expected, 6) == 0;
  EFI_STATUS AppendNothing = gRT->SetVariable(kName, &kVendor, kBsRt | EFI_VARIABLE_APPEND_WRITE, 0, nullptr);
  // The read before may have changed Size, so the full 16 bytes are offered again.
  Size = sizeof(Read);
  EFI_STATUS StillThere = gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  Observe("variables.append", "%a (%a), empty append %a, then get %a with %u bytes", StatusName(Append),
          Appended ? "6 bytes in order" : "other content", StatusName(AppendNothing), StatusName(StillThere),
          static_cast<unsigned>(Size));
  EFI_STATUS AppendNew =
      gRT->SetVariable(kMissing, &kVendor, kBsRt | EFI_VARIABLE_APPEND_WRITE, sizeof(More), More);
  Size = sizeof(Read);
  EFI_STATUS AppendMade = gRT->GetVariable(kMissing, &kVendor, nullptr, &Size, Read);
  // After a failed read Size does not count stored bytes, so 0 is printed instead.
  Observe("variables.append-new", "%a, then get %a with %u bytes", StatusName(AppendNew),
          StatusName(AppendMade), static_cast<unsigned>(EFI_ERROR(AppendMade) ? 0 : Size));
  // Takes kMissing away again, as its name is meant to stand for a variable that is not there.
  gRT->SetVariable(kMissing, &kVendor, kBsRt, 0, nullptr);
  // One byte replaces the six left by the appends. A size of 1 afterwards shows that a plain set
  // keeps no tail of the old contents.
  EFI_STATUS Shrink = gRT->SetVariable(kName, &kVendor, kBsRt, 1, gData);
  Size = sizeof(Read);
  gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  Observe("variables.overwrite", "%a, now %u byte", StatusName(Shrink), static_cast<unsigned>(Size));
}

// Enumeration finds it once and ends with EFI_NOT_FOUND; a small buffer is
// answered with the size; an unknown name is refused.
void ObserveEnumerate() {
  EFI_STATUS End = EFI_SUCCESS;
  UINTN Times = CountInEnumeration(kName, &kVendor, &End);
  // Room for a terminator and nothing else: the empty name is a valid start of a walk, but no name
  // with a character in it fits the answer.
  CHAR16 Tiny[1] = {0};
  EFI_GUID Guid{};
  UINTN TinySize = sizeof(Tiny);
  EFI_STATUS TooSmall = gRT->GetNextVariableName(&TinySize, Tiny, &Guid);
  CHAR16 Unknown[32] = u"RavoConformanceNever";
  UINTN UnknownSize = sizeof(Unknown);
  // The call before may have written to Guid. With the known vendor put back, it is the name that
  // the firmware cannot find.
  Guid = kVendor;
  EFI_STATUS NotAName = gRT->GetNextVariableName(&UnknownSize, Unknown, &Guid);
  Observe("variables.enumerate", "found %u time, walk ends %a; 1-char buffer %a (%a); unknown name %a",
          static_cast<unsigned>(Times), StatusName(End), StatusName(TooSmall),
          TinySize > sizeof(Tiny) ? "size grew" : "size kept", StatusName(NotAName));
}

// Deletion: no data, or no access attributes.
void ObserveDelete() {
  UINT8 Read[16] = {};
  UINTN Size = sizeof(Read);
  EFI_STATUS Delete = gRT->SetVariable(kName, &kVendor, kBsRt, 0, nullptr);
  EFI_STATUS Deleted = gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  EFI_STATUS DeleteAgain = gRT->SetVariable(kName, &kVendor, kBsRt, 0, nullptr);
  // Creates the variable again, so that the deletion by attributes has something to delete. Data
  // and size are passed there, which leaves the zero attributes as the sole reason to delete.
  gRT->SetVariable(kName, &kVendor, kBsRt, sizeof(gData), gData);
  EFI_STATUS DeleteByAttributes = gRT->SetVariable(kName, &kVendor, 0, sizeof(gData), gData);
  Size = sizeof(Read);
  EFI_STATUS DeletedByAttributes = gRT->GetVariable(kName, &kVendor, nullptr, &Size, Read);
  Observe("variables.delete", "no data %a (then %a), again %a; no attributes %a (then %a)",
          StatusName(Delete), StatusName(Deleted), StatusName(DeleteAgain), StatusName(DeleteByAttributes),
          StatusName(DeletedByAttributes));
}

// Non-volatile: kept with its attribute, deleted the same way.
void ObserveNonVolatile() {
  UINT8 Read[16] = {};
  UINT32 Nv = kBsRt | EFI_VARIABLE_NON_VOLATILE;
  // Relies on ObserveDelete having removed kName; were it still there without the non-volatile
  // attribute, this would be a change of attributes instead of a new variable.
  EFI_STATUS SetNv = gRT->SetVariable(kName, &kVendor, Nv, sizeof(gData), gData);
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  EFI_STATUS GetNv = gRT->GetVariable(kName, &kVendor, &Attributes, &Size, Read);
  EFI_STATUS DeleteNv = gRT->SetVariable(kName, &kVendor, Nv, 0, nullptr);
  Observe("variables.non-volatile", "set %a, get %a with attributes 0x%x, delete %a", StatusName(SetNv),
          StatusName(GetNv), Attributes, StatusName(DeleteNv));
}

// Two GUIDs, two variables.
void ObserveGuidSeparates() {
  UINT8 One = 1, Two = 2;
  gRT->SetVariable(kName, &kVendor, kBsRt, 1, &One);
  gRT->SetVariable(kName, &kOtherVendor, kBsRt, 1, &Two);
  // Both start at zero, so a read that delivers nothing prints "one". Firmware that ignored the
  // GUID would overwrite 1 with 2 and return 2 twice, which prints "one" as well.
  UINT8 A = 0, B = 0;
  UINTN Size = 1;
  gRT->GetVariable(kName, &kVendor, nullptr, &Size, &A);
  Size = 1;
  gRT->GetVariable(kName, &kOtherVendor, nullptr, &Size, &B);
  Observe("variables.guid-separates", "%a", A == 1 && B == 2 ? "two variables" : "one");
  gRT->SetVariable(kName, &kVendor, kBsRt, 0, nullptr);
  gRT->SetVariable(kName, &kOtherVendor, kBsRt, 0, nullptr);
}

// Storage limits: the answer is consistent, and a variable larger than the
// largest one allowed is refused.
void ObserveStorageLimits() {
  UINT64 Max = 0, Remaining = 0, Largest = 0;
  EFI_STATUS Query = gRT->QueryVariableInfo(kBsRt, &Max, &Remaining, &Largest);
  EFI_STATUS QueryNone = gRT->QueryVariableInfo(0, &Max, &Remaining, &Largest);
  Observe("variables.query", "%a (%a), no attributes %a", StatusName(Query),
          EFI_ERROR(Query) ? "no figures"
                           : (Remaining <= Max && Largest <= Max ? "remaining and largest within the total"
                                                                 : "inconsistent"),
          StatusName(QueryNone));
  // One byte more than the largest variable allowed, for example 65537 for a limit of 65536. If
  // the query failed or the limit is 1 MiB or more, 1 MiB is tried, which keeps the pool
  // allocation bounded.
  UINTN Oversize = !EFI_ERROR(Query) && Largest < (1u << 20) ? static_cast<UINTN>(Largest) + 1 : (1u << 20);
  VOID *Big = nullptr;
  // This is what gets reported if the pool allocation fails and SetVariable is not called.
  EFI_STATUS Huge = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Oversize, &Big))) {
    SetMem(Big, Oversize, 0x5A);
    Huge = gRT->SetVariable(kName, &kVendor, kBsRt, Oversize, Big);
    // If the firmware takes the big variable after all, it is deleted so that it does not go on
    // using up storage.
    if (!EFI_ERROR(Huge)) {
      gRT->SetVariable(kName, &kVendor, kBsRt, 0, nullptr);
    }
    gBS->FreePool(Big);
  }
  Observe("variables.oversize", "%a", StatusName(Huge));
}

constexpr void (*kVariableObservations[])() = {
    ObserveSetGet, ObserveGetSizes,    ObserveSetRefused,    ObserveAppend,        ObserveEnumerate,
    ObserveDelete, ObserveNonVolatile, ObserveGuidSeparates, ObserveStorageLimits,
};

}  // namespace

// The observations return nothing, so a call that fails in one does not keep the later ones from
// running.
void CheckVariables() {
  for (auto Observation : kVariableObservations) {
    Observation();
  }
}

}  // namespace conformance
