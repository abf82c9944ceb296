// The multicast TFTP (IPv4) client protocol and its service binding.
#pragma once

#include "uefi/Base.h"
#include "uefi/ServiceBinding.h"

// Declares the client side of TFTP over IPv4: the packet layouts, the settings and the calls that
// move whole files. A child made through the service binding is set up with Configure, and each
// transfer is then described by a token passed to ReadFile, WriteFile or ReadDirectory. Override
// data can replace part of the configuration for a single request, and the token's callbacks let
// the consumer watch packets, react to timeouts or supply data. GetInfo and ParseOptions serve to
// query a file, for instance its size, before a buffer is allocated.
inline constexpr EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = {
    0x2FE800BE, 0x8F01, 0x4AA6, {0x94, 0x6B, 0xD7, 0x13, 0x88, 0xE1, 0x83, 0x3F}};
inline constexpr EFI_GUID gEfiMtftp4ProtocolGuid = {
    0x78247C57, 0x63DB, 0x4708, {0x99, 0xC2, 0xA8, 0xB4, 0xA9, 0xA6, 0x1F, 0x6B}};

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_MTFTP4_SERVICE_BINDING_PROTOCOL;

// Packet opcodes (network byte order on the wire).
#define EFI_MTFTP4_OPCODE_RRQ 1
#define EFI_MTFTP4_OPCODE_WRQ 2
#define EFI_MTFTP4_OPCODE_DATA 3
#define EFI_MTFTP4_OPCODE_ACK 4
#define EFI_MTFTP4_OPCODE_ERROR 5
#define EFI_MTFTP4_OPCODE_OACK 6
#define EFI_MTFTP4_OPCODE_DIR 7
// The two 8-suffixed opcodes go with the packet forms whose block number is 64 bits wide instead
// of 16.
#define EFI_MTFTP4_OPCODE_DATA8 8
#define EFI_MTFTP4_OPCODE_ACK8 9

// Error codes of an ERROR packet.
#define EFI_MTFTP4_ERRORCODE_NOT_DEFINED 0
#define EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND 1
#define EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION 2
#define EFI_MTFTP4_ERRORCODE_DISK_FULL 3
#define EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION 4
#define EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID 5
#define EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS 6
#define EFI_MTFTP4_ERRORCODE_NO_SUCH_USER 7
#define EFI_MTFTP4_ERRORCODE_REQUEST_DENIED 8

// The 64-bit block numbers sit at offset 2; read them as packed fields,
// never through a pointer.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunaligned-access"
#pragma pack(push, 1)

struct EFI_MTFTP4_REQ_HEADER {
  UINT16 OpCode;
  // First byte of a run of NUL-terminated strings: file name, mode, then option and value pairs.
  // For the name "a" and mode "octet" the packet is 2 + 2 + 6 = 10 bytes.
  UINT8 Filename[1];
};

struct EFI_MTFTP4_OACK_HEADER {
  UINT16 OpCode;
  // Option and value strings follow one another here, each with its own NUL; ParseOptions splits
  // them into a list.
  UINT8 Data[1];
};

struct EFI_MTFTP4_DATA_HEADER {
  UINT16 OpCode;
  UINT16 Block;
  // Payload starts at offset 4, so its length is the packet length minus 4, not minus sizeof,
  // which counts this placeholder byte. A 516-byte packet carries 512 bytes.
  UINT8 Data[1];
};

struct EFI_MTFTP4_ACK_HEADER {
  UINT16 OpCode;
  UINT16 Block[1];
};

struct EFI_MTFTP4_DATA8_HEADER {
  UINT16 OpCode;
  // Packing keeps this at offset 2; natural alignment would move it to 8 and no longer match the
  // wire. The whole record is 2 + 8 + 1 = 11 bytes.
  UINT64 Block;
  UINT8 Data[1];
};

struct EFI_MTFTP4_ACK8_HEADER {
  UINT16 OpCode;
  UINT64 Block[1];
};

struct EFI_MTFTP4_ERROR_HEADER {
  UINT16 OpCode;
  UINT16 ErrorCode;
  UINT8 ErrorMessage[1];
};

// OpCode lies at offset 0 in each form, so it is read first to choose the member. The union's size
// of 11 comes from Data8, while an ACK has just 4 bytes, so the received length decides how much
// may be read.
union EFI_MTFTP4_PACKET {
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
};

#pragma pack(pop)
#pragma clang diagnostic pop

static_assert(sizeof(EFI_MTFTP4_REQ_HEADER) == 3);
static_assert(sizeof(EFI_MTFTP4_DATA_HEADER) == 5);
static_assert(offsetof(EFI_MTFTP4_DATA_HEADER, Data) == 4);
static_assert(sizeof(EFI_MTFTP4_ACK_HEADER) == 4);
static_assert(sizeof(EFI_MTFTP4_DATA8_HEADER) == 11);
static_assert(sizeof(EFI_MTFTP4_ACK8_HEADER) == 10);
static_assert(sizeof(EFI_MTFTP4_ERROR_HEADER) == 5);
static_assert(offsetof(EFI_MTFTP4_ERROR_HEADER, ErrorMessage) == 4);
static_assert(sizeof(EFI_MTFTP4_PACKET) == 11);

