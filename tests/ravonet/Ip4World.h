// A small world for the IPv4 datapath: a firmware with the driver loaded,
// one segment, simulated controllers with a service each, and helpers to
// create and configure children, send and receive datagrams through
// EFI_IP4_PROTOCOL, and build raw frames. Used by the datapath tests, the
// Linux peer tests and the datapath benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/Firmware.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4ComponentName.h"
#include "ravonet/Ip4Config2Impl.h"
#include "ravonet/Ip4Config2Nv.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Head.h"
#include "ravonet/Ip4Icmp.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Igmp.h"
#include "ravonet/Ip4Input.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"

namespace ip4world {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

// Gives the address in host order: Ip(10, 215, 20, 1) is 0x0AD71401. The parts are not masked, so
// each must be at most 255 or it spills into its neighbour.
constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}

// Host order in, network order out. The memcpy is there because the EFI type is a byte array, not
// an integer.
inline EFI_IPv4_ADDRESS Net(UINT32 Host) {
  EFI_IPv4_ADDRESS Address;
  UINT32 Value = HTONL(Host);
  std::memcpy(&Address, &Value, 4);
  return Address;
}

// The same conversion for the simulated peers, which take an address as four bytes. Each cast
// keeps only the low 8 bits of the shifted value.
inline Ipv4 Wire(UINT32 Host) {
  return {(uint8_t)(Host >> 24), (uint8_t)(Host >> 16), (uint8_t)(Host >> 8), (uint8_t)Host};
}

// A completion token whose event counts its notifications.
struct Token {
  EFI_IP4_COMPLETION_TOKEN T{};
  int Signals = 0;

  // Static, because the firmware calls it with just the event and the context. The context is the
  // Token's own address, so a Token must stay where it was built.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }
  explicit Token(EFI_BOOT_SERVICES *Bs) {
    if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &T.Event) != EFI_SUCCESS) {
      // A null event marks the failed creation, so the destructor has nothing to close.
      T.Event = nullptr;
    }
  }
  ~Token() {
    // A token may outlive the firmware that made its event; without an active firmware there are
    // no boot services to call.
    if (T.Event != nullptr && hostfw::Firmware::HasActive()) {
      hostfw::Firmware::Active().BootServices()->CloseEvent(T.Event);
    }
  }
  // A copy would close the same event a second time, while notifications still counted on the
  // original.
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;
};

// Transmit data with room for up to 8 fragments, over owned bytes.
struct TxBuffer {
  EFI_IP4_TRANSMIT_DATA Tx{};
  // Continues the one-entry FragmentTable at the end of Tx: a reader that indexes the table past
  // entry 0 lands here. Nothing may be put between the two members, which the static_assert below
  // checks.
  EFI_IP4_FRAGMENT_DATA More[7]{};
  EFI_IP4_OVERRIDE_DATA Override{};
  std::vector<uint8_t> Bytes;
  std::vector<uint8_t> Options;

  // Bytes cut into Pieces fragments of about equal size.
  void Set(UINT32 Destination, std::vector<uint8_t> Data, unsigned Pieces = 1) {
    // The bytes are moved in first because the fragments point into this vector. The TxBuffer must
    // therefore stay alive and unchanged until the transmit has completed.
    Bytes = std::move(Data);
    Tx.DestinationAddress = Net(Destination);
    Tx.TotalDataLength = (UINT32)Bytes.size();
    // Avoids empty fragments: 2 bytes asked for in 3 pieces become 2 pieces. Empty data still gets
    // one fragment, of length 0. Pieces must be from 1 to 8, as the table holds no more.
    if (Pieces > Bytes.size()) {
      Pieces = Bytes.size() == 0 ? 1 : (unsigned)Bytes.size();
    }
    Tx.FragmentCount = Pieces;
    size_t Offset = 0;
    for (unsigned Index = 0; Index < Pieces; Index++) {
      // The last piece takes what the division leaves over: 10 bytes in 3 pieces are cut into 3, 3
      // and 4.
      size_t Len = Index + 1 == Pieces ? Bytes.size() - Offset : Bytes.size() / Pieces;
      Fragment(Index).FragmentLength = (UINT32)Len;
      Fragment(Index).FragmentBuffer = Bytes.data() + Offset;
      Offset += Len;
    }
  }
  void SetOptions(std::vector<uint8_t> Bytes) {
    // Bytes is the parameter here and hides the member of that name, so the payload stays as Set
    // left it.
    Options = std::move(Bytes);
    Tx.OptionsLength = (UINT32)Options.size();
    Tx.OptionsBuffer = Options.data();
  }
  EFI_IP4_FRAGMENT_DATA &Fragment(unsigned Index) { return Index == 0 ? Tx.FragmentTable[0] : More[Index - 1]; }
};
static_assert(offsetof(TxBuffer, More) == offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_IP4_FRAGMENT_DATA));

