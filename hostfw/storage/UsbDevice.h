// A USB device: a handle with EFI_USB_IO_PROTOCOL (device, configuration
// and interface descriptors; manufacturer, product and serial-number
// strings in US English through UsbGetStringDescriptor and
// UsbGetSupportedLanguages) whose device path is the host controller's,
// a USB node (port, interface) and the node short forms are matched
// against: a USB class node or a USB WWID node (with the serial number).
// Connecting the device (a simulated mass-storage driver) makes its file
// system appear: on a child handle whose path adds ChildNodes, or on the
// device handle itself when ChildNodes is empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "hostfw/Firmware.h"
#include "uefi/DevicePathProtocols.h"
#include "hostfw/storage/BusDriver.h"
#include "hostfw/storage/FileSystem.h"
#include "uefi/UsbIo.h"

namespace hostfw::storage {

struct UsbDeviceOptions {
  DevicePathBuilder HostController = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(0x14, 0);
  uint8_t Port = 1;
  uint8_t Interface = 0;
  uint16_t Vendor = 0x1234;
  uint16_t Product = 0x5678;
  uint8_t Class = 0x08;  // mass storage
  uint8_t SubClass = 0x06;  // SCSI transparent
  uint8_t Protocol = 0x50;  // bulk only
  std::u16string Serial = u"SIM0001";
  bool WwidNode = false;  // the path carries a WWID node instead of a class node
  std::filesystem::path FileSystemRoot;  // empty: no file system
  DevicePathBuilder ChildNodes;  // nodes after the device's path for the file-system child
  bool FileSystemOnConnect = true;  // false: present from the start
};

class UsbDevice {
 public:
  static std::unique_ptr<UsbDevice> Create(Firmware &Fw, UsbDeviceOptions Opts = UsbDeviceOptions());
  ~UsbDevice();
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  EFI_HANDLE Handle() const { return Owner; }
  // The handle with the file system; null until it has appeared.
  EFI_HANDLE FileSystemHandle() const;
  HostFileSystem *FileSystem() const { return Fs.get(); }
  const std::vector<uint8_t> &Path() const { return PathBytes; }
  EFI_USB_IO_PROTOCOL *UsbIo() { return &Record.UsbIo; }

 private:
  UsbDevice(Firmware &Fw, UsbDeviceOptions Opts) : Fw(Fw), Opts(std::move(Opts)) {}
  EFI_STATUS AttachFileSystem();
  friend struct UsbOps;

  struct UsbRecord {
    EFI_USB_IO_PROTOCOL UsbIo;
    UsbDevice *Self;
  };
  UsbRecord Record{};
  Firmware &Fw;
  UsbDeviceOptions Opts;
  EFI_HANDLE Owner = nullptr;
  EFI_HANDLE Child = nullptr;
  std::vector<uint8_t> PathBytes;
  std::vector<uint8_t> ChildPathBytes;
  std::unique_ptr<HostFileSystem> Fs;
  std::unique_ptr<BusDriver> Driver;
};

}  // namespace hostfw::storage
