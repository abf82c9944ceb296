/*
 * Serialises a boot option into the packed EFI_LOAD_OPTION layout and stores such bytes as a
 * numbered variable of the active firmware. The two steps are independent, so a test can also
 * store malformed data.
 */
#include "hostfw/BootOptions.h"

#include <cstdio>

#include "hostfw/Firmware.h"
#include "uefi/LoadOption.h"

namespace hostfw {

std::vector<uint8_t> MakeLoadOption(UINT32 Attributes, const std::u16string &Description,
                                    const std::vector<uint8_t> &FilePaths,
                                    const std::vector<uint8_t> &OptionalData) {
  std::vector<uint8_t> Out;
  // Appends the low bytes of Value, lowest first: Put(0x1234, 2) gives 34 12. FilePaths must
  // therefore stay below 65536 bytes.
  auto Put = [&Out](uint64_t Value, int Bytes) {
    for (int I = 0; I < Bytes; I++) {
      Out.push_back(uint8_t(Value >> (8 * I)));
    }
  };
  Put(Attributes, 4);
  Put(FilePaths.size(), 2);
  for (char16_t C : Description) {
    Put(C, 2);
  }
  Put(0, 2);
  Out.insert(Out.end(), FilePaths.begin(), FilePaths.end());
  Out.insert(Out.end(), OptionalData.begin(), OptionalData.end());
  return Out;
}

EFI_STATUS SetBootOption(UINT16 Number, const std::vector<uint8_t> &Data) {
  char Ascii[16];
  std::snprintf(Ascii, sizeof(Ascii), "Boot%04X", unsigned(Number));
  // Always eight characters, since a UINT16 needs at most four hex digits: 0x1A becomes Boot001A.
  std::u16string Name(Ascii, Ascii + 8);
  return Firmware::Active().RuntimeServices()->SetVariable(
      Name.c_str(), &gEfiGlobalVariableGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Data.size(),
      Data.data());
}

}  // namespace hostfw
