// The protocol database: installing, finding, notifications, uninstalling
// and reinstalling, and the OpenProtocol attribute rules.
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "tests/conformance/Conformance.h"
#include "uefi/DevicePath.h"
#include "uefi/DriverBinding.h"

namespace conformance {

namespace {

constexpr EFI_GUID kProtoA = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x01}};
constexpr EFI_GUID kProtoB = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x02}};
constexpr EFI_GUID kProtoNotify = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x03}};
// Nothing here installs this protocol, so each look-up with it shows the firmware's answer for a
// protocol that is absent. Installing it anywhere would spoil every "missing" result.
constexpr EFI_GUID kProtoMissing = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x04}};
// Gives the agent handle something to carry: a handle exists only while at least one protocol is
// installed on it.
constexpr EFI_GUID kProtoAgent = {
    0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x05}};
// The vendor GUID in each node that Vendor() builds, so two nodes differ by their Id byte and
// nothing else.
constexpr EFI_GUID kPathNode = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xA0, 0x06}};

// Interfaces are only compared by address.
UINT32 gInterfaceA = 0xA;
// A second instance of protocol A. Having its own address, it tells h2's instance from h1's, and
// the interface after a reinstall from the one before it.
UINT32 gInterfaceA2 = 0xA2;
UINT32 gInterfaceB = 0xB;
UINT32 gInterfaceAgent = 0xD;

// A vendor hardware path with one node: <Id>, or two: <Id>/<Second>.
struct VendorNode {
  VENDOR_DEVICE_PATH Node;
  // Vendor data right after the GUID. It is counted in the node's length, so a comparison of paths
  // sees it.
  UINT8 Id;
} __attribute__((packed));

// The nodes lie end to end, as code that walks a path steps by each node's length. A VendorNode
// takes 21 bytes (4 header, 16 GUID, 1 Id), so End sits at offset 21 and the path is 25 bytes
// long.
struct OneNodePath {
  VendorNode First;
  EFI_DEVICE_PATH_PROTOCOL End;
} __attribute__((packed));

// With 21 bytes to a node, Second starts at offset 21 and End at 42.
struct TwoNodePath {
  VendorNode First;
  VendorNode Second;
  EFI_DEVICE_PATH_PROTOCOL End;
} __attribute__((packed));

struct ThreeNodePath {
  VendorNode First;
  VendorNode Second;
  VendorNode Third;
  EFI_DEVICE_PATH_PROTOCOL End;
} __attribute__((packed));

// The length covers the whole VendorNode, Id included. With the bare VENDOR_DEVICE_PATH length,
// the Id would fall outside the node and be read as the start of the next one.
VendorNode Vendor(UINT8 Id) {
  VendorNode N{};
  N.Node.Header.Type = HARDWARE_DEVICE_PATH;
  N.Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&N.Node.Header, sizeof(VendorNode));
  N.Node.Guid = kPathNode;
  N.Id = Id;
  return N;
}

EFI_DEVICE_PATH_PROTOCOL EndNode() {
  EFI_DEVICE_PATH_PROTOCOL End{};
  SetDevicePathEndNode(&End);
  return End;
}

// With a Count of 0 the array is not touched, so Handles may then be null.
bool Contains(const EFI_HANDLE *Handles, UINTN Count, EFI_HANDLE Wanted) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Wanted) {
      return true;
    }
  }
  return false;
}

// Set to zero when ObserveNotify starts; after that the observations report differences between
// two readings, so each figure covers one step.
UINTN gNotifyCalls = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) {
  gNotifyCalls++;
}

// A driver binding whose Stop closes what it opened BY_DRIVER: the holder
// that EXCLUSIVE opens and uninstalls take the protocol from.
struct Holder {
  // Must stay the first member: the firmware hands back a pointer to this binding, and HolderOf
  // casts it to the whole Holder.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  // Kept as a pointer, so the GUID must outlive the holder; the callers pass namespace-level
  // constants.
  const EFI_GUID *Protocol;
  // When true, HolderStop fails and leaves the opens in place, like a driver that cannot let go of
  // its device.
  bool RefuseStop;
  // Counts successful HolderStart calls. An observation that opens the protocol itself with the
  // holder's handle as agent does not raise it.
  UINTN Starts;
  // Counts stops of the controller itself and every refused call. A successful call that just
  // releases children is not counted, so a normal stop with children still adds one.
  UINTN Stops;
};

Holder *HolderOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<Holder *>(This);
}

// Tests for the protocol first, so a controller without it is turned down before any open is
// tried. The BY_DRIVER open then fails if another driver holds the protocol or this one already
// does.
EFI_STATUS EFIAPI HolderSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  Holder *H = HolderOf(This);
  EFI_STATUS Status = gBS->OpenProtocol(Controller, H->Protocol, nullptr, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Controller, H->Protocol, &Interface, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The open was just a trial. Left in place, it would make HolderStart's own BY_DRIVER open fail
  // as already started.
  gBS->CloseProtocol(Controller, H->Protocol, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// The BY_DRIVER open is left in place on success: that entry is what makes this driver the holder,
// and HolderStop closes it with the same agent and controller.
EFI_STATUS EFIAPI HolderStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *) {
  Holder *H = HolderOf(This);
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, H->Protocol, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    H->Starts++;
  }
  return Status;
}

