// The form's compiled forms package, prefixed by its 4-byte little-endian
// length as HiiAddPackages takes it.
#pragma once

#include "uefi/Base.h"

extern const UINT8 *const Ip4Config2FormsPackage;
