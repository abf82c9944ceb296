// The persisted configuration of a controller.
//
// One non-volatile variable per controller, named by the service's
// MacText under EFI_IP4_CONFIG2_PROTOCOL_GUID, little-endian and packed:
// a header (checksum, record count), one record per stored item in
// ascending type order, then the items' data in descending type order up
// to the end of the variable. The checksum makes the ones'-complement sum
// of the whole variable 0xFFFF.
#pragma once

#include "ravonet/Ip4Config2Impl.h"

inline constexpr UINT32 kStoredConfigAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

#pragma pack(push, 1)
struct StoredConfigHeader {
  UINT16 VariableChecksum;
  UINT16 RecordCount;
};
struct StoredConfigRecord {
  UINT16 DataOffset;  // from the start of the variable
  UINT16 Reserved;    // written as zero, not read
  UINT32 DataSize;
  UINT32 DataType;
};
#pragma pack(pop)
static_assert(sizeof(StoredConfigHeader) == 4);
static_assert(sizeof(StoredConfigRecord) == 12);
static_assert(offsetof(StoredConfigRecord, DataSize) == 4);
static_assert(offsetof(StoredConfigRecord, DataType) == 8);

// Loads the stored items into Instance (without applying them).
// EFI_NOT_FOUND when there is no usable variable; a bad one (unreadable or
// with a wrong checksum) is deleted. Records that reach outside the
// variable, name a type of 5 or more, or name the volatile interface
// information are skipped; the rest is loaded.
[[nodiscard]] EFI_STATUS LoadStoredConfig(const CHAR16 *Name, Ip4Config2Instance *Instance);
// Writes every non-volatile item whose Status is success.
// EFI_BAD_BUFFER_SIZE, with nothing written, when the data would not lie
// within the first 65535 bytes.
[[nodiscard]] EFI_STATUS SaveStoredConfig(const CHAR16 *Name, Ip4Config2Instance *Instance);
