// The protocol database and the driver model: handles, interfaces, opens,
// notifications, look-ups, and connecting and disconnecting drivers.
#include <algorithm>
#include <cstring>

#include "hostfw/Protocols.h"
#include "uefi/DevicePathProtocols.h"

namespace hostfw {

namespace {

// Keeps a UEFI-style handle database in ordinary host memory and runs the driver model on top of
// it. Installing an interface stamps it with a sequence number, queues it on matching
// registrations and signals their events, and the look-ups later read those queues and numbers.
// Opens are recorded on each interface, and these records tell Disconnect which drivers and
// children to stop and tell Uninstall, Reinstall and exclusive opens who is in the way. Driver
// Start and Stop callbacks can change the database in the middle of an operation, so code that
// calls them looks up its interface pointers again and checks that the handle is still live.
// Removed handles leave the set and the order list but keep their memory, which is what makes that
// check possible.
constexpr UINT32 kInformational = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// Accepts the end of one instance as well as the end of the whole path, so a walk over a
// multi-instance path stops after its first instance.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE &&
         (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

// The length is stored low byte first and covers the node's own 4-byte header: bytes 0x2C, 0x01
// give 0x2C + 0x100 = 300.
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Length[0] | (Node->Length[1] << 8); }

}  // namespace

// Walks both paths in step, node by node, and compares whole nodes byte for byte. A prefix of a
// 12-byte node and a 6-byte node that both match returns 18, the offset of the first unmatched
// node in Path. A prefix made of just an end node returns 0, which is a match and differs from -1.
long MatchDevicePathPrefix(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Prefix);
  const uint8_t *S = reinterpret_cast<const uint8_t *>(Path);
  long Matched = 0;
  // The cap bounds the walk at 4096 nodes if a path has no end node.
  for (int Guard = 0; Guard < 4096; Guard++) {
    auto *PNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P + Matched);
    auto *SNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(S + Matched);
    size_t PLen = NodeLength(PNode);
    // A node can't be shorter than its 4-byte header, and a length of 0 would keep the walk on the
    // same spot.
    if (PLen < 4) {
      return -1;
    }
    // The prefix is tested for its end before Path is looked at, so two equal paths match in full
    // instead of failing on Path's end node.
    if (IsEndNode(PNode)) {
      return Matched;
    }
    size_t SLen = NodeLength(SNode);
    // The lengths must agree before memcmp runs, so the compare doesn't read past the end of
    // Path's node.
    if (SLen < 4 || IsEndNode(SNode) || SLen != PLen || std::memcmp(PNode, SNode, PLen) != 0) {
      return -1;
    }
    Matched += static_cast<long>(PLen);
  }
  return -1;
}

// ---- Handles and interfaces ----

FirmwareProtocols::Handle *FirmwareProtocols::FindHandle(EFI_HANDLE Value) const {
  // The value is looked up as a plain address and not dereferenced, so a stale or made-up handle
  // just yields null.
  Handle *H = static_cast<Handle *>(Value);
  if (H == nullptr || HandleSet.count(H) == 0) {
    return nullptr;
  }
  return H;
}

bool FirmwareProtocols::IsHandle(EFI_HANDLE Value) const { return FindHandle(Value) != nullptr; }

// Returns a pointer into the handle's Protocols vector. Installing or removing an interface on
// that handle can move the elements, so look the pointer up again after anything that may do so,
// driver callbacks included. A null handle or GUID gives null, which lets callers pass
// FindHandle's result straight in.
FirmwareProtocols::ProtocolIf *FirmwareProtocols::FindProtocol(Handle *H, const EFI_GUID *Guid) const {
  if (H == nullptr || Guid == nullptr) {
    return nullptr;
  }
  for (ProtocolIf &P : H->Protocols) {
    if (SameGuid(*P.Guid, *Guid)) {
      return &P;
    }
  }
  return nullptr;
}

// Gives each distinct GUID one lasting address, so records don't depend on the caller's copy
// staying alive. GuidTable is a deque because push_back there leaves existing elements where they
// are; a vector would break the stored pointers when it grew.
const EFI_GUID *FirmwareProtocols::Intern(const EFI_GUID &Guid) {
  for (const EFI_GUID &Known : GuidTable) {
    if (SameGuid(Known, Guid)) {
      return &Known;
    }
  }
  GuidTable.push_back(Guid);
  return &GuidTable.back();
}

