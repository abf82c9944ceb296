// TFTP packets from a hostile server into the MTFTP4 driver, over the
// stack below it (Ravonet, then NetworkStack's UDP4 and MTFTP4) on the
// simulated link: odd option acknowledgements, blocks of the wrong number
// or size, errors without their terminator, packets from other ports and
// hosts, silence.
//
// The board: one controller (10.0.0.2/24) and a peer at 10.0.0.1, the
// server, answering ARP; a stranger at 10.0.0.9. The child is configured
// for the server with 2 tries of 1 s and runs one blocking operation.
//
// Input:
//   u8  operation: bits 0-1 ReadFile, GetInfo, WriteFile, ReadDirectory;
//       bit 2 asks for "blksize" (u16 little-endian follows), bit 3 for
//       "windowsize" (u8 follows), bit 4 for "tsize", bit 5 for "timeout"
//       (u8 follows); bit 6 gives a buffer of 1000 bytes instead of 64 KiB
//       (a write sends it); bit 7 makes CheckPacket refuse the fourth
//       packet it sees
//   then records until the input ends, each
//   u8  control: bits 0-1 who sends: 0 the server from port 40000, 1 the
//       server from another port, 2 the server from port 69, 3 the
//       stranger; bit 2 set sends it right after the record before, else
//       it waits for the client's next packet to the server
//   u16 length (little-endian), cut at the input's end and at 1472
//   the UDP payload, a TFTP packet
// When the records run out the server falls silent and the client's tries
// end the operation.
//
// Beyond crashes and leaks: a call returns within its bound of virtual
// time; the client sends to a stranger nothing but ERROR 5, to the server
// only to port 69 or a port the server sent from, and never floods; a read never
// writes past the buffer nor reports more than it holds; CheckPacket sees
// whole headers and error texts that end inside the packet; GetInfo's
// packet and ParseOptions' list of it stay inside the packet.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "hostfw/netstack/NetworkStack.h"
#include "runtime/ByteOrder.h"
#include "tests/fuzz/FuzzBoard.h"
#include "tests/udp4/Udp4World.h"
#include "uefi/Mtftp4.h"

namespace {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

constexpr const char *kTarget = "tftp";
constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
constexpr Mac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x01};
constexpr Mac kStrangerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x09};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};
constexpr Ipv4 kServerIp = {10, 0, 0, 1};
constexpr Ipv4 kStrangerIp = {10, 0, 0, 9};
constexpr uint16_t kTid = 40000;
constexpr uint16_t kOtherPort = 40001;
constexpr size_t kMaxPayload = 1472;
constexpr size_t kGuard = 64;
constexpr uint16_t kTries = 2, kSeconds = 1;

struct Record {
  uint8_t Control;
  std::vector<uint8_t> Payload;
};

// What the operation's callbacks and the peers saw.
struct Run {
  std::vector<Record> Records;
  size_t Next = 0;
  hostfw::net::Peer *Server = nullptr;
  hostfw::net::Peer *Stranger = nullptr;
  uint16_t ClientPort = 0;
  bool ServerSentFrom[3] = {};  // port 40000, the other port, port 69
  size_t ClientPackets = 0;
  size_t Checked = 0;
  bool RefuseFourth = false;
};

Run *gRun = nullptr;

// Sends the next record and those that follow it at once.
void SendRecords(Run &R) {
  bool First = true;
  while (R.Next < R.Records.size() && (First || (R.Records[R.Next].Control & 4) != 0)) {
    const Record &Rec = R.Records[R.Next++];
    First = false;
    if (R.ClientPort == 0) {
      continue;  // nobody to send to yet
    }
    if ((Rec.Control & 3) != 3) {
      R.ServerSentFrom[Rec.Control & 3] = true;
    }
    switch (Rec.Control & 3) {
      case 0:
        R.Server->SendUdp(kNicMac, kHostIp, kTid, R.ClientPort, Rec.Payload);
        break;
      case 1:
        R.Server->SendUdp(kNicMac, kHostIp, kOtherPort, R.ClientPort, Rec.Payload);
        break;
      case 2:
        R.Server->SendUdp(kNicMac, kHostIp, 69, R.ClientPort, Rec.Payload);
        break;
      default:
        R.Stranger->SendUdp(kNicMac, kHostIp, kTid, R.ClientPort, Rec.Payload);
        break;
    }
  }
}

