/*
 * Models the board that a kernel boot runs against on the host. One registered instance receives
 * the hardware accesses through Active(), checks them against RAM and the known devices, and
 * records what was written or reports a firmware failure. The configuration tables and the
 * performance protocol it installs point into the instance's own members, so it must outlive their
 * use. A boot runs inside RunUntilJump, whose jump buffer lets TakeJump and Park, neither of which
 * can return to their caller, hand control back to the test.
 */
#include "hostfw/platform/Platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace hostfw {

namespace {

Platform *ActivePlatform = nullptr;

// What RunUntilJump's landing was reached by.
constexpr int kJumpLanding = 1;
// Both landing codes must be non-zero and distinct: setjmp itself returns 0 on the first pass, and
// longjmp turns a 0 into 1.
constexpr int kParkedLanding = 2;

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%" PRIx64, Value);
  return Text;
}

}  // namespace

Platform::Platform(Firmware &Firmware, bool ListDevices) : Fw(Firmware) {
  if (ActivePlatform != nullptr) {
    Fw.Fail("a second Platform while one is active");
  }
  ActivePlatform = this;
  if (ListDevices) {
    ListDevice(SerialBase, EFI_PAGE_SIZE);
    ListDevice(GicDistributorBase, EFI_PAGE_SIZE);
  }
}

// Comparing the offset with the size, rather than Address with base plus size, avoids overflow for
// memory near the top of the address space; the first test keeps the subtraction from wrapping.
bool Platform::InRam(UINT64 Address) const {
  return Address >= Fw.Config().MemoryBase && Address - Fw.Config().MemoryBase < Fw.Config().MemorySize;
}

void Platform::ListDevice(UINT64 Base, UINT64 Size) {
  UINT64 First = Base & ~UINT64(EFI_PAGE_MASK);
  // Rounds the end up to a page: with 4 KiB pages, Base 0x9000010 and Size 0x1000 give First
  // 0x9000000 and End 0x9002000, two pages.
  UINT64 End = (Base + Size + EFI_PAGE_MASK) & ~UINT64(EFI_PAGE_MASK);
  if (!InRam(First) && !InRam(End - 1)) {  // no device where the board has memory
    Fw.AddDeviceMemory(First, End - First);
  }
}

// The new bases count for IsDevice at once, whether or not they are listed in the memory map.
void Platform::MoveDevices(UINT64 Serial, UINT64 GicDistributor, bool InMemoryMap) {
  SerialBase = Serial;
  GicDistributorBase = GicDistributor;
  if (InMemoryMap) {
    ListDevice(Serial, EFI_PAGE_SIZE);
    ListDevice(GicDistributor, EFI_PAGE_SIZE);
  }
}

void Platform::AddDevice(UINT64 Base, UINT64 Size) {
  Devices.push_back({Base, Size});
  ListDevice(Base, Size);
}

// RAM wins over every device rule, even a declared range. The PL011 and distributor match by page,
// a mailbox only at its exact address, and a declared range by its unrounded bytes, although
// ListDevice lists whole pages.
bool Platform::IsDevice(UINT64 Address) const {
  if (InRam(Address)) {
    return false;
  }
  if (DevicesEverywhereElse) {
    return true;
  }
  auto InPage = [Address](UINT64 Base) { return Address >= Base && Address - Base < EFI_PAGE_SIZE; };
  if (InPage(SerialBase) || InPage(GicDistributorBase)) {
    return true;
  }
  for (UINT64 Mailbox : Mailboxes) {
    if (Address == Mailbox) {
      return true;
    }
  }
  for (auto [Base, Size] : Devices) {
    if (Address >= Base && Address - Base < Size) {
      return true;
    }
  }
  return false;
}

Platform::~Platform() {
  // Clears the registration only if it is still this object's, so a later instance stays active.
  if (ActivePlatform == this) {
    ActivePlatform = nullptr;
  }
}

Platform &Platform::Active() {
  if (ActivePlatform == nullptr) {
    std::fprintf(stderr, "hostfw: hardware accessed without a Platform\n");
    std::abort();
  }
  return *ActivePlatform;
}

EFI_STATUS Platform::PublishDeviceTree(const void *Tree) {
  return Fw.BootServices()->InstallConfigurationTable(&gEfiDtbTableGuid, const_cast<void *>(Tree));
}

EFI_STATUS Platform::PublishCoreTable(const std::vector<CpuCoreRecord> &Cores) {
  CoreRecords = Cores;
  // The addresses are copied because the kernel start rewrites them in CoreRecords; IsDevice must
  // go on accepting the ones originally published.
  Mailboxes.clear();
  for (const CpuCoreRecord &Core : Cores) {
    Mailboxes.push_back(Core.MailboxSetAddress);
  }
  CoreTable = CpuCoreTable{};
  CoreTable.NumberOfEntries = CoreRecords.size();
  // Points into CoreRecords, so that vector must not be resized while the table is published.
  CoreTable.Cores = CoreRecords.data();
  return Fw.BootServices()->InstallConfigurationTable(&gPlatformCoreTableGuid, &CoreTable);
}

EFI_STATUS Platform::InstallPerformance() {
  Performance.StartMeasurement = PerfStart;
  Performance.EndMeasurement = PerfEnd;
  Performance.GetMeasurement = PerfGet;
  return Fw.BootServices()->InstallProtocolInterface(&PerformanceHandle, &gPlatformPerformanceProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &Performance);
}

void Platform::CheckPerformanceCall(const char *Name) {
  if (Fw.BootServicesExited()) {
    Fw.Fail(std::string("the performance facility's ") + Name +
            " called after ExitBootServices (its code and records are boot-services memory)");
  }
}

