// Includes every UEFI header so that each one's static_asserts are checked.
#include "uefi/DevicePath.h"
#include "uefi/DriverBinding.h"
#include "uefi/Hob.h"
#include "uefi/LoadedImage.h"
#include "uefi/ServiceBinding.h"
#include "uefi/SystemTable.h"
#include "uefi/Uefi.h"
