// The helpers: masks and classes, the seed, list primitives, driver-model
// helpers, the link address text and the deferred procedure calls.
#include <cstring>
#include <string>

#include "hostfw/DevicePathBuilder.h"
#include "netlib/DpcLib.h"
#include "netlib/DriverModel.h"
#include "netlib/LinkAddress.h"
#include "netlib/NetAddress.h"
#include "netlib/NetList.h"
#include "netlib/RandomSeed.h"
#include "netlib/ServiceChild.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "tests/netlib/NetlibTestSupport.h"
#include "uefi/ComponentName.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/DriverBinding.h"
#include "uefi/SimpleNetwork.h"

namespace netlib_test {
namespace {

using DxeNetLibTest = NetlibTest;

// Checks the small network helpers against worked values and against a host-side firmware reached
// through gBS and the fixture's Fw(). The fakes keep a protocol structure and the state behind it
// in one local object, and the plain callbacks reach their record through the VOID context
// pointer. The firmware stores interface pointers, not copies, so every test that installs a
// protocol has it removed again before the local object behind it goes out of scope. Addresses are
// built by Ip as plain 32-bit numbers with the first octet on top.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) {
  // Ip(10, 1, 2, 3) gives 0x0A010203. Each argument must stay within 0 to 255, or its upper bits
  // run into the octet to its left.
  return (A << 24) | (B << 16) | (C << 8) | D;
}

TEST_F(DxeNetLibTest, MasksAndClasses) {
  // The index is the prefix length itself and both ends count: 0 selects no bits and 32 selects
  // all, so the table needs 33 entries.
  EXPECT_EQ(gNetPrefixMask[0], 0u);
  EXPECT_EQ(gNetPrefixMask[8], 0xFF000000u);
  EXPECT_EQ(gNetPrefixMask[24], 0xFFFFFF00u);
  EXPECT_EQ(gNetPrefixMask[32], 0xFFFFFFFFu);
  EXPECT_EQ(MaskToPrefixLength(Ip(255, 255, 255, 0)), 24u);
  EXPECT_EQ(MaskToPrefixLength(0), 0u);
  EXPECT_EQ(MaskToPrefixLength(0xFFFFFFFF), 32u);
  // 0xFF00FF00 has 16 bits set but with a gap between them. It must be reported as no prefix at
  // all, not as length 16.
  EXPECT_EQ(MaskToPrefixLength(Ip(255, 0, 255, 0)), NET_PREFIX_INVALID);

  // The class follows from the leading bits, and most samples sit at the edges: 127 is 01111111
  // and still class A, 128 is 10000000 and the first class B, 191 the last B, 223 the last C, 239
  // the last D.
  EXPECT_EQ(AddressClass(Ip(127, 0, 0, 1)), NetClassA);
  EXPECT_EQ(AddressClass(Ip(128, 0, 0, 1)), NetClassB);
  EXPECT_EQ(AddressClass(Ip(191, 255, 0, 1)), NetClassB);
  EXPECT_EQ(AddressClass(Ip(223, 1, 1, 1)), NetClassC);
  EXPECT_EQ(AddressClass(Ip(239, 1, 1, 1)), NetClassD);
  EXPECT_EQ(AddressClass(Ip(240, 0, 0, 1)), NetClassE);

  struct Case {
    UINT32 Address, Mask;
    bool Unicast;
  };
  const UINT32 Slash24 = Ip(255, 255, 255, 0);
  const Case Cases[] = {
      {Ip(10, 1, 2, 3), 0, true},          {Ip(10, 0, 0, 0), 0, false},
      {Ip(10, 255, 255, 255), 0, false},   {Ip(172, 16, 255, 255), 0, false},
      {Ip(192, 168, 1, 1), 0, true},       {Ip(192, 168, 1, 255), 0, false},
      {Ip(224, 0, 0, 1), 0, false},        {0, 0, false},
      {Ip(10, 1, 2, 255), Slash24, false}, {Ip(10, 1, 2, 0), Slash24, false},
      {Ip(10, 1, 2, 3), Slash24, true},    {Ip(240, 1, 2, 3), Slash24, false},
  };
  for (const Case &C : Cases) {
    // Comparing with FALSE first turns the BOOLEAN into a bool, so a nonzero result other than 1
    // still counts as true.
    EXPECT_EQ(IsUnicastAddress(C.Address, C.Mask) != FALSE, C.Unicast)
        << std::hex << C.Address << "/" << C.Mask;
  }
}

TEST_F(DxeNetLibTest, RandomSeedMixesClockAndMonotonicCount) {
  EFI_TIME Time = {};
  Time.Year = 2024;
  Time.Month = 6;
  Time.Day = 7;
  Time.Hour = 13;
  Time.Minute = 45;
  Time.Second = 30;
  Time.Nanosecond = 123456;
  Fw().SetTime(Time);
  // The part of the seed the clock fixes: the inverted hour, day, minute and second in one byte
  // each, here 0xF2072D1E, XORed with the nanoseconds and the shifted year, 0x21640, which gives
  // 0xF2053B5E. The month is set above but takes no part.
  const UINT32 ClockPart = (((~13u) & 0xFF) << 24 | 7u << 16 | 45u << 8 | 30u) ^ (123456u ^ (2024u << 7));
  UINT64 Before = 0;
  UINT64 After = 0;
  ASSERT_EQ(gBS->GetNextMonotonicCount(&Before), EFI_SUCCESS);
  UINT32 Seed = RandomSeed();
  ASSERT_EQ(gBS->GetNextMonotonicCount(&After), EFI_SUCCESS);
  // Unsigned subtraction undoes the addition of the count even if the sum wrapped. Drawing a count
  // before and after the call brackets the one the seed used, hence the strict comparisons below.
  UINT32 Count = Seed - ClockPart;
  EXPECT_GT(Count, (UINT32)Before);
  EXPECT_LT(Count, (UINT32)After);
}

TEST_F(DxeNetLibTest, ListPrimitives) {
  LIST_ENTRY Head;
  LIST_ENTRY Nodes[3];
  InitializeListHead(&Head);
  EXPECT_EQ(ListTakeFirst(&Head), nullptr);
  ListInsertBefore(&Head, &Nodes[2]);      // before the head: at the tail
  ListInsertBefore(&Nodes[2], &Nodes[0]);  // 0, 2
  ListInsertBefore(&Nodes[2], &Nodes[1]);  // 0, 1, 2
  EXPECT_EQ(ListLength(&Head), 3u);
  EXPECT_EQ(ListTakeFirst(&Head), &Nodes[0]);
  EXPECT_EQ(ListTakeFirst(&Head), &Nodes[1]);
  // With nodes 0 and 1 taken, node 2 is first and last at once, so the head's backward link must
  // name it as well as the forward one.
  EXPECT_EQ(Head.BackLink, &Nodes[2]);
  EXPECT_EQ(ListTakeFirst(&Head), &Nodes[2]);
  EXPECT_TRUE(IsListEmpty(&Head));
}

// Tells DestroyOne how to behave and records what it did. Calls is also the input to the
// RemoveEvery rule, so each scenario starts with a fresh object.
struct Destroyer {
  int Calls = 0;
  int RemoveEvery = 0;  // remove on every n-th call; 0: never
  EFI_STATUS FailWith = EFI_SUCCESS;
};

EFI_STATUS EFIAPI DestroyOne(LIST_ENTRY *Entry, VOID *Context) {
  auto *D = static_cast<Destroyer *>(Context);
  D->Calls++;
  // A failing call is counted but leaves its entry linked, so the list is still intact when the
  // error comes back.
  if (D->FailWith != EFI_SUCCESS) {
    return D->FailWith;
  }
  if (D->RemoveEvery != 0 && D->Calls % D->RemoveEvery == 0) {
    RemoveEntryList(Entry);
  }
  return EFI_SUCCESS;
}

TEST_F(DxeNetLibTest, DestroyAllInListRepeatsUntilNothingChanges) {
  LIST_ENTRY Head;
  LIST_ENTRY Nodes[4];
  InitializeListHead(&Head);
  // A value no walk here can produce, so reading 0 afterwards proves that the count is written
  // even for an empty list.
  UINTN Left = 99;
  Destroyer None;
  EXPECT_EQ(DestroyAllInList(&Head, DestroyOne, &None, &Left), EFI_SUCCESS);
  EXPECT_EQ(None.Calls, 0);
  EXPECT_EQ(Left, 0u);

  InsertTailList(&Head, &Nodes[0]);
  Destroyer Keeper;
  EXPECT_EQ(DestroyAllInList(&Head, DestroyOne, &Keeper, &Left), EFI_SUCCESS);
  // One entry that stays is offered twice: the walk is repeated until a pass leaves the list's
  // length as it was.
  EXPECT_EQ(Keeper.Calls, 2);
  EXPECT_EQ(Left, 1u);

  for (int Index = 1; Index < 4; Index++) {
    InsertTailList(&Head, &Nodes[Index]);
  }
  Destroyer Every;
  Every.RemoveEvery = 1;
  EXPECT_EQ(DestroyAllInList(&Head, DestroyOne, &Every, &Left), EFI_SUCCESS);
  EXPECT_EQ(Every.Calls, 4);
  EXPECT_EQ(Left, 0u);
  EXPECT_TRUE(IsListEmpty(&Head));

  // Every second call removes its entry: all go, over several walks.
  for (int Index = 0; Index < 4; Index++) {
    InsertTailList(&Head, &Nodes[Index]);
  }
  Destroyer Half;
  Half.RemoveEvery = 2;
  // The four removals fall on calls 2, 4, 6 and 8, so entries kept by one call have to be offered
  // again. The null last argument shows that the remaining count is optional.
  EXPECT_EQ(DestroyAllInList(&Head, DestroyOne, &Half, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Head));

  InsertTailList(&Head, &Nodes[0]);
  Destroyer Failing;
  Failing.FailWith = EFI_DEVICE_ERROR;
  EXPECT_EQ(DestroyAllInList(&Head, DestroyOne, &Failing, &Left), EFI_DEVICE_ERROR);
  // The first error ends the walk: a single call, and the callback's own status is returned.
  EXPECT_EQ(Failing.Calls, 1);
  EXPECT_EQ(DestroyAllInList(nullptr, DestroyOne, &Failing, &Left), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DestroyAllInList(&Head, nullptr, &Failing, &Left), EFI_INVALID_PARAMETER);
}

TEST_F(DxeNetLibTest, HandleInBuffer) {
  // Only the addresses of these integers serve as handles; their values are not read.
  int A, B;
  EFI_HANDLE Handles[] = {&A, &B};
  EXPECT_TRUE(HandleInBuffer(&B, 2, Handles));
  EXPECT_FALSE(HandleInBuffer(&B, 1, Handles));
  EXPECT_FALSE(HandleInBuffer(&A, 0, Handles));
  EXPECT_FALSE(HandleInBuffer(&A, 2, nullptr));
}

// A simple network protocol whose mode carries a given link address.
struct FakeSnp {
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol = {};
  explicit FakeSnp(std::initializer_list<UINT8> Address) {
    Mode.HwAddressSize = (UINT32)Address.size();
    std::copy(Address.begin(), Address.end(), Mode.CurrentAddress.Addr);
    // The protocol points into this same object, so a copied FakeSnp would still refer to the
    // first one's Mode.
    Protocol.Mode = &Mode;
  }
};

// Takes ownership of a null-terminated pool string: the text is copied before the pool block is
// freed, so the caller keeps no pointer into it.
std::u16string TakeText(CHAR16 *Text) {
  std::u16string Out(Text);
  FreePool(Text);
  return Out;
}

TEST_F(DxeNetLibTest, LinkAddressTextWithAndWithoutVlan) {
  FakeSnp Snp({0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD});
  EFI_HANDLE Nic =
      Fw().AddController(hostfw::DevicePathBuilder().Pci(2, 0).Mac({0x02, 0x00, 0x00, 0xAB, 0x12, 0xCD}));
  ASSERT_EQ(gBS->InstallProtocolInterface(&Nic, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Snp.Protocol),
            EFI_SUCCESS);
  // The child's path extends the NIC's with a VLAN node. It carries no network protocol itself, so
  // FindSnpHandle has to climb to the NIC, while FindVlanId finds the 5 on the child's own path.
  EFI_HANDLE Vlan = Fw().AddChildController(Nic, hostfw::DevicePathBuilder().Vlan(5));
  EFI_HANDLE Lonely = Fw().AddController(hostfw::DevicePathBuilder().Pci(3, 0));

  EXPECT_EQ(FindVlanId(Nic), 0);
  EXPECT_EQ(FindVlanId(Vlan), 5);
  EXPECT_EQ(FindSnpHandle(Vlan, nullptr), Nic);
  EXPECT_EQ(FindSnpHandle(Lonely, nullptr), nullptr);

  CHAR16 *Text = nullptr;
  ASSERT_EQ(LinkAddressText(Nic, nullptr, &Text), EFI_SUCCESS);
  EXPECT_EQ(TakeText(Text), u"020000AB12CD");
  ASSERT_EQ(LinkAddressText(Vlan, nullptr, &Text), EFI_SUCCESS);
  // Two hex digits for each address byte, then a backslash and the VLAN id padded to four digits.
  // Id 0 means no VLAN, which is why the NIC's own text above has no suffix.
  EXPECT_EQ(TakeText(Text), u"020000AB12CD\\0005");
  EXPECT_NE(LinkAddressText(Lonely, nullptr, &Text), EFI_SUCCESS);

  ASSERT_EQ(gBS->UninstallProtocolInterface(Nic, &gEfiSimpleNetworkProtocolGuid, &Snp.Protocol), EFI_SUCCESS);
}

// A service binding that counts its children.
struct FakeService {
  // Must stay the first member, because the static functions cast the protocol pointer straight
  // back to the whole object.
  EFI_SERVICE_BINDING_PROTOCOL Protocol = {Create, Destroy};
  // Both the number of children and the index of the next free slot in Handles, so at most four
  // children can exist at a time.
  int Live = 0;
  int Handles[4] = {};
  static EFI_STATUS EFIAPI Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    auto *Self = reinterpret_cast<FakeService *>(This);
    *Child = &Self->Handles[Self->Live++];
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    auto *Self = reinterpret_cast<FakeService *>(This);
    // Only the newest child can go: with Live at 1 that is &Handles[0]. With Live at 0 the first
    // test stops the index from becoming -1.
    if (Self->Live == 0 || Child != &Self->Handles[Self->Live - 1]) {
      return EFI_INVALID_PARAMETER;
    }
    Self->Live--;
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(FakeService, Protocol) == 0);

constexpr EFI_GUID kTestServiceGuid = {
    0x5D3E7A10, 0x1B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

TEST_F(DxeNetLibTest, ServiceChildPair) {
  FakeService Service;
  EFI_HANDLE Controller = Fw().AddController(hostfw::DevicePathBuilder().Pci(4, 0));
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&Controller, &kTestServiceGuid, EFI_NATIVE_INTERFACE, &Service.Protocol),
      EFI_SUCCESS);
  EFI_HANDLE Image = Fw().CoreImage();
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(MakeServiceChild(Controller, Image, &kTestServiceGuid, &Child), EFI_SUCCESS);
  EXPECT_EQ(Child, &Service.Handles[0]);
  EXPECT_EQ(Service.Live, 1);
  EXPECT_EQ(DropServiceChild(Controller, Image, &kTestServiceGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Service.Live, 0);
  // The child is already gone, so the fake refuses with Live at 0 and that status comes through to
  // the caller.
  EXPECT_EQ(DropServiceChild(Controller, Image, &kTestServiceGuid, Child), EFI_INVALID_PARAMETER);

  EFI_HANDLE Other = Fw().AddController(hostfw::DevicePathBuilder().Pci(5, 0));
  // Other has no service binding under this GUID, so no child can be made.
  EXPECT_EQ(MakeServiceChild(Other, Image, &kTestServiceGuid, &Child), EFI_UNSUPPORTED);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Controller, &kTestServiceGuid, &Service.Protocol), EFI_SUCCESS);
}

