// The system table, boot services and runtime services, with the console
// protocols the system table refers to. Members are in specification order.
#pragma once

#include "uefi/Base.h"

// Defines the root of what firmware hands to an image. The entry point receives an
// EFI_SYSTEM_TABLE, which leads to the consoles, the configuration tables, the boot services and
// the runtime services. Boot services cover memory, events, protocols and image loading, and end
// once ExitBootServices succeeds; runtime services for time, variables and reset remain. Both
// service tables are arrays of function pointers behind a common header, so inserting or
// reordering a member would make each later call land in the wrong function, which the size and
// offset assertions guard against. Three protocol names are declared ahead because the tables only
// hold pointers to them.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Size in bytes of the whole table, not just of this header; it is also the range that the
  // checksum covers.
  UINT32 HeaderSize;
  // Computed with this field set to zero, so code that changes a table must clear it, calculate,
  // and then store the result.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Eight bytes of date and time, four of nanoseconds and four of zone data give 16 with no hidden
// padding; the two Pad members make the gaps explicit.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from UTC, between -1440 and 1440, or EFI_UNSPECIFIED_TIMEZONE for local time. That
  // constant is 2047, outside the range, so it cannot be mistaken for an offset.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

// Two 32-bit fields and one byte make 9 bytes, padded to 12; the check for this stands near the
// end of the header.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Memory.
enum EFI_MEMORY_TYPE : UINT32 {
  // Values follow from position, starting at 0, and firmware uses the same numbers:
  // EfiConventionalMemory is 7. A new entry in the middle would renumber the ones after it.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A limit of 16 for range checks and table sizes, not a type to allocate.
  EfiMaxMemoryType
};

// Decides how AllocatePages reads its Memory argument: ignored on entry, taken as the highest
// acceptable address, or taken as the exact address.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
};

#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
// Bit 63 marks ranges that runtime services still need after boot, so an operating system must map
// and preserve them.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

#define EFI_MEMORY_DESCRIPTOR_VERSION 1

// The 32-bit Type is followed by four bytes of padding. Step through a memory map with the
// DescriptorSize that GetMemoryMap returns, since firmware may use larger entries than these 40
// bytes.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Pages are 4 KiB, so 3 means 12288 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);

// Events and timers.
#define EVT_TIMER 0x80000000
#define EVT_RUNTIME 0x40000000
#define EVT_NOTIFY_WAIT 0x00000100
#define EVT_NOTIFY_SIGNAL 0x00000200
// A complete event type, not a flag to combine: it already contains EVT_NOTIFY_SIGNAL, 0x200, plus
// 1.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202

// Called at the task priority given when the event was created, so what it may call depends on
// that level.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

// SetTimer counts in units of 100 ns, so 10,000,000 with TimerPeriodic fires once per second.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// Protocol handler services.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// Selects which lookup argument counts: none for AllHandles, SearchKey for ByRegisterNotify,
// Protocol for ByProtocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
// May be combined with the exclusive bit as 0x30, which asks for other drivers to be disconnected
// first.
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct EFI_CAPSULE_HEADER {
  // The GUID and three 32-bit fields take 28 bytes, but the payload starts at HeaderSize, which
  // may be larger. CapsuleImageSize includes the header.
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};

#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
// Must be given together with boot service access. A persistent variable visible in both phases
// has 0x1 | 0x2 | 0x4 = 0x7.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020
#define EFI_VARIABLE_APPEND_WRITE 0x00000040

