#include "tools/ravonet-host/HostSession.h"

#include <stdarg.h>

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/Tpl.h"
#include "uefi/Arp.h"
#include "uefi/Dhcp4.h"
#include "uefi/DriverBinding.h"
#include "uefi/Ip4.h"
#include "uefi/Ip4Config2.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/Udp4.h"

namespace {

struct RxSlot {
  EFI_UDP4_COMPLETION_TOKEN Token;
  BOOLEAN Posted;  // the driver holds the token
  volatile BOOLEAN Done;  // set by the token's event
};

// One UDP4 child: an echo or sink port, or (Port 0) the station's own
// when no port is served.
struct EchoChild {
  EFI_HANDLE Handle;
  EFI_UDP4_PROTOCOL *Udp4;
  UINT16 Port;
  BOOLEAN Sink;  // datagrams are counted and given back, not answered
  BOOLEAN Configured;
  BOOLEAN Serving;  // has its address, groups and receives
  RxSlot Receives[kHostReceiveSlots];
};

struct TxSlot {
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA *Tx;  // over the received fragments
  EFI_UDP4_SESSION_DATA Session;
  EFI_UDP4_RECEIVE_DATA *Echoed;  // given back when the echo has left
  UINTN PayloadSize;
  BOOLEAN Busy;
  volatile BOOLEAN Done;
};

struct Host {
  const HostOptions *Options;
  HostCounters Counters;
  EFI_HANDLE Controller;
  EFI_HANDLE RavonetImage;
  EFI_SERVICE_BINDING_PROTOCOL *Binding;  // UDP4
  EFI_IP4_CONFIG2_PROTOCOL *Config2;  // with --dhcp and --stored
  UINT8 Station[4];  // the children's address, network order
  UINT32 Prefix;
  EchoChild Children[kHostMaxEchoPorts];
  UINTN ChildCount;
  EFI_EVENT Step;
  EFI_EVENT Deadline;
  TxSlot Transmits[kHostTransmitSlots];
};

VOID Say(const CHAR16 *Format, ...) {
  CHAR16 Line[256];
  va_list Marker;
  va_start(Marker, Format);
  // The size is given in bytes; text beyond the 256 characters of Line is cut.
  UnicodeVSPrint(Line, sizeof(Line), Format, Marker);
  va_end(Marker);
  Print(u"RavonetHost: %s\r\n", Line);
}

// Context is the Done flag of one slot. The flag is volatile because this notification changes it
// between two reads of the loop.
VOID EFIAPI MarkDone(EFI_EVENT Event, VOID *Context) { *static_cast<volatile BOOLEAN *>(Context) = TRUE; }

BOOLEAN Ip4IsZero(const EFI_IPv4_ADDRESS &Address) {
  return (Address.Addr[0] | Address.Addr[1] | Address.Addr[2] | Address.Addr[3]) == 0;
}

BOOLEAN AnyHandleWith(const EFI_GUID *Protocol) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  // Finding no handle is reported as an error, so an error counts as absence.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  FreePool(Handles);
  return Count != 0;
}

// Connects every controller with a simple network protocol, recursively:
// the platform's network drivers publish MNP and ARP there, Ravonet binds
// above them, the UDP4 driver above Ravonet.
UINTN ConnectControllers() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
  // A controller that fails to connect does not hold up the others. The count returned is that of
  // the controllers found, not of those connected; whether a driver bound shows in FindService.
  for (UINTN Index = 0; Index < Count; Index++) {
    (void)gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  FreePool(Handles);
  return Count;
}

// The image of the driver that holds an MNP child of Controller by driver:
// the IPv4 driver bound there.
EFI_HANDLE DriverImageOn(EFI_HANDLE Controller) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Image = nullptr;
  for (UINTN Index = 0; Index < Count && Image == nullptr; Index++) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
    UINTN Entries = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(Handles[Index], &gEfiManagedNetworkProtocolGuid, &Info, &Entries))) {
      continue;
    }
    for (UINTN Entry = 0; Entry < Entries && Image == nullptr; Entry++) {
      // Each record describes one opening of the protocol. The one wanted was opened by a driver
      // on behalf of Controller; other openings, such as lookups, say nothing about who is bound
      // there.
      if ((Info[Entry].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0 || Info[Entry].ControllerHandle != Controller) {
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL *DriverBinding = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Info[Entry].AgentHandle, &gEfiDriverBindingProtocolGuid,
                                         reinterpret_cast<VOID **>(&DriverBinding)))) {
        // The agent is the handle carrying the driver binding, which need not be the image handle.
        // UnloadImage in Stop needs the latter.
        Image = DriverBinding->ImageHandle;
      }
    }
    FreePool(Info);
  }
  FreePool(Handles);
  return Image;
}