TEST_F(DxeNetLibTest, FindDriverOwnerReturnsTheByDriverController) {
  int Interface = 0;
  EFI_HANDLE Child = Fw().AddController(hostfw::DevicePathBuilder().Pci(6, 0));
  ASSERT_EQ(gBS->InstallProtocolInterface(&Child, &kTestServiceGuid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_SUCCESS);
  EFI_HANDLE Controller = Fw().AddController(hostfw::DevicePathBuilder().Pci(7, 0));
  EFI_HANDLE Image = Fw().CoreImage();
  EXPECT_EQ(FindDriverOwner(Child, &kTestServiceGuid), nullptr);
  VOID *Opened = nullptr;
  ASSERT_EQ(
      gBS->OpenProtocol(Child, &kTestServiceGuid, &Opened, Image, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  // A GET_PROTOCOL open is only a lookup and claims nothing; a BY_DRIVER open is what makes
  // Controller the owner below.
  EXPECT_EQ(FindDriverOwner(Child, &kTestServiceGuid), nullptr);
  ASSERT_EQ(
      gBS->OpenProtocol(Child, &kTestServiceGuid, &Opened, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_SUCCESS);
  EXPECT_EQ(FindDriverOwner(Child, &kTestServiceGuid), Controller);
  // Closed before the uninstall, since an interface still open BY_DRIVER makes the firmware try to
  // disconnect the driver first, which can refuse the removal.
  ASSERT_EQ(gBS->CloseProtocol(Child, &kTestServiceGuid, Image, Controller), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Child, &kTestServiceGuid, &Interface), EFI_SUCCESS);
}

struct DeferredLog {
  int Runs = 0;
  EFI_TPL Level = 0;
};

VOID EFIAPI Deferred(VOID *Context) {
  auto *Log = static_cast<DeferredLog *>(Context);
  Log->Runs++;
  // Records the task priority level at the moment of the run. A plain callback has no fixture, so
  // it asks for the active firmware.
  Log->Level = hostfw::Firmware::Active().CurrentTpl();
}

TEST_F(DxeNetLibTest, DeferredProceduresRunOnceAtTheirLevel) {
  ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS);
  DeferredLog First, Second;
  {
    // Queued from a notification level, as link events do.
    EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
    EXPECT_EQ(QueueDeferred(TPL_CALLBACK, Deferred, &First), EFI_SUCCESS);
    EXPECT_EQ(QueueDeferred(TPL_CALLBACK, Deferred, &Second), EFI_SUCCESS);
    gBS->RestoreTPL(Old);
  }
  RunDeferred();
  EXPECT_EQ(First.Runs, 1);
  EXPECT_EQ(Second.Runs, 1);
  // The level comes from the QueueDeferred argument, not from TPL_NOTIFY, at which the procedure
  // was queued.
  EXPECT_EQ(First.Level, TPL_CALLBACK);
  RunDeferred();
  EXPECT_EQ(First.Runs, 1);
  EXPECT_EQ(Fw().QueuedDpcs(), 0u);
  EXPECT_EQ(QueueDeferred(TPL_CALLBACK, nullptr, &First), EFI_INVALID_PARAMETER);
}

// Inside a deferred procedure's scope the dispatch is left to whoever runs
// the procedure: nothing runs until the scope ends and RunDeferred is called.
TEST_F(DxeNetLibTest, RunDeferredInsideAProcedureScopeLeavesTheDispatchToItsCaller) {
  ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS);
  DeferredLog Log;
  {
    DeferredProcedureScope Outer;
    {
      DeferredProcedureScope Nested;
      ASSERT_EQ(QueueDeferred(TPL_CALLBACK, Deferred, &Log), EFI_SUCCESS);
      RunDeferred();
    }
    // The inner scope has ended but Outer still holds, so the end of a nested scope must not allow
    // dispatch again: the entry stays queued.
    RunDeferred();
    EXPECT_EQ(Log.Runs, 0);
    EXPECT_EQ(Fw().QueuedDpcs(), 1u);
  }
  RunDeferred();
  EXPECT_EQ(Log.Runs, 1);
  EXPECT_EQ(Fw().QueuedDpcs(), 0u);
}

// Fills both the Supported and the Start slot of the bindings below, since the two share one
// signature.
EFI_STATUS EFIAPI NeverSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NeverStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_SUCCESS;
}

