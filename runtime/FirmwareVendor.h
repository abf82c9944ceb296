// Which firmware the image runs on, for the few places that must work
// around one firmware's ways.
#pragma once

#include "uefi/Uefi.h"

// True when the system table's firmware vendor begins with "Das U-Boot".
BOOLEAN IsUBoot();