// Children first (their BY_CHILD_CONTROLLER opens), then the controller.
EFI_STATUS EFIAPI HolderStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                             EFI_HANDLE *Children) {
  Holder *H = HolderOf(This);
  // Tested before Count, so a refusing holder keeps its children as well as its controller, and
  // each refused call is counted.
  if (H->RefuseStop) {
    H->Stops++;
    return EFI_DEVICE_ERROR;
  }
  if (Count != 0) {
    // A child's open was made with the child as controller handle, so that handle must be given
    // here to find the entry. The driver's own BY_DRIVER entry stays until the call with a Count
    // of 0.
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->CloseProtocol(Controller, H->Protocol, This->DriverBindingHandle, Children[Index]);
    }
    return EFI_SUCCESS;
  }
  H->Stops++;
  return gBS->CloseProtocol(Controller, H->Protocol, This->DriverBindingHandle, Controller);
}

// Resets *H and installs its binding on a new handle, returning null if that fails. The firmware
// keeps the address of H->Binding, so H must stay where it is until RemoveHolder.
EFI_HANDLE InstallHolder(Holder *H, EFI_HANDLE Image, const EFI_GUID *Protocol) {
  *H = Holder{{HolderSupported, HolderStart, HolderStop, 0x10, Image, nullptr}, Protocol, false, 0, 0};
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &H->Binding))) {
    return nullptr;
  }
  // The handle is known only once the install has made it. It must be set before anything
  // connects, since Supported, Start and Stop all pass it as the agent.
  H->Binding.DriverBindingHandle = Handle;
  return Handle;
}

// A holder whose install failed still has a null handle and is skipped. Disconnect its controllers
// first, because stopping them needs the binding that this takes away.
void RemoveHolder(Holder *H) {
  if (H->Binding.DriverBindingHandle != nullptr) {
    gBS->UninstallProtocolInterface(H->Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                    &H->Binding);
  }
}

// The open entries of Protocol on Handle as "agent/controller/attributes/count"
// words, in the firmware's order.
void DescribeOpens(EFI_HANDLE Handle, const EFI_GUID *Protocol, char *Text, UINTN Size) {
  // The firmware allocates the entries and the caller frees them. If the call fails, Text gets the
  // status name instead of a list, so the observation still has something to report.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    AsciiSPrint(Text, Size, "%a", StatusName(Status));
    return;
  }
  // The total comes first, so a list cut short by a small buffer can be told from a complete one.
  // No openers gives "0:"; an agent's GET_PROTOCOL open made twice can appear as "
  // agent/ctl/0x2/2".
  UINTN Used = AsciiSPrint(Text, Size, "%u:", static_cast<unsigned>(Count));
  // Goes on only while there is room for at least one more character and the terminator, so a long
  // list is cut off rather than written past Size.
  for (UINTN Index = 0; Index < Count && Used + 1 < Size; Index++) {
    Used += AsciiSPrint(Text + Used, Size - Used, " %a/%a/0x%x/%u", HandleName(Entries[Index].AgentHandle),
                        HandleName(Entries[Index].ControllerHandle), Entries[Index].Attributes,
                        Entries[Index].OpenCount);
  }
  gBS->FreePool(Entries);
}

// The handles the protocol-database observations share: h1 carries
// protocol A from the first step to the last, h2 a second instance of it.
struct DatabaseState {
  // Null at the start, which makes the first install create a handle; later installs on it add to
  // that same handle.
  EFI_HANDLE H1;
  // Filled in by ObserveLocateProtocol. ObserveUninstall takes its last protocol away, after which
  // the value no longer names a handle and must not be used.
  EFI_HANDLE H2;
};

void ObserveInstallAndHandleProtocol(DatabaseState &State) {
  EFI_STATUS Installed =
      gBS->InstallProtocolInterface(&State.H1, &kProtoA, EFI_NATIVE_INTERFACE, &gInterfaceA);
  // Offers a different interface, so the look-up below also shows that the first one stayed in
  // place.
  EFI_STATUS Twice = gBS->InstallProtocolInterface(&State.H1, &kProtoA, EFI_NATIVE_INTERFACE, &gInterfaceA2);
  Observe("protocols.install", "new handle %a (%a), same protocol again %a", StatusName(Installed),
          State.H1 != nullptr ? "handle made" : "no handle", StatusName(Twice));
  NameHandle(State.H1, "h1");

  VOID *Found = nullptr;
  EFI_STATUS Handle = gBS->HandleProtocol(State.H1, &kProtoA, &Found);
  // Read before the next look-up, which is given the same Found.
  bool Same = Found == &gInterfaceA;
  EFI_STATUS Missing = gBS->HandleProtocol(State.H1, &kProtoMissing, &Found);
  Observe("protocols.handle-protocol", "%a (%a), missing %a", StatusName(Handle),
          Same ? "the installed interface" : "another interface", StatusName(Missing));
}

