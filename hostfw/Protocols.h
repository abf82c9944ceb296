// The protocol database and the driver model: handles, interfaces, opens,
// notifications, look-ups, and connecting and disconnecting drivers.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Events.h"
#include "uefi/DriverBinding.h"

namespace hostfw {

inline constexpr uint32_t kHandleMagic = 0x484E444C;  // "HNDL"
inline constexpr uint32_t kRegistrationMagic = 0x52454749;  // "REGI"

// Bytes of Prefix (without its end node) when it is a whole-node prefix of
// Path's first instance; -1 otherwise.
long MatchDevicePathPrefix(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path);

class FirmwareProtocols : public FirmwareEvents {
 public:
  // The records behind an installed interface, an EFI_HANDLE and a
  // protocol notification.
  struct ProtocolIf {
    const EFI_GUID *Guid;
    VOID *Interface;
    uint64_t Sequence;  // install order across the database
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens;
  };
  struct Handle {
    uint32_t Magic = kHandleMagic;
    uint64_t Id = 0;
    bool Live = true;
    std::vector<ProtocolIf> Protocols;
  };
  struct Registration {
    uint32_t Magic = kRegistrationMagic;
    const EFI_GUID *Guid;
    Event *Ev;
    bool Live = true;
    // Installations since the last look-up through this registration.
    std::deque<std::pair<Handle *, VOID *>> Fresh;
  };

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

 protected:
  explicit FirmwareProtocols(const Options &Opts) : FirmwareEvents(Opts) {}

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

  std::vector<std::unique_ptr<Handle>> HandleStore;  // removed handles stay until power-off
  std::set<Handle *> HandleSet;
  std::vector<Handle *> HandleOrder;
  std::deque<EFI_GUID> GuidTable;
  std::vector<std::unique_ptr<Registration>> Registrations;
  uint64_t InstallSequence = 0;
  Handle *DeferHandleRemoval = nullptr;
  std::deque<std::vector<uint8_t>> OwnedPaths;
};

}  // namespace hostfw