// The addresses are byte arrays without alignment needs, so StationIp starts at offset 1 and
// SubnetMask ends at 8. One padding byte then brings LocalPort to 10.
struct EFI_MTFTP4_CONFIG_DATA {
  BOOLEAN UseDefaultSetting;
  // This address and the subnet mask matter only when UseDefaultSetting is false.
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 InitialServerPort;
  UINT16 TryCount;
  // Counted in seconds, and applied to each of the TryCount attempts.
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_CONFIG_DATA) == 26);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, LocalPort) == 10);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, GatewayIp) == 12);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, InitialServerPort) == 20);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, TimeoutValue) == 24);

struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  // Follows the 26-byte configuration directly, at offset 26; padding then aligns the pointer
  // array to 32. The second count and array repeat the pattern at 40 and 48.
  UINT8 SupportedOptionCount;
  UINT8 **SupportedOptions;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptions;
};
static_assert(sizeof(EFI_MTFTP4_MODE_DATA) == 56);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptions) == 32);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, UnsupportedOptions) == 48);

// Replaces the gateway, server, port and retry settings for one request, leaving the configured
// values alone. It has no station address, so that cannot be changed per request.
struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_OVERRIDE_DATA) == 14);

// Both strings NUL-terminated ASCII, e.g. "tsize" and "0".
struct EFI_MTFTP4_OPTION {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
};
static_assert(sizeof(EFI_MTFTP4_OPTION) == 16);

// The callback types below name both structures, and the token in turn holds those callbacks, so
// the names must exist first.
struct EFI_MTFTP4_PROTOCOL;
struct EFI_MTFTP4_TOKEN;

// Sees each received packet; an error result aborts the transfer.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CHECK_PACKET)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                    IN UINT16 PacketLen, IN EFI_MTFTP4_PACKET *Packet);
// Runs when a wait for the server expires; as with the packet callback, an error result ends the
// transfer.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_TIMEOUT_CALLBACK)(IN EFI_MTFTP4_PROTOCOL *This,
                                                        IN EFI_MTFTP4_TOKEN *Token);
// Feeds a write that has no Buffer. Length comes in as the number of bytes wanted and goes out as
// the number supplied; a smaller value marks the end of the file.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PACKET_NEEDED)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                     IN OUT UINT16 *Length, OUT VOID **Buffer);

// Without Event the transfer blocks until it ends. BufferSize is in/out:
// on EFI_BUFFER_TOO_SMALL it holds the size the file needs.
struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT Event;
  // Null means the settings given to Configure apply.
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;
  UINT8 *Filename;
  // Null selects "octet", the binary mode.
  UINT8 *ModeStr;
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  UINT64 BufferSize;
  // May be null when a callback handles the data: CheckPacket takes it on reads, PacketNeeded
  // provides it on writes.
  VOID *Buffer;
  VOID *Context;
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};
static_assert(sizeof(EFI_MTFTP4_TOKEN) == 104);
static_assert(offsetof(EFI_MTFTP4_TOKEN, OptionCount) == 40);
static_assert(offsetof(EFI_MTFTP4_TOKEN, BufferSize) == 56);
static_assert(offsetof(EFI_MTFTP4_TOKEN, CheckPacket) == 80);

struct EFI_MTFTP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(IN EFI_MTFTP4_PROTOCOL *This, OUT EFI_MTFTP4_MODE_DATA *ModeData);
  // A null configuration resets the child and aborts its transfers; a new configuration is needed
  // before the next one.
  EFI_STATUS(EFIAPI *Configure)
  (IN EFI_MTFTP4_PROTOCOL *This, IN const EFI_MTFTP4_CONFIG_DATA *MtftpConfigData OPTIONAL);
  // Sends a read request and returns the server's first answer (an OACK,
  // DATA or ERROR packet) in a pool buffer the caller frees.
  EFI_STATUS(EFIAPI *GetInfo)
  (IN EFI_MTFTP4_PROTOCOL *This, IN const EFI_MTFTP4_OVERRIDE_DATA *OverrideData OPTIONAL,
   IN const UINT8 *Filename, IN const UINT8 *ModeStr OPTIONAL, IN UINT8 OptionCount,
   IN const EFI_MTFTP4_OPTION *OptionList, OUT UINT32 *PacketLength, OUT EFI_MTFTP4_PACKET **Packet OPTIONAL);
  // The returned list is a pool allocation, but its strings point into Packet. The packet must
  // therefore be kept until the options have been used.
  EFI_STATUS(EFIAPI *ParseOptions)
  (IN EFI_MTFTP4_PROTOCOL *This, IN UINT32 PacketLen, IN EFI_MTFTP4_PACKET *Packet, OUT UINT32 *OptionCount,
   OUT EFI_MTFTP4_OPTION **OptionList OPTIONAL);
  EFI_STATUS(EFIAPI *ReadFile)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteFile)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadDirectory)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
  // Drives packet processing by hand, useful while waiting for a token's event in a tight loop.
  EFI_STATUS(EFIAPI *Poll)(IN EFI_MTFTP4_PROTOCOL *This);
};
static_assert(sizeof(EFI_MTFTP4_PROTOCOL) == 64);
static_assert(offsetof(EFI_MTFTP4_PROTOCOL, ReadFile) == 32);