void FirmwareProtocols::NotifyInstalled(Handle *H, const EFI_GUID *Guid, VOID *Interface) {
  // The loop uses an index because, unlike an iterator, it survives growth of Registrations should
  // code reached through Signal register another notification.
  for (size_t Index = 0; Index < Registrations.size(); Index++) {
    Registration *R = Registrations[Index].get();
    if (R->Live && SameGuid(*R->Guid, *Guid)) {
      // The queue entry goes in before the signal, so a notification function that looks up
      // through its registration finds it.
      R->Fresh.emplace_back(H, Interface);
      Signal(R->Ev);
    }
  }
}

// Retires a handle once its last interface is gone, unless UninstallMultiple has it on hold. The
// object stays in HandleStore, so code further up the call chain that still has the pointer can
// read Live and stop.
void FirmwareProtocols::RemoveHandleIfEmpty(Handle *H) {
  if (!H->Protocols.empty() || !H->Live || DeferHandleRemoval == H) {
    return;
  }
  H->Live = false;
  HandleSet.erase(H);
  HandleOrder.erase(std::remove(HandleOrder.begin(), HandleOrder.end(), H), HandleOrder.end());
}

// Adds one interface, creating the handle when *HandlePtr is null. A handle holds at most one
// interface per GUID, so a repeat is refused as an invalid parameter. Count says whether the call
// goes through CountAllocation; the rollback in UninstallMultiple and the test helpers pass false
// to stay out of it.
EFI_STATUS FirmwareProtocols::Install(EFI_HANDLE *HandlePtr, const EFI_GUID *Guid, VOID *Interface, bool Count) {
  if (HandlePtr == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *H = nullptr;
  if (*HandlePtr != nullptr) {
    H = FindHandle(*HandlePtr);
    if (H == nullptr || FindProtocol(H, Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // This comes after the parameter checks and before any change, so a refused allocation leaves
  // the database as it was.
  if (Count && !CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (H == nullptr) {
    auto Fresh = std::make_unique<Handle>();
    // Ids start at 1, and since removed handles remain in the store, its size doesn't shrink and
    // an id isn't handed out twice.
    Fresh->Id = HandleStore.size() + 1;
    H = Fresh.get();
    HandleStore.push_back(std::move(Fresh));
    HandleSet.insert(H);
    HandleOrder.push_back(H);
    *HandlePtr = H;
  }
  // The sequence is raised before use, so the first interface gets 1. Look-ups sort by this
  // number.
  H->Protocols.push_back(ProtocolIf{Intern(*Guid), Interface, ++InstallSequence, {}});
  NotifyInstalled(H, Guid, Interface);
  return EFI_SUCCESS;
}

// Stops the drivers that use a protocol before it goes away; fails when
// something still holds it afterwards (and reconnects what was stopped).
EFI_STATUS FirmwareProtocols::DisconnectUsers(Handle *H, const EFI_GUID *Guid) {
  // Remembers the agents already asked, so a driver that fails to let go is asked once and the
  // loop ends.
  std::set<EFI_HANDLE> Tried;
  for (;;) {
    // Looked up afresh on each pass, because the Disconnect below runs driver code that may move
    // or remove the interface.
    ProtocolIf *P = FindProtocol(H, Guid);
    if (P == nullptr || !H->Live) {
      return EFI_SUCCESS;
    }
    EFI_HANDLE Agent = nullptr;
    for (const auto &O : P->Opens) {
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && Tried.count(O.AgentHandle) == 0) {
        Agent = O.AgentHandle;
        break;
      }
    }
    if (Agent == nullptr) {
      break;
    }
    Tried.insert(Agent);
    (void)Disconnect(H, Agent, nullptr);
  }
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr) {
    return EFI_SUCCESS;
  }
  // Handle-protocol, get and test opens don't hold an interface back, so they are dropped before
  // the check. Their bits are 1, 2 and 4: an entry with attributes 2 leaves nothing after masking
  // and goes, while a child-controller entry with 8 stays and blocks the removal.
  P->Opens.erase(std::remove_if(P->Opens.begin(), P->Opens.end(),
                                [](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &O) {
                                  return (O.Attributes & ~kInformational) == 0;
                                }),
                 P->Opens.end());
  if (!P->Opens.empty()) {
    (void)Connect(H, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Removes an interface only if both the GUID and the interface pointer match what is installed.
// Its driver users are stopped first, and if something still holds it, the interface stays and the
// error is passed on.
EFI_STATUS FirmwareProtocols::Uninstall(EFI_HANDLE Value, const EFI_GUID *Guid, VOID *Interface) {
  Handle *H = FindHandle(Value);
  if (H == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr || P->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = DisconnectUsers(H, Guid);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Stop may itself have removed or replaced this interface, so the earlier pointer and check no
  // longer count.
  P = FindProtocol(H, Guid);
  if (P == nullptr || P->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  H->Protocols.erase(H->Protocols.begin() + (P - H->Protocols.data()));
  // Installations of this interface that were not yet reported are withdrawn, so a later look-up
  // through a registration doesn't offer it.
  for (auto &R : Registrations) {
    auto &Fresh = R->Fresh;
    Fresh.erase(std::remove_if(Fresh.begin(), Fresh.end(),
                               [&](const std::pair<Handle *, VOID *> &E) {
                                 return E.first == H && E.second == Interface && SameGuid(*R->Guid, *Guid);
                               }),
                Fresh.end());
  }
  RemoveHandleIfEmpty(H);
  return EFI_SUCCESS;
}

// Swaps the interface pointer in place after stopping the drivers that use the old one. The entry
// keeps its sequence number, so it keeps its rank in look-ups, yet registrations are told of it as
// of a new installation. Old and New may be the same pointer.
EFI_STATUS FirmwareProtocols::Reinstall(EFI_HANDLE Value, const EFI_GUID *Guid, VOID *Old, VOID *New) {
  Handle *H = FindHandle(Value);
  if (H == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr || P->Interface != Old) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = DisconnectUsers(H, Guid);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  P = FindProtocol(H, Guid);
  if (P == nullptr || P->Interface != Old) {
    return EFI_NOT_FOUND;
  }
  P->Interface = New;
  NotifyInstalled(H, Guid, New);
  // Drivers stopped above get the new interface.
  if (H->Live) {
    (void)Connect(H, nullptr, nullptr, true);
  }
  return EFI_SUCCESS;
}

// Installs a list as one unit: either all entries go in, or those already added are taken out
// again. The caller's handle is written only on success, since the work is done on a copy.
EFI_STATUS FirmwareProtocols::InstallMultiple(EFI_HANDLE *HandlePtr,
                                              const std::vector<std::pair<const EFI_GUID *, VOID *>> &List) {
  if (HandlePtr == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // One device path per device: a new handle may not repeat an existing path.
  if (*HandlePtr == nullptr) {
    for (const auto &[Guid, Interface] : List) {
      if (SameGuid(*Guid, gEfiDevicePathProtocolGuid) && Interface != nullptr) {
        EFI_DEVICE_PATH_PROTOCOL *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
        EFI_HANDLE Existing = nullptr;
        // The look-up moves the local Path past the longest match. If an end node is next, an
        // existing handle already has this very path; a mere parent would leave nodes over.
        if (!EFI_ERROR(DoLocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Existing)) && IsEndNode(Path)) {
          return EFI_ALREADY_STARTED;
        }
      }
    }
  }
  // Notifications wait until every interface is in place.
  EFI_TPL Old = Tpl;
  // Taking the maximum keeps the level of a caller that already runs above TPL_NOTIFY.
  Tpl = std::max<EFI_TPL>(Tpl, TPL_NOTIFY);
  EFI_HANDLE Work = *HandlePtr;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < List.size(); Done++) {
    Status = Install(&Work, List[Done].first, List[Done].second);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    Handle *H = FindHandle(Work);
    // Done is the index that failed, so a failure at index 2 removes entries 1 and 0, in that
    // order.
    while (Done-- > 0 && H != nullptr) {
      ProtocolIf *P = FindProtocol(H, List[Done].first);
      if (P != nullptr) {
        H->Protocols.erase(H->Protocols.begin() + (P - H->Protocols.data()));
      }
    }
    for (auto &R : Registrations) {
      R->Fresh.erase(std::remove_if(R->Fresh.begin(), R->Fresh.end(),
                                    [&](const std::pair<Handle *, VOID *> &E) { return E.first == H; }),
                     R->Fresh.end());
    }
    // A handle created by this call is empty by now and is retired; one that existed before with
    // other interfaces stays.
    if (H != nullptr) {
      RemoveHandleIfEmpty(H);
    }
  } else {
    *HandlePtr = Work;
  }
  Restore(Old);
  return Status;
}

// Removes a list as one unit and reports any failure as an invalid parameter, whatever Uninstall
// returned. Entries put back after a failure pass through Install, so they get new sequence
// numbers and are announced again to registrations.
EFI_STATUS FirmwareProtocols::UninstallMultiple(EFI_HANDLE Value,
                                                const std::vector<std::pair<const EFI_GUID *, VOID *>> &List) {
  Handle *H = FindHandle(Value);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The handle stays until the whole list is through, so a failure can put
  // back what was removed.
  Handle *SavedDefer = DeferHandleRemoval;
  // Without this hold, removing the last interface would retire the handle, and the rollback's
  // Install would then reject it as unknown. The previous value is restored afterwards, so nested
  // calls work.
  DeferHandleRemoval = H;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < List.size(); Done++) {
    Status = Uninstall(H, List[Done].first, List[Done].second);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    while (Done-- > 0) {
      EFI_HANDLE Same = H;
      (void)Install(&Same, List[Done].first, List[Done].second, false);
    }
    Status = EFI_INVALID_PARAMETER;
  }
  DeferHandleRemoval = SavedDefer;
  // With the hold lifted, a handle that the list emptied can now be retired.
  RemoveHandleIfEmpty(H);
  return Status;
}

// ---- Opening and closing ----

EFI_STATUS FirmwareProtocols::Open(EFI_HANDLE Value, const EFI_GUID *Guid, VOID **Interface, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller, UINT32 Attributes) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a test open may pass a null Interface, as it returns no pointer.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
  }
  Handle *H = FindHandle(Value);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole attribute value is compared, not single bits. Driver plus exclusive (0x10 | 0x20 =
  // 0x30) is accepted, while another mix such as driver plus child controller (0x18) ends in the
  // default case.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // The opened handle is the parent here and Controller is the child, so the two must differ.
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr || Value == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A test open is recorded like the other informational ones (firmware
  // lists it in OpenProtocolInformation until CloseProtocol), but takes
  // nothing from anyone.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (FindHandle(Agent) != nullptr) {
      RecordOpen(P, Agent, Controller, Attributes);
    }
    return EFI_SUCCESS;
  }
  bool ByDriver = false;
  bool Exclusive = false;
  for (auto &O : P->Opens) {
    // Exact means the same agent, controller and attributes. For a driver open this yields
    // EFI_ALREADY_STARTED; for opens that are neither driver nor exclusive it only counts up the
    // existing entry.
    bool Exact = O.AgentHandle == Agent && O.Attributes == Attributes && O.ControllerHandle == Controller;
    if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      ByDriver = true;
      // The interface stays null: not every firmware returns it here, so
      // a driver must not rely on it.
      if (Exact) {
        return EFI_ALREADY_STARTED;
      }
    }
    if (O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
      Exclusive = true;
    } else if (Exact) {
      O.OpenCount++;
      *Interface = P->Interface;
      return EFI_SUCCESS;
    }
  }
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      // A driver open is also refused when the same agent already holds the protocol for a
      // different controller, since that entry isn't an exact match.
      if (Exclusive || ByDriver) {
        return EFI_ACCESS_DENIED;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Exclusive) {
        return EFI_ACCESS_DENIED;
      }
      // An exclusive opener takes the protocol from the drivers using it.
      while (ByDriver) {
        ByDriver = false;
        P = FindProtocol(H, Guid);
        if (P == nullptr || !H->Live) {
          return EFI_UNSUPPORTED;
        }
        EFI_HANDLE User = nullptr;
        for (const auto &O : P->Opens) {
          if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
            User = O.AgentHandle;
            break;
          }
        }
        if (User != nullptr) {
          if (EFI_ERROR(Disconnect(H, User, nullptr))) {
            return EFI_ACCESS_DENIED;
          }
          // Disconnect can return success without this open being closed, so the entries
          // themselves are checked.
          P = FindProtocol(H, Guid);
          if (P == nullptr) {
            return EFI_UNSUPPORTED;
          }
          for (const auto &O : P->Opens) {
            if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && O.AgentHandle == User) {
              return EFI_ACCESS_DENIED;  // it did not let go
            }
          }
          ByDriver = true;
        }
      }
      // The loop may have run driver code, so the pointer used to return the interface and record
      // the open is fetched again.
      P = FindProtocol(H, Guid);
      if (P == nullptr) {
        return EFI_UNSUPPORTED;
      }
      break;
    default:
      break;
  }
  *Interface = P->Interface;
  // An open without an agent gets the interface but leaves no record, so it can't block a later
  // removal.
  if (Agent == nullptr) {
    return EFI_SUCCESS;
  }
  RecordOpen(P, Agent, Controller, Attributes);
  return EFI_SUCCESS;
}

