// The UDP4 side of the client (Dhcp4Io.h) for the state-machine tests: it
// records every message with its path, destination and the virtual time,
// and the configuration of each socket; nothing reaches a network.
#include "tests/dhcp4/RecordingIo.h"

#include <cstring>

#include "dhcp4/Dhcp4Io.h"

namespace dhcp4test {

RecordingIo *RecordingIo::Current = nullptr;

}  // namespace dhcp4test

using dhcp4test::RecordingIo;

EFI_STATUS Dhcp4IoConfigure(Dhcp4Socket *Socket, UINT32 Station, UINT32 Mask, UINT16 Port, BOOLEAN UseDefault) {
  Socket->Configured = TRUE;
  Socket->Station = Station;
  Socket->Mask = Mask;
  Socket->Port = Port;
  Socket->UseDefault = UseDefault;
  Socket->Draining = FALSE;
  return RecordingIo::Current != nullptr ? RecordingIo::Current->ConfigureResult : EFI_SUCCESS;
}

VOID Dhcp4IoUnconfigure(Dhcp4Socket *Socket, BOOLEAN Drain) { Socket->Configured = FALSE; }

EFI_STATUS Dhcp4IoSend(Dhcp4Socket *Socket, const EFI_DHCP4_PACKET *Packet, UINT32 To, UINT16 Port, UINT32 Gateway) {
  RecordingIo *Io = RecordingIo::Current;
  if (Io == nullptr || !Socket->Configured) {
    return EFI_NOT_STARTED;
  }
  dhcp4test::SentMessage M;
  M.Lease = Socket == &Socket->Service->LeaseSocket;
  M.To = To;
  M.Port = Port;
  M.From = Socket->Station;
  M.At = Io->Now();
  const auto *Start = reinterpret_cast<const uint8_t *>(Packet);
  M.Image.assign(Start, Start + 8 + Packet->Length);
  uint32_t Size = (uint32_t)M.Image.size();
  std::memcpy(M.Image.data(), &Size, 4);
  Io->Sent.push_back(std::move(M));
  return EFI_SUCCESS;
}