TEST_F(DxeNetLibTest, UnloadDriverProtocolsRemovesOnlyThisImagesBindings) {
  int ImageA = 0, ImageB = 0;
  // The two bindings differ only in their image handle, so that is all UnloadDriverProtocols can
  // tell them apart by.
  EFI_DRIVER_BINDING_PROTOCOL Mine = {NeverSupported, NeverSupported, NeverStop, 0x0A, &ImageA, nullptr};
  EFI_DRIVER_BINDING_PROTOCOL Theirs = {NeverSupported, NeverSupported, NeverStop, 0x0A, &ImageB, nullptr};
  EFI_COMPONENT_NAME2_PROTOCOL Names = {};
  EFI_HANDLE MineHandle = nullptr;
  EFI_HANDLE TheirHandle = nullptr;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&MineHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Mine),
      EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&MineHandle, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Names),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&TheirHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Theirs),
            EFI_SUCCESS);
  // Each handle was null on entry and is created by the install, so the binding can name its own
  // handle only now.
  Mine.DriverBindingHandle = MineHandle;
  Theirs.DriverBindingHandle = TheirHandle;

  ASSERT_EQ(UnloadDriverProtocols(&ImageA), EFI_SUCCESS);
  VOID *Found = nullptr;
  EXPECT_NE(gBS->HandleProtocol(MineHandle, &gEfiDriverBindingProtocolGuid, &Found), EFI_SUCCESS);
  EXPECT_NE(gBS->HandleProtocol(MineHandle, &gEfiComponentName2ProtocolGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(TheirHandle, &gEfiDriverBindingProtocolGuid, &Found), EFI_SUCCESS);
  // The unload must leave this binding in place, so the test removes it before the local structure
  // goes.
  ASSERT_EQ(gBS->UninstallProtocolInterface(TheirHandle, &gEfiDriverBindingProtocolGuid, &Theirs),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace netlib_test