// A repeated informational open of the same agent and controller counts up
// its entry; anything else is a new entry.
void FirmwareProtocols::RecordOpen(ProtocolIf *P, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  for (auto &O : P->Opens) {
    // Open has already counted up repeats of the other shared kinds, so from there this match
    // serves test opens.
    if (O.AgentHandle == Agent && O.ControllerHandle == Controller && O.Attributes == Attributes &&
        (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) == 0) {
      O.OpenCount++;
      return;
    }
  }
  P->Opens.push_back(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{Agent, Controller, Attributes, 1});
}

// Removes every entry of this agent and controller pair, whatever its attributes or open count, so
// one close undoes several opens. A null Controller matches the entries that were recorded with a
// null one.
EFI_STATUS FirmwareProtocols::Close(EFI_HANDLE Value, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  Handle *H = FindHandle(Value);
  if (H == nullptr || Guid == nullptr || FindHandle(Agent) == nullptr ||
      (Controller != nullptr && FindHandle(Controller) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t Before = P->Opens.size();
  P->Opens.erase(std::remove_if(P->Opens.begin(), P->Opens.end(),
                                [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &O) {
                                  return O.AgentHandle == Agent && O.ControllerHandle == Controller;
                                }),
                 P->Opens.end());
  return P->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Hands out a copy of the open entries in pool memory. An unknown handle or null GUID counts as
// not found, because both end in a null look-up.
EFI_STATUS FirmwareProtocols::OpenInfo(EFI_HANDLE Value, const EFI_GUID *Guid,
                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  if (Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *H = FindHandle(Value);
  ProtocolIf *P = FindProtocol(H, Guid);
  if (P == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t Entries = P->Opens.size();
  VOID *Out = nullptr;
  // Room for at least one entry is requested, so a protocol without opens still gives a real
  // buffer along with a count of 0.
  EFI_STATUS Status = PoolAllocate(EfiBootServicesData, std::max<size_t>(Entries, 1) * sizeof(**Buffer), &Out);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Entries != 0) {
    std::memcpy(Out, P->Opens.data(), Entries * sizeof(**Buffer));
  }
  *Buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Out);
  *Count = Entries;
  return EFI_SUCCESS;
}

std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> FirmwareProtocols::OpenEntries(EFI_HANDLE Value,
                                                                                const EFI_GUID &Guid) const {
  ProtocolIf *P = FindProtocol(FindHandle(Value), &Guid);
  return P == nullptr ? std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY>{} : P->Opens;
}

// Only the array is allocated here; its elements point at the interned GUIDs and must not be freed
// or changed by the caller.
EFI_STATUS FirmwareProtocols::PerHandle(EFI_HANDLE Value, EFI_GUID ***Buffer, UINTN *Count) {
  Handle *H = FindHandle(Value);
  if (H == nullptr || Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Out = nullptr;
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, std::max<size_t>(H->Protocols.size(), 1) * sizeof(EFI_GUID *),
                             &Out))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID **List = static_cast<EFI_GUID **>(Out);
  for (size_t Index = 0; Index < H->Protocols.size(); Index++) {
    List[Index] = const_cast<EFI_GUID *>(H->Protocols[Index].Guid);
  }
  *Buffer = List;
  *Count = H->Protocols.size();
  return EFI_SUCCESS;
}

// ---- Notifications and look-ups ----

EFI_STATUS FirmwareProtocols::RegisterNotify(const EFI_GUID *Guid, EFI_EVENT EventHandle, VOID **Out) {
  if (Guid == nullptr || Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Event *E = FindEvent(EventHandle);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto R = std::make_unique<Registration>();
  R->Guid = Intern(*Guid);
  R->Ev = E;
  *Out = R.get();
  Registrations.push_back(std::move(R));
  return EFI_SUCCESS;
}

// Shared search behind the handle look-ups. Consume matters only for ByRegisterNotify: false peeks
// at the next installation, true takes it off the queue. An empty result becomes EFI_NOT_FOUND.
std::vector<FirmwareProtocols::Handle *> FirmwareProtocols::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid,
                                                                  VOID *Key, EFI_STATUS *Status, bool Consume) {
  std::vector<Handle *> Found;
  *Status = EFI_SUCCESS;
  switch (Type) {
    case AllHandles:
      Found = HandleOrder;
      break;
    case ByProtocol: {
      if (Guid == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      // Results follow the order in which the protocol was installed, not the order of the
      // handles. If the older handle A got it as number 5 and B as number 3, the result is B, A.
      // Sequence numbers are unique, so the sort doesn't fall back on addresses.
      std::vector<std::pair<uint64_t, Handle *>> Ordered;
      for (Handle *H : HandleOrder) {
        if (ProtocolIf *P = FindProtocol(H, Guid)) {
          Ordered.emplace_back(P->Sequence, H);
        }
      }
      std::sort(Ordered.begin(), Ordered.end());
      for (auto &Entry : Ordered) {
        Found.push_back(Entry.second);
      }
      break;
    }
    case ByRegisterNotify: {
      Registration *R = nullptr;
      for (auto &Candidate : Registrations) {
        // The key is compared with known registrations and not dereferenced, so an arbitrary
        // pointer gives an error.
        if (Candidate.get() == Key && Candidate->Live) {
          R = Candidate.get();
        }
      }
      if (R == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      // One handle per call: the oldest installation not yet reported.
      while (!R->Fresh.empty()) {
        auto [H, Interface] = R->Fresh.front();
        ProtocolIf *P = H->Live ? FindProtocol(H, R->Guid) : nullptr;
        // An entry counts only while its handle still carries that same interface. After a
        // reinstall with a different pointer, the old entry fails this test and is dropped below,
        // even on a peek.
        if (P != nullptr && P->Interface == Interface) {
          Found.push_back(H);
          if (Consume) {
            R->Fresh.pop_front();
          }
          break;
        }
        R->Fresh.pop_front();
      }
      break;
    }
    default:
      *Status = EFI_INVALID_PARAMETER;
      return Found;
  }
  if (Found.empty()) {
    *Status = EFI_NOT_FOUND;
  }
  return Found;
}

EFI_STATUS FirmwareProtocols::DoLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Size,
                                             EFI_HANDLE *Buffer) {
  if (Size == nullptr || (*Size > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  // The first search only peeks. A caller that asks with size 0 to learn the space needed gets
  // EFI_BUFFER_TOO_SMALL and still finds the installation queued on its second call.
  std::vector<Handle *> Found = Search(Type, Guid, Key, &Status, false);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Type == ByRegisterNotify) {
    // The buffer is known to be large enough now, so the reported installation can leave the
    // queue.
    Search(Type, Guid, Key, &Status, true);
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareProtocols::DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key,
                                                   UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  std::vector<Handle *> Found = Search(Type, Guid, Key, &Status, false);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Out = nullptr;
  // The allocation comes before the consuming search below, so running out of memory doesn't lose
  // a notification.
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Out))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Type == ByRegisterNotify) {
    Search(Type, Guid, Key, &Status, true);
  }
  std::copy(Found.begin(), Found.end(), static_cast<EFI_HANDLE *>(Out));
  *Count = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Out);
  return EFI_SUCCESS;
}

// With a key, returns the next unreported installation of that registration and uses it up.
// Without one, returns the interface with the lowest sequence number, so the earliest installation
// wins regardless of handle order.
EFI_STATUS FirmwareProtocols::DoLocateProtocol(const EFI_GUID *Guid, VOID *Key, VOID **Interface) {
  if (Guid == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Key != nullptr) {
    EFI_STATUS Status;
    std::vector<Handle *> Found = Search(ByRegisterNotify, Guid, Key, &Status, true);
    if (Status == EFI_INVALID_PARAMETER) {
      return EFI_NOT_FOUND;
    }
    // Key can be read as a registration here because a non-empty result means that Search
    // recognised it.
    if (Found.empty() || !SameGuid(*static_cast<Registration *>(Key)->Guid, *Guid)) {
      return EFI_NOT_FOUND;
    }
    *Interface = FindProtocol(Found.front(), Guid)->Interface;
    return EFI_SUCCESS;
  }
  ProtocolIf *Best = nullptr;
  for (Handle *H : HandleOrder) {
    ProtocolIf *P = FindProtocol(H, Guid);
    if (P != nullptr && (Best == nullptr || P->Sequence < Best->Sequence)) {
      Best = P;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = Best->Interface;
  return EFI_SUCCESS;
}

// Finds the handle that carries Guid and whose device path covers the longest leading part of
// *Path. Then *Path is moved to the part not covered: with matches of 12 and 18 bytes, the second
// handle wins and *Path advances by 18.
EFI_STATUS FirmwareProtocols::DoLocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path,
                                                 EFI_HANDLE *Device) {
  if (Guid == nullptr || Path == nullptr || *Path == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Starting at -1 lets a match of 0 bytes count. The strict comparison below keeps the first
  // handle on a tie.
  long Best = -1;
  Handle *BestHandle = nullptr;
  for (Handle *H : HandleOrder) {
    if (FindProtocol(H, Guid) == nullptr) {
      continue;
    }
    ProtocolIf *DevicePath = FindProtocol(H, &gEfiDevicePathProtocolGuid);
    if (DevicePath == nullptr || DevicePath->Interface == nullptr) {
      continue;
    }
    long Matched = MatchDevicePathPrefix(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath->Interface), *Path);
    if (Matched > Best) {
      Best = Matched;
      BestHandle = H;
    }
  }
  if (BestHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device = BestHandle;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*Path) + Best);
  return EFI_SUCCESS;
}

// ---- Driver model ----

EFI_STATUS FirmwareProtocols::Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive) {
  Handle *H = FindHandle(Controller);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  struct Candidate {
    EFI_DRIVER_BINDING_PROTOCOL *Binding;
    Handle *Owner;
    uint64_t Sequence;
    bool Tried;
  };
  std::vector<Candidate> All;
  for (Handle *Owner : HandleOrder) {
    if (ProtocolIf *P = FindProtocol(Owner, &gEfiDriverBindingProtocolGuid)) {
      All.push_back(Candidate{static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P->Interface), Owner, P->Sequence, false});
    }
  }
  // The caller's drivers first, in its order; then the rest by version.
  std::vector<Candidate> Ordered;
  if (DriverImages != nullptr) {
    for (EFI_HANDLE *Image = DriverImages; *Image != nullptr; Image++) {
      for (auto It = All.begin(); It != All.end();) {
        // A driver can be named by its image handle or by the handle that carries its binding.
        // Matches move out of All, so naming one twice doesn't add it twice.
        if (It->Binding->ImageHandle == *Image || It->Owner == *Image) {
          Ordered.push_back(*It);
          It = All.erase(It);
        } else {
          ++It;
        }
      }
    }
  }
  // Higher versions come first, and equal versions go by install order: version 0x20 installed
  // seventh runs before version 0x10 installed third.
  std::stable_sort(All.begin(), All.end(), [](const Candidate &A, const Candidate &B) {
    return A.Binding->Version > B.Binding->Version ||
           (A.Binding->Version == B.Binding->Version && A.Sequence < B.Sequence);
  });
  Ordered.insert(Ordered.end(), All.begin(), All.end());
  if (Ordered.empty()) {
    return EFI_NOT_FOUND;
  }
  bool OneStarted = false;
  // After each successful start the pass begins again from the top, since a new interface may let
  // a driver that declined earlier succeed. A candidate is marked tried before its Start, so each
  // is started at most once and the loop ends.
  for (bool Found = true; Found && H->Live;) {
    Found = false;
    for (Candidate &C : Ordered) {
      if (C.Tried) {
        continue;
      }
      // A binding may have gone away during an earlier Start.
      ProtocolIf *P = C.Owner->Live ? FindProtocol(C.Owner, &gEfiDriverBindingProtocolGuid) : nullptr;
      if (P == nullptr || P->Interface != C.Binding) {
        C.Tried = true;
        continue;
      }
      // A driver that declines isn't marked as tried, so it is asked again on the next pass.
      if (C.Binding->Supported(C.Binding, Controller, Remaining) != EFI_SUCCESS) {
        continue;
      }
      C.Tried = true;
      if (!EFI_ERROR(C.Binding->Start(C.Binding, Controller, Remaining))) {
        OneStarted = true;
        Found = true;
        break;
      }
    }
  }
  EFI_STATUS Status = OneStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
  // An end node as the remaining path asks for no child to be created, so starting no driver isn't
  // an error here.
  if (!OneStarted && Remaining != nullptr && IsEndNode(Remaining)) {
    Status = EFI_SUCCESS;
  }
  if (Recursive && H->Live) {
    // The children are collected first, as connecting them runs drivers that may change the
    // vectors being walked. A child opened through several protocols is listed once.
    std::vector<EFI_HANDLE> Children;
    for (const ProtocolIf &P : H->Protocols) {
      for (const auto &O : P.Opens) {
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
            std::find(Children.begin(), Children.end(), O.ControllerHandle) == Children.end()) {
          Children.push_back(O.ControllerHandle);
        }
      }
    }
    for (EFI_HANDLE Child : Children) {
      // Connecting one child may have removed another from the list.
      if (FindHandle(Child) != nullptr) {
        (void)Connect(Child, nullptr, nullptr, true);
      }
    }
  }
  return Status;
}