// Every datagram the client sends: to a stranger only ERROR 5 may go, to
// the server only requests to port 69 and answers to a port it sent from.
void Watch(Run &R, hostfw::net::Peer &Self, const hostfw::net::Frame &F) {
  std::deque<hostfw::net::Frame> One{F};
  for (const udp4world::UdpView &D : udp4world::UdpDatagrams(One)) {
    if (D.Source != kHostIp || D.Destination != Self.Ip()) {
      continue;  // the segment is a hub: every peer sees every frame
    }
    R.ClientPackets++;
    if (&Self == R.Stranger) {
      if (D.Data.size() < 4 || LoadBe16(&D.Data[0]) != EFI_MTFTP4_OPCODE_ERROR || LoadBe16(&D.Data[2]) != 5) {
        fuzz::Finding(kTarget, "the client sent a stranger something other than ERROR 5");
      }
      continue;
    }
    bool Known = D.DestinationPort == 69 || (D.DestinationPort == kTid && R.ServerSentFrom[0]) ||
                 (D.DestinationPort == kOtherPort && R.ServerSentFrom[1]);
    if (!Known) {
      fuzz::Finding(kTarget, "the client sent to a port of the server that never sent");
    }
    if (D.DestinationPort == 69) {
      R.ClientPort = D.SourcePort;
    }
    SendRecords(R);
  }
}