// Each call has one thing wrong with it and is otherwise well formed, so the status answers for
// that one thing. Calls that might succeed work on handles of their own and leave h1 as it was.
void ObserveRefused(DatabaseState &) {
  VOID *Found = nullptr;
  EFI_STATUS NullHandle = gBS->HandleProtocol(nullptr, &kProtoA, &Found);
  // A readable address that is not a handle, so the firmware has to check it against its own
  // handles rather than just for null.
  EFI_STATUS NotHandle = gBS->HandleProtocol(&gInterfaceB, &kProtoA, &Found);
  EFI_HANDLE Fresh = nullptr;
  EFI_STATUS ForeignType =
      gBS->InstallProtocolInterface(&Fresh, &kProtoB, static_cast<EFI_INTERFACE_TYPE>(1), &gInterfaceB);
  // Firmware that accepts the type has installed protocol B; it is removed so that the later
  // look-ups for B find just the handles they set up.
  if (!EFI_ERROR(ForeignType)) {
    gBS->UninstallProtocolInterface(Fresh, &kProtoB, &gInterfaceB);
  }
  EFI_STATUS NoResult = gBS->LocateProtocol(&kProtoA, nullptr, nullptr);
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS BadSearch = gBS->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &kProtoA, nullptr,
                                                 &HandleCount, &Handles);
  EFI_HANDLE NotifyBuffer[2] = {};
  // Room for two handles, so the missing registration key is the reason for a failure and not a
  // short buffer.
  UINTN NotifySize = sizeof(NotifyBuffer);
  EFI_STATUS NoKey = gBS->LocateHandle(ByRegisterNotify, nullptr, nullptr, &NotifySize, NotifyBuffer);
  VOID *NoEventRegistration = nullptr;
  EFI_STATUS NoEvent = gBS->RegisterProtocolNotify(&kProtoA, nullptr, &NoEventRegistration);
  EFI_HANDLE Twice2 = nullptr;
  EFI_STATUS SameTwice = gBS->InstallMultipleProtocolInterfaces(&Twice2, &kProtoB, &gInterfaceB, &kProtoB,
                                                                &gInterfaceA, nullptr);
  if (!EFI_ERROR(SameTwice)) {
    gBS->UninstallMultipleProtocolInterfaces(Twice2, &kProtoB, &gInterfaceB, nullptr);
  }
  Observe("protocols.refused-more",
          "notify look-up without key %a, registration without event %a, one protocol "
          "twice in one call %a",
          StatusName(NoKey), StatusName(NoEvent), StatusName(SameTwice));
  Observe("protocols.refused",
          "null handle %a, not a handle %a, interface type 1 %a, locate without result %a, "
          "unknown search type %a",
          StatusName(NullHandle), StatusName(NotHandle), StatusName(ForeignType), StatusName(NoResult),
          StatusName(BadSearch));
}

// Relies on h1 carrying protocol A and nothing else at this point, so it has to run before
// ObserveNotify puts a second protocol there.
void ObservePerHandle(DatabaseState &State) {
  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 0;
  EFI_STATUS PerHandle = gBS->ProtocolsPerHandle(State.H1, &Guids, &GuidCount);
  // Guids is read only after success and with a count of exactly 1, and before the array is freed
  // below. The array belongs to the caller; the GUIDs it points to do not.
  bool Listed = !EFI_ERROR(PerHandle) && GuidCount == 1 && CompareGuid(Guids[0], &kProtoA);
  if (!EFI_ERROR(PerHandle)) {
    gBS->FreePool(Guids);
  }
  Observe("protocols.per-handle", "%a, %a", StatusName(PerHandle), Listed ? "lists exactly it" : "differs");
}

// Adds h2, so that protocol A has two instances. A look-up without a registration may return
// either, and the differing interface addresses show which one it chose.
void ObserveLocateProtocol(DatabaseState &State) {
  gBS->InstallProtocolInterface(&State.H2, &kProtoA, EFI_NATIVE_INTERFACE, &gInterfaceA2);
  NameHandle(State.H2, "h2");
  VOID *Found = nullptr;
  EFI_STATUS Located = gBS->LocateProtocol(&kProtoA, nullptr, &Found);
  // Worked out before the look-up of the missing protocol, which may change Found.
  const char *Which =
      Found == &gInterfaceA ? "the first installed" : (Found == &gInterfaceA2 ? "the second" : "other");
  EFI_STATUS LocateMissing = gBS->LocateProtocol(&kProtoMissing, nullptr, &Found);
  Observe("protocols.locate-protocol", "%a (%a), missing %a", StatusName(Located), Which,
          StatusName(LocateMissing));
}

// LocateHandle answers the size it needs; LocateHandleBuffer allocates.
void ObserveLocateHandle(DatabaseState &State) {
  // A size of 0 with no buffer asks how much is needed. The answer is in bytes, hence the
  // division: 16 bytes are 2 handles where a handle takes 8.
  UINTN Size = 0;
  EFI_STATUS Small = gBS->LocateHandle(ByProtocol, &kProtoA, nullptr, &Size, nullptr);
  // Four slots for the two handles expected, so an unexpected third one shows up in the count
  // instead of failing the call.
  EFI_HANDLE Pair[4] = {};
  UINTN PairSize = sizeof(Pair);
  EFI_STATUS Full = gBS->LocateHandle(ByProtocol, &kProtoA, nullptr, &PairSize, Pair);
  Observe("protocols.locate-handle", "empty buffer %a needing %u handles; then %a with %u: %a %a",
          StatusName(Small), static_cast<unsigned>(Size / sizeof(EFI_HANDLE)), StatusName(Full),
          static_cast<unsigned>(PairSize / sizeof(EFI_HANDLE)), HandleName(Pair[0]), HandleName(Pair[1]));
  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  EFI_STATUS ByProto = gBS->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &Count, &Buffer);
  // Checks membership and the exact count but not the order, which LocateHandle's observation
  // prints.
  bool BothThere = !EFI_ERROR(ByProto) && Count == 2 && Contains(Buffer, Count, State.H1) &&
                   Contains(Buffer, Count, State.H2);
  if (!EFI_ERROR(ByProto)) {
    gBS->FreePool(Buffer);
  }
  EFI_STATUS NoneFound = gBS->LocateHandleBuffer(ByProtocol, &kProtoMissing, nullptr, &Count, &Buffer);
  EFI_STATUS All = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer);
  // The list covers every handle in the system, so its count cannot be foretold and the test asks
  // just whether both handles are in it.
  bool AllHas = !EFI_ERROR(All) && Contains(Buffer, Count, State.H1) && Contains(Buffer, Count, State.H2);
  if (!EFI_ERROR(All)) {
    gBS->FreePool(Buffer);
  }
  Observe("protocols.locate-handle-buffer", "by protocol %a (%a), missing %a, all handles %a (%a)",
          StatusName(ByProto), BothThere ? "both handles" : "differs", StatusName(NoneFound), StatusName(All),
          AllHas ? "includes both" : "misses one");
}

