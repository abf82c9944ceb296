// The settings object of one image. Built once per profile: the
// definition TARNBOOT_PROFILE_QEMU_VIRT selects the emulated board,
// nothing selects the delivered defaults.
#include "tarnboot/TarnbootSettings.h"

#if defined(TARNBOOT_PROFILE_QEMU_VIRT)
constinit TarnbootSettings gTarnbootSettings = kTarnbootQemuVirtProfile;
#else
constinit TarnbootSettings gTarnbootSettings = kTarnbootDefaultProfile;
#endif
