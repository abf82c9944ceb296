/*
 * Builds a hand-off block list as one growing byte vector and publishes it to the simulated
 * firmware. The constructor writes the leading HOB, the adders append behind it, and the end HOB
 * goes only onto the copy that Bytes returns, so the stored list stays open for more. Install
 * works from such a copy.
 */
#include "hostfw/HobList.h"

#include <algorithm>
#include <cstring>

#include "hostfw/Firmware.h"

namespace hostfw {

namespace {

// Length is both what the header claims and what the list grows by, so it places the next HOB.
// With a 5-byte body, Length 16 leaves 3 zero bytes behind it, while Length 10 keeps just 2 body
// bytes.
void AppendHob(std::vector<uint8_t> &Out, UINT16 Type, const void *Body, size_t BodySize, size_t Length) {
  EFI_HOB_GENERIC_HEADER Header{Type, (UINT16)Length, 0};
  size_t At = Out.size();
  Out.resize(At + std::max(Length, sizeof(Header) + BodySize), 0);
  std::memcpy(Out.data() + At, &Header, sizeof(Header));
  if (BodySize > 0) {
    std::memcpy(Out.data() + At + sizeof(Header), Body, BodySize);
  }
  Out.resize(At + Length);
}

}  // namespace

HobList::HobList() {
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Version = 0x0009;
  AppendHob(Hobs, EFI_HOB_TYPE_HANDOFF, reinterpret_cast<uint8_t *>(&Handoff) + sizeof(EFI_HOB_GENERIC_HEADER),
            sizeof(Handoff) - sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Handoff));
}

HobList &HobList::AddResource(UINT32 ResourceType, UINT64 Start, UINT64 Length, UINT32 Attributes) {
  EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
  Resource.ResourceType = ResourceType;
  Resource.ResourceAttribute = Attributes;
  Resource.PhysicalStart = Start;
  Resource.ResourceLength = Length;
  AppendHob(Hobs, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
            reinterpret_cast<uint8_t *>(&Resource) + sizeof(EFI_HOB_GENERIC_HEADER),
            sizeof(Resource) - sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Resource));
  return *this;
}

HobList &HobList::AddRaw(UINT16 Type, const std::vector<uint8_t> &Body, int Length) {
  // A 5-byte body gives 8 + 5 + 7 = 20, masked down to 16.
  size_t Natural = (sizeof(EFI_HOB_GENERIC_HEADER) + Body.size() + 7) & ~size_t(7);
  AppendHob(Hobs, Type, Body.data(), Body.size(), Length < 0 ? Natural : size_t(Length));
  return *this;
}

std::vector<uint8_t> HobList::Bytes() const {
  std::vector<uint8_t> Out = Hobs;
  AppendHob(Out, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0, sizeof(EFI_HOB_GENERIC_HEADER));
  return Out;
}

EFI_STATUS HobList::Install(Firmware &Fw) {
  std::vector<uint8_t> Out = Bytes();
  Storage.assign((Out.size() + 7) / 8, 0);
  std::memcpy(Storage.data(), Out.data(), Out.size());
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Storage.data());
  // Set only now because the address depends on Storage; it points at the end HOB itself, not past
  // it.
  Handoff->EfiEndOfHobList = reinterpret_cast<UINT64>(Storage.data()) + Out.size() - sizeof(EFI_HOB_GENERIC_HEADER);
  return Fw.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, Storage.data());
}

}  // namespace hostfw
