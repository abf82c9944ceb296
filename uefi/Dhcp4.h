// The DHCPv4 client protocol and its service binding.
#pragma once

#include "uefi/Base.h"
#include "uefi/ServiceBinding.h"

// Located first: its CreateChild yields a handle that carries the DHCP protocol below, and
// DestroyChild gives that instance back.
inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {
    0x9D9A39D8, 0xBD42, 0x4A73, {0xA4, 0xD5, 0x8E, 0xE9, 0x4B, 0xE1, 0x13, 0x80}};
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = {
    0x8A219718, 0x4EF5, 0x4761, {0x91, 0xC8, 0xC0, 0xF0, 0x4B, 0xDA, 0x9E, 0x56}};

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_DHCP4_SERVICE_BINDING_PROTOCOL;

// Option tags used by this system.
#define DHCP4_TAG_PAD 0
#define DHCP4_TAG_NETMASK 1
#define DHCP4_TAG_ROUTER 3
#define DHCP4_TAG_DNS_SERVER 6
#define DHCP4_TAG_HOSTNAME 12
// Boot file size as a 16-bit count of 512-byte blocks, not bytes.
#define DHCP4_TAG_BOOTFILE_LEN 13
#define DHCP4_TAG_VENDOR 43
#define DHCP4_TAG_REQUEST_IP 50
#define DHCP4_TAG_LEASE 51
// Tells that BootFileName (1), ServerName (2) or both (3) carry further options instead of names,
// so check it before reading those fields as strings.
#define DHCP4_TAG_OVERLOAD 52
#define DHCP4_TAG_MSG_TYPE 53
#define DHCP4_TAG_SERVER_ID 54
// Data is a list of the wanted option tags, one byte each.
#define DHCP4_TAG_PARA_LIST 55
#define DHCP4_TAG_MAXMSG 57
// T1 and T2 are seconds from the start of the lease at which renewing and then rebinding begin.
#define DHCP4_TAG_T1 58
#define DHCP4_TAG_T2 59
#define DHCP4_TAG_VENDOR_CLASS_ID 60
#define DHCP4_TAG_CLIENT_ID 61
#define DHCP4_TAG_TFTP 66
#define DHCP4_TAG_BOOTFILE 67
#define DHCP4_TAG_CLIENT_ARCH 93
#define DHCP4_TAG_UNDI 94
#define DHCP4_TAG_UUID 97
// Like DHCP4_TAG_PAD, a lone tag byte without a length, so code that walks options must not read a
// Length after either.
#define DHCP4_TAG_EOP 255

// Message types (option 53).
#define DHCP4_MSG_DISCOVER 1
#define DHCP4_MSG_OFFER 2
#define DHCP4_MSG_REQUEST 3
#define DHCP4_MSG_DECLINE 4
#define DHCP4_MSG_ACK 5
#define DHCP4_MSG_NAK 6
#define DHCP4_MSG_RELEASE 7
#define DHCP4_MSG_INFORM 8

// Value of EFI_DHCP4_PACKET Magik, as stored in host order.
#define DHCP4_MAGIK 0x63538263u

#pragma pack(push, 1)

// Data holds Length bytes.
struct EFI_DHCP4_PACKET_OPTION {
  // An option takes 2 + Length bytes, not sizeof: a subnet mask is tag 1, length 4 and four bytes,
  // 6 in all.
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];
};

// The BOOTP header; multi-byte fields in network byte order.
struct EFI_DHCP4_HEADER {
  // Only tells request (1) from reply (2); the DHCP message type is in option 53.
  UINT8 OpCode;
  UINT8 HwType;
  // Number of ClientHwAddr bytes in use, 6 for Ethernet.
  UINT8 HwAddrLen;
  UINT8 Hops;
  // Chosen by the client and echoed by the server, which is how replies are matched to a request.
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  // The address being offered or assigned; ClientAddr is what the client already holds.
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};

// Size is the capacity of the packet buffer, Length the bytes of Dhcp4 in
// use; the options end at Length.
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  // Counts from the start of Header, so 236 + 4 = 240 means no option bytes, and the options take
  // Length - 240.
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    // Sits between the BOOTP header and the options and marks them as DHCP options; on a
    // little-endian host it is stored as 63 82 53 63.
    UINT32 Magik;
    UINT8 Option[1];
  } Dhcp4;
};

#pragma pack(pop)