// Protocol notifications: an installation signals the event, and each
// look-up through the registration reports one new installation; a
// reinstall is a new installation for the registration.
void ObserveNotify(DatabaseState &State) {
  // Needs h1 and h2 to exist and the notify protocol to be on no handle yet, so that the
  // registration starts with nothing to report. It takes that protocol off both handles again at
  // the end.
  gNotifyCalls = 0;
  EFI_EVENT NotifyEvent = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &NotifyEvent);
  VOID *Registration = nullptr;
  VOID *Found = nullptr;
  EFI_STATUS Registered = gBS->RegisterProtocolNotify(&kProtoNotify, NotifyEvent, &Registration);
  // Kept apart from the count after the install, so a signal sent by the registration itself is
  // not credited to the installation.
  UINTN AtRegister = gNotifyCalls;
  EFI_STATUS NothingYet = gBS->LocateProtocol(&kProtoNotify, Registration, &Found);
  gBS->InstallProtocolInterface(&State.H1, &kProtoNotify, EFI_NATIVE_INTERFACE, &gInterfaceB);
  UINTN AfterInstall = gNotifyCalls;
  EFI_STATUS New1 = gBS->LocateProtocol(&kProtoNotify, Registration, &Found);
  // Taken before the second look-up, which should find nothing new but is given the same Found.
  bool IsB = Found == &gInterfaceB;
  EFI_STATUS New2 = gBS->LocateProtocol(&kProtoNotify, Registration, &Found);
  Observe("protocols.notify",
          "register %a, signalled %u at register and %u by install; look-ups %a, %a (%a), %a",
          StatusName(Registered), static_cast<unsigned>(AtRegister),
          static_cast<unsigned>(AfterInstall - AtRegister), StatusName(NothingYet), StatusName(New1),
          IsB ? "the new interface" : "other", StatusName(New2));
  // The look-ups above have used up h1's installation, so this one on h2 is the single new one
  // that LocateHandle should report.
  gBS->InstallProtocolInterface(&State.H2, &kProtoNotify, EFI_NATIVE_INTERFACE, &gInterfaceB);
  EFI_HANDLE Notified[2] = {};
  UINTN NotifiedSize = sizeof(Notified);
  EFI_STATUS ByRegister = gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &NotifiedSize, Notified);
  UINTN NotifiedCount = NotifiedSize / sizeof(EFI_HANDLE);
  // The size is both input and output: the first call left the bytes it used there. Without this
  // reset the second call would be offered a smaller buffer than the array really is.
  NotifiedSize = sizeof(Notified);
  EFI_STATUS ByRegisterAgain =
      gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &NotifiedSize, Notified);
  Observe("protocols.notify-locate-handle", "%a with %u handle (%a), again %a", StatusName(ByRegister),
          static_cast<unsigned>(NotifiedCount), HandleName(Notified[0]), StatusName(ByRegisterAgain));
  UINTN BeforeReinstall = gNotifyCalls;
  // Replaces B by A2 on h1. As h2 still holds B, the address found next shows whether the look-up
  // reports the reinstalled instance.
  EFI_STATUS Reinstalled =
      gBS->ReinstallProtocolInterface(State.H1, &kProtoNotify, &gInterfaceB, &gInterfaceA2);
  EFI_STATUS AfterReinstall = gBS->LocateProtocol(&kProtoNotify, Registration, &Found);
  Observe("protocols.notify-reinstall", "reinstall %a, signalled %u, look-up %a (%a)",
          StatusName(Reinstalled), static_cast<unsigned>(gNotifyCalls - BeforeReinstall),
          StatusName(AfterReinstall), Found == &gInterfaceA2 ? "the new interface" : "other");
  // Closing the event also ends its registration, so the uninstalls below and later uses of this
  // protocol are not tracked.
  gBS->CloseEvent(NotifyEvent);
  // Each uninstall names the interface that is there now: A2 on h1 since the reinstall, B on h2.
  // Afterwards h2 has protocol A alone, which ObserveUninstall depends on.
  gBS->UninstallProtocolInterface(State.H1, &kProtoNotify, &gInterfaceA2);
  gBS->UninstallProtocolInterface(State.H2, &kProtoNotify, &gInterfaceB);
}

// Uninstalling: the interface must match; a handle goes with its last
// protocol.
void ObserveUninstall(DatabaseState &State) {
  VOID *Found = nullptr;
  // An interface of the right protocol, but h1's instance; h2 carries A2. The pair has to match on
  // this very handle.
  EFI_STATUS Wrong = gBS->UninstallProtocolInterface(State.H2, &kProtoA, &gInterfaceA);
  EFI_STATUS Right = gBS->UninstallProtocolInterface(State.H2, &kProtoA, &gInterfaceA2);
  // Protocol A was the last one on h2, so this asks about a handle that has gone, not about a
  // handle that lacks a protocol.
  EFI_STATUS Gone = gBS->HandleProtocol(State.H2, &kProtoA, &Found);
  Observe("protocols.uninstall", "wrong interface %a, right one %a, then the emptied handle %a",
          StatusName(Wrong), StatusName(Right), StatusName(Gone));
}

