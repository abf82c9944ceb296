/*
 * Drives the handle and protocol services of a simulated firmware through the boot services table
 * and checks statuses, returned pointers and the bookkeeping behind them. The tests install plain
 * integers as interfaces, so what counts is which pointer comes back for which handle and GUID.
 * State builds up within a test: an open, an install or a registration made early decides what a
 * later call answers, so the order of calls matters. The simulator object is asked directly where
 * the boot services have no matching query, such as whether a handle is still alive.
 */
#include <vector>

#include "hostfw/Fixture.h"
#include "uefi/DevicePathProtocols.h"

namespace hostfw {
namespace {

// The two GUIDs differ in their first field alone, so a lookup has to compare that field to tell
// them apart.
constexpr EFI_GUID kProtoA = {0xA0000001, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtoB = {0xB0000002, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};

class ProtocolTest : public FirmwareTest {
 protected:
  // The values are never read; the three distinct addresses are what the tests compare. The third
  // one serves as a second interface for a GUID that is already installed, or as a wrong one.
  int IfaceA = 1, IfaceB = 2, IfaceC = 3;
};

TEST_F(ProtocolTest, HandleDisappearsWithItsLastProtocol) {
  EFI_HANDLE Handle = nullptr;
  // A null handle asks for a new one, which is written back to Handle. The closing nullptr ends
  // the list of GUID and interface pairs.
  ASSERT_EQ(BS()->InstallMultipleProtocolInterfaces(&Handle, &kProtoA, &IfaceA, &kProtoB, &IfaceB, nullptr),
            EFI_SUCCESS);
  ASSERT_TRUE(Fw->IsHandle(Handle));
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  // The returned array is allocated for the caller, hence the FreePool below. The GUIDs are
  // expected in the order of installation.
  ASSERT_EQ(BS()->ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(SameGuid(*Guids[0], kProtoA));
  EXPECT_TRUE(SameGuid(*Guids[1], kProtoB));
  BS()->FreePool(Guids);
  // An uninstall must match both the GUID and the interface pointer. The refused call has to leave
  // A in place, or the next uninstall would fail.
  EXPECT_EQ(BS()->UninstallProtocolInterface(Handle, &kProtoA, &IfaceB), EFI_NOT_FOUND);  // wrong interface
  ASSERT_EQ(BS()->UninstallProtocolInterface(Handle, &kProtoA, &IfaceA), EFI_SUCCESS);
  EXPECT_TRUE(Fw->IsHandle(Handle));
  ASSERT_EQ(BS()->UninstallProtocolInterface(Handle, &kProtoB, &IfaceB), EFI_SUCCESS);
  EXPECT_FALSE(Fw->IsHandle(Handle));
  VOID *Interface = nullptr;
  // Handle still holds the old value, because the uninstall takes it by value. A dead handle gives
  // EFI_INVALID_PARAMETER, while a live handle without the protocol gives EFI_UNSUPPORTED, as the
  // next test shows.
  EXPECT_EQ(BS()->HandleProtocol(Handle, &kProtoB, &Interface), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, MultipleFormsAreAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&Handle, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  // B is new, A is a duplicate: nothing of the call stays.
  EXPECT_EQ(BS()->InstallMultipleProtocolInterfaces(&Handle, &kProtoB, &IfaceB, &kProtoA, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  VOID *Interface = nullptr;
  // EFI_UNSUPPORTED says that the handle is alive and B, installed first in the failed call, was
  // taken off again.
  EXPECT_EQ(BS()->HandleProtocol(Handle, &kProtoB, &Interface), EFI_UNSUPPORTED);
  ASSERT_EQ(BS()->InstallProtocolInterface(&Handle, &kProtoB, EFI_NATIVE_INTERFACE, &IfaceB), EFI_SUCCESS);
  // A matches, B has the wrong interface: A comes back.
  EXPECT_EQ(BS()->UninstallMultipleProtocolInterfaces(Handle, &kProtoA, &IfaceA, &kProtoB, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  ASSERT_TRUE(Fw->IsHandle(Handle));
  EXPECT_EQ(BS()->HandleProtocol(Handle, &kProtoA, &Interface), EFI_SUCCESS);
  // The restored A must carry the very pointer it had before, not just the GUID.
  EXPECT_EQ(Interface, &IfaceA);
  EXPECT_EQ(BS()->UninstallMultipleProtocolInterfaces(Handle, &kProtoA, &IfaceA, &kProtoB, &IfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Fw->IsHandle(Handle));
}

TEST_F(ProtocolTest, OpenProtocolConflicts) {
  EFI_HANDLE Controller = Fw->AddController(DevicePathBuilder().Pci(1, 0));
  ASSERT_EQ(BS()->InstallProtocolInterface(&Controller, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  // The agents need to be live handles, and installing B on a null handle is a simple way to get
  // them. B plays no part in the conflicts over A.
  EFI_HANDLE Agent1 = nullptr, Agent2 = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&Agent1, &kProtoB, EFI_NATIVE_INTERFACE, &IfaceB), EFI_SUCCESS);
  ASSERT_EQ(BS()->InstallProtocolInterface(&Agent2, &kProtoB, EFI_NATIVE_INTERFACE, &IfaceC), EFI_SUCCESS);
  VOID *Interface = nullptr;
  // The rows run in order on one controller and build on each other: the by-driver open of the
  // first row causes EFI_ALREADY_STARTED for the same agent in the second and EFI_ACCESS_DENIED
  // for the other agent in the third. Reordering them changes the expected results.
  struct Case {
    EFI_HANDLE Agent;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } Cases[] = {
      {Agent1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS},
      {Agent1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
      {Agent2, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
      {Agent2, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
      {Agent2, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      {Agent2, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_INVALID_PARAMETER},
      {Agent2, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    // Cleared for each row, so that a pointer left by an earlier success cannot hide a refusal
    // that writes one.
    Interface = nullptr;
    EXPECT_EQ(BS()->OpenProtocol(Controller, &kProtoA, &Interface, C.Agent, Controller, C.Attributes), C.Expected)
        << "attributes " << C.Attributes;
    // A test-protocol open succeeds without handing out the interface, so it belongs with the null
    // cases.
    if (C.Expected == EFI_SUCCESS && C.Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      EXPECT_EQ(Interface, &IfaceA);
    } else {
      // Refusals, and a driver's second open, leave no interface behind.
      EXPECT_EQ(Interface, nullptr) << "attributes " << C.Attributes;
    }
  }
  // Agent1 is not a driver (no binding), so an exclusive open cannot take it away.
  EXPECT_EQ(BS()->OpenProtocol(Controller, &kProtoA, &Interface, Agent2, Controller, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(BS()->OpenProtocol(Controller, &kProtoB, &Interface, Agent1, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  // The last row of the table left Interface null, so this covers both refused opens above.
  EXPECT_EQ(Interface, nullptr);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BS()->OpenProtocolInformation(Controller, &kProtoA, &Info, &Count), EFI_SUCCESS);
  // The by-driver, get-protocol and test-protocol opens, in that order.
  ASSERT_EQ(Count, 3u);
  // Five of the nine opens so far were refused or repeated a driver's open, and one asked for a
  // protocol the controller lacks; none of those has an entry.
  EXPECT_EQ(Info[0].AgentHandle, Agent1);
  EXPECT_EQ(Info[0].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Info[1].Attributes, (UINT32)EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Info[2].AgentHandle, Agent2);
  EXPECT_EQ(Info[2].Attributes, (UINT32)EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  EXPECT_EQ(Info[2].OpenCount, 1u);
  BS()->FreePool(Info);
  // The same test open again counts up its entry.
  EXPECT_EQ(BS()->OpenProtocol(Controller, &kProtoA, nullptr, Agent2, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  // Entries are matched by agent, controller and attributes, so the repeated open adds no fourth
  // entry but raises the count of the third from 1 to 2.
  auto Entries = Fw->OpenEntries(Controller, kProtoA);
  ASSERT_EQ(Entries.size(), 3u);
  EXPECT_EQ(Entries[2].OpenCount, 2u);
  // Closing removes the agent's entries; a second close finds nothing.
  EXPECT_EQ(BS()->CloseProtocol(Controller, &kProtoA, Agent1, Controller), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseProtocol(Controller, &kProtoA, Agent1, Controller), EFI_NOT_FOUND);
  // With the entry of Agent1 gone, Agent2 gets the by-driver open it was denied before, although
  // its own get and test entries are still there.
  EXPECT_EQ(BS()->OpenProtocol(Controller, &kProtoA, &Interface, Agent2, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseProtocol(Controller, &kProtoA, Agent2, Controller), EFI_SUCCESS);
  BS()->UninstallProtocolInterface(Agent1, &kProtoB, &IfaceB);
  BS()->UninstallProtocolInterface(Agent2, &kProtoB, &IfaceC);
}

TEST_F(ProtocolTest, LocateHandleProtocolAndNotify) {
  EFI_EVENT Event = nullptr;
  // Type 0 and no notify function make a plain event that is polled with CheckEvent.
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  // The registration must come before the installs, since it reports handles that gain the
  // protocol afterwards.
  ASSERT_EQ(BS()->RegisterProtocolNotify(&kProtoA, Event, &Registration), EFI_SUCCESS);
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&H1, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  ASSERT_EQ(BS()->InstallProtocolInterface(&H2, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceB), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(Event), EFI_SUCCESS);

  UINTN Size = 0;
  // A zero size is the usual first call: it fails but reports the bytes needed, here two handles.
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, &kProtoA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Found[4] = {};
  Size = sizeof(Found);
  ASSERT_EQ(BS()->LocateHandle(ByProtocol, &kProtoA, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], H1);
  EXPECT_EQ(Found[1], H2);
  // By registration: one new handle per call, then none.
  for (EFI_HANDLE Expected : {H1, H2}) {
    // Size is the capacity in bytes on entry and the bytes used on return, so it has to be set
    // again before each call.
    Size = sizeof(Found);
    ASSERT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof(EFI_HANDLE));
    EXPECT_EQ(Found[0], Expected);
  }
  Size = sizeof(Found);
  EXPECT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_NOT_FOUND);

  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(BS()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Count, Fw->HandleCount());
  BS()->FreePool(Buffer);
  EXPECT_EQ(BS()->LocateHandleBuffer(ByProtocol, &kProtoB, nullptr, &Count, &Buffer), EFI_NOT_FOUND);

  VOID *Interface = nullptr;
  // Without a registration the first handle that has A answers, which is H1 with IfaceA.
  ASSERT_EQ(BS()->LocateProtocol(&kProtoA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &IfaceA);
  EFI_HANDLE H3 = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&H3, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceC), EFI_SUCCESS);
  // The loop above used up H1 and H2 for this registration, so H3 is the one new handle left and
  // the call after this finds none.
  ASSERT_EQ(BS()->LocateProtocol(&kProtoA, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &IfaceC);
  EXPECT_EQ(BS()->LocateProtocol(&kProtoA, Registration, &Interface), EFI_NOT_FOUND);

  // Reinstalling announces the new interface to the registration.
  ASSERT_EQ(BS()->ReinstallProtocolInterface(H3, &kProtoA, &IfaceC, &IfaceB), EFI_SUCCESS);
  ASSERT_EQ(BS()->LocateProtocol(&kProtoA, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &IfaceB);

  BS()->CloseEvent(Event);
  Size = sizeof(Found);
  // Closing the event ends its registration. The key is now invalid, which differs from
  // EFI_NOT_FOUND for a valid key with nothing new.
  EXPECT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_INVALID_PARAMETER);
  BS()->UninstallProtocolInterface(H1, &kProtoA, &IfaceA);
  BS()->UninstallProtocolInterface(H2, &kProtoA, &IfaceB);
  // H3 has carried IfaceB since the reinstall, so passing IfaceC would not match.
  BS()->UninstallProtocolInterface(H3, &kProtoA, &IfaceB);
}

TEST_F(ProtocolTest, LocateDevicePathTakesTheLongestWholeNodeMatch) {
  // The three handles form a chain of ACPI, PCI and MAC nodes. Protocol A goes on the upper two,
  // which makes the deepest handle on the path differ from the deepest one with A.
  EFI_HANDLE Root = Fw->AddController(DevicePathBuilder().Acpi(0x0A0341D0, 0));
  EFI_HANDLE Nic = Fw->AddChildController(Root, DevicePathBuilder().Pci(2, 0));
  EFI_HANDLE Mac = Fw->AddChildController(Nic, DevicePathBuilder().Mac({2, 0, 0, 0xAB, 0x12, 0xCD}));
  ASSERT_EQ(BS()->InstallProtocolInterface(&Root, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  ASSERT_EQ(BS()->InstallProtocolInterface(&Nic, &kProtoA, EFI_NATIVE_INTERFACE, &IfaceB), EFI_SUCCESS);

  // Target: the MAC node under PCI 2.0, followed by a file node nobody has.
  std::vector<uint8_t> Target = DevicePathBuilder()
                                    .Acpi(0x0A0341D0, 0)
                                    .Pci(2, 0)
                                    .Mac({2, 0, 0, 0xAB, 0x12, 0xCD})
                                    .File(u"kernel")
                                    .Bytes();
  auto *Start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  // The call moves Path forward to the unmatched rest, so Start keeps the beginning for the later
  // lookups.
  EFI_DEVICE_PATH_PROTOCOL *Path = Start;
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(BS()->LocateDevicePath(&kProtoA, &Path, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Nic);  // the MAC handle lacks protocol A
  // The ACPI node takes 12 bytes and the PCI node 6, so the rest starts at offset 18 with the MAC
  // node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Path) - Target.data(), 12 + 6);
  EXPECT_EQ(Path->Type, MESSAGING_DEVICE_PATH);

  Path = Start;
  ASSERT_EQ(BS()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Device), EFI_SUCCESS);
  // The MAC handle does have a device path, so the match goes one node deeper and leaves the file
  // node.
  EXPECT_EQ(Device, Mac);
  EXPECT_EQ(Path->Type, MEDIA_DEVICE_PATH);

  // A node that only shares a prefix of bytes does not match.
  std::vector<uint8_t> Other = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(3, 0).Bytes();
  Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other.data());
  ASSERT_EQ(BS()->LocateDevicePath(&kProtoA, &Path, &Device), EFI_SUCCESS);
  // PCI 3.0 has the same type and length as the node of Nic but another device number, so the
  // match stops after the ACPI node.
  EXPECT_EQ(Device, Root);
  constexpr EFI_GUID kNobody = {0xDEAD, 0, 0, {0}};
  Path = Start;
  EXPECT_EQ(BS()->LocateDevicePath(&kNobody, &Path, &Device), EFI_NOT_FOUND);

  // The same device path cannot be installed on a second new handle.
  EFI_HANDLE Duplicate = nullptr;
  // The path comes from Nic itself, so its contents are certainly in use already.
  EXPECT_EQ(BS()->InstallMultipleProtocolInterfaces(&Duplicate, &gEfiDevicePathProtocolGuid, Fw->DevicePathOf(Nic),
                                                    nullptr),
            EFI_ALREADY_STARTED);
  BS()->UninstallProtocolInterface(Root, &kProtoA, &IfaceA);
  BS()->UninstallProtocolInterface(Nic, &kProtoA, &IfaceB);
}

}  // namespace
}  // namespace hostfw
