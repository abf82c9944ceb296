// The HII configuration routing service of the simulator: conversion
// between binary blocks and configuration strings
// (GUID=...&NAME=...&PATH=...&OFFSET=...&WIDTH=...&VALUE=...), and routing
// of requests and configurations to the config access protocol on the
// handle whose device path the PATH element names.
//
// VALUE carries the bytes of the block from the last to the first, two
// lower-case hex digits each (the block read as a little-endian number).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uefi/HiiConfigRouting.h"

namespace hostfw {

class Firmware;

class ConfigRouting {
 public:
  // Installs the protocol on a new handle of Fw.
  explicit ConfigRouting(Firmware &Fw);
  ~ConfigRouting();
  ConfigRouting(const ConfigRouting &) = delete;
  ConfigRouting &operator=(const ConfigRouting &) = delete;

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol();

  EFI_STATUS BlockToConfig(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config,
                           const CHAR16 **Progress);
  EFI_STATUS ConfigToBlock(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize, const CHAR16 **Progress);
  EFI_STATUS Extract(const CHAR16 *Request, const CHAR16 **Progress, EFI_STRING *Results);
  EFI_STATUS Route(const CHAR16 *Configuration, const CHAR16 **Progress);

  struct Interfaces;

 private:
  Firmware &Fw;
  std::unique_ptr<Interfaces> Ifs;
  EFI_HANDLE ProtocolHandle = nullptr;
};

// Helpers shared with the browser and the tests.
std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const std::vector<uint8_t> &Path);
// The element's value (text after "NAME=" up to '&' or the end) or false.
bool ConfigElement(const std::u16string &Config, const std::u16string &Name, std::u16string *Value);
// Bytes of a PATH value, or empty on bad hex.
std::vector<uint8_t> HexBytes(const std::u16string &Hex);

}  // namespace hostfw
