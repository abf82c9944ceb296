/*
 * Simulates a USB storage device that answers descriptor and string queries from its options and
 * refuses data transfers. File access does not go through USB commands: AttachFileSystem installs
 * a HostFileSystem, either during Create or later from a bus driver callback. The device handle
 * has to exist first, because the file system goes on it or on a child whose path extends it. The
 * destructor takes these layers down in the opposite order.
 */
#include "hostfw/storage/UsbDevice.h"

#include <cstring>

namespace hostfw::storage {

namespace {

constexpr UINT16 kLangEnglishUs = 0x0409;
// Callers are given a pointer to this array itself, not a pool copy, so they must not free or
// change it.
UINT16 gLanguages[] = {kLangEnglishUs};
// The device descriptor reports these indexes and StringDescriptor answers them, so the two must
// agree.
enum : UINT8 { kStrManufacturer = 1, kStrProduct = 2, kStrSerial = 3 };

}  // namespace

struct UsbOps {
  // Depends on UsbIo being the first member of UsbRecord.
  static UsbDevice *Of(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<UsbDevice::UsbRecord *>(This)->Self; }

  static EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_REQUEST *, EFI_USB_DATA_DIRECTION,
                                           UINT32, VOID *, UINTN, UINT32 *Status) {
    // The transfer status is set as well, so a caller that looks at it instead of the return code
    // also sees a failure.
    if (Status != nullptr) {
      *Status = EFI_USB_ERR_SYSTEM;
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AsyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                          EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Isochronous(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AsyncIsochronous(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN,
                                            EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI DeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Out) {
    if (Out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const UsbDeviceOptions &O = Of(This)->Opts;
    // Cleared first, so fields not assigned below are reported as zero.
    EFI_USB_DEVICE_DESCRIPTOR D{};
    D.Length = sizeof(D);
    D.DescriptorType = USB_DESC_TYPE_DEVICE;
    // Binary-coded decimal: 0x0200 reads as USB 2.0, and BcdDevice 0x0100 as release 1.0.
    D.BcdUSB = 0x0200;
    D.DeviceClass = 0;  // per interface, as mass-storage devices report
    D.MaxPacketSize0 = 64;
    D.IdVendor = O.Vendor;
    D.IdProduct = O.Product;
    D.BcdDevice = 0x0100;
    D.StrManufacturer = kStrManufacturer;
    D.StrProduct = kStrProduct;
    // Index 0 is the USB way to say there is no such string. StringDescriptor keeps to this by
    // refusing the serial index when the serial is empty.
    D.StrSerialNumber = O.Serial.empty() ? 0 : kStrSerial;
    D.NumConfigurations = 1;
    std::memcpy(Out, &D, sizeof(D));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Out) {
    if (Out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_USB_CONFIG_DESCRIPTOR C{};
    C.Length = sizeof(C);
    C.DescriptorType = USB_DESC_TYPE_CONFIG;
    // Covers the configuration and its one interface. No endpoint is counted, in line with
    // EndpointDescriptor, which finds none.
    C.TotalLength = sizeof(C) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR);
    C.NumInterfaces = 1;
    C.ConfigurationValue = 1;
    // Bit 7 is always set in this field; with the self-powered bit clear, the device claims to
    // draw its power from the bus.
    C.Attributes = 0x80;
    // Counted in units of 2 mA, so 50 means 100 mA.
    C.MaxPower = 50;
    std::memcpy(Out, &C, sizeof(C));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Out) {
    if (Out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const UsbDeviceOptions &O = Of(This)->Opts;
    EFI_USB_INTERFACE_DESCRIPTOR I{};
    I.Length = sizeof(I);
    I.DescriptorType = USB_DESC_TYPE_INTERFACE;
    // The same number goes into the USB node of the device path, so path and descriptor match. The
    // endpoint count stays zero.
    I.InterfaceNumber = O.Interface;
    I.InterfaceClass = O.Class;
    I.InterfaceSubClass = O.SubClass;
    I.InterfaceProtocol = O.Protocol;
    std::memcpy(Out, &I, sizeof(I));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI EndpointDescriptor(EFI_USB_IO_PROTOCOL *, UINT8, EFI_USB_ENDPOINT_DESCRIPTOR *) {
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI StringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId,
                                            CHAR16 **String) {
    if (String == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    UsbDevice *Self = Of(This);
    // No fallback language: whatever is not in gLanguages is refused, even for strings that exist.
    if (LangId != kLangEnglishUs) {
      return EFI_NOT_FOUND;
    }
    std::u16string Text;
    switch (StringId) {
      case kStrManufacturer:
        Text = u"Simulated Storage";
        break;
      case kStrProduct:
        Text = u"USB Disk";
        break;
      case kStrSerial:
        if (Self->Opts.Serial.empty()) {
          return EFI_NOT_FOUND;
        }
        Text = Self->Opts.Serial;
        break;
      default:
        return EFI_NOT_FOUND;
    }
    VOID *Out = nullptr;
    // The string comes from pool because the caller is expected to free it. The extra character is
    // the terminator: "USB Disk" takes (8 + 1) * 2 = 18 bytes.
    if (EFI_ERROR(Self->Fw.BootServices()->AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16),
                                                         &Out))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Out, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
    *String = static_cast<CHAR16 *>(Out);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *TableSize) {
    if (Table == nullptr || TableSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Table = gLanguages;
    *TableSize = sizeof(gLanguages);
    return EFI_SUCCESS;
  }

  // Reports success and changes nothing, so the handle and its file system survive a reset.
  static EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *This) { return EFI_SUCCESS; }
};

std::unique_ptr<UsbDevice> UsbDevice::Create(Firmware &Fw, UsbDeviceOptions Opts) {
  std::unique_ptr<UsbDevice> D(new UsbDevice(Fw, std::move(Opts)));
  const UsbDeviceOptions &O = D->Opts;
  DevicePathBuilder Path = O.HostController;
  Path.Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {O.Port, O.Interface});
  std::vector<uint8_t> Body;
  // Device path fields are little-endian: 0x1234 is appended as 34 then 12.
  auto Put16 = [&Body](uint16_t V) {
    Body.push_back(static_cast<uint8_t>(V));
    Body.push_back(static_cast<uint8_t>(V >> 8));
  };
  // Describes the device either by identity or by class. The first form holds interface, vendor,
  // product and the serial without a terminator, as the node's length marks its end: a serial of
  // "12" gives 6 + 4 = 10 bytes. The second holds vendor, product and three class bytes, 7 in all.
  if (O.WwidNode) {
    Put16(O.Interface);
    Put16(O.Vendor);
    Put16(O.Product);
    for (char16_t C : O.Serial) {
      Put16(C);
    }
    Path.Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Body);
  } else {
    Put16(O.Vendor);
    Put16(O.Product);
    Body.push_back(O.Class);
    Body.push_back(O.SubClass);
    Body.push_back(O.Protocol);
    Path.Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Body);
  }
  // The installed path interface points at this member, so it must stay unchanged until the
  // destructor uninstalls it.
  D->PathBytes = Path.Bytes();
  EFI_USB_IO_PROTOCOL &U = D->Record.UsbIo;
  U.UsbControlTransfer = UsbOps::ControlTransfer;
  U.UsbBulkTransfer = UsbOps::BulkTransfer;
  U.UsbAsyncInterruptTransfer = UsbOps::AsyncInterrupt;
  U.UsbSyncInterruptTransfer = UsbOps::SyncInterrupt;
  U.UsbIsochronousTransfer = UsbOps::Isochronous;
  U.UsbAsyncIsochronousTransfer = UsbOps::AsyncIsochronous;
  U.UsbGetDeviceDescriptor = UsbOps::DeviceDescriptor;
  U.UsbGetConfigDescriptor = UsbOps::ConfigDescriptor;
  U.UsbGetInterfaceDescriptor = UsbOps::InterfaceDescriptor;
  U.UsbGetEndpointDescriptor = UsbOps::EndpointDescriptor;
  U.UsbGetStringDescriptor = UsbOps::StringDescriptor;
  U.UsbGetSupportedLanguages = UsbOps::SupportedLanguages;
  U.UsbPortReset = UsbOps::PortReset;
  D->Record.Self = D.get();
  if (EFI_ERROR(Fw.BootServices()->InstallMultipleProtocolInterfaces(&D->Owner, &gEfiDevicePathProtocolGuid,
                                                                     D->PathBytes.data(), &gEfiUsbIoProtocolGuid,
                                                                     &D->Record.UsbIo, nullptr))) {
    Fw.Fail("storage: cannot install the USB device");
    return nullptr;
  }
  if (!O.FileSystemRoot.empty()) {
    // With FileSystemOnConnect, Create succeeds without a file system. FileSystemHandle then
    // returns null until the driver's callback has attached one.
    if (O.FileSystemOnConnect) {
      D->Driver = BusDriver::Create(Fw, "usb mass storage");
      if (D->Driver == nullptr) {
        return nullptr;
      }
      // The callback holds a plain pointer, which stays good because the device owns the driver
      // and does not move when its unique_ptr does.
      UsbDevice *Self = D.get();
      D->Driver->Manage(D->Owner, [Self](EFI_HANDLE) { return Self->AttachFileSystem(); });
    } else if (EFI_ERROR(D->AttachFileSystem())) {
      Fw.Fail("storage: cannot attach the USB file system");
      return nullptr;
    }
  }
  return D;
}

// Puts the file system on the device handle, or on a new child handle when ChildNodes is not
// empty. If the second step fails, the child handle is left for the destructor to remove.
EFI_STATUS UsbDevice::AttachFileSystem() {
  EFI_HANDLE Target = Owner;
  if (Opts.ChildNodes.NodeBytes() != 0) {
    // Device path first, then the child's nodes. The result is a member because the firmware keeps
    // a pointer to it after this call.
    ChildPathBytes = DevicePathBuilder()
                         .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(PathBytes.data()))
                         .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Opts.ChildNodes.Bytes().data()))
                         .Bytes();
    EFI_STATUS Status = Fw.BootServices()->InstallProtocolInterface(&Child, &gEfiDevicePathProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, ChildPathBytes.data());
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Target = Child;
  }
  Fs = HostFileSystem::Install(Fw, Target, Opts.FileSystemRoot);
  return Fs == nullptr ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_HANDLE UsbDevice::FileSystemHandle() const { return Fs == nullptr ? nullptr : Fs->Handle(); }

UsbDevice::~UsbDevice() {
  // Must go first: the file system sits on the child or device handle, which has to exist while it
  // is removed.
  Fs.reset();
  if (Child != nullptr && Fw.IsHandle(Child)) {
    (void)Fw.BootServices()->UninstallProtocolInterface(Child, &gEfiDevicePathProtocolGuid, ChildPathBytes.data());
  }
  // Released while the device handle it manages is still installed.
  Driver.reset();
  if (Owner != nullptr && Fw.IsHandle(Owner)) {
    (void)Fw.BootServices()->UninstallMultipleProtocolInterfaces(Owner, &gEfiDevicePathProtocolGuid, PathBytes.data(),
                                                                 &gEfiUsbIoProtocolGuid, &Record.UsbIo, nullptr);
  }
}

}  // namespace hostfw::storage
