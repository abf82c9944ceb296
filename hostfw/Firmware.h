// The host firmware: UEFI boot and runtime services for product code that
// runs unchanged inside a Linux process. One Firmware object is one board
// after power-on; tests build a fresh one each (hostfw/Fixture.h).
//
// Everything is deterministic: time only moves when a test calls Advance()
// or product code calls Stall(), unless real-time mode is switched on.
// Misuse that a board would punish (boot services after ExitBootServices,
// double frees, TPL inversions, services that are not simulated) is
// reported through the failure handler, which the fixture turns into test
// failures.
#pragma once

#include <array>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Guids.h"
#include "hostfw/PoolLedger.h"
#include "uefi/DriverBinding.h"
#include "uefi/LoadedImage.h"
#include "uefi/Uefi.h"

namespace hostfw {

// Virtual time in the UEFI timer unit of 100 ns.
using Ticks = uint64_t;
inline constexpr Ticks kTicksPerSecond = 10000000;

struct Options {
  // Simulated physical memory: a real mapping at this host address, so
  // page addresses are usable pointers.
  EFI_PHYSICAL_ADDRESS MemoryBase = 0x40000000;
  UINT64 MemorySize = 256ull << 20;
  // Period of a periodic timer set with a trigger time of 0.
  Ticks TimerTick = 10000;
  // When set, variables are loaded from this file at power-on and the
  // non-volatile ones are written back on every change.
  std::string VariableFile;
  UINT64 VariableStoreSize = 128 * 1024;
  UINT64 MaxVariableSize = 32 * 1024;
  // Copies console output to the host's stderr as it is written.
  bool EchoConsole = false;
  // Time follows the host's monotonic clock (Advance and WaitForEvent sleep).
  bool RealTime = false;
  // Return addresses recorded per allocation for the leak report. With 1,
  // only the caller of the service is kept, which costs nothing; more
  // unwinds the stack on every allocation (slow). HOSTFW_BACKTRACE=N in the
  // environment overrides it for a run.
  unsigned BacktraceDepth = 1;
  // Freed pool blocks stay poisoned (and are checked for writes after
  // free) until this many bytes of later frees push them out.
  size_t QuarantineBytes = 4u << 20;
  // Virtual time WaitForEvent may spend without any armed timer, polling
  // only, before it reports a hang.
  Ticks WaitLimit = 60 * kTicksPerSecond;
  // After a failed ExitBootServices the other boot services keep working
  // instead of being reported: for the conformance probe, which reads a
  // firmware's answer to a stale key and goes on.
  bool ServicesAfterFailedExit = false;
  // A notify-signal event stays signalled until its notification returns,
  // as on U-Boot, so a signal raised from within that notification is
  // lost: for tests of code that must not depend on it.
  bool SignalInOwnNotifyLost = false;
};

// An allocation that is still live: what the leak report lists.
struct LiveAllocation {
  bool Pages = false;
  uint64_t Sequence = 0;  // allocation number, counted from power-on
  UINT64 Address = 0;
  UINT64 Size = 0;  // bytes (pages: pages * 4096)
  UINT32 MemoryType = 0;
  std::string Tag;  // the allocation tag in force when it was made
  std::vector<void *> Frames;  // return addresses, innermost first
};

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
};

struct ConsoleSegment {
  std::u16string Text;
  UINTN Attribute;
};

// An in-process image: what LoadImage finds for a device path.
struct ImageDesc {
  std::string Name;  // also the file-name node of its default path
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  EFI_IMAGE_UNLOAD Unload = nullptr;  // preset in the loaded image; images may set their own
  bool Driver = false;  // boot-service driver (stays loaded) or application
  std::vector<uint8_t> LoadOptions;  // default load options of every load
  std::vector<uint8_t> FilePath;  // empty: a file node with Name
  EFI_HANDLE DeviceHandle = nullptr;
};

class Firmware {
 public:
  explicit Firmware(const Options &Opts = Options());
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The firmware that owns the service tables right now.
  static Firmware &Active();
  static bool HasActive();

  EFI_SYSTEM_TABLE *SystemTable() { return &St; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt; }
  // Image handle of the firmware itself: parent of loaded images and agent
  // of HandleProtocol.
  EFI_HANDLE CoreImage() const { return CoreImageHandle; }
  const Options &Config() const { return Opts; }