// Stops the drivers that manage a controller, or just the named one, and optionally only one of
// its children. It acts through each driver's Stop and removes no open entries itself, so callers
// that need an interface released must check the entries afterwards.
EFI_STATUS FirmwareProtocols::Disconnect(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  Handle *H = FindHandle(Controller);
  if (H == nullptr || (DriverImage != nullptr && FindHandle(DriverImage) == nullptr) ||
      (Child != nullptr && FindHandle(Child) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The agents are copied out first because Stop makes drivers close their opens, which changes
  // the lists being read.
  std::vector<EFI_HANDLE> Agents;
  for (const ProtocolIf &P : H->Protocols) {
    for (const auto &O : P.Opens) {
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          std::find(Agents.begin(), Agents.end(), O.AgentHandle) == Agents.end()) {
        Agents.push_back(O.AgentHandle);
      }
    }
  }
  if (DriverImage != nullptr) {
    bool Manages = std::find(Agents.begin(), Agents.end(), DriverImage) != Agents.end();
    // A named driver that doesn't manage this controller leaves the list empty, and the call then
    // succeeds without doing anything.
    Agents.assign(Manages ? 1 : 0, DriverImage);
  }
  size_t Stopped = 0;
  size_t Failed = 0;
  for (EFI_HANDLE Agent : Agents) {
    if (!H->Live) {
      break;
    }
    ProtocolIf *BindingIf = FindProtocol(FindHandle(Agent), &gEfiDriverBindingProtocolGuid);
    if (BindingIf == nullptr) {
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(BindingIf->Interface);
    // Checked again for each agent, since stopping an earlier driver may have made this one let
    // go.
    bool StillManages = false;
    std::vector<EFI_HANDLE> Children;
    for (const ProtocolIf &P : H->Protocols) {
      for (const auto &O : P.Opens) {
        if (O.AgentHandle != Agent) {
          continue;
        }
        if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
          StillManages = true;
        }
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
            std::find(Children.begin(), Children.end(), O.ControllerHandle) == Children.end()) {
          Children.push_back(O.ControllerHandle);
        }
      }
    }
    if (!StillManages) {
      continue;
    }
    std::vector<EFI_HANDLE> ToStop = Children;
    if (Child != nullptr) {
      // A driver that didn't create the named child is skipped and counts neither as stopped nor
      // as failed.
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) {
        continue;
      }
      ToStop.assign(1, Child);
    }
    // Children first; the controller itself once none is left.
    EFI_STATUS Status = EFI_SUCCESS;
    if (!ToStop.empty()) {
      Status = Binding->Stop(Binding, Controller, ToStop.size(), ToStop.data());
    }
    // With a named child, the driver leaves the controller only if that was its sole child: with
    // children A and B, stopping A keeps it running. A failed child stop also prevents this second
    // call.
    if (!EFI_ERROR(Status) && (Child == nullptr || Children.size() == 1) && H->Live) {
      Status = Binding->Stop(Binding, Controller, 0, nullptr);
    }
    if (EFI_ERROR(Status)) {
      Failed++;
    } else {
      Stopped++;
    }
  }
  // An error is reported only if no driver stopped at all; one failure beside one success still
  // returns EFI_SUCCESS.
  return Failed != 0 && Stopped == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// ---- Test helpers ----