EFI_STATUS FindService(Host *H) {
  UINTN Controllers = ConnectControllers();
  if (Controllers == 0) {
    Say(u"no network controller: the firmware offers no simple network protocol");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    Say(u"no IPv4 service binding on any of %u controller(s): is Ravonet loaded, and MNP and ARP below it?",
        static_cast<UINT32>(Controllers));
    return EFI_NOT_FOUND;
  }
  H->Controller = Handles[0];
  FreePool(Handles);
  H->RavonetImage = DriverImageOn(H->Controller);
  if (H->RavonetImage == nullptr) {
    Say(u"cannot tell which driver serves IPv4 on the controller");
    return EFI_NOT_FOUND;
  }
  Say(u"Ravonet bound to the controller (IPv4 service binding)");
  // A firmware that tries each driver once may have tried UDP4 before
  // Ravonet's service was there.
  EFI_STATUS Status = gBS->HandleProtocol(H->Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&H->Binding));
  if (EFI_ERROR(Status)) {
    (void)gBS->ConnectController(H->Controller, nullptr, nullptr, FALSE);
    Status = gBS->HandleProtocol(H->Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&H->Binding));
  }
  if (EFI_ERROR(Status)) {
    Say(u"no UDP4 service binding on the controller: is NetworkStack.efi loaded after Ravonet.efi?");
    return EFI_NOT_FOUND;
  }
  Say(u"UDP4 bound to the controller (UDP4 service binding)");
  if (H->Options->Addressing != HostAddressingFixed &&
      EFI_ERROR(gBS->HandleProtocol(H->Controller, &gEfiIp4Config2ProtocolGuid,
                                    reinterpret_cast<VOID **>(&H->Config2)))) {
    Say(u"no IPv4 Config2 protocol on the controller: its driver cannot give the address");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// --dhcp sets Config2's policy to DHCP (Ravonet stores it); --stored
// takes the policy as it is. Under DHCP the controller needs the DHCP4
// service that NetworkStack.efi brings.
EFI_STATUS ChoosePolicy(Host *H) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = H->Config2;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) {
    Say(u"Config2 GetData (policy) failed: %r", Status);
    return Status;
  }
  const CHAR16 *From = u"as configured";
  if (H->Options->Addressing == HostAddressingDhcp && Policy != Ip4Config2PolicyDhcp) {
    Policy = Ip4Config2PolicyDhcp;
    Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
    if (EFI_ERROR(Status)) {
      Say(u"Config2 SetData (policy dhcp) failed: %r", Status);
      return Status;
    }
    From = u"set";
  }
  Say(u"config2: policy %s (%s)", Policy == Ip4Config2PolicyDhcp ? u"dhcp" : u"static", From);
  if (Policy != Ip4Config2PolicyDhcp) {
    return EFI_SUCCESS;
  }
  VOID *Dhcp = nullptr;
  Status = gBS->HandleProtocol(H->Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Dhcp);
  if (EFI_ERROR(Status)) {
    (void)gBS->ConnectController(H->Controller, nullptr, nullptr, FALSE);
    Status = gBS->HandleProtocol(H->Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Dhcp);
  }
  if (EFI_ERROR(Status)) {
    Say(u"no DHCP4 service binding on the controller: is NetworkStack.efi loaded after Ravonet.efi?");
    return EFI_NOT_FOUND;
  }
  Say(u"DHCP4 bound to the controller (DHCP4 service binding)");
  return EFI_SUCCESS;
}

// The token's event sets *Done when it is signalled.
EFI_STATUS MakeTokenEvent(EFI_UDP4_COMPLETION_TOKEN *Token, volatile BOOLEAN *Done) {
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, const_cast<BOOLEAN *>(Done), &Token->Event);
  if (EFI_ERROR(Status)) {
    Token->Event = nullptr;
  }
  return Status;
}

