/*
 * Finds the HOB list by its GUID in the configuration table, then steps through it by each block's
 * own length until the wanted type turns up.
 */
#include "runtime/HobLib.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"

const VOID *GetHobList() {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

UINT16 GetHobType(const VOID *Hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobType;
}
UINT16 GetHobLength(const VOID *Hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
}

BOOLEAN IsEndOfHobList(const VOID *Hob) {
  return GetHobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST ||
         GetHobLength(Hob) < sizeof(EFI_HOB_GENERIC_HEADER);
}

const VOID *GetNextHobOf(const VOID *Hob) {
  return static_cast<const UINT8 *>(Hob) + GetHobLength(Hob);
}

// HobStart itself can match, so to continue after a hit pass GetNextHobOf(hit); passing the hit
// returns it again.
const VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  // The end test runs before the type test, so searching for EFI_HOB_TYPE_END_OF_HOB_LIST gives
  // null.
  for (const VOID *Hob = HobStart; Hob != nullptr && !IsEndOfHobList(Hob); Hob = GetNextHobOf(Hob)) {
    if (GetHobType(Hob) == Type) {
      return Hob;
    }
  }
  return nullptr;
}

const VOID *GetFirstHob(UINT16 Type) {
  // With no list, GetHobList's null ends the search at once.
  return GetNextHob(Type, GetHobList());
}
