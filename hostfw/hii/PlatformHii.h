// The HII services a platform offers a driver with a setup form: the
// database and string services, configuration routing and the form
// browser. A driver test or tool that connects Ravonet creates one after
// the firmware and before ConnectController, and drops it before the
// firmware.
#pragma once

#include "hostfw/hii/ConfigRouting.h"
#include "hostfw/hii/FormBrowser.h"
#include "hostfw/hii/HiiDatabase.h"

namespace hostfw {

struct PlatformHii {
  explicit PlatformHii(Firmware &Fw) : Database(Fw), Routing(Fw), Browser(Fw, Database) {}
  HiiDatabase Database;
  ConfigRouting Routing;
  FormBrowser Browser;
};

}  // namespace hostfw