EFI_STATUS PostReceive(EchoChild *Child, RxSlot *Slot) {
  Slot->Done = FALSE;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.RxData = nullptr;
  EFI_STATUS Status = Child->Udp4->Receive(Child->Udp4, &Slot->Token);
  Slot->Posted = !EFI_ERROR(Status);
  return Status;
}

// The configuration of a child: the fixed station, or the default address.
EFI_UDP4_CONFIG_DATA ChildConfig(const Host *H, UINT16 Port) {
  EFI_UDP4_CONFIG_DATA Config{};
  Config.AcceptBroadcast = TRUE;
  Config.TimeToLive = 64;
  Config.StationPort = Port;
  if (H->Options->Addressing == HostAddressingFixed) {
    CopyMem(Config.StationAddress.Addr, H->Options->Address, 4);
    HostPrefixMask(H->Options->Prefix, Config.SubnetMask.Addr);
  } else {
    Config.UseDefaultAddress = TRUE;
  }
  return Config;
}

// A child configured for Port. On the default address before the
// controller has one, it stays configured and waiting (EFI_NO_MAPPING): its
// configuration is what starts DHCP under that policy.
EFI_STATUS MakeChild(Host *H, EchoChild *Child, UINT16 Port) {
  Child->Port = Port;
  EFI_STATUS Status = H->Binding->CreateChild(H->Binding, &Child->Handle);
  if (EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    Say(u"CreateChild failed: %r", Status);
    return Status;
  }
  Status = gBS->HandleProtocol(Child->Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Child->Udp4));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_UDP4_CONFIG_DATA Config = ChildConfig(H, Port);
  Status = Child->Udp4->Configure(Child->Udp4, &Config);
  if (EFI_ERROR(Status) && !(Status == EFI_NO_MAPPING && Config.UseDefaultAddress)) {
    Say(u"Configure of the UDP4 child for port %u failed: %r", Port, Status);
    return Status;
  }
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

// Groups and receives of a child that has its address.
EFI_STATUS ServeChild(Host *H, EchoChild *Child) {
  const HostOptions *O = H->Options;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT16 Port = Child->Port;
  for (UINTN Index = 0; Index < O->GroupCount; Index++) {
    EFI_IPv4_ADDRESS Group;
    CopyMem(Group.Addr, O->Groups[Index], 4);
    Status = Child->Udp4->Groups(Child->Udp4, TRUE, &Group);
    if (EFI_ERROR(Status)) {
      Say(u"Groups (join %u.%u.%u.%u) failed: %r", Group.Addr[0], Group.Addr[1], Group.Addr[2], Group.Addr[3],
          Status);
      return Status;
    }
  }
  for (RxSlot &Slot : Child->Receives) {
    Status = MakeTokenEvent(&Slot.Token, &Slot.Done);
    if (!EFI_ERROR(Status) && Port != 0) {
      Status = PostReceive(Child, &Slot);
    }
    if (EFI_ERROR(Status)) {
      Say(u"Receive failed: %r", Status);
      return Status;
    }
  }
  Child->Serving = TRUE;
  return EFI_SUCCESS;
}

// One step of the loop: the driver is polled, then, when Idle, the host
// waits for the step timer (the firmware runs its timers, the link's poll
// among them). A busy host polls again at once: datagrams may be waiting.
VOID Step(Host *H, BOOLEAN Idle) {
  EFI_UDP4_PROTOCOL *Udp4 = H->Children[0].Udp4;
  if (Udp4 != nullptr) {
    (void)Udp4->Poll(Udp4);
  }
  if (Idle) {
    UINTN Index = 0;
    (void)gBS->WaitForEvent(1, &H->Step, &Index);
  }
}

