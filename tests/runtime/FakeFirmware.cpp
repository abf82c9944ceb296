/*
 * Implements the boot and runtime services that the runtime library calls, backed by ordinary host
 * memory and small tables. The constructor fills the service tables, registers the object in
 * gActive and passes the system table to RuntimeInitialize. From then on library calls arrive in
 * the free functions here, which find their state through FakeFirmware::Active(). Allocations are
 * recorded so that a test can count what is left, and invalid frees are reported as test failures.
 * The destructor releases the memory and clears the global table pointers.
 */
#include "tests/runtime/FakeFirmware.h"

#include <cstdlib>
#include <cstring>

#include "runtime/Globals.h"

namespace {

// Set by the constructor and cleared by the destructor. The service functions receive no context
// argument, so one instance at a time can be in use.
FakeFirmware *gActive = nullptr;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  FakeFirmware &Fw = FakeFirmware::Active();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The counter stops at 0: with 2, two allocations succeed and later ones fail until a test sets
  // another value. A negative value is left alone and disables the failure.
  if (Fw.FailPoolAfter == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Fw.FailPoolAfter > 0) {
    Fw.FailPoolAfter--;
  }
  // malloc(0) may return null, so an empty request takes one byte and gets an address of its own
  // to serve as the map key.
  void *Block = malloc(Size == 0 ? 1 : Size);
  memset(Block, 0xAF, Size);  // poison: callers must not rely on zeros
  Fw.Pool[Block] = Size;
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  FakeFirmware &Fw = FakeFirmware::Active();
  // Looking the block up first turns a double free or a foreign pointer into a test failure
  // instead of heap corruption.
  auto It = Fw.Pool.find(Buffer);
  if (It == Fw.Pool.end()) {
    ADD_FAILURE() << "FreePool of a block that is not allocated";
    return EFI_INVALID_PARAMETER;
  }
  Fw.Pool.erase(It);
  free(Buffer);
  return EFI_SUCCESS;
}

// First fit over the arena. *Memory is an input for AllocateAddress (the exact start) and
// AllocateMaxAddress (the highest usable address), and receives the start of the run on success.
EFI_STATUS EFIAPI FakeAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  FakeFirmware &Fw = FakeFirmware::Active();
  const UINTN Base = (UINTN)Fw.Arena;
  // First stops where the run would pass the end: a request for 16 of the 256 pages tries starts 0
  // to 240.
  for (size_t First = 0; First + Pages <= FakeFirmware::kArenaPages; First++) {
    UINTN Address = Base + First * EFI_PAGE_SIZE;
    if (Type == AllocateAddress && Address != *Memory) {
      continue;
    }
    // The limit is inclusive, so the last byte of the run is compared, not the byte after it.
    // Addresses rise with First, so once one run is too high the later ones are too.
    if (Type == AllocateMaxAddress && Address + Pages * EFI_PAGE_SIZE - 1 > *Memory) {
      break;
    }
    bool Free = true;
    for (size_t Page = First; Page < First + Pages; Page++) {
      Free = Free && !Fw.PageUsed[Page];
    }
    if (Free) {
      for (size_t Page = First; Page < First + Pages; Page++) {
        Fw.PageUsed[Page] = true;
      }
      *Memory = Address;
      return EFI_SUCCESS;
    }
  }
  return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  FakeFirmware &Fw = FakeFirmware::Active();
  UINTN Base = (UINTN)Fw.Arena;
  // The lower bound is checked first because the subtractions after it are unsigned and would wrap
  // for an address below the arena.
  if (Memory < Base || (Memory - Base) % EFI_PAGE_SIZE != 0 ||
      (Memory - Base) / EFI_PAGE_SIZE + Pages > FakeFirmware::kArenaPages) {
    ADD_FAILURE() << "FreePages outside the arena";
    return EFI_NOT_FOUND;
  }
  size_t First = (Memory - Base) / EFI_PAGE_SIZE;
  for (size_t Page = First; Page < First + Pages; Page++) {
    if (!Fw.PageUsed[Page]) {
      ADD_FAILURE() << "FreePages of a free page";
      return EFI_NOT_FOUND;
    }
    Fw.PageUsed[Page] = false;
  }
  return EFI_SUCCESS;
}