// Several at once, all or nothing.
void ObserveMultiple(DatabaseState &) {
  VOID *Found = nullptr;
  EFI_HANDLE H3 = nullptr;
  EFI_STATUS Multi =
      gBS->InstallMultipleProtocolInterfaces(&H3, &kProtoA, &gInterfaceA, &kProtoB, &gInterfaceB, nullptr);
  // The pair that must fail comes second, so the notify protocol goes in first and the firmware
  // has something to undo. With the order reversed, the look-up below would prove nothing.
  EFI_STATUS Dup = gBS->InstallMultipleProtocolInterfaces(&H3, &kProtoNotify, &gInterfaceA, &kProtoA,
                                                          &gInterfaceA2, nullptr);
  EFI_STATUS RolledBack = gBS->HandleProtocol(H3, &kProtoNotify, &Found);
  // Again the bad pair is second: B was installed with gInterfaceB. Protocol A may be taken off
  // first and must then be put back, which the next look-up checks.
  EFI_STATUS BadUninstall =
      gBS->UninstallMultipleProtocolInterfaces(H3, &kProtoA, &gInterfaceA, &kProtoB, &gInterfaceA, nullptr);
  EFI_STATUS Kept = gBS->HandleProtocol(H3, &kProtoA, &Found);
  EFI_STATUS GoodUninstall =
      gBS->UninstallMultipleProtocolInterfaces(H3, &kProtoA, &gInterfaceA, &kProtoB, &gInterfaceB, nullptr);
  Observe("protocols.multiple",
          "install %a; with one already there %a (first one %a); uninstall with a wrong one "
          "%a (first one %a); right %a",
          StatusName(Multi), StatusName(Dup), StatusName(RolledBack), StatusName(BadUninstall),
          StatusName(Kept), StatusName(GoodUninstall));
}

// A second handle may not carry the same device path; LocateDevicePath
// finds the handle with the longest matching prefix, and the rest of the
// path.
void ObserveDevicePaths(DatabaseState &State) {
  // Path and Deeper are locals installed by address, so both have to be uninstalled before this
  // method returns.
  OneNodePath Path = {Vendor(1), EndNode()};
  EFI_HANDLE P1 = nullptr, P2 = nullptr;
  EFI_STATUS PathFirst =
      gBS->InstallMultipleProtocolInterfaces(&P1, &gEfiDevicePathProtocolGuid, &Path, nullptr);
  // The same bytes at another address, so a refusal means the firmware compared the contents of
  // the paths and not the pointers.
  OneNodePath Copy = Path;
  EFI_STATUS PathSecond =
      gBS->InstallMultipleProtocolInterfaces(&P2, &gEfiDevicePathProtocolGuid, &Copy, nullptr);
  // If the duplicate was accepted it must go, or two handles with path 1 would compete in the
  // look-ups below.
  if (!EFI_ERROR(PathSecond)) {
    gBS->UninstallMultipleProtocolInterfaces(P2, &gEfiDevicePathProtocolGuid, &Copy, nullptr);
  }
  Observe("protocols.duplicate-device-path", "first %a, second handle %a", StatusName(PathFirst),
          StatusName(PathSecond));

  TwoNodePath Deeper = {Vendor(1), Vendor(2), EndNode()};
  EFI_HANDLE P12 = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&P12, &gEfiDevicePathProtocolGuid, &Deeper, &kProtoB, &gInterfaceB,
                                         nullptr);
  // LocateDevicePath considers just the handles that carry the protocol asked for. With B on both
  // handles, path 1 and path 1/2 are both candidates, and the length of the match has to decide.
  gBS->InstallProtocolInterface(&P1, &kProtoB, EFI_NATIVE_INTERFACE, &gInterfaceB);
  NameHandle(P1, "path1");
  NameHandle(P12, "path1/2");
  ThreeNodePath Query = {Vendor(1), Vendor(2), Vendor(3), EndNode()};
  // Rest goes in as the path to look up and comes back pointing into that same path, past the part
  // that matched.
  EFI_DEVICE_PATH_PROTOCOL *Rest = &Query.First.Node.Header;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Longest = gBS->LocateDevicePath(&kProtoB, &Rest, &Device);
  // For 1/2/3 both candidates are prefixes and 1/2 is the longer, so the rest should begin at node
  // 3, 42 bytes into Query.
  bool RestIsThird = reinterpret_cast<UINT8 *>(Rest) == reinterpret_cast<UINT8 *>(&Query.Third);
  // Node 9 rules out 1/2, so 1 is the longest prefix left and the rest should begin at node 9.
  TwoNodePath Side = {Vendor(1), Vendor(9), EndNode()};
  Rest = &Side.First.Node.Header;
  EFI_HANDLE SideDevice = nullptr;
  EFI_STATUS Prefix = gBS->LocateDevicePath(&kProtoB, &Rest, &SideDevice);
  bool RestIsSecond = reinterpret_cast<UINT8 *>(Rest) == reinterpret_cast<UINT8 *>(&Side.Second);
  // A copy, so that the match comes from the contents; with the whole path used up, the rest
  // should be the end node.
  TwoNodePath Exact = Deeper;
  Rest = &Exact.First.Node.Header;
  EFI_HANDLE ExactDevice = nullptr;
  EFI_STATUS Whole = gBS->LocateDevicePath(&kProtoB, &Rest, &ExactDevice);
  bool RestIsEnd = IsDevicePathEnd(Rest);
  OneNodePath Stranger = {Vendor(7), EndNode()};
  Rest = &Stranger.First.Node.Header;
  EFI_HANDLE StrangerDevice = nullptr;
  EFI_STATUS NoMatch = gBS->LocateDevicePath(&kProtoB, &Rest, &StrangerDevice);
  // Has to be set again, since each look-up may have moved Rest or left it in another path.
  Rest = &Query.First.Node.Header;
  EFI_STATUS WrongProtocol = gBS->LocateDevicePath(&kProtoMissing, &Rest, &Device);
  Observe("protocols.locate-device-path",
          "1/2/3 %a %a (%a); 1/9 %a %a (%a); 1/2 %a %a (%a); 7 %a; other protocol %a", StatusName(Longest),
          HandleName(Device), RestIsThird ? "rest 3" : "rest other", StatusName(Prefix),
          HandleName(SideDevice), RestIsSecond ? "rest 9" : "rest other", StatusName(Whole),
          HandleName(ExactDevice), RestIsEnd ? "rest end" : "rest other", StatusName(NoMatch),
          StatusName(WrongProtocol));
  gBS->UninstallMultipleProtocolInterfaces(P12, &gEfiDevicePathProtocolGuid, &Deeper, &kProtoB, &gInterfaceB,
                                           nullptr);
  gBS->UninstallMultipleProtocolInterfaces(P1, &gEfiDevicePathProtocolGuid, &Path, &kProtoB, &gInterfaceB,
                                           nullptr);
  // Takes away the protocol h1 has carried since the first step, and with it the handle.
  gBS->UninstallProtocolInterface(State.H1, &kProtoA, &gInterfaceA);
}

