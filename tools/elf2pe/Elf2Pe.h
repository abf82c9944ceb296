// Conversion of a linked AArch64 position-independent ELF executable into a
// PE32+ image that UEFI firmware loads. Host tool; the standard library is
// fine here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf2pe {

// PE optional-header subsystem values for UEFI images.
inline constexpr uint16_t kSubsystemApplication = 10;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

// Every section starts on its own 4 KiB page so the firmware can give code
// and data different protections.
inline constexpr uint32_t kSectionAlignment = 0x1000;
inline constexpr uint32_t kFileAlignment = 0x200;

// Parses "application", "boot_service_driver", "runtime_driver" or a number
// in 10..12; false for anything else.
bool ParseSubsystem(const std::string &Text, uint16_t &Subsystem);

// Converts Elf into a PE32+ image in Pe. On any input the converter cannot
// represent faithfully (foreign machine, unexpected segment, dynamic
// relocation other than R_AARCH64_RELATIVE, undefined symbol, ...) returns
// false with a one-line reason in Error and leaves Pe empty.
bool ConvertElfToPe(const std::vector<uint8_t> &Elf, uint16_t Subsystem,
                    std::vector<uint8_t> &Pe, std::string &Error);

} // namespace elf2pe
