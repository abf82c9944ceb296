// The variable store: get, set (with attributes, append and deletion),
// enumeration, and a file image for "survives a restart".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hostfw/Variables.h"

namespace hostfw {

namespace {

// Keeps EFI variables in a vector inside Firmware, where lookup, enumeration, quota accounting and
// the file image all work on the same entries. A set call validates its attributes, finds the
// entry, then deletes, appends, replaces or creates it, and a change to a non-volatile variable
// rewrites the file if one is configured. Loading replaces the whole vector at once. After the
// exit from boot services, reads and enumeration show only variables with runtime access.
constexpr UINT32 kAccessMask = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kKnownAttributes = kAccessMask | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr size_t kMaxNameChars = 1024;
constexpr char kFileMagic[8] = {'H', 'F', 'W', 'V', 'A', 'R', 'S', '1'};

// Length of a terminated name of at most Limit characters; -1 when longer.
long NameLength(const CHAR16 *Name, size_t Limit = kMaxNameChars) {
  // Limit is inclusive, so Limit + 1 characters may be read: a name of exactly 1024 characters
  // passes when its terminator sits at index 1024.
  for (size_t Index = 0; Index <= Limit; Index++) {
    if (Name[Index] == 0) {
      return static_cast<long>(Index);
    }
  }
  return -1;
}

// Appends the raw bytes of a value, so the file uses the host's byte order and type sizes. Read
// must be called with the same types in the same order.
template <typename T>
void Write(std::string &Out, const T &Value) {
  Out.append(reinterpret_cast<const char *>(&Value), sizeof(Value));
}

template <typename T>
bool Read(const std::string &In, size_t &Offset, T &Value) {
  // Offset never exceeds the size of In, so the subtraction cannot wrap. On failure neither Offset
  // nor Value is changed.
  if (In.size() - Offset < sizeof(Value)) {
    return false;
  }
  std::memcpy(&Value, In.data() + Offset, sizeof(Value));
  Offset += sizeof(Value);
  return true;
}

}  // namespace

FirmwareVariables::Variable *FirmwareVariables::FindVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (Variable &V : Variables) {
    if (SameGuid(V.Guid, *Guid) && V.Name == Name) {
      // After the exit from boot services only runtime variables are visible.
      if (Exited && !(V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
        return nullptr;
      }
      return &V;
    }
  }
  return nullptr;
}

EFI_STATUS FirmwareVariables::DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                            VOID *Data) {
  if (Name == nullptr || Guid == nullptr || Size == nullptr || NameLength(Name) <= 0) {
    return EFI_INVALID_PARAMETER;
  }
  Variable *V = FindVariable(Name, Guid);
  if (V == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Attributes != nullptr) {
    *Attributes = V->Attributes;
  }
  if (*Size < V->Data.size()) {
    *Size = V->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !V->Data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!V->Data.empty()) {
    std::memcpy(Data, V->Data.data(), V->Data.size());
  }
  *Size = V->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVariables::DoGetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
  if (Size == nullptr || Name == nullptr || Guid == nullptr || *Size < sizeof(CHAR16)) {
    return EFI_INVALID_PARAMETER;
  }
  // The name must be terminated inside the caller's buffer.
  long Length = NameLength(Name, *Size / sizeof(CHAR16) - 1);
  if (Length < 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Next = 0;
  if (Length > 0) {
    size_t Index = 0;
    while (Index < Variables.size() && !(SameGuid(Variables[Index].Guid, *Guid) && Variables[Index].Name == Name)) {
      Index++;
    }
    if (Index == Variables.size()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = Index + 1;
  }
  while (Next < Variables.size() && Exited && !(Variables[Next].Attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
    Next++;
  }
  if (Next >= Variables.size()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = Variables[Next];
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Guid = V.Guid;
  *Size = Needed;
  return EFI_SUCCESS;
}

UINT64 FirmwareVariables::VariableBytes() const {
  UINT64 Total = 0;
  for (const Variable &V : Variables) {
    Total += V.Data.size() + (V.Name.size() + 1) * 2 + sizeof(EFI_GUID) + 8;
  }
  return Total;
}

EFI_STATUS FirmwareVariables::DoSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                            const VOID *Data) {
  if (Name == nullptr || Guid == nullptr || NameLength(Name) <= 0 || (Size != 0 && Data == nullptr) ||
      (Attributes & ~kKnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes & (EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Access = Attributes & kAccessMask;
  if ((Access & EFI_VARIABLE_RUNTIME_ACCESS) && !(Access & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Exited && Access != 0 && (!(Access & EFI_VARIABLE_RUNTIME_ACCESS) || !(Access & EFI_VARIABLE_NON_VOLATILE))) {
    return EFI_INVALID_PARAMETER;
  }
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  Variable *V = FindVariable(Name, Guid);
  // Deletion: no access attributes, or no data without append.
  if (Access == 0 || (Size == 0 && !Append)) {
    if (V == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (Exited && !(V->Attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
      return EFI_INVALID_PARAMETER;
    }
    bool Persisted = (V->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    Variables.erase(Variables.begin() + (V - Variables.data()));
    if (Persisted) {
      PersistVariables();
    }
    return EFI_SUCCESS;
  }
  if (V != nullptr && V->Attributes != Access) {
    return EFI_INVALID_PARAMETER;
  }
  // Appending needs something to append to: U-Boot refuses to make a
  // variable that way, so no caller may rely on it.
  if (Append && V == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Append && Size == 0) {
    return EFI_SUCCESS;
  }
  UINT64 NewSize = (Append && V != nullptr ? V->Data.size() : 0) + Size;
  if (NewSize > Opts.MaxVariableSize) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Used = VariableBytes() - (V != nullptr ? V->Data.size() : 0);
  UINT64 Entry = (V == nullptr ? (NameLength(Name) + 1) * 2 + sizeof(EFI_GUID) + 8 : 0);
  if (Used + Entry + NewSize > Opts.VariableStoreSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  if (V == nullptr) {
    Variables.push_back(Variable{*Guid, Name, Access, std::vector<uint8_t>(Bytes, Bytes + Size)});
  } else if (Append) {
    V->Data.insert(V->Data.end(), Bytes, Bytes + Size);
  } else {
    V->Data.assign(Bytes, Bytes + Size);
  }
  if (Access & EFI_VARIABLE_NON_VOLATILE) {
    PersistVariables();
  }
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVariables::DoQueryVariableInfo(UINT32 Attributes, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxVar) {
  if (Max == nullptr || Remaining == nullptr || MaxVar == nullptr || (Attributes & kAccessMask) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Max = Opts.VariableStoreSize;
  *Remaining = Opts.VariableStoreSize - std::min<UINT64>(VariableBytes(), Opts.VariableStoreSize);
  *MaxVar = Opts.MaxVariableSize;
  return EFI_SUCCESS;
}

void FirmwareVariables::PersistVariables() {
  if (!Opts.VariableFile.empty() && !SaveVariables(Opts.VariableFile)) {
    Fail("cannot write the variable file " + Opts.VariableFile);
  }
}

// File image: magic, count, then per variable GUID, attributes, name
// length (characters), data length, name, data. Only non-volatile ones.
bool FirmwareVariables::SaveVariables(const std::string &Path) const {
  std::string Out(kFileMagic, sizeof(kFileMagic));
  UINT32 Count = 0;
  for (const Variable &V : Variables) {
    Count += (V.Attributes & EFI_VARIABLE_NON_VOLATILE) ? 1 : 0;
  }
  Write(Out, Count);
  for (const Variable &V : Variables) {
    if (!(V.Attributes & EFI_VARIABLE_NON_VOLATILE)) {
      continue;
    }
    Write(Out, V.Guid);
    Write(Out, V.Attributes);
    Write(Out, static_cast<UINT32>(V.Name.size()));
    Write(Out, static_cast<UINT32>(V.Data.size()));
    Out.append(reinterpret_cast<const char *>(V.Name.data()), V.Name.size() * 2);
    Out.append(reinterpret_cast<const char *>(V.Data.data()), V.Data.size());
  }
  std::string Temporary = Path + ".tmp";
  {
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    if (!File.write(Out.data(), static_cast<std::streamsize>(Out.size()))) {
      return false;
    }
  }
  return std::rename(Temporary.c_str(), Path.c_str()) == 0;
}

bool FirmwareVariables::LoadVariables(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    return false;
  }
  std::string In((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  if (In.size() < sizeof(kFileMagic) || std::memcmp(In.data(), kFileMagic, sizeof(kFileMagic)) != 0) {
    return false;
  }
  size_t Offset = sizeof(kFileMagic);
  UINT32 Count = 0;
  if (!Read(In, Offset, Count)) {
    return false;
  }
  std::vector<Variable> Loaded;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Variable V;
    UINT32 NameChars = 0;
    UINT32 DataSize = 0;
    if (!Read(In, Offset, V.Guid) || !Read(In, Offset, V.Attributes) || !Read(In, Offset, NameChars) ||
        !Read(In, Offset, DataSize) || NameChars == 0 || NameChars > kMaxNameChars ||
        In.size() - Offset < NameChars * 2ull + DataSize) {
      return false;
    }
    V.Name.resize(NameChars);
    std::memcpy(V.Name.data(), In.data() + Offset, NameChars * 2ull);
    Offset += NameChars * 2ull;
    V.Data.assign(In.begin() + static_cast<ptrdiff_t>(Offset), In.begin() + static_cast<ptrdiff_t>(Offset + DataSize));
    Offset += DataSize;
    Loaded.push_back(std::move(V));
  }
  Variables = std::move(Loaded);
  return true;
}

}  // namespace hostfw
