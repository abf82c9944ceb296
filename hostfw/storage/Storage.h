// The storage and boot-device models in one include.
#pragma once

#include "hostfw/storage/BusDriver.h"
#include "hostfw/storage/Disk.h"
#include "hostfw/storage/DxeServices.h"
#include "hostfw/storage/FileSystem.h"
#include "hostfw/storage/FirmwareVolume.h"
#include "hostfw/storage/NetBoot.h"
#include "hostfw/storage/UsbDevice.h"