// Deterministic bytes for datagram Seed.
inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  // The multiplier spreads neighbouring seeds apart, and the arithmetic wraps in 32 bits, so a
  // seed gives the same bytes on every run.
  uint32_t State = Seed * 2654435761u + 1;
  for (size_t Index = 0; Index < Size; Index++) {
    State = State * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
    Bytes[Index] = (uint8_t)(State >> 16);
  }
  return Bytes;
}

// The data of a completed receive, concatenated.
inline std::vector<uint8_t> DataOf(const EFI_IP4_RECEIVE_DATA *RxData) {
  // The result is a copy, so it stays valid after the receive is recycled. Call this before
  // Recycle, which clears the RxData pointer.
  std::vector<uint8_t> Bytes;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const auto *From = static_cast<const uint8_t *>(RxData->FragmentTable[Index].FragmentBuffer);
    Bytes.insert(Bytes.end(), From, From + RxData->FragmentTable[Index].FragmentLength);
  }
  return Bytes;
}

// An IPv4 datagram built by hand (network order, checksum filled unless
// told otherwise).
struct RawIp {
  uint8_t Version = 4;
  uint8_t Tos = 0;
  uint16_t Id = 0x1234;
  // For example, 0x20B9 is more-fragments (0x2000) with offset 185, which is byte 1480.
  uint16_t Fragmentation = 0;  // host order: flags and offset in 8-byte units
  uint8_t Ttl = 64;
  uint8_t Protocol = 17;
  UINT32 Source = 0;
  UINT32 Destination = 0;
  std::vector<uint8_t> Options;
  // A negative override means the field is computed; 0 is a value like any other. Overrides change
  // only what the header claims, not how many bytes are built.
  int HeaderLengthOverride = -1;  // in words
  int TotalLengthOverride = -1;
  int ChecksumOverride = -1;

  std::vector<uint8_t> Build(const std::vector<uint8_t> &Payload) const {
    // Options are not padded here, and the length in words rounds down: 4 option bytes give 24 / 4
    // = 6 words, but 2 give 22 / 4 = 5. Pass multiples of four for a header length that matches.
    size_t HeadLen = 20 + Options.size();
    std::vector<uint8_t> Bytes(HeadLen);
    unsigned Words = HeaderLengthOverride >= 0 ? (unsigned)HeaderLengthOverride : (unsigned)(HeadLen / 4);
    Bytes[0] = (uint8_t)((Version << 4) | (Words & 0x0F));
    Bytes[1] = Tos;
    uint16_t Total = TotalLengthOverride >= 0 ? (uint16_t)TotalLengthOverride : (uint16_t)(HeadLen + Payload.size());
    Bytes[2] = (uint8_t)(Total >> 8);
    Bytes[3] = (uint8_t)Total;
    Bytes[4] = (uint8_t)(Id >> 8);
    Bytes[5] = (uint8_t)Id;
    Bytes[6] = (uint8_t)(Fragmentation >> 8);
    Bytes[7] = (uint8_t)Fragmentation;
    Bytes[8] = Ttl;
    Bytes[9] = Protocol;
    for (int Index = 0; Index < 4; Index++) {
      Bytes[12 + Index] = (uint8_t)(Source >> (24 - 8 * Index));
      Bytes[16 + Index] = (uint8_t)(Destination >> (24 - 8 * Index));
    }
    std::copy(Options.begin(), Options.end(), Bytes.begin() + 20);
    // Computed once every other header field and the options are in place, with bytes 10 and 11
    // still zero. Overridden lengths are covered too, so a header with a false length still has a
    // matching checksum.
    uint16_t Sum = ChecksumOverride >= 0 ? (uint16_t)ChecksumOverride
                                         : hostfw::net::InternetChecksum(Bytes.data(), HeadLen);
    Bytes[10] = (uint8_t)(Sum >> 8);
    Bytes[11] = (uint8_t)Sum;
    // Appended after the checksum, which covers the header alone.
    Bytes.insert(Bytes.end(), Payload.begin(), Payload.end());
    return Bytes;
  }
};

