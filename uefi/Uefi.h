// Everything an image needs to talk to the firmware's core tables.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"