static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3);
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);
static_assert(offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12);
static_assert(offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28);
static_assert(offsetof(EFI_DHCP4_HEADER, ServerName) == 44);
static_assert(offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);
// Holds only because of the packing: 8 + 236 + 4 + 1 is 249, which natural alignment would pad to
// 252.
static_assert(sizeof(EFI_DHCP4_PACKET) == 249);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 244);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 248);

// The fixed underlying type keeps the enum at 4 bytes, which the layout of EFI_DHCP4_MODE_DATA
// relies on. The leased address stays usable in Dhcp4Bound, Dhcp4Renewing and Dhcp4Rebinding.
enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8
};

enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0A,
  Dhcp4AddressLost = 0x0B,
  Dhcp4Fail = 0x0C
};

// Declared early because the callback type takes a pointer to the protocol, whose own definition
// needs the configuration record that holds the callback.
struct EFI_DHCP4_PROTOCOL;

// Called at each step of the exchange; a non-success result aborts it
// (except EFI_NOT_READY on an offer, which asks for more offers).
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CALLBACK)(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context,
                                               IN EFI_DHCP4_STATE CurrentState, IN EFI_DHCP4_EVENT Dhcp4Event,
                                               IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                               OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  // Array of DiscoverTryCount waits in seconds, one for each try: a count of 3 with 2, 4, 8 waits
  // up to 14 seconds. RequestTimeout pairs with RequestTryCount likewise.
  UINT32 *DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  // Zero starts from Dhcp4Init; a nonzero address asks for that earlier address again by way of
  // Dhcp4InitReboot.
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  // Array of OptionCount pointers, since options vary in length and cannot be stored as array
  // elements.
  EFI_DHCP4_PACKET_OPTION **OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  // The address obtained from the lease, as opposed to ConfigData.ClientAddress, which is the one
  // asked for.
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // In seconds; 0xFFFFFFFF means the lease does not expire.
  UINT32 LeaseTime;
  // May be null when no reply has been cached, so check it before reading options.
  EFI_DHCP4_PACKET *ReplyPacket;
};
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, SubnetMask) == 124);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10);

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  // Signaled when collection ends; Status and the response fields are meaningful only then, and
  // the token must stay allocated until that point. Null makes the call wait instead.
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // Byte arrays need no alignment, so this follows RemotePort directly at offset 22 and not 24.
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  // Holds ResponseCount packets of varying size, so indexing by sizeof(EFI_DHCP4_PACKET) does not
  // lead from one to the next.
  EFI_DHCP4_PACKET *ResponseList;
};
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList) == 64);

struct EFI_DHCP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
  // Must succeed before Start. Null configuration data resets the instance, so that another one
  // can configure the client.
  EFI_STATUS(EFIAPI *Configure)
  (IN EFI_DHCP4_PROTOCOL *This, IN const EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData OPTIONAL);
  // Without CompletionEvent the call blocks until the exchange ends.
  EFI_STATUS(EFIAPI *Start)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL);
  // Applies to a bound lease: FALSE asks the server that granted it, TRUE broadcasts to reach
  // other servers as well.
  EFI_STATUS(EFIAPI *RenewRebind)
  (IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest, IN EFI_EVENT CompletionEvent OPTIONAL);
  // Gives the lease back to the server, whereas Stop only halts the client and leaves it in
  // Dhcp4Stopped.
  EFI_STATUS(EFIAPI *Release)(IN EFI_DHCP4_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Stop)(IN EFI_DHCP4_PROTOCOL *This);
  // Makes a new packet from SeedPacket without the DeleteCount tags in DeleteList and with the
  // AppendList options added; the caller frees the result.
  EFI_STATUS(EFIAPI *Build)
  (IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *SeedPacket, IN UINT32 DeleteCount,
   IN UINT8 *DeleteList OPTIONAL, IN UINT32 AppendCount, IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL,
   OUT EFI_DHCP4_PACKET **NewPacket);
  EFI_STATUS(EFIAPI *TransmitReceive)
  (IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
  // Fills PacketOptionList with pointers into Packet; EFI_BUFFER_TOO_SMALL
  // with the needed count when the list is short.
  EFI_STATUS(EFIAPI *Parse)
  (IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount,
   OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL);
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);
static_assert(offsetof(EFI_DHCP4_PROTOCOL, Build) == 48);
static_assert(offsetof(EFI_DHCP4_PROTOCOL, Parse) == 64);