EFI_STATUS EFIAPI Check(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *, UINT16 Length, EFI_MTFTP4_PACKET *Packet) {
  const auto *P = reinterpret_cast<const uint8_t *>(Packet);
  fuzz::Touch(P, Length);
  if (Length < 2) {
    fuzz::Finding(kTarget, "CheckPacket got a packet without its opcode");
  }
  uint16_t Opcode = LoadBe16(P);
  if ((Opcode == EFI_MTFTP4_OPCODE_DATA || Opcode == EFI_MTFTP4_OPCODE_ACK || Opcode == EFI_MTFTP4_OPCODE_ERROR) &&
      Length < 4) {
    fuzz::Finding(kTarget, "CheckPacket got a header cut short");
  }
  if (Opcode == EFI_MTFTP4_OPCODE_ERROR && std::memchr(P + 4, 0, Length - 4) == nullptr) {
    fuzz::Finding(kTarget, "CheckPacket got an error text without its terminator");
  }
  gRun->Checked++;
  return gRun->RefuseFourth && gRun->Checked == 4 ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Produce(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 *Length, VOID **Buffer) {
  static uint8_t Block[65464];
  *Length = static_cast<UINT16>(*Length / 2);  // half blocks: the second ends the file
  *Buffer = Block;
  return EFI_SUCCESS;
}

void CheckOptionsOf(EFI_MTFTP4_PROTOCOL *Mtftp, EFI_BOOT_SERVICES *Bs, EFI_MTFTP4_PACKET *Packet, UINT32 Length) {
  const auto *P = reinterpret_cast<const uint8_t *>(Packet);
  fuzz::Touch(P, Length);
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  if (Mtftp->ParseOptions(Mtftp, Length, Packet, &Count, &List) != EFI_SUCCESS) {
    return;
  }
  for (UINT32 N = 0; N < Count; N++) {
    for (const UINT8 *Text : {List[N].OptionStr, List[N].ValueStr}) {
      if (Text < P || Text >= P + Length || std::memchr(Text, 0, static_cast<size_t>(P + Length - Text)) == nullptr) {
        fuzz::Finding(kTarget, "ParseOptions pointed outside the packet");
      }
    }
  }
  Bs->FreePool(List);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Operation = In.Byte();
  std::vector<std::pair<std::string, std::string>> Asked;
  if (Operation & 4) Asked.push_back({"blksize", std::to_string(In.Word())});
  if (Operation & 8) Asked.push_back({"windowsize", std::to_string(In.Byte())});
  if (Operation & 16) Asked.push_back({"tsize", (Operation & 3) == 2 ? "1000" : "0"});
  if (Operation & 32) Asked.push_back({"timeout", std::to_string(In.Byte())});
  Run R;
  R.RefuseFourth = (Operation & 128) != 0;
  while (!In.Empty()) {
    uint8_t Control = In.Byte();
    size_t Length = In.Word();
    std::vector<uint8_t> Payload = In.Take(Length < kMaxPayload ? Length : kMaxPayload);
    R.Records.push_back({Control, std::move(Payload)});
  }
  gRun = &R;

  std::unique_ptr<hostfw::Firmware> Fw = fuzz::PowerOn(kTarget);
  EFI_BOOT_SERVICES *Bs = Fw->BootServices();
  {
    hostfw::PlatformHii Hii(*Fw);
    hostfw::net::Segment Seg(*Fw, kTarget);
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    EFI_HANDLE Ravonet = nullptr, Stack = nullptr;
    if (Fw->LoadImageByName("Ravonet", &Ravonet) != EFI_SUCCESS ||
        Bs->StartImage(Ravonet, nullptr, nullptr) != EFI_SUCCESS ||
        hostfw::StartNetworkStack(*Fw, &Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the stack does not start");
    }
    std::unique_ptr<hostfw::net::Controller> Nic = hostfw::net::MakeController(*Fw, Seg, kNicMac);
    hostfw::net::Peer Server(Seg, kServerMac, kServerIp, "server");
    hostfw::net::Peer Stranger(Seg, kStrangerMac, kStrangerIp, "stranger");
    R.Server = &Server;
    R.Stranger = &Stranger;
    Server.OnFrame([&](hostfw::net::Peer &Self, const hostfw::net::Frame &F) { Watch(R, Self, F); });
    Stranger.OnFrame([&](hostfw::net::Peer &Self, const hostfw::net::Frame &F) { Watch(R, Self, F); });
    VOID *Binding = nullptr;
    if (Nic == nullptr || Bs->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE) != EFI_SUCCESS ||
        Bs->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, &Binding) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "no MTFTP4 service");
    }
    auto *Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
    EFI_HANDLE Child = nullptr;
    EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
    if (Sb->CreateChild(Sb, &Child) != EFI_SUCCESS ||
        Bs->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp)) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "no MTFTP4 child");
    }
    EFI_MTFTP4_CONFIG_DATA Config{};
    Config.StationIp = udp4world::Addr(kHostIp);
    Config.SubnetMask = udp4world::Addr({255, 255, 255, 0});
    Config.ServerIp = udp4world::Addr(kServerIp);
    Config.TryCount = kTries;
    Config.TimeoutValue = kSeconds;
    if (Mtftp->Configure(Mtftp, &Config) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the child refuses its configuration");
    }

    std::vector<std::string> Texts;
    std::vector<EFI_MTFTP4_OPTION> Options;
    Texts.reserve(Asked.size() * 2);
    for (auto &[Name, Value] : Asked) {
      Texts.push_back(Name);
      Texts.push_back(Value);
    }
    for (size_t N = 0; N < Texts.size(); N += 2) {
      Options.push_back({reinterpret_cast<UINT8 *>(Texts[N].data()), reinterpret_cast<UINT8 *>(Texts[N + 1].data())});
    }
    const size_t Room = (Operation & 64) != 0 ? 1000 : 65536;
    std::vector<uint8_t> Buffer(Room + kGuard, 0xA7);
    EFI_MTFTP4_TOKEN Token{};
    Token.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>("file"));
    Token.OptionCount = static_cast<UINT32>(Options.size());
    Token.OptionList = Options.empty() ? nullptr : Options.data();
    Token.Buffer = Buffer.data();
    Token.BufferSize = Room;
    Token.CheckPacket = Check;
    if ((Operation & 3) == 2 && (Operation & 64) == 0) {
      Token.Buffer = nullptr;  // the 64 KiB write takes its blocks from PacketNeeded
      Token.BufferSize = 0;
      Token.PacketNeeded = Produce;
    }

    hostfw::Ticks Start = Fw->Now();
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Operation & 3) {
      case 0:
        Status = Mtftp->ReadFile(Mtftp, &Token);
        break;
      case 1: {
        UINT32 Length = 0;
        EFI_MTFTP4_PACKET *Packet = nullptr;
        Status = Mtftp->GetInfo(Mtftp, nullptr, Token.Filename, nullptr, static_cast<UINT8>(Options.size()),
                                Token.OptionList, &Length, &Packet);
        if (Packet != nullptr) {
          CheckOptionsOf(Mtftp, Bs, Packet, Length);
          Bs->FreePool(Packet);
        }
        break;
      }
      case 2:
        Status = Mtftp->WriteFile(Mtftp, &Token);
        break;
      default:
        Status = Mtftp->ReadDirectory(Mtftp, &Token);
        break;
    }
    double Seconds = double(Fw->Now() - Start) / hostfw::kTicksPerSecond;
    // Each record moves the transfer at most once; after each the client
    // waits at most its tries, with the timeout option's 255 s at worst.
    double Bound = double(R.Records.size() + 2) * kTries * 256;
    if (Seconds > Bound) {
      fuzz::Finding(kTarget, "an operation outlived its tries");
    }
    if (R.ClientPackets > (R.Records.size() + 4) * 70) {
      fuzz::Finding(kTarget, "the client flooded the link");
    }
    bool Read = (Operation & 3) == 0 || (Operation & 3) == 3;
    if (Read && Status == EFI_SUCCESS && Token.BufferSize > Room) {
      fuzz::Finding(kTarget, "a read reported more than its buffer holds");
    }
    for (size_t N = Room; N < Buffer.size(); N++) {
      if (Buffer[N] != 0xA7) {
        fuzz::Finding(kTarget, "a read wrote past its buffer");
      }
    }

    Server.OnFrame(nullptr);
    Stranger.OnFrame(nullptr);
    if (Sb->DestroyChild(Sb, Child) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the child cannot be destroyed");
    }
    Fw->Advance(std::chrono::milliseconds(1100));  // completions whose deferred call was refused
    if (Bs->UnloadImage(Stack) != EFI_SUCCESS || Bs->UnloadImage(Ravonet) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the stack does not unload");
    }
    Nic.reset();
  }
  fuzz::CheckNoLeaks(*Fw, kTarget);
  gRun = nullptr;
  return 0;
}
