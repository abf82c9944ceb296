// Records behind the opaque handles the simulator hands out. Only the
// simulator's own sources include this.
#pragma once

#include "hostfw/Firmware.h"

namespace hostfw {

inline constexpr uint32_t kEventMagic = 0x45564E54;  // "EVNT"
inline constexpr uint32_t kHandleMagic = 0x484E444C;  // "HNDL"
inline constexpr uint32_t kRegistrationMagic = 0x52454749;  // "REGI"

struct Firmware::Event {
  uint32_t Magic = kEventMagic;
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;
  bool Closed = false;
  bool Armed = false;
  Ticks Due = 0;
  Ticks Period = 0;
  uint64_t ArmOrder = 0;
};

struct Firmware::ProtocolIf {
  const EFI_GUID *Guid;
  VOID *Interface;
  uint64_t Sequence;  // install order across the database
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens;
};

struct Firmware::Handle {
  uint32_t Magic = kHandleMagic;
  uint64_t Id = 0;
  bool Live = true;
  std::vector<ProtocolIf> Protocols;
};

struct Firmware::Registration {
  uint32_t Magic = kRegistrationMagic;
  const EFI_GUID *Guid;
  Event *Ev;
  bool Live = true;
  // Installations since the last look-up through this registration.
  std::deque<std::pair<Handle *, VOID *>> Fresh;
};

struct Firmware::Image {
  Handle *H = nullptr;
  const ImageDesc *Desc = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  std::vector<uint8_t> Options;
  std::vector<uint8_t> FilePath;
  std::vector<uint8_t> FullPath;
  bool Started = false;
  bool Running = false;
  std::jmp_buf *ExitJump = nullptr;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

std::string GuidText(const EFI_GUID &Guid);
// Bytes of Prefix (without its end node) when it is a whole-node prefix of
// Path's first instance; -1 otherwise.
long MatchDevicePathPrefix(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path);
std::string StatusText(EFI_STATUS Status);

}  // namespace hostfw

namespace hostfw {
void FillServiceTables(Firmware &F);
UINT32 HostCrc32(const void *Data, size_t Size);
void UnmapSimulatedMemory(void *Mapping, size_t Size);
}  // namespace hostfw