  // Failure reporting. The default handler prints and aborts.
  using FailureHandler = std::function<void(const std::string &)>;
  void SetFailureHandler(FailureHandler Handler) { OnFailure = std::move(Handler); }
  void Fail(const std::string &Message);
  size_t FailureCount() const { return Failures; }

  // ---- Pool and pages: accounting, leak report, fault injection ----
  size_t LiveBlocks() const { return Ledger.LiveCount(); }
  size_t LiveBytes() const { return PoolBytes; }
  size_t PeakBytes() const { return PoolPeak; }
  size_t LivePages() const;
  // The most pages live at once since power-on or the last ResetPagePeak.
  size_t PeakPages() const { return PagePeak; }
  void ResetPagePeak() { PagePeak = PagesLive; }
  // Every live pool block and page range, oldest first.
  std::vector<LiveAllocation> LiveAllocations() const;
  bool LeakFree() const { return Ledger.LiveCount() == 0 && PageAllocs.empty(); }
  // Human-readable list of live allocations with their sites
  // (file+offset pairs that addr2line resolves; symbolized when possible).
  std::string LeakReport() const;
  // Label for allocations made from now on (for example a test phase).
  void SetAllocationTag(const std::string &Tag);

  // Allocation attempts counted from power-on: pool, pages, and the
  // services that allocate (CreateEvent, protocol installation and notify
  // registration, buffers returned by Locate*/OpenProtocolInformation/
  // ProtocolsPerHandle).
  uint64_t AllocationCount() const { return AllocAttempts; }
  // The N-th allocation attempt from now (1 = the next one) fails.
  void FailAllocation(uint64_t N);
  // The next N attempts succeed; every one after them fails.
  void FailAllocationsAfter(uint64_t N);
  void ClearAllocationFaults();
  uint64_t InjectedFailures() const { return Injected; }

  // ---- TPL, events, time ----
  EFI_TPL CurrentTpl() const { return Tpl; }
  Ticks Now();
  // Moves virtual time forward, firing due timers in time order at their
  // TPL and running the poll hooks at every step.
  void Advance(std::chrono::nanoseconds Duration);
  void AdvanceTicks(Ticks Duration);
  // Runs the poll hooks and fires timers that are due, without moving time.
  void Poll();
  // Hooks run on every Advance step, WaitForEvent round and CheckEvent.
  using PollHook = std::function<void()>;
  int AddPollHook(PollHook Hook);
  void RemovePollHook(int Id);
  void SetRealTime(bool On);
  bool RealTime() const { return RealTimeMode; }
  size_t LiveEvents() const { return EventSet.size(); }