// In this order: each step leaves the handles as the next expects them.
constexpr void (*kDatabaseObservations[])(DatabaseState &) = {
    ObserveInstallAndHandleProtocol,
    ObserveRefused,
    ObservePerHandle,
    ObserveLocateProtocol,
    ObserveLocateHandle,
    ObserveNotify,
    ObserveUninstall,
    ObserveMultiple,
    ObserveDevicePaths,
};

// What the open-protocol observations share: the controller with protocol A
// (and a second protocol that keeps the handle while A is uninstalled), two
// holder drivers, an agent handle and a child handle.
struct OpenState {
  // Supplies the image handle that ObserveUninstallWithOpeners uses as the agent of an
  // application's exclusive open.
  const App *Self;
  EFI_HANDLE Controller;
  // The holders' bindings are installed by address, so this struct must not be copied or moved
  // while they are in the database.
  Holder HolderA;
  Holder HolderB;
  // The binding handle of HolderA. Observations pass it as the agent to open in that driver's
  // name; when the firmware wants the protocol back, it finds the binding there and calls
  // HolderStop.
  EFI_HANDLE DriverA;
  EFI_HANDLE DriverB;
  // A handle without a driver binding, so the firmware has no Stop to call when this agent stands
  // in the way.
  EFI_HANDLE Agent;
  EFI_HANDLE Child;
  // Written anew by each DescribeOpens call, so it has to be reported before the next one.
  char Text[200];
};

