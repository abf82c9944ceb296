#include "runtime/FirmwareVendor.h"

#include "runtime/Globals.h"
#include "runtime/String.h"

BOOLEAN IsUBoot() {
  static constexpr CHAR16 kVendor[] = u"Das U-Boot";
  const CHAR16 *Vendor = gST->FirmwareVendor;
  return Vendor != nullptr && StrnCmp(Vendor, kVendor, sizeof(kVendor) / sizeof(CHAR16) - 1) == 0;
}