// The first entry with the same handle and GUID wins, so adding a second one for that pair does
// not replace the first.
EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  for (auto &Entry : FakeFirmware::Active().Protocols) {
    if (Entry.first == Handle && SameGuid(Entry.second.first, *Protocol)) {
      *Interface = Entry.second.second;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  for (auto &Entry : FakeFirmware::Active().Globals) {
    if (SameGuid(Entry.first, *Protocol)) {
      *Interface = Entry.second;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeGetVariable(const CHAR16 *Name, const EFI_GUID *, UINT32 *, UINTN *DataSize,
                                  VOID *Data) {
  FakeFirmware &Fw = FakeFirmware::Active();
  if (Narrow(Name) != "PlatformLang" || Fw.PlatformLang.empty()) {
    return EFI_NOT_FOUND;
  }
  // The size includes the NUL, so "fr-FR" takes 6 bytes. A buffer that is too small gets the
  // needed size back, which lets callers ask first and allocate afterwards.
  UINTN Size = Fw.PlatformLang.size() + 1;
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Data, Fw.PlatformLang.c_str(), Size);
  *DataSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  FakeFirmware::Active().Console += String;
  return EFI_SUCCESS;
}

}  // namespace

FakeFirmware::FakeFirmware() {
  // aligned_alloc wants a size that is a multiple of the alignment; 256 pages are 16 times the
  // 16-page alignment.
  Arena = static_cast<uint8_t *>(aligned_alloc(EFI_PAGE_SIZE * 16, kArenaPages * EFI_PAGE_SIZE));
  PageUsed.assign(kArenaPages, false);
  Bs.AllocatePool = FakeAllocatePool;
  Bs.FreePool = FakeFreePool;
  Bs.AllocatePages = FakeAllocatePages;
  Bs.FreePages = FakeFreePages;
  Bs.HandleProtocol = FakeHandleProtocol;
  Bs.LocateProtocol = FakeLocateProtocol;
  Rt.GetVariable = FakeGetVariable;
  ConOut.OutputString = FakeOutputString;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;
  St.ConOut = &ConOut;
  // Set before RuntimeInitialize, so that a service called from there would already find this
  // object.
  gActive = this;
  RuntimeInitialize(&St);
}

// Frees blocks a test left behind. RuntimeTest counts them in TearDown, which runs before this
// destructor.
FakeFirmware::~FakeFirmware() {
  for (auto &Block : Pool) {
    free(Block.first);
  }
  free(Arena);
  gActive = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

// Needs a live instance, since the pointer is dereferenced without a check.
FakeFirmware &FakeFirmware::Active() {
  return *gActive;
}

size_t FakeFirmware::LivePages() const {
  size_t Count = 0;
  for (bool Used : PageUsed) {
    Count += Used ? 1 : 0;
  }
  return Count;
}

void FakeFirmware::AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  Protocols.push_back({Handle, {Guid, Interface}});
}

void FakeFirmware::AddGlobalProtocol(const EFI_GUID &Guid, void *Interface) {
  Globals.push_back({Guid, Interface});
}

void FakeFirmware::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  Tables.push_back({Guid, Table});
  // Adding an entry can move the vector's storage, so count and pointer are both refreshed on each
  // call.
  St.NumberOfTableEntries = Tables.size();
  St.ConfigurationTable = Tables.data();
}

// Encodes each 16-bit unit as UTF-8 by itself: U+00E9 becomes C3 A9. The halves of a surrogate
// pair are not combined, and each gives three bytes.
std::string Narrow(const CHAR16 *String) {
  std::string Text;
  if (String == nullptr) {
    return "<null>";
  }
  for (; *String != 0; String++) {
    char16_t C = *String;
    if (C < 0x80) {
      Text += (char)C;
    } else if (C < 0x800) {
      Text += (char)(0xC0 | (C >> 6));
      Text += (char)(0x80 | (C & 0x3F));
    } else {
      Text += (char)(0xE0 | (C >> 12));
      Text += (char)(0x80 | ((C >> 6) & 0x3F));
      Text += (char)(0x80 | (C & 0x3F));
    }
  }
  return Text;
}

std::u16string Wide(const std::string &Text) {
  std::u16string Result;
  // Each byte becomes one character without UTF-8 decoding, so this reverses Narrow for ASCII
  // alone. Reading the bytes as unsigned keeps 0xE9 at 0x00E9 rather than sign-extending it to
  // 0xFFE9.
  for (unsigned char C : Text) {
    Result += (char16_t)C;
  }
  return Result;
}