  // ---- Protocol database helpers ----
  bool IsHandle(EFI_HANDLE Handle) const;
  size_t HandleCount() const { return HandleOrder.size(); }
  // A new handle carrying a copy of Path as its device path protocol.
  EFI_HANDLE AddController(const DevicePathBuilder &Path);
  // A handle whose path is the parent's path followed by Nodes.
  EFI_HANDLE AddChildController(EFI_HANDLE Parent, const DevicePathBuilder &Nodes);
  // The device path on a handle (null when none).
  EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE Handle);
  // Protocol open entries of one protocol on a handle.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenEntries(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;

  // ---- Memory map ----
  UINTN MapKey() const { return MapKeyValue; }
  // Declares the whole pages [Base, Base + Size), outside system memory, as
  // a device's registers: the memory map lists them as EfiMemoryMappedIO,
  // as a board's firmware lists the device ranges it maps, and no
  // allocation ever returns them.
  void AddDeviceMemory(UINT64 Base, UINT64 Size);
  bool BootServicesExited() const { return Exited; }

  // ---- Images ----
  // Registers an image; returns its file path (owned by the firmware).
  EFI_DEVICE_PATH_PROTOCOL *RegisterImage(ImageDesc Desc);
  // LoadImage of a registered image by name; null handle on failure.
  EFI_STATUS LoadImageByName(const std::string &Name, EFI_HANDLE *ImageHandle, EFI_HANDLE Parent = nullptr);
  // Replaces the load options a loaded image sees (boot-manager style).
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::vector<uint8_t> &Options);
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Text);  // with terminator
  // Token a SourceBuffer may point at to load a registered image.
  const void *ImageBuffer(const std::string &Name) const;

  // ---- Variables ----
  bool SaveVariables(const std::string &Path) const;
  bool LoadVariables(const std::string &Path);  // replaces the store
  size_t VariableCount() const { return Variables.size(); }

  // ---- Time, counters, resets, configuration tables ----
  void SetTime(const EFI_TIME &Time);  // wall time now; it advances with virtual time
  const std::vector<ResetRecord> &Resets() const { return ResetLog; }
  VOID *ConfigurationTable(const EFI_GUID &Guid) const;
  UINTN WatchdogTimeout() const { return WatchdogSeconds; }

  // ---- Console ----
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

  // ---- DPC ----
  size_t QueuedDpcs() const;

  // ---- Internals shared by the service implementations ----
  struct Event;
  struct Handle;
  struct Registration;
  struct ProtocolIf;
  struct Image;

 private:
  friend struct Services;
  friend struct ConsoleOps;
  friend struct DpcOps;

  // Service entry: false (after a report) when boot services are gone.
  bool EnterBootService(const char *Name);
  void CheckTplAtMost(EFI_TPL Max, const char *Name);
  void Unimplemented(const char *Name);

  // Pool and pages.
  EFI_STATUS PoolAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS PoolFree(VOID *Buffer);
  bool CountAllocation();  // false when fault injection fails this attempt
  // The full stack when the run asks for one (BacktraceDepth > 1), else null.
  std::vector<void *> *CaptureStack() const;
  std::vector<void *> FramesOf(void *Site, const std::vector<void *> *Stack) const;
  void InitMemory();
  void SetRange(UINT64 Start, UINT64 Pages, UINT32 Type);
  bool RangeIs(UINT64 Start, UINT64 Pages, UINT32 Type) const;
  EFI_STATUS PagesAllocate(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS PagesFree(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS MemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize, UINT32 *Version);
  EFI_STATUS DoExitBootServices(EFI_HANDLE ImageHandle, UINTN Key);

  // Events and TPL.
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  void DispatchAbove(EFI_TPL Level);
  Event *FindEvent(EFI_EVENT Handle) const;
  EFI_STATUS NewEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                      const EFI_GUID *Group, EFI_EVENT *Out);
  void Signal(Event *E);
  void QueueNotify(Event *E);
  EFI_STATUS DoSignal(EFI_EVENT Handle);
  EFI_STATUS DoCheck(EFI_EVENT Handle);
  EFI_STATUS DoWait(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS DoClose(EFI_EVENT Handle);
  EFI_STATUS DoSetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 Trigger);
  void RunPollHooks();
  bool FireOneDueTimer(Ticks Limit);
  void MoveTo(Ticks Target);
  void SyncRealTime();

  // Protocol database and driver model.
  Handle *FindHandle(EFI_HANDLE H) const;
  ProtocolIf *FindProtocol(Handle *H, const EFI_GUID *Guid) const;
  const EFI_GUID *Intern(const EFI_GUID &Guid);
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Guid, VOID *Interface, bool Count = true);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface);
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Old, VOID *New);
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const std::vector<std::pair<const EFI_GUID *, VOID *>> &List);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const std::vector<std::pair<const EFI_GUID *, VOID *>> &List);
  EFI_STATUS DisconnectUsers(Handle *H, const EFI_GUID *Guid);
  void NotifyInstalled(Handle *H, const EFI_GUID *Guid, VOID *Interface);
  void RemoveHandleIfEmpty(Handle *H);
  EFI_STATUS Open(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface, EFI_HANDLE Agent,
                  EFI_HANDLE Controller, UINT32 Attributes);
  void RecordOpen(ProtocolIf *P, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS Close(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenInfo(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer,
                      UINTN *Count);
  EFI_STATUS PerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count);
  EFI_STATUS RegisterNotify(const EFI_GUID *Guid, EFI_EVENT Event, VOID **Registration);
  std::vector<Handle *> Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, EFI_STATUS *Status,
                               bool Consume);
  EFI_STATUS DoLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Size,
                            EFI_HANDLE *Buffer);
  EFI_STATUS DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Count,
                                  EFI_HANDLE **Buffer);
  EFI_STATUS DoLocateProtocol(const EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  EFI_STATUS DoLocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device);
  EFI_STATUS Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                     bool Recursive);
  EFI_STATUS Disconnect(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);

  // Images.
  EFI_STATUS DoLoadImage(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN SourceSize,
                         EFI_HANDLE *ImageHandle);
  EFI_STATUS DoStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS DoExit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data);
  EFI_STATUS DoUnloadImage(EFI_HANDLE ImageHandle);
  EFI_STATUS ReleaseImage(Image *I);
  void InitCoreImage();

  // Variables, time, tables, console, DPC.
  struct VarKey {
    EFI_GUID Guid;
    std::u16string Name;
  };
  struct Variable {
    EFI_GUID Guid;
    std::u16string Name;
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  Variable *FindVariable(const CHAR16 *Name, const EFI_GUID *Guid);
  EFI_STATUS DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data);
  EFI_STATUS DoGetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid);
  EFI_STATUS DoSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                           const VOID *Data);
  EFI_STATUS DoQueryVariableInfo(UINT32 Attributes, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxVar);
  UINT64 VariableBytes() const;
  void PersistVariables();
  EFI_STATUS DoGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps);
  EFI_STATUS DoSetTime(const EFI_TIME *Time);
  EFI_STATUS DoInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  void UpdateTableCrc();
  void InitConsole();
  void ConsoleWrite(bool Err, const CHAR16 *Text);
  EFI_STATUS ReadKey(EFI_INPUT_KEY *Key);
  bool KeyReady();
  void InitDpc();
  EFI_STATUS DpcQueue(EFI_TPL Tpl, VOID (*Procedure)(VOID *), VOID *Context);
  EFI_STATUS DpcDispatch();

  // ---- State ----
  Options Opts;
  FailureHandler OnFailure;
  size_t Failures = 0;
  bool Exited = false;
  bool ExitCalled = false;  // ExitBootServices was called, successfully or not

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::u16string VendorName = u"Ravonet host firmware";
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_HANDLE CoreImageHandle = nullptr;

  // Pool.
  PoolLedger Ledger;
  size_t PoolBytes = 0;
  size_t PoolPeak = 0;
  size_t PagesLive = 0;
  size_t PagePeak = 0;
  uint64_t AllocSequence = 0;
  uint64_t AllocAttempts = 0;
  uint64_t FailAt = 0;  // attempt number that fails; 0 = none
  uint64_t FailAfter = UINT64_MAX;  // attempts above this number fail
  uint64_t Injected = 0;
  std::vector<std::string> TagNames{""};  // interned allocation tags
  uint32_t AllocTag = 0;                  // index into TagNames
  void *ServiceCaller = nullptr;  // return address of the current service call
  void ReleaseOldestQuarantined();

  // Pages.
  struct Region {
    UINT64 Pages;
    UINT32 Type;
  };
  struct PageAlloc {
    UINT64 Pages;
    UINT32 Type;
    uint64_t Sequence;
    uint32_t Tag;
    void *Site;
    std::shared_ptr<std::vector<void *>> Stack;  // shared by the parts of a split range
  };
  void *Mapping = nullptr;
  std::map<UINT64, Region> MemMap;
  std::map<UINT64, PageAlloc> PageAllocs;
  UINTN MapKeyValue = 1;

  // TPL, events, time.
  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<std::unique_ptr<Event>> AllEvents;  // closed events stay until power-off
  std::set<Event *> EventSet;
  std::map<EFI_TPL, std::deque<Event *>> Pending;
  uint64_t ArmSequence = 0;
  Ticks Clock = 0;
  bool RealTimeMode = false;
  std::chrono::steady_clock::time_point RealBase;
  Ticks RealBaseTicks = 0;
  std::map<int, PollHook> PollHooks;
  int NextPollId = 1;
  bool InPoll = false;

  // Protocol database.
  std::vector<std::unique_ptr<Handle>> HandleStore;  // removed handles stay until power-off
  std::set<Handle *> HandleSet;
  std::vector<Handle *> HandleOrder;
  std::deque<EFI_GUID> GuidTable;
  std::vector<std::unique_ptr<Registration>> Registrations;
  uint64_t InstallSequence = 0;
  Handle *DeferHandleRemoval = nullptr;
  std::deque<std::vector<uint8_t>> OwnedPaths;

  // Images.
  std::vector<std::unique_ptr<ImageDesc>> ImageDescs;
  std::map<Handle *, std::unique_ptr<Image>> Images;
  std::vector<Image *> Running;

  // Variables and time.
  std::vector<Variable> Variables;
  EFI_TIME BaseTime{};
  Ticks BaseTimeTicks = 0;
  UINT64 Monotonic = 0;
  std::vector<ResetRecord> ResetLog;
  UINTN WatchdogSeconds = 0;

  // Console.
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

  // DPC.
  struct DpcEntry {
    VOID (*Procedure)(VOID *);
    VOID *Context;
  };
  std::map<EFI_TPL, std::deque<DpcEntry>> DpcQueues;
  std::shared_ptr<void> DpcInterface;
};

}  // namespace hostfw
