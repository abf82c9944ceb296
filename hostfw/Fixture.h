// GoogleTest fixture: a freshly powered-on firmware per test whose failures
// become test failures, and which fails the test when allocations leak.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hostfw/Firmware.h"

namespace hostfw {

class FirmwareTest : public ::testing::Test {
 protected:
  // Override to change the board (memory size, variable file, ...).
  virtual Options FirmwareOptions() { return Options(); }

  void SetUp() override {
    Fw = std::make_unique<Firmware>(FirmwareOptions());
    Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
  }

  // Derived fixtures release their own objects first, then call this.
  void TearDown() override {
    if (Fw != nullptr && CheckLeaks && !Fw->LeakFree()) {
      ADD_FAILURE() << "allocations leaked:\n" << Fw->LeakReport();
    }
    Fw.reset();
  }

  EFI_BOOT_SERVICES *BS() { return Fw->BootServices(); }
  EFI_RUNTIME_SERVICES *RT() { return Fw->RuntimeServices(); }
  EFI_SYSTEM_TABLE *ST() { return Fw->SystemTable(); }

  std::unique_ptr<Firmware> Fw;
  bool CheckLeaks = true;  // a test that leaks on purpose turns this off
};

}  // namespace hostfw
