// A minimal stand-in for the boot services, local to the runtime tests:
// pool over malloc with a live count, pages from a private arena,
// HandleProtocol/LocateProtocol over small tables, one variable and a
// console that records its output. The full simulator lives in hostfw/;
// these tests need only this much and stay independent of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/Uefi.h"

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  static FakeFirmware &Active();

  // Pool blocks still allocated.
  size_t LivePool() const { return Pool.size(); }
  // Pages still allocated.
  size_t LivePages() const;
  // The next N pool allocations succeed, the one after fails (-1: never).
  int FailPoolAfter = -1;

  void AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void AddGlobalProtocol(const EFI_GUID &Guid, void *Interface);
  void SetPlatformLanguage(const std::string &Language) { PlatformLang = Language; }
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  std::u16string Console;

  // Arena for pages: page-aligned, addresses usable as pointers.
  static constexpr size_t kArenaPages = 256;

  std::map<void *, size_t> Pool;
  std::vector<bool> PageUsed;
  uint8_t *Arena = nullptr;
  std::vector<std::pair<EFI_HANDLE, std::pair<EFI_GUID, void *>>> Protocols;
  std::vector<std::pair<EFI_GUID, void *>> Globals;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  std::string PlatformLang;

 private:
  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
};

// Tests that run on a FakeFirmware and end by checking that nothing they
// allocated is left.
class RuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(Fw.LivePool(), 0u) << "pool blocks leaked";
    EXPECT_EQ(Fw.LivePages(), 0u) << "pages leaked";
  }
  FakeFirmware Fw;
};

// UTF-8 views of firmware strings for readable assertions.
std::string Narrow(const CHAR16 *String);
std::u16string Wide(const std::string &Text);
