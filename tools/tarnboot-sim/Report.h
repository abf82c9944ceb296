// The report of tarnboot-sim at the jump: what the kernel would get
// (entry, registers, processor state, the device tree's command line,
// RAM disk, memory and reservations), read back from simulated memory.
#pragma once

#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/platform/Platform.h"

namespace tbsim {

struct JumpReport {
  std::string Text;  // the readable report, one item per line
  // Breaches of the boot protocol (registers, MMU or caches on, kernel
  // misplaced, tree invalid); empty when the hand-over is sound.
  std::vector<std::string> Problems;
};

JumpReport DescribeJump(const hostfw::KernelJump &Jump, const hostfw::Firmware &Fw);

// CRC-32 (the zlib polynomial), for comparing loaded images with files.
uint32_t Crc32(const void *Data, size_t Size);

}  // namespace tbsim
