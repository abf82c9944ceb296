// The USB I/O protocol of a USB interface, with the standard descriptors
// it returns. Members are in protocol order, used or not.
#pragma once

#include "uefi/Base.h"

// Declares the binary interface through which an image talks to one interface of a USB device. A
// caller uses the GUID to find an EFI_USB_IO_PROTOCOL instance, then calls through its function
// pointers, passing that instance as This. Packed structs carry requests to the device and
// descriptors back, while transfer results are reported as EFI_USB_ bits. Both the structs and the
// pointer table are fixed layouts shared with firmware, so compile-time checks guard their sizes
// and key offsets.
inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

// Descriptor types.
#define USB_DESC_TYPE_DEVICE 0x01
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05

// Transfer result bits.
#define EFI_USB_NOERROR 0x00
#define EFI_USB_ERR_NOTEXECUTE 0x01
#define EFI_USB_ERR_STALL 0x02
#define EFI_USB_ERR_BUFFER 0x04
#define EFI_USB_ERR_BABBLE 0x08
#define EFI_USB_ERR_NAK 0x10
#define EFI_USB_ERR_CRC 0x20
#define EFI_USB_ERR_TIMEOUT 0x40
#define EFI_USB_ERR_BITSTUFF 0x80
#define EFI_USB_ERR_SYSTEM 0x100

// Wire formats, little-endian.
#pragma pack(push, 1)
struct EFI_USB_DEVICE_REQUEST {
  // Bit 7 gives the direction of the data stage: 0x80 is a standard read from the device, 0x00 a
  // standard write to it.
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};

struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal, so 0x0210 reads as 2.10.
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two fields are string indexes to pass as StringID, not text; zero means the
  // device has no such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};

struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Counts this descriptor plus the interface, endpoint and other descriptors that follow it, so
  // it normally exceeds the 9 bytes held here.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};

struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};

struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction and the low four bits the number: 0x81 is IN endpoint 1. The transfer
  // calls take this whole value as DeviceEndpoint.
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
#pragma pack(pop)
// The sizes hold only with one-byte packing. Natural alignment would pad the configuration
// descriptor from 9 to 10 bytes and the endpoint descriptor from 7 to 8.
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8);
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, StrSerialNumber) == 16);
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);

typedef EFI_USB_DEVICE_REQUEST USB_DEVICE_REQUEST;
typedef EFI_USB_DEVICE_DESCRIPTOR USB_DEVICE_DESCRIPTOR;
typedef EFI_USB_CONFIG_DESCRIPTOR USB_CONFIG_DESCRIPTOR;
typedef EFI_USB_INTERFACE_DESCRIPTOR USB_INTERFACE_DESCRIPTOR;
typedef EFI_USB_ENDPOINT_DESCRIPTOR USB_ENDPOINT_DESCRIPTOR;

// The fixed UINT32 base pins the width of the argument passed to firmware.
enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(IN VOID *Data, IN UINTN DataLength,
                                                            IN VOID *Context, IN UINT32 Status);

struct EFI_USB_IO_PROTOCOL {
  EFI_STATUS(EFIAPI *UsbControlTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN EFI_USB_DEVICE_REQUEST *Request, IN EFI_USB_DATA_DIRECTION Direction,
   IN UINT32 Timeout, IN OUT VOID *Data OPTIONAL, IN UINTN DataLength OPTIONAL, OUT UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbBulkTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN OUT VOID *Data, IN OUT UINTN *DataLength,
   IN UINTN Timeout, OUT UINT32 *Status);
  // IsNewTransfer set to TRUE starts periodic polling; FALSE cancels it, which is why the later
  // parameters are optional.
  EFI_STATUS(EFIAPI *UsbAsyncInterruptTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN BOOLEAN IsNewTransfer,
   IN UINTN PollingInterval OPTIONAL, IN UINTN DataLength OPTIONAL,
   IN EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack OPTIONAL, IN VOID *Context OPTIONAL);
  EFI_STATUS(EFIAPI *UsbSyncInterruptTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN OUT VOID *Data, IN OUT UINTN *DataLength,
   IN UINTN Timeout, OUT UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbIsochronousTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN OUT VOID *Data, IN UINTN DataLength,
   OUT UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbAsyncIsochronousTransfer)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN OUT VOID *Data, IN UINTN DataLength,
   IN EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, IN VOID *Context OPTIONAL);
  EFI_STATUS(EFIAPI *UsbGetDeviceDescriptor)
  (IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
  EFI_STATUS(EFIAPI *UsbGetConfigDescriptor)
  (IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
  EFI_STATUS(EFIAPI *UsbGetInterfaceDescriptor)
  (IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
  // EndpointIndex is a zero-based position below the interface's NumEndpoints, not an endpoint
  // address.
  EFI_STATUS(EFIAPI *UsbGetEndpointDescriptor)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT8 EndpointIndex, OUT EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
  // String is a pool allocation the caller frees.
  EFI_STATUS(EFIAPI *UsbGetStringDescriptor)
  (IN EFI_USB_IO_PROTOCOL *This, IN UINT16 LangID, IN UINT8 StringID, OUT CHAR16 **String);
  // TableSize is in bytes; the table stays the driver's.
  EFI_STATUS(EFIAPI *UsbGetSupportedLanguages)
  (IN EFI_USB_IO_PROTOCOL *This, OUT UINT16 **LangIDTable, OUT UINT16 *TableSize);
  EFI_STATUS(EFIAPI *UsbPortReset)(IN EFI_USB_IO_PROTOCOL *This);
};
// Thirteen pointers of 8 bytes make 104, so this builds only for 64-bit targets. Adding, dropping
// or resizing a member trips these checks, but swapping two members of the same size may not, so
// the order needs care.
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 104);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 48);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetInterfaceDescriptor) == 64);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor) == 80);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetSupportedLanguages) == 88);