void Platform::AddMeasurement(const std::string &Token, UINT64 Start, UINT64 End) {
  Records.push_back(Measurement{Token, Start, End});
}

EFI_STATUS EFIAPI Platform::PerfStart(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token,
                                      UINT64 TimeStamp) {
  Active().CheckPerformanceCall("StartMeasurement");
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An End of 0 marks the measurement as still open, which is what PerfEnd looks for.
  Active().Records.push_back(Measurement{Token, TimeStamp, 0});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::PerfEnd(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token,
                                    UINT64 TimeStamp) {
  Active().CheckPerformanceCall("EndMeasurement");
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto &Records = Active().Records;
  // Searches newest first, so repeated tokens nest: after starts of one token at 10 and 20, an end
  // at 30 closes the one started at 20.
  for (auto It = Records.rbegin(); It != Records.rend(); ++It) {
    if (It->Token == Token && It->End == 0) {
      It->End = TimeStamp;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Platform::PerfGet(PLATFORM_PERFORMANCE_PROTOCOL *This, UINTN Index,
                                    PLATFORM_PERFORMANCE_MEASUREMENT *Out) {
  Active().CheckPerformanceCall("GetMeasurement");
  auto &Records = Active().Records;
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Index >= Records.size()) {
    return EFI_NOT_FOUND;
  }
  // The pointer stays good while measurements are added, since appending to a deque does not move
  // its existing elements.
  Out->Token = Records[Index].Token.c_str();
  Out->StartTimeStamp = Records[Index].Start;
  Out->EndTimeStamp = Records[Index].End;
  return EFI_SUCCESS;
}

bool Platform::RunUntilJump(const std::function<EFI_STATUS()> &Boot, EFI_STATUS *Returned) {
  std::jmp_buf Target;
  JumpTarget = &Target;
  // Passed twice when the boot jumps or parks: first with 0, which goes on to run Boot, then with
  // the landing code given to longjmp. JumpTarget is cleared on both ways out because Target dies
  // with this frame. After a jump *Returned is left untouched.
  if (int Landed = setjmp(Target); Landed != 0) {
    JumpTarget = nullptr;
    if (Landed == kParkedLanding && Returned != nullptr) {
      *Returned = EFI_ABORTED;
    }
    return Landed == kJumpLanding;
  }
  EFI_STATUS Status = Boot();
  JumpTarget = nullptr;
  if (Returned != nullptr) {
    *Returned = Status;
  }
  return false;
}

UINT64 Platform::ReadCounter() {
  // Returns the value before stepping: from 100 with a step of 5, reads give 100, then 105. A step
  // of 0 freezes the clock, so a wait on it would not end.
  UINT64 Value = CounterValue;
  CounterValue += CounterStep;
  return Value;
}

void Platform::Write32(UINT64 Address, UINT32 Value) {
  // Tested before IsDevice, so console bytes go to SerialText and not to OtherWrites. Only the
  // data register itself matches; other registers in the PL011 page are recorded below.
  if (Address == SerialBase) {
    if (SerialBusyReads != 0) {
      Fw.Fail("PL011 data register written while the transmit FIFO is full");
    }
    if (Value > 0xFF) {
      Fw.Fail("PL011 data register written with more than a byte: " + Hex(Value));
    }
    SerialText.push_back(static_cast<char>(Value & 0xFF));
    return;
  }
  if (!IsDevice(Address)) {
    Fw.Fail("write of " + Hex(Value) + " to " + Hex(Address) +
            ", where the board has no device (a synchronous abort on hardware)");
    return;
  }
  MmioWrite Write{Address, Value, Fw.BootServicesExited()};
  if (Address == GicDistributorBase + kGicdSgirOffset) {
    SgiWrites.push_back(Write);
  } else {
    OtherWrites.push_back(Write);
  }
}

UINT32 Platform::Read32(UINT64 Address) {
  if (Address == SerialBase + kPl011FlagOffset) {
    if (SerialBusyReads != 0) {
      // Polling is what drains the FIFO: with SerialBusyReads at 2, two reads report full and the
      // third returns 0, after which a write is accepted.
      SerialBusyReads--;
      return kPl011FlagTxFull;
    }
    return 0;
  }
  if (DevicesEverywhereElse && !InRam(Address)) {
    return 0;  // such a device is always ready: a PL011 there never reports its FIFO full
  }
  Fw.Fail("read of an unmodelled device register at " + Hex(Address));
  return 0;
}

void Platform::CachesAndMmuOff() {
  if (!Fw.BootServicesExited()) {
    Fw.Fail("caches and MMU turned off while the boot services still run");
  }
  DataCacheOn = false;
  InstructionCacheOn = false;
  MmuOn = false;
}

void Platform::TakeJump(UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3, UINT64 Entry) {
  KernelJump Record;
  Record.Entry = Entry;
  Record.X0 = X0;
  Record.X1 = X1;
  Record.X2 = X2;
  Record.X3 = X3;
  Record.DataCacheOn = DataCacheOn;
  Record.InstructionCacheOn = InstructionCacheOn;
  Record.MmuOn = MmuOn;
  Record.BootServicesExited = Fw.BootServicesExited();
  // Stored in the member before the jump, so the state survives the abandoned stack frames.
  Jump = Record;
  if (JumpTarget == nullptr) {
    Fw.Fail("jump to the kernel outside RunUntilJump");
    // The function is declared noreturn, so without a landing place it has to end the process.
    std::abort();
  }
  std::longjmp(*JumpTarget, kJumpLanding);
}

void Platform::Park() {
  Parked = true;
  if (JumpTarget == nullptr) {
    Fw.Fail("the boot core parked outside RunUntilJump");
    std::abort();
  }
  std::longjmp(*JumpTarget, kParkedLanding);
}

}  // namespace hostfw