// The 24-byte header and 44 pointer-sized slots, one of them reserved, total 376 bytes.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Returns the previous level, which must go to RestoreTPL. The new level may not be lower than
  // the current one.
  EFI_TPL(EFIAPI *RaiseTPL)(IN EFI_TPL NewTpl);
  VOID(EFIAPI *RestoreTPL)(IN EFI_TPL OldTpl);

  EFI_STATUS(EFIAPI *AllocatePages)
  (IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
   IN OUT EFI_PHYSICAL_ADDRESS *Memory);
  // The page count must be supplied again, as the address alone does not say how much to release.
  EFI_STATUS(EFIAPI *FreePages)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
  // Call it first with a small buffer to learn the size. Allocating the buffer can itself add
  // entries to the map, so leave room for a few more. MapKey identifies this snapshot for
  // ExitBootServices.
  EFI_STATUS(EFIAPI *GetMemoryMap)
  (IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey,
   OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(IN VOID *Buffer);

  EFI_STATUS(EFIAPI *CreateEvent)
  (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
   IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
  EFI_STATUS(EFIAPI *SetTimer)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
  // Returns the index of the signalled event and clears that event. It works only at application
  // priority and not with events of the EVT_NOTIFY_SIGNAL kind.
  EFI_STATUS(EFIAPI *WaitForEvent)(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(IN EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(IN EFI_EVENT Event);
  // Does not block; a signalled event is reported once and cleared, so a second check finds it
  // unsignalled.
  EFI_STATUS(EFIAPI *CheckEvent)(IN EFI_EVENT Event);

  // If *Handle is null a new handle is created and returned; otherwise the protocol is added to
  // the existing handle.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)
  (IN OUT EFI_HANDLE *Handle, IN const EFI_GUID *Protocol, IN EFI_INTERFACE_TYPE InterfaceType,
   IN VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)
  (IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, IN VOID *OldInterface, IN VOID *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)
  (IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, IN VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, OUT VOID **Interface);
  // Unused, but it holds offset 160, so removing it would shift RegisterProtocolNotify and the
  // members after it.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)
  (IN const EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration);
  // BufferSize counts bytes, not handles: three handles are 24.
  EFI_STATUS(EFIAPI *LocateHandle)
  (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN const EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
   IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
  // On success DevicePath points to the remainder that the found handle does not cover, so the
  // caller's original pointer should be kept elsewhere.
  EFI_STATUS(EFIAPI *LocateDevicePath)
  (IN const EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, OUT EFI_HANDLE *Device);
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(IN const EFI_GUID *Guid, IN VOID *Table);

  EFI_STATUS(EFIAPI *LoadImage)
  (IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle, IN EFI_DEVICE_PATH_PROTOCOL *DevicePath,
   IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
  // Returns when the started image ends, by returning or through Exit, and hands on that image's
  // status. Any ExitData is pool memory to be freed.
  EFI_STATUS(EFIAPI *StartImage)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL);
  EFI_STATUS(EFIAPI *Exit)
  (IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize, IN CHAR16 *ExitData OPTIONAL);
  EFI_STATUS(EFIAPI *UnloadImage)(IN EFI_HANDLE ImageHandle);
  // MapKey must belong to the current memory map. If the call fails because the map has changed,
  // fetch the map again and retry, without other boot service calls in between.
  EFI_STATUS(EFIAPI *ExitBootServices)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);

  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(OUT UINT64 *Count);
  EFI_STATUS(EFIAPI *Stall)(IN UINTN Microseconds);
  // Timeout is in seconds, and 0 switches the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)
  (IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize, IN CHAR16 *WatchdogData OPTIONAL);

  // DriverImageHandle is a null-terminated array of handles here, whereas DisconnectController
  // takes a single handle.
  EFI_STATUS(EFIAPI *ConnectController)
  (IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL,
   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL, IN BOOLEAN Recursive);
  EFI_STATUS(EFIAPI *DisconnectController)
  (IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL, IN EFI_HANDLE ChildHandle OPTIONAL);

  EFI_STATUS(EFIAPI *OpenProtocol)
  (IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL, IN EFI_HANDLE AgentHandle,
   IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
  // The agent and controller handles must be the ones given to OpenProtocol, since they identify
  // the open to be ended.
  EFI_STATUS(EFIAPI *CloseProtocol)
  (IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)
  (IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
   OUT UINTN *EntryCount);

  EFI_STATUS(EFIAPI *ProtocolsPerHandle)
  (IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer, OUT UINTN *ProtocolBufferCount);
  // Allocates the buffer itself and returns a handle count, which saves the two-step sizing of
  // LocateHandle. The buffer is freed with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)
  (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN const EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
   OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)
  (IN const EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);
  // Takes pairs of GUID pointer and interface, closed by a null. If one pair fails, those already
  // installed are removed again.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(IN OUT EFI_HANDLE *Handle, ...);
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(IN EFI_HANDLE Handle, ...);

  EFI_STATUS(EFIAPI *CalculateCrc32)(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
  // Handles overlapping ranges. Source is not declared const, so copying from constant data needs
  // a cast.
  VOID(EFIAPI *CopyMem)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
  VOID(EFIAPI *SetMem)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
  // Events created with the same EventGroup are signalled together. Without a group it behaves
  // like CreateEvent.
  EFI_STATUS(EFIAPI *CreateEventEx)
  (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
   IN const VOID *NotifyContext OPTIONAL, IN const EFI_GUID *EventGroup OPTIONAL, OUT EFI_EVENT *Event);
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

#define EFI_BOOT_SERVICES_SIGNATURE SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V')
#define EFI_RUNTIME_SERVICES_SIGNATURE SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V')
#define EFI_SYSTEM_TABLE_SIGNATURE SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T')
// The major number sits in the upper 16 bits and the minor in the lower: 2 * 65536 + 100 = 131172,
// or 0x00020064.
#define EFI_SPECIFICATION_VERSION ((2 << 16) | 100)

// The header and 14 pointers make 136 bytes. Unlike the boot services, this table stays usable
// after ExitBootServices.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI *GetTime)(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
  EFI_STATUS(EFIAPI *SetTime)(IN EFI_TIME *Time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);

  EFI_STATUS(EFIAPI *SetVirtualAddressMap)
  (IN UINTN MemoryMapSize, IN UINTN DescriptorSize, IN UINT32 DescriptorVersion,
   IN EFI_MEMORY_DESCRIPTOR *VirtualMap);
  // Valid only while the switch to virtual addressing is being announced; a runtime driver uses it
  // then to fix the pointers it has stored.
  EFI_STATUS(EFIAPI *ConvertPointer)(IN UINTN DebugDisposition, IN OUT VOID **Address);

  // With too small a buffer, DataSize returns the size required, so a first call with 0 is a
  // normal way to ask for it.
  EFI_STATUS(EFIAPI *GetVariable)
  (IN const CHAR16 *VariableName, IN const EFI_GUID *VendorGuid, OUT UINT32 *Attributes OPTIONAL,
   IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
  // Start with an empty name, then pass back the name and GUID just returned. EFI_NOT_FOUND ends
  // the list.
  EFI_STATUS(EFIAPI *GetNextVariableName)
  (IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName, IN OUT EFI_GUID *VendorGuid);
  // A DataSize of 0 deletes the variable, unless the append attribute is set.
  EFI_STATUS(EFIAPI *SetVariable)
  (IN const CHAR16 *VariableName, IN const EFI_GUID *VendorGuid, IN UINT32 Attributes, IN UINTN DataSize,
   IN const VOID *Data);

  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(OUT UINT32 *HighCount);
  // Does not return to the caller.
  VOID(EFIAPI *ResetSystem)
  (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);

  EFI_STATUS(EFIAPI *UpdateCapsule)
  (IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
   IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)
  (IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount, OUT UINT64 *MaximumCapsuleSize,
   OUT EFI_RESET_TYPE *ResetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)
  (IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize, OUT UINT64 *RemainingVariableStorageSize,
   OUT UINT64 *MaximumVariableSize);
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);

struct EFI_CONFIGURATION_TABLE {
  // Identifies what VendorTable points to. A consumer searches the system table's array for its
  // GUID, over NumberOfTableEntries entries.
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Simple text input.
struct EFI_INPUT_KEY {
  // Nonzero for keys without a character, such as arrows, for which UnicodeChar is 0. Printable
  // keys are the reverse, so test both.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

#define SCAN_NULL 0x0000
#define SCAN_UP 0x0001
#define SCAN_DOWN 0x0002
#define SCAN_RIGHT 0x0003
#define SCAN_LEFT 0x0004
#define SCAN_HOME 0x0005
#define SCAN_END 0x0006
#define SCAN_INSERT 0x0007
#define SCAN_DELETE 0x0008
#define SCAN_PAGE_UP 0x0009
#define SCAN_PAGE_DOWN 0x000A
#define SCAN_F1 0x000B
// The function keys run without gaps from 0x0B, so F5 is 0x0B + 4 = 0x0F and F10 is 0x0B + 9 =
// 0x14.
#define SCAN_F10 0x0014
#define SCAN_ESC 0x0017

#define CHAR_NULL 0x0000
#define CHAR_BACKSPACE 0x0008
#define CHAR_TAB 0x0009
#define CHAR_LINEFEED 0x000A
#define CHAR_CARRIAGE_RETURN 0x000D

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  // Does not wait for a key: EFI_NOT_READY means none is pending. Wait on WaitForKey first to
  // block.
  EFI_STATUS(EFIAPI *ReadKeyStroke)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key);
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);

// Simple text output.
struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

#define EFI_BLACK 0x00
#define EFI_BLUE 0x01
#define EFI_GREEN 0x02
#define EFI_CYAN 0x03
#define EFI_RED 0x04
#define EFI_MAGENTA 0x05
#define EFI_BROWN 0x06
#define EFI_LIGHTGRAY 0x07
#define EFI_DARKGRAY 0x08
#define EFI_LIGHTBLUE 0x09
#define EFI_LIGHTGREEN 0x0A
#define EFI_LIGHTCYAN 0x0B
#define EFI_LIGHTRED 0x0C
#define EFI_LIGHTMAGENTA 0x0D
#define EFI_YELLOW 0x0E
#define EFI_WHITE 0x0F
#define EFI_BACKGROUND_BLACK 0x00
// Already shifted into the upper four bits, for combining with a foreground by OR; EFI_TEXT_ATTR
// expects the unshifted colour.
#define EFI_BACKGROUND_BLUE 0x10
// Yellow on blue is 0x0E | (0x01 << 4) = 0x1E. Passing EFI_BACKGROUND_BLUE would shift twice and
// give 0x10E.
#define EFI_TEXT_ATTR(Foreground, Background) ((Foreground) | ((Background) << 4))

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *OutputString)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN const CHAR16 *String);
  EFI_STATUS(EFIAPI *TestString)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN const CHAR16 *String);
  EFI_STATUS(EFIAPI *QueryMode)
  (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber, OUT UINTN *Columns, OUT UINTN *Rows);
  EFI_STATUS(EFIAPI *SetMode)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetCursorPosition)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Column, IN UINTN Row);
  EFI_STATUS(EFIAPI *EnableCursor)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN Visible);
  // Kept current by the protocol's own calls; change the cursor or colour through them rather than
  // by writing here.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, so ConsoleInHandle lies at offset 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);

// Image entry point, for drivers and applications alike.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// An error result refuses the unload and leaves the image in memory.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);

static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// Console protocols of the system table's console handles.
inline constexpr EFI_GUID gEfiSimpleTextInProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiSimpleTextOutProtocolGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Event groups for CreateEventEx.
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// Signalled ahead of the final exit notification, while memory services still work, so cleanup
// that has to allocate or free belongs here.
inline constexpr EFI_GUID gEfiEventBeforeExitBootServicesGuid = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};
inline constexpr EFI_GUID gEfiEventVirtualAddressChangeGuid = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
inline constexpr EFI_GUID gEfiEventMemoryMapChangeGuid = {
    0x78BEE926, 0x692F, 0x48FD, {0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB}};
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