// The controller's address from Config2's interface information, with its
// gateway (the default route) and DNS servers for the report; FALSE while
// it has none.
BOOLEAN ReadAddress(Host *H, BOOLEAN Report, UINT64 Milliseconds) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = H->Config2;
  UINTN Size = 0;
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocatePool(Size));
  if (Info == nullptr) {
    return FALSE;
  }
  BOOLEAN Have = FALSE;
  if (!EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info))) {
    const UINT8 *Address = Info->StationAddress.Addr;
    const UINT8 *Mask = Info->SubnetMask.Addr;
    Have = (Address[0] | Address[1] | Address[2] | Address[3]) != 0;
    if (Have) {
      CopyMem(H->Station, Address, 4);
      UINT32 Bits = (UINT32)Mask[0] << 24 | (UINT32)Mask[1] << 16 | (UINT32)Mask[2] << 8 | Mask[3];
      H->Prefix = 0;
      while (H->Prefix < 32 && (Bits & (0x80000000u >> H->Prefix)) != 0) {
        H->Prefix++;
      }
    }
    if (Have && Report) {
      CHAR16 Gateway[20] = u"none";
      for (UINT32 Index = 0; Index < Info->RouteTableSize; Index++) {
        const EFI_IP4_ROUTE_TABLE &Route = Info->RouteTable[Index];
        const UINT8 *G = Route.GatewayAddress.Addr;
        if (Ip4IsZero(Route.SubnetAddress) && Ip4IsZero(Route.SubnetMask) && !Ip4IsZero(Route.GatewayAddress)) {
          UnicodeSPrint(Gateway, sizeof(Gateway), u"%u.%u.%u.%u", G[0], G[1], G[2], G[3]);
          break;
        }
      }
      CHAR16 Dns[8 * 16 + 1] = u"none";
      EFI_IPv4_ADDRESS Servers[8];
      UINTN DnsSize = sizeof(Servers);
      if (!EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, Servers))) {
        UINTN At = 0;
        for (UINTN Index = 0; Index < DnsSize / sizeof(EFI_IPv4_ADDRESS); Index++) {
          const UINT8 *D = Servers[Index].Addr;
          At += UnicodeSPrint(Dns + At, sizeof(Dns) - At * sizeof(CHAR16), At == 0 ? u"%u.%u.%u.%u" : u" %u.%u.%u.%u",
                              D[0], D[1], D[2], D[3]);
        }
      }
      Say(u"address %u.%u.%u.%u/%u (mask %u.%u.%u.%u), gateway %s, dns %s, after %lu ms", Address[0], Address[1],
          Address[2], Address[3], H->Prefix, Mask[0], Mask[1], Mask[2], Mask[3], Gateway, Dns, Milliseconds);
    }
  }
  FreePool(Info);
  return Have;
}

