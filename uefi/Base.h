// Base types of the UEFI interface: integers, status codes, GUIDs, TPLs,
// addresses and the doubly linked list head. Layouts match the UEFI
// specification for 64-bit targets.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Both targets use the platform's standard calling convention: AAPCS64 on
// the board, and the simulator is in-process C++ on the host.
#define EFIAPI

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
// A one-byte integer, not C++ bool, so a nonzero value other than 1 is kept as it is. Test for
// nonzero instead of comparing with TRUE.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == sizeof(void *), "64-bit targets only");
static_assert(sizeof(CHAR16) == 2);

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define MAX_BIT 0x8000000000000000ULL
#define MAX_UINTN ((UINTN)~0ULL)
#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)

#define ENCODE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((EFI_STATUS)(Code))
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)
// ICMP errors a network protocol reports on a token.
#define EFI_NETWORK_UNREACHABLE ENCODE_ERROR(100)
#define EFI_HOST_UNREACHABLE ENCODE_ERROR(101)
#define EFI_PROTOCOL_UNREACHABLE ENCODE_ERROR(102)
#define EFI_PORT_UNREACHABLE ENCODE_ERROR(103)
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)

// Warnings reuse the small numbers of unrelated errors: EFI_WARN_BUFFER_TOO_SMALL is 4, while
// EFI_BUFFER_TOO_SMALL is 5 with the top bit set.
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

// The first three fields are integers in host order and Data4 is plain bytes, so on a
// little-endian target a Data1 of 0x964E5B21 is stored as 21 5B 4E 96.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Task priority levels.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// The links point at other LIST_ENTRY members, not at the records that embed them; BASE_CR
// subtracts the member's offset to get the record.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4);

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
static_assert(sizeof(EFI_IPv6_ADDRESS) == 16);

// Nothing here records which family is stored, so that must be known from elsewhere. Addr raises
// the alignment to 4 bytes, while v4 and v6 alone need only 1.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// Sized for the longest hardware address; Ethernet uses the first 6 bytes.
struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

// Needs a real array: on a pointer, sizeof gives the pointer's size and the count is wrong.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
// The first character lands in the lowest byte: SIGNATURE_16('A', 'B') is 0x4241, which reads "AB"
// in little-endian memory.
#define SIGNATURE_16(A, B) ((UINT16)((A) | ((B) << 8)))
#define SIGNATURE_32(A, B, C, D) ((UINT32)(SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16)))
// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  ((UINT64)SIGNATURE_32(A, B, C, D) | ((UINT64)SIGNATURE_32(E, F, G, H) << 32))

// Leads from an embedded member back to its record.
#define BASE_CR(Record, Type, Field) \
  ((Type *)((UINT8 *)(Record) - offsetof(Type, Field)))

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_MASK 0xFFF
#define EFI_PAGE_SHIFT 12
// Rounds up: 0x1000 bytes give 1 page, 0x1001 give 2, and 0 gives 0. Testing the remainder
// separately avoids the overflow that adding the mask first could cause. Size is evaluated twice,
// so it must have no side effects.
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))
// The shift is done in the type of Pages, so pass a 64-bit count; 0x100000 pages already need 33
// bits.
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)