// One host: a controller and its IPv4 service.
struct Host {
  hostfw::net::Controller *Nic = nullptr;
  Ip4Service *Service = nullptr;
};

struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // Goes from the protocol interface back to the driver's own instance, so Ip4 must be set. A
  // Child from a failed NewChild or Configured must not get here.
  Ip4Instance *Instance() const { return IP4_INSTANCE_FROM_PROTOCOL(Ip4); }
};

inline EFI_IP4_CONFIG_DATA FixedConfig(UINT32 Address, UINT32 Mask = Ip(255, 255, 255, 0), UINT8 Protocol = 17) {
  // Fields not set below stay zero. UseDefaultAddress is thus FALSE, and the station address and
  // mask given here are the ones that count.
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = Protocol;
  Config.StationAddress = Net(Address);
  Config.SubnetMask = Net(Mask);
  Config.TimeToLive = 64;
  return Config;
}

// Owns everything a test needs. The constructor builds firmware, segment, driver and hosts in that
// order, and Shutdown takes them down in reverse, except for the firmware.
class World {
 public:
  explicit World(uint32_t Mtu = 1500, int HostCount = 2) {
    Fw = std::make_unique<hostfw::Firmware>();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "datapath");
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    // A constructor returns no status, so the outcome goes into Ok, which tests check before using
    // Hosts. The first host that fails ends the loop below.
    Ok = Fw->LoadImageByName("Ravonet", &Image) == EFI_SUCCESS &&
         BS()->StartImage(Image, nullptr, nullptr) == EFI_SUCCESS;
    for (int Index = 0; Ok && Index < HostCount; Index++) {
      Ok = AddHost(Mtu) != nullptr;
    }
  }

  // Does no harm after an explicit Shutdown: the lists are empty by then and Image is null.
  ~World() { Shutdown(); }

  // Destroys the children, unloads the driver and releases the network;
  // the firmware stays for the leak check.
  void Shutdown() {
    // The order matters. Children go while their service exists, tokens once no child can signal
    // them, and the driver while its controllers are present. Controllers and peers go before the
    // segment they sit on. HostOfChild reads the live instance, so a test must destroy a child
    // early only through DestroyChild, which also takes it off this list.
    for (Child &C : Children) {
      if (C.Handle != nullptr && HostOfChild(C) != nullptr) {
        (void)HostOfChild(C)->Service->ServiceBinding.DestroyChild(&HostOfChild(C)->Service->ServiceBinding,
                                                                      C.Handle);
      }
    }
    Children.clear();
    Tokens.clear();
    Peers.clear();
    if (Image != nullptr) {
      // Kept in a member so that a test can check the unload after Shutdown, which returns
      // nothing.
      Unloaded = BS()->UnloadImage(Image);
      Image = nullptr;
    }
    Nics.clear();
    Seg.reset();
    Hii.reset();
  }

  Host *AddHost(uint32_t Mtu) {
    // The first host gets 02:00:00:00:10:01, the next ends in 02. Peers use 0x20 in the fifth
    // byte, so the two kinds cannot clash.
    Mac Address = {0x02, 0x00, 0x00, 0x00, 0x10, (uint8_t)(Nics.size() + 1)};
    Nics.push_back(hostfw::net::MakeController(*Fw, *Seg, Address, Mtu));
    // ConnectController expects a list of driver image handles that ends in null.
    EFI_HANDLE Drivers[] = {Image, nullptr};
    if (BS()->ConnectController(Nics.back()->Handle(), Drivers, nullptr, FALSE) != EFI_SUCCESS) {
      return nullptr;
    }
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    // Opening with GET_PROTOCOL needs no matching CloseProtocol.
    if (BS()->OpenProtocol(Nics.back()->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                           reinterpret_cast<VOID **>(&Binding), Image, Nics.back()->Handle(),
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      return nullptr;
    }
    Hosts.push_back(Host{Nics.back().get(), IP4_SERVICE_FROM_BINDING(Binding)});
    // Points into the vector, so it holds only until a later AddHost makes the vector grow.
    return &Hosts.back();
  }

  Host *HostOfChild(const Child &C) {
    Ip4Service *Service = C.Instance()->Service;
    for (Host &H : Hosts) {
      if (H.Service == Service) {
        return &H;
      }
    }
    return nullptr;
  }

  // A new child of host Index, or a null Ip4 with the status in *Status.
  Child NewChild(size_t Index, EFI_STATUS *Status = nullptr) {
    Child C;
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Hosts[Index].Service->ServiceBinding;
    EFI_STATUS Result = Binding->CreateChild(Binding, &C.Handle);
    if (Status != nullptr) {
      *Status = Result;
    }
    if (Result != EFI_SUCCESS) {
      return Child{};
    }
    BS()->HandleProtocol(C.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&C.Ip4));
    // This copy lets Shutdown destroy children that a test leaves behind.
    Children.push_back(C);
    return C;
  }

  EFI_STATUS DestroyChild(Child &C) {
    // Read up front, because the instance it comes from is gone after the destroy. On failure both
    // C and the list are left as they were.
    Ip4Service *Service = C.Instance()->Service;
    EFI_STATUS Status = Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, C.Handle);
    if (Status == EFI_SUCCESS) {
      for (auto It = Children.begin(); It != Children.end(); ++It) {
        if (It->Handle == C.Handle) {
          Children.erase(It);
          break;
        }
      }
      C = Child{};
    }
    return Status;
  }

  // A configured child of host Index with a fixed address.
  Child Configured(size_t Index, UINT32 Address, EFI_IP4_CONFIG_DATA *Config = nullptr) {
    Child C = NewChild(Index);
    if (C.Ip4 == nullptr) {
      return C;
    }
    // A given Config replaces the fixed one entirely, and Address is then ignored. If Configure
    // fails, the caller gets an empty Child, while the real one stays listed for Shutdown.
    EFI_IP4_CONFIG_DATA Data = Config != nullptr ? *Config : FixedConfig(Address);
    if (C.Ip4->Configure(C.Ip4, &Data) != EFI_SUCCESS) {
      return Child{};
    }
    return C;
  }

  Token *NewToken() {
    // Allocated one by one, so that a token's address, held by its event, survives growth of the
    // vector. Tokens live until Shutdown.
    Tokens.push_back(std::make_unique<Token>(BS()));
    return Tokens.back().get();
  }

  hostfw::net::Peer *AddPeer(UINT32 Address, uint8_t MacLast = 0x99) {
    Peers.push_back(std::make_unique<hostfw::net::Peer>(*Seg, Mac{0x02, 0, 0, 0, 0x20, MacLast}, Wire(Address)));
    return Peers.back().get();
  }

  // Advances virtual time in Step until Done holds or Limit has passed.
  bool RunUntil(const std::function<bool()> &Done, std::chrono::milliseconds Limit = std::chrono::seconds(5),
                std::chrono::microseconds Step = std::chrono::milliseconds(1)) {
    auto Spent = std::chrono::microseconds(0);
    while (!Done()) {
      // Done is tested before the first step and once more after the last. With the defaults that
      // is up to 5000 steps of 1 ms, all in virtual time.
      if (Spent >= Limit) {
        return false;
      }
      Fw->Advance(Step);
      Spent += Step;
    }
    return true;
  }
  void Run(std::chrono::milliseconds Time) { Fw->Advance(Time); }

  EFI_BOOT_SERVICES *BS() { return Fw->BootServices(); }

  // Declared first and so destroyed last, after the members that were built on it.
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;  // the form needs the platform's HII services
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::vector<std::unique_ptr<hostfw::net::Controller>> Nics;
  std::vector<std::unique_ptr<hostfw::net::Peer>> Peers;
  std::vector<Host> Hosts;
  std::vector<Child> Children;
  std::vector<std::unique_ptr<Token>> Tokens;
  EFI_HANDLE Image = nullptr;
  bool Ok = false;
  EFI_STATUS Unloaded = EFI_SUCCESS;
};

// Posts a receive on C, returning the token.
inline Token *PostReceive(World &W, const Child &C, EFI_STATUS *Status = nullptr) {
  Token *T = W.NewToken();
  EFI_STATUS Result = C.Ip4->Receive(C.Ip4, &T->T);
  if (Status != nullptr) {
    *Status = Result;
  }
  return T;
}

// Hands a completed receive back.
inline void Recycle(World &W, Token *T) {
  // Packet is a union, and RxData counts only with these two statuses. This is for receive tokens
  // only.
  if (T->T.Status == EFI_SUCCESS || T->T.Status == EFI_ICMP_ERROR) {
    if (T->T.Packet.RxData != nullptr) {
      W.BS()->SignalEvent(T->T.Packet.RxData->RecycleSignal);
      // Makes a second Recycle of the same token do nothing, so the signal is raised once per
      // receive.
      T->T.Packet.RxData = nullptr;
    }
  }
}

}  // namespace ip4world