// Steps until Config2 shows an address or the wait is over; then each
// child is configured afresh, so that it stands on the interface that has
// the address.
EFI_STATUS WaitForAddress(Host *H) {
  const HostOptions *O = H->Options;
  EFI_STATUS Status = gBS->SetTimer(H->Deadline, TimerRelative, static_cast<UINT64>(O->AddressWait) * 10000000u);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Steps = 0;
  while (!ReadAddress(H, TRUE, Steps * kHostStep / 10000)) {
    if (gBS->CheckEvent(H->Deadline) == EFI_SUCCESS) {
      Say(u"no address within %u s (%s)", O->AddressWait,
          O->Addressing == HostAddressingDhcp || AnyHandleWith(&gEfiDhcp4ProtocolGuid)
              ? u"no DHCP server gave a lease on the controller"
              : u"the stored configuration gives none");
      return EFI_TIMEOUT;
    }
    Step(H, TRUE);
    Steps++;
  }
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    EchoChild *Child = &H->Children[Index];
    EFI_UDP4_CONFIG_DATA Config = ChildConfig(H, Child->Port);
    Status = Child->Udp4->Configure(Child->Udp4, nullptr);
    Child->Configured = FALSE;
    if (!EFI_ERROR(Status)) {
      Status = Child->Udp4->Configure(Child->Udp4, &Config);
    }
    if (EFI_ERROR(Status)) {
      Say(u"Configure of the UDP4 child for port %u on the default address failed: %r", Child->Port, Status);
      return Status;
    }
    Child->Configured = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MakeChildren(Host *H) {
  const HostOptions *O = H->Options;
  UINTN Served = O->EchoPortCount + O->SinkPortCount;
  H->ChildCount = Served == 0 ? 1 : Served;
  // Sink children first: a pass serves them before it echoes, so an echo
  // answers only after the datagrams that came before it were taken.
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    BOOLEAN Sink = Index < O->SinkPortCount;
    UINT16 Port = Served == 0 ? 0 : Sink ? O->SinkPorts[Index] : O->EchoPorts[Index - O->SinkPortCount];
    H->Children[Index].Sink = Sink;
    EFI_STATUS Status = MakeChild(H, &H->Children[Index], Port);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (O->Addressing == HostAddressingFixed) {
    CopyMem(H->Station, O->Address, 4);
    H->Prefix = O->Prefix;
  } else {
    EFI_STATUS Status = WaitForAddress(H);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    EFI_STATUS Status = ServeChild(H, &H->Children[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_UDP4_PROTOCOL *First = H->Children[0].Udp4;
  EFI_IP4_MODE_DATA Mode{};
  if (!EFI_ERROR(First->GetModeData(First, nullptr, &Mode, nullptr, nullptr))) {
    Say(u"UDP4 children on %u.%u.%u.%u/%u, largest unfragmented payload %u bytes", H->Station[0], H->Station[1],
        H->Station[2], H->Station[3], H->Prefix, Mode.MaxPacketSize - 8);
  }
  if (O->HaveGateway) {
    // The children share one IPv4 child, and its routes.
    EFI_IPv4_ADDRESS Zero{};
    EFI_IPv4_ADDRESS Gateway;
    CopyMem(Gateway.Addr, O->Gateway, 4);
    EFI_STATUS Status = First->Routes(First, FALSE, &Zero, &Zero, &Gateway);
    if (EFI_ERROR(Status)) {
      Say(u"Routes (default route) failed: %r", Status);
      return Status;
    }
    Say(u"default route through %u.%u.%u.%u", O->Gateway[0], O->Gateway[1], O->Gateway[2], O->Gateway[3]);
  }
  for (UINTN Index = 0; Index < O->GroupCount; Index++) {
    Say(u"joined %u.%u.%u.%u", O->Groups[Index][0], O->Groups[Index][1], O->Groups[Index][2], O->Groups[Index][3]);
  }
  for (UINTN Index = 0; Index < O->EchoPortCount; Index++) {
    Say(u"UDP echo on port %u", O->EchoPorts[Index]);
  }
  for (UINTN Index = 0; Index < O->SinkPortCount; Index++) {
    Say(u"UDP sink on port %u", O->SinkPorts[Index]);
  }
  for (TxSlot &Slot : H->Transmits) {
    EFI_STATUS Status = MakeTokenEvent(&Slot.Token, &Slot.Done);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Sends the payload back to where it came from, from the station address
// (whatever it was sent to), straight from the received buffers: they go
// back to the driver once the echo has left.
VOID Echo(Host *H, EchoChild *Child, EFI_UDP4_RECEIVE_DATA *RxData) {
  H->Counters.Datagrams++;
  TxSlot *Slot = nullptr;
  for (TxSlot &Candidate : H->Transmits) {
    if (!Candidate.Busy) {
      Slot = &Candidate;
      break;
    }
  }
  UINT32 Count = RxData->FragmentCount;
  UINTN Size = sizeof(EFI_UDP4_TRANSMIT_DATA) + sizeof(EFI_UDP4_FRAGMENT_DATA) * (Count > 1 ? Count - 1 : 0);
  auto *Tx = Slot != nullptr ? static_cast<EFI_UDP4_TRANSMIT_DATA *>(AllocateZeroPool(Size)) : nullptr;
  if (Tx == nullptr) {
    H->Counters.NotSent++;
    (void)gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  ZeroMem(&Slot->Session, sizeof(Slot->Session));
  Slot->Session.DestinationAddress = RxData->UdpSession.SourceAddress;
  Slot->Session.DestinationPort = RxData->UdpSession.SourcePort;
  Tx->UdpSessionData = &Slot->Session;
  Tx->DataLength = RxData->DataLength;
  Tx->FragmentCount = Count;
  CopyMem(Tx->FragmentTable, RxData->FragmentTable, sizeof(EFI_UDP4_FRAGMENT_DATA) * Count);
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.TxData = Tx;
  Slot->Tx = Tx;
  Slot->Echoed = RxData;
  Slot->PayloadSize = RxData->DataLength;
  Slot->Done = FALSE;
  EFI_STATUS Status = Child->Udp4->Transmit(Child->Udp4, &Slot->Token);
  if (EFI_ERROR(Status)) {
    H->Counters.NotSent++;
    FreePool(Tx);
    Slot->Tx = nullptr;
    (void)gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  Slot->Busy = TRUE;
}

// Answers or gives back every completed receive and reposts it; the
// number served.
UINTN ServeReceives(Host *H, BOOLEAN Stopping) {
  UINTN Served = 0;
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    EchoChild *Child = &H->Children[Index];
    for (RxSlot &Slot : Child->Receives) {
      if (!Slot.Posted || !Slot.Done) {
        continue;
      }
      Slot.Posted = FALSE;
      EFI_UDP4_RECEIVE_DATA *RxData = Slot.Token.Packet.RxData;
      if (Slot.Token.Status == EFI_SUCCESS && RxData != nullptr) {
        if (Stopping) {
          (void)gBS->SignalEvent(RxData->RecycleSignal);
        } else if (Child->Sink) {
          H->Counters.Datagrams++;
          H->Counters.Sunk++;
          (void)gBS->SignalEvent(RxData->RecycleSignal);
        } else {
          Echo(H, Child, RxData);
        }
      } else if (Slot.Token.Status != EFI_ABORTED) {
        H->Counters.IcmpErrors++;  // about an echo that did not arrive
      }
      if (!Stopping) {
        (void)PostReceive(Child, &Slot);
      }
      Served++;
    }
  }
  return Served;
}

// Finishes echoes whose transmit has completed; true when none is left.
BOOLEAN ReapTransmits(Host *H) {
  BOOLEAN Idle = TRUE;
  for (TxSlot &Slot : H->Transmits) {
    if (!Slot.Busy) {
      continue;
    }
    if (!Slot.Done) {
      Idle = FALSE;
      continue;
    }
    if (Slot.Token.Status == EFI_SUCCESS) {
      H->Counters.Echoed++;
      H->Counters.EchoBytes += Slot.PayloadSize;
    } else {
      H->Counters.NotSent++;
    }
    (void)gBS->SignalEvent(Slot.Echoed->RecycleSignal);
    FreePool(Slot.Tx);
    Slot.Tx = nullptr;
    Slot.Echoed = nullptr;
    Slot.Busy = FALSE;
  }
  return Idle;
}

VOID Serve(Host *H) {
  const HostOptions *O = H->Options;
  Print(u"ready %u.%u.%u.%u/%u\r\n", H->Station[0], H->Station[1], H->Station[2], H->Station[3], H->Prefix);
  BOOLEAN Idle = TRUE;
  for (UINTN Pass = 1;; Pass++) {
    // A busy host looks at the deadline only now and then: on U-Boot each
    // CheckEvent walks every event, twice.
    if ((Idle || Pass % kHostBusyPasses == 0) && gBS->CheckEvent(H->Deadline) != EFI_NOT_READY) {
      break;
    }
    Step(H, Idle);
    // At TPL_CALLBACK the reposts, recycles and echoes of a pass lower the
    // level once, not once each; their notifications run after it.
    TplGuard Guard(TPL_CALLBACK);
    Idle = ServeReceives(H, FALSE) == 0;
    (void)ReapTransmits(H);
  }
  Say(u"%u s have passed, stopping", O->Seconds);
}

// Everything given back in the right order; the first failure decides.
EFI_STATUS Stop(Host *H) {
  EFI_STATUS Result = EFI_SUCCESS;
  auto Keep = [&Result](EFI_STATUS Status, const CHAR16 *What) {
    if (EFI_ERROR(Status)) {
      Say(u"%s failed: %r", What, Status);
      if (!EFI_ERROR(Result)) {
        Result = Status;
      }
    }
  };
  // Echoes already handed over leave first.
  if (H->ChildCount != 0 && H->Children[0].Configured &&
      gBS->SetTimer(H->Deadline, TimerRelative, kHostDrainTime) == EFI_SUCCESS) {
    while (!ReapTransmits(H) && gBS->CheckEvent(H->Deadline) == EFI_NOT_READY) {
      Step(H, TRUE);
    }
  }
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    EchoChild *Child = &H->Children[Index];
    if (Child->Udp4 != nullptr && Child->Configured) {
      // A child still waiting for the default address holds no token.
      if (Child->Serving) {
        Keep(Child->Udp4->Cancel(Child->Udp4, nullptr), u"Cancel");
      }
      (void)ServeReceives(H, TRUE);
      (void)ReapTransmits(H);
      Keep(Child->Udp4->Configure(Child->Udp4, nullptr), u"Configure (reset)");
    }
    if (Child->Handle != nullptr) {
      Keep(H->Binding->DestroyChild(H->Binding, Child->Handle), u"DestroyChild");
      Child->Handle = nullptr;
      Child->Udp4 = nullptr;
    }
  }
  (void)ServeReceives(H, TRUE);
  (void)ReapTransmits(H);
  UINTN Stuck = 0;
  for (UINTN Index = 0; Index < H->ChildCount; Index++) {
    for (RxSlot &Slot : H->Children[Index].Receives) {
      Stuck += Slot.Posted ? 1 : 0;
      if (Slot.Token.Event != nullptr) {
        (void)gBS->CloseEvent(Slot.Token.Event);
      }
    }
  }
  for (TxSlot &Slot : H->Transmits) {
    Stuck += Slot.Busy ? 1 : 0;
    if (Slot.Token.Event != nullptr) {
      (void)gBS->CloseEvent(Slot.Token.Event);
    }
  }
  if (Stuck != 0) {
    Say(u"%u token(s) never completed after the children were destroyed", static_cast<UINT32>(Stuck));
    Result = EFI_DEVICE_ERROR;
  }
  if (H->RavonetImage != nullptr) {
    Keep(gBS->DisconnectController(H->Controller, H->RavonetImage, nullptr), u"DisconnectController");
    Keep(gBS->UnloadImage(H->RavonetImage), u"UnloadImage of Ravonet");
    H->RavonetImage = nullptr;
    BOOLEAN Left = FALSE;
    const struct {
      const EFI_GUID *Guid;
      const CHAR16 *Name;
    } Checks[] = {{&gEfiIp4ServiceBindingProtocolGuid, u"an IPv4 service binding"},
                  {&gEfiIp4ProtocolGuid, u"an IPv4 child"},
                  {&gEfiUdp4ServiceBindingProtocolGuid, u"a UDP4 service binding"},
                  {&gEfiUdp4ProtocolGuid, u"a UDP4 child"},
                  {&gEfiManagedNetworkProtocolGuid, u"an MNP child"},
                  {&gEfiArpProtocolGuid, u"an ARP child"}};
    for (const auto &Check : Checks) {
      if (AnyHandleWith(Check.Guid)) {
        Say(u"after the unload %s is still installed", Check.Name);
        Left = TRUE;
      }
    }
    if (Left) {
      Result = EFI_DEVICE_ERROR;
    } else if (!EFI_ERROR(Result)) {
      Say(u"Ravonet disconnected and unloaded; no IPv4, UDP4, MNP or ARP child left");
    }
  }
  return Result;
}

}  // namespace

EFI_STATUS HostRun(const HostOptions *Options, HostCounters *Counters) {
  auto *H = static_cast<Host *>(AllocateZeroPool(sizeof(Host)));
  if (H == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  H->Options = Options;
  // A run may outlast the watchdog the firmware armed before starting us.
  EFI_STATUS Status = gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (EFI_ERROR(Status)) {
    Say(u"the firmware watchdog cannot be disabled (%r): a long run may be reset", Status);
  }
  Status = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &H->Step);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &H->Deadline);
    if (EFI_ERROR(Status)) {
      H->Deadline = nullptr;
    }
  } else {
    H->Step = nullptr;
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(H->Step, TimerPeriodic, kHostStep);
  }
  if (!EFI_ERROR(Status)) {
    Status = FindService(H);
  }
  if (!EFI_ERROR(Status) && Options->Addressing != HostAddressingFixed) {
    Status = ChoosePolicy(H);
  }
  if (!EFI_ERROR(Status)) {
    Status = MakeChildren(H);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(H->Deadline, TimerRelative, static_cast<UINT64>(Options->Seconds) * 10000000u);
  }
  if (!EFI_ERROR(Status)) {
    Serve(H);
  }
  EFI_STATUS Stopped = Stop(H);
  if (!EFI_ERROR(Status)) {
    Status = Stopped;
  }
  const HostCounters &C = H->Counters;
  Say(u"counters: datagrams %lu, echoed %lu (%lu bytes), sunk %lu, ICMP errors %lu, not sent %lu", C.Datagrams,
      C.Echoed, C.EchoBytes, C.Sunk, C.IcmpErrors, C.NotSent);
  if (Counters != nullptr) {
    *Counters = C;
  }
  if (H->Step != nullptr) {
    (void)gBS->CloseEvent(H->Step);
  }
  if (H->Deadline != nullptr) {
    (void)gBS->CloseEvent(H->Deadline);
  }
  FreePool(H);
  return Status;
}