EFI_HANDLE FirmwareProtocols::AddController(const DevicePathBuilder &Path) {
  // The database stores only a pointer to the path, so the bytes are kept here. Growing the deque
  // doesn't disturb the earlier paths.
  OwnedPaths.push_back(Path.Bytes());
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Install(&Handle, &gEfiDevicePathProtocolGuid, OwnedPaths.back().data(), false))) {
    Fail("AddController could not install the device path");
    return nullptr;
  }
  return Handle;
}

// The link to the parent exists only in the path. No child-controller open is recorded, so a
// recursive connect of the parent reaches this handle only once a driver opens the parent on its
// behalf.
EFI_HANDLE FirmwareProtocols::AddChildController(EFI_HANDLE Parent, const DevicePathBuilder &Nodes) {
  DevicePathBuilder Path;
  Path.Append(DevicePathOf(Parent));
  // Held in a local variable so that the bytes outlive the pointer passed to Append.
  std::vector<uint8_t> Extra = Nodes.Bytes();
  Path.Append(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Extra.data()));
  return AddController(Path);
}

EFI_DEVICE_PATH_PROTOCOL *FirmwareProtocols::DevicePathOf(EFI_HANDLE Value) {
  ProtocolIf *P = FindProtocol(FindHandle(Value), &gEfiDevicePathProtocolGuid);
  return P == nullptr ? nullptr : static_cast<EFI_DEVICE_PATH_PROTOCOL *>(P->Interface);
}

}  // namespace hostfw