void ObserveByDriverAndInformational(OpenState &S) {
  VOID *Interface = nullptr;
  // Opened directly and not through HolderStart, so HolderA's Starts stays 0. The hold is left in
  // place for ObserveExclusive to take over.
  EFI_STATUS ByDriver = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller,
                                          EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Cleared so that AgainGives shows whether the repeated open hands out the interface, whatever
  // its status, and not what the first one left here.
  Interface = nullptr;
  EFI_STATUS Again = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  bool AgainGives = Interface == &gInterfaceA;
  EFI_STATUS Other = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverB, S.Controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  Observe("open.by-driver", "first %a, again %a (%a), another driver %a", StatusName(ByDriver),
          StatusName(Again), AgainGives ? "with the interface" : "without it", StatusName(Other));

  EFI_STATUS Get1 = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The same agent, controller and attributes as the open before, to show in the description below
  // whether the firmware adds an entry or raises the open count.
  EFI_STATUS Get2 = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_STATUS Test = gBS->OpenProtocol(S.Controller, &kProtoA, nullptr, S.Agent, S.Controller,
                                      EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  EFI_STATUS TestMissing = gBS->OpenProtocol(S.Controller, &kProtoMissing, nullptr, S.Agent, S.Controller,
                                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // The driver is the agent and the child takes the controller's place, as a bus driver opens its
  // parent's protocol for a child it made.
  EFI_STATUS ByChild = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Child,
                                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  Observe("open.informational", "get %a, get again %a, test %a, test missing %a, by child %a",
          StatusName(Get1), StatusName(Get2), StatusName(Test), StatusName(TestMissing), StatusName(ByChild));
  DescribeOpens(S.Controller, &kProtoA, S.Text, sizeof(S.Text));
  Observe("open.information", "%a", S.Text);
}

void ObserveOpenRefused(OpenState &S) {
  VOID *Interface = nullptr;
  EFI_STATUS NoAttributes = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller, 0);
  EFI_STATUS Mixed = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                                       EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  EFI_STATUS NoInterface = gBS->OpenProtocol(S.Controller, &kProtoA, nullptr, S.Agent, S.Controller,
                                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_STATUS NoAgent = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, nullptr, S.Controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_STATUS ChildIsSelf = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller,
                                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EFI_STATUS NotAHandle = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, &gInterfaceA, S.Controller,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_STATUS BogusController = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, &gInterfaceB,
                                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // An accepted open would leave an additional entry and show up in the later descriptions of the
  // controller's opens, so it is closed with the same odd controller value.
  if (!EFI_ERROR(BogusController)) {
    gBS->CloseProtocol(S.Controller, &kProtoA, S.Agent, &gInterfaceB);
  }
  // On a handle of its own: the entry of an agent that is no handle cannot be closed.
  EFI_STATUS BogusAgent = gBS->OpenProtocol(S.Child, &kProtoB, &Interface, &gInterfaceB, nullptr,
                                            EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  Observe("open.informational-checks",
          "get with a controller that is no handle %a, by handle with an agent that "
          "is no handle %a",
          StatusName(BogusController), StatusName(BogusAgent));
  Observe("open.refused",
          "no attributes %a, two attributes %a, no interface pointer %a, no agent %a, "
          "child is the controller %a, agent not a handle %a",
          StatusName(NoAttributes), StatusName(Mixed), StatusName(NoInterface), StatusName(NoAgent),
          StatusName(ChildIsSelf), StatusName(NotAHandle));
}

// An exclusive driver open stops the driver that holds the protocol.
void ObserveExclusive(OpenState &S) {
  VOID *Interface = nullptr;
  // DriverA still holds the protocol from the first observation. The firmware should disconnect
  // it, which calls HolderStop, and then grant the open to DriverB. Stops has been 0 since
  // InstallHolder, so the figure reported belongs to this takeover.
  EFI_STATUS Exclusive = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverB, S.Controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  Observe("open.exclusive-takes-over", "%a, holder stopped %u times", StatusName(Exclusive),
          static_cast<unsigned>(S.HolderA.Stops));
  // DriverB now holds the protocol by driver and exclusively, and this hold must last through the
  // next three opens; ObserveClose releases it.
  EFI_STATUS ExclusiveAgain = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                                                EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EFI_STATUS DriverWhileExclusive = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA,
                                                      S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_STATUS GetWhileExclusive = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  Observe("open.while-exclusive", "exclusive %a, by driver %a, get %a", StatusName(ExclusiveAgain),
          StatusName(DriverWhileExclusive), StatusName(GetWhileExclusive));
  DescribeOpens(S.Controller, &kProtoA, S.Text, sizeof(S.Text));
  Observe("open.information-after-exclusive", "%a", S.Text);
}

void ObserveClose(OpenState &S) {
  // CloseProtocol takes no attributes: agent and controller alone pick what is closed. So the
  // second call, with the same pair, should find nothing left.
  EFI_STATUS Closed = gBS->CloseProtocol(S.Controller, &kProtoA, S.DriverB, S.Controller);
  EFI_STATUS ClosedAgain = gBS->CloseProtocol(S.Controller, &kProtoA, S.DriverB, S.Controller);
  EFI_STATUS CloseMissing = gBS->CloseProtocol(S.Controller, &kProtoMissing, S.DriverB, S.Controller);
  EFI_STATUS CloseAgentless = gBS->CloseProtocol(S.Controller, &kProtoA, nullptr, S.Controller);
  Observe("open.close", "%a, again %a, other protocol %a, no agent %a", StatusName(Closed),
          StatusName(ClosedAgain), StatusName(CloseMissing), StatusName(CloseAgentless));
  // What is left: the agent's GET_PROTOCOL and the child's entry.
  gBS->CloseProtocol(S.Controller, &kProtoA, S.Agent, S.Controller);
  gBS->CloseProtocol(S.Controller, &kProtoA, S.DriverA, S.Child);
  // Shows whether the closes have emptied the list, which gives the uninstall observations a known
  // start.
  DescribeOpens(S.Controller, &kProtoA, S.Text, sizeof(S.Text));
  Observe("open.information-after-close", "%a", S.Text);
}

// Uninstalling with openers: informational opens do not hold it, a driver
// is stopped first, an exclusive non-driver open holds it; a plain
// exclusive open by an application also takes the protocol from the driver
// that holds it.
void ObserveUninstallWithOpeners(OpenState &S) {
  VOID *Interface = nullptr;
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller,
                    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_STATUS UninstallGet = gBS->UninstallProtocolInterface(S.Controller, &kProtoA, &gInterfaceA);
  // The handle has outlived the uninstall thanks to its other protocol, so protocol A goes back on
  // the same controller for the next case.
  gBS->InstallProtocolInterface(&S.Controller, &kProtoA, EFI_NATIVE_INTERFACE, &gInterfaceA);
  // The takeover in ObserveExclusive has already raised this count.
  S.HolderA.Stops = 0;
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_STATUS UninstallDriver = gBS->UninstallProtocolInterface(S.Controller, &kProtoA, &gInterfaceA);
  // Saved now, because the count is cleared again for the application's case before it is
  // reported.
  UINTN DriverStops = S.HolderA.Stops;
  gBS->InstallProtocolInterface(&S.Controller, &kProtoA, EFI_NATIVE_INTERFACE, &gInterfaceA);
  // The agent has no binding to stop, so the uninstall should be refused; the look-up after it
  // checks that the protocol was not lost on the way.
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Agent, S.Controller, EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EFI_STATUS UninstallExclusive = gBS->UninstallProtocolInterface(S.Controller, &kProtoA, &gInterfaceA);
  EFI_STATUS StillThere = gBS->HandleProtocol(S.Controller, &kProtoA, &Interface);
  // This exclusive open would otherwise block the BY_DRIVER open of the next case.
  gBS->CloseProtocol(S.Controller, &kProtoA, S.Agent, S.Controller);
  S.HolderA.Stops = 0;
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_STATUS AppExclusive = gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.Self->Image, S.Controller,
                                              EFI_OPEN_PROTOCOL_EXCLUSIVE);
  UINTN AppStops = S.HolderA.Stops;
  gBS->CloseProtocol(S.Controller, &kProtoA, S.Self->Image, S.Controller);
  // If the exclusive open stopped the holder, there is nothing to close here; if it was refused,
  // this releases the driver's hold so the next step starts without it.
  gBS->CloseProtocol(S.Controller, &kProtoA, S.DriverA, S.Controller);
  Observe("open.exclusive-application", "%a, holder stopped %u times", StatusName(AppExclusive),
          static_cast<unsigned>(AppStops));
  Observe("open.uninstall-with-openers",
          "get only %a; by driver %a (holder stopped %u); exclusive %a (still "
          "installed %a)",
          StatusName(UninstallGet), StatusName(UninstallDriver), static_cast<unsigned>(DriverStops),
          StatusName(UninstallExclusive), StatusName(StillThere));
}

// A driver that will not stop keeps it.
void ObserveUninstallRefusedStop(OpenState &S) {
  VOID *Interface = nullptr;
  // Written in place, so the installed binding keeps its address and its handle. The rest is
  // reset: stops are refused and both counts are 0.
  S.HolderA = Holder{S.HolderA.Binding, &kProtoA, true, 0, 0};
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // HolderStop returns an error without closing its open, so the protocol is still in use and the
  // uninstall should fail.
  EFI_STATUS Refused = gBS->UninstallProtocolInterface(S.Controller, &kProtoA, &gInterfaceA);
  Observe("open.uninstall-refused-stop", "%a, holder stopped %u", StatusName(Refused),
          static_cast<unsigned>(S.HolderA.Stops));
  // The refused stop has left the BY_DRIVER open in place, so it is closed by hand; stops must
  // work again for the reinstall that follows.
  S.HolderA.RefuseStop = false;
  gBS->CloseProtocol(S.Controller, &kProtoA, S.DriverA, S.Controller);
}

// Reinstalling stops the driver that holds it and connects again; then
// everything the observations made goes.
void ObserveReinstallAndCleanUp(OpenState &S) {
  VOID *Interface = nullptr;
  S.HolderA.Starts = 0;
  S.HolderA.Stops = 0;
  // Both holders manage protocol A with the same version number, so either might be picked when
  // the controller is connected again. Reporting both start counts shows which one was.
  S.HolderB.Starts = 0;
  gBS->OpenProtocol(S.Controller, &kProtoA, &Interface, S.DriverA, S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The firmware should stop DriverA, replace A by A2 and connect the controller again, which goes
  // through HolderSupported and HolderStart. Unlike the direct open above, that raises Starts.
  EFI_STATUS Reinstall = gBS->ReinstallProtocolInterface(S.Controller, &kProtoA, &gInterfaceA, &gInterfaceA2);
  DescribeOpens(S.Controller, &kProtoA, S.Text, sizeof(S.Text));
  Observe("open.reinstall-with-driver", "%a, holder stopped %u, started %u (other %u); now %a",
          StatusName(Reinstall), static_cast<unsigned>(S.HolderA.Stops),
          static_cast<unsigned>(S.HolderA.Starts), static_cast<unsigned>(S.HolderB.Starts), S.Text);
  // An uninstall must name the interface that is installed: A2 after a successful reinstall, still
  // A after a failed one.
  VOID *Current = EFI_ERROR(Reinstall) ? &gInterfaceA : &gInterfaceA2;
  // With no driver and no child named, every driver is stopped, whichever holder had connected.
  // This has to come before the uninstall and before the holders' bindings are removed.
  gBS->DisconnectController(S.Controller, nullptr, nullptr);

  // Takes off the controller's two protocols in one call, so the handle goes too; a failure
  // reported here means that something still held one of them.
  EFI_STATUS Removed = gBS->UninstallMultipleProtocolInterfaces(S.Controller, &kProtoA, Current,
                                                                &kProtoNotify, &gInterfaceB, nullptr);
  RemoveHolder(&S.HolderA);
  RemoveHolder(&S.HolderB);
  gBS->UninstallProtocolInterface(S.Agent, &kProtoAgent, &gInterfaceAgent);
  gBS->UninstallProtocolInterface(S.Child, &kProtoB, &gInterfaceB);
  Observe("open.cleanup", "%a", StatusName(Removed));
}

// In this order: each step leaves the opens as the next expects them.
constexpr void (*kOpenObservations[])(OpenState &) = {
    ObserveByDriverAndInformational, ObserveOpenRefused,          ObserveExclusive,           ObserveClose,
    ObserveUninstallWithOpeners,     ObserveUninstallRefusedStop, ObserveReinstallAndCleanUp,
};

}  // namespace

void CheckProtocolDatabase() {
  ForgetHandleNames();
  // Handles start as null, so each one is made by the observation that first installs on it.
  DatabaseState State{};
  for (auto Observation : kDatabaseObservations) {
    Observation(State);
  }
}

void CheckOpenProtocol(const App &Self) {
  ForgetHandleNames();
  NameHandle(Self.Image, "app");
  // Lives on this stack frame while the firmware holds addresses inside it, so the last
  // observation must have removed both bindings before this method returns.
  OpenState S{};
  S.Self = &Self;
  // The second protocol keeps the controller's handle alive when the observations uninstall
  // protocol A and put it back.
  gBS->InstallMultipleProtocolInterfaces(&S.Controller, &kProtoA, &gInterfaceA, &kProtoNotify, &gInterfaceB,
                                         nullptr);
  NameHandle(S.Controller, "ctl");
  // Both holders are set up for protocol A, so they compete for the same controller: A starts as
  // the holder, and B is the rival that is refused and then takes over.
  S.DriverA = InstallHolder(&S.HolderA, Self.Image, &kProtoA);
  S.DriverB = InstallHolder(&S.HolderB, Self.Image, &kProtoA);
  NameHandle(S.DriverA, "drvA");
  NameHandle(S.DriverB, "drvB");
  gBS->InstallProtocolInterface(&S.Agent, &kProtoAgent, EFI_NATIVE_INTERFACE, &gInterfaceAgent);
  NameHandle(S.Agent, "agent");
  gBS->InstallProtocolInterface(&S.Child, &kProtoB, EFI_NATIVE_INTERFACE, &gInterfaceB);
  NameHandle(S.Child, "child");
  // The last observation also cleans up, so the list has to run to its end.
  for (auto Observation : kOpenObservations) {
    Observation(S);
  }
}

}  // namespace conformance
