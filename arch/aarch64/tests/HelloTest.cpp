// The smallest image the harness boots: it proves that the firmware loaded
// and relocated it (initialised data, zeroed bss, a pointer table that only
// base relocations make valid), reports the exception level and load
// options, lists which services this firmware offers, and reads the
// published device tree with the linked libfdt.
#include <libfdt.h>

#include "arch/aarch64/tests/TestConsole.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/Hii.h"
#include "uefi/HiiConfigRouting.h"
#include "uefi/HiiDatabase.h"
#include "uefi/HiiString.h"
#include "uefi/Hob.h"

namespace {

constexpr EFI_GUID kDeviceTreeTableGuid = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

} // namespace

struct HelloFact {
  const char *Name;
  const EFI_GUID *Guid;
  bool IsTable;
};

// Pointers in initialised data: correct only after the firmware applied
// the image's base relocations. External linkage keeps the compiler from
// folding these checks away.
extern HelloFact gHelloFacts[8];
constinit HelloFact gHelloFacts[8] = {
    {"device-tree-table", &kDeviceTreeTableGuid, true},
    {"hob-list", &gEfiHobListGuid, true},
    {"dxe-services", &kDxeServicesTableGuid, true},
    {"device-path-to-text", &gEfiDevicePathToTextProtocolGuid, false},
    {"device-path-from-text", &gEfiDevicePathFromTextProtocolGuid, false},
    {"hii-database", &gEfiHiiDatabaseProtocolGuid, false},
    {"hii-string", &gEfiHiiStringProtocolGuid, false},
    {"hii-config-routing", &gEfiHiiConfigRoutingProtocolGuid, false},
};

extern UINT64 gHelloInitialised;
extern UINT64 gHelloZeroed[512];
constinit UINT64 gHelloInitialised = 0x1122334455667788ULL;
constinit UINT64 gHelloZeroed[512];

namespace {

const char *LoadCheck() {
  if (gHelloInitialised != 0x1122334455667788ULL) {
    return "initialised data is wrong";
  }
  for (UINT64 Word : gHelloZeroed) {
    if (Word != 0) {
      return "bss is not zero";
    }
  }
  for (const HelloFact &Item : gHelloFacts) {
    if (Item.Name[0] == '\0' || Item.Guid->Data1 == 0) {
      return "relocated pointer table is wrong";
    }
  }
  return nullptr;
}

} // namespace

EFI_STATUS EFIAPI HelloTestEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  TestPrint(u"\r\nRAVO-TEST hello: CurrentEL=");
  TestPrintDecimal(TestCurrentEl());
  TestPrint(u"\r\n");

  CHAR16 Options[128];
  const CHAR16 *Text = TestLoadOptions(ImageHandle, Options, 128);
  TestPrint(u"RAVO-TEST hello: LoadOptions=");
  TestPrint(Text != nullptr ? Text : u"(none)");
  TestPrint(u"\r\n");

  for (const HelloFact &Item : gHelloFacts) {
    bool Present = Item.IsTable ? TestHasConfigurationTable(*Item.Guid) : TestHasProtocol(*Item.Guid);
    TestPrint(u"RAVO-TEST fact: ");
    TestPrintAscii(Item.Name);
    TestPrint(Present ? u"=yes\r\n" : u"=no\r\n");
  }

  // The firmware's device tree through libfdt, as Tarnboot will read it.
  const void *Tree = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &kDeviceTreeTableGuid)) {
      Tree = gST->ConfigurationTable[Index].VendorTable;
    }
  }
  if (Tree != nullptr) {
    int Check = fdt_check_header(Tree);
    int Memory = Check == 0 ? fdt_path_offset(Tree, "/memory") : Check;
    TestPrint(u"RAVO-TEST hello: fdt_check_header=");
    TestPrintDecimal(static_cast<UINT64>(Check < 0 ? -Check : Check));
    TestPrint(Memory >= 0 ? u" memory-node=found\r\n" : u" memory-node=missing\r\n");
  }

  const char *Failure = LoadCheck();
  if (Failure != nullptr) {
    TestPrint(u"RAVO-TEST FAIL hello: ");
    TestPrintAscii(Failure);
    TestPrint(u"\r\n");
    return EFI_LOAD_ERROR;
  }
  TestPrint(u"RAVO-TEST PASS hello\r\n");
  return EFI_SUCCESS;
}
