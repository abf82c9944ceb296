#include "tools/ravonet-host/HostSession.h"

#include <stdarg.h>

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "tools/ravonet-host/HostUdp.h"
#include "uefi/Arp.h"
#include "uefi/DriverBinding.h"
#include "uefi/Ip4.h"
#include "uefi/ManagedNetwork.h"

namespace {

struct RxSlot {
  EFI_IP4_COMPLETION_TOKEN Token;
  BOOLEAN Posted;  // the driver holds the token
  volatile BOOLEAN Done;  // set by the token's event
};

struct TxSlot {
  EFI_IP4_COMPLETION_TOKEN Token;
  EFI_IP4_TRANSMIT_DATA Tx;
  UINT8 *Data;  // the UDP datagram; valid until the event
  UINTN PayloadSize;
  BOOLEAN Busy;
  volatile BOOLEAN Done;
};

struct Host {
  const HostOptions *Options;
  HostCounters Counters;
  EFI_HANDLE Controller;
  EFI_HANDLE RavonetImage;
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Child;
  EFI_IP4_PROTOCOL *Ip4;
  BOOLEAN Configured;
  EFI_EVENT Step;
  EFI_EVENT Deadline;
  RxSlot Receives[kHostReceiveSlots];
  TxSlot Transmits[kHostTransmitSlots];
};

VOID Say(const CHAR16 *Format, ...) {
  CHAR16 Line[256];
  va_list Marker;
  va_start(Marker, Format);
  UnicodeVSPrint(Line, sizeof(Line), Format, Marker);
  va_end(Marker);
  Print(u"RavonetHost: %s\r\n", Line);
}

VOID EFIAPI MarkDone(EFI_EVENT Event, VOID *Context) { *static_cast<volatile BOOLEAN *>(Context) = TRUE; }

BOOLEAN AnyHandleWith(const EFI_GUID *Protocol) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  FreePool(Handles);
  return Count != 0;
}

// Connects every controller with a simple network protocol, recursively:
// the platform's network drivers publish MNP and ARP there, Ravonet binds
// above them.
UINTN ConnectControllers() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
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
      if ((Info[Entry].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0 || Info[Entry].ControllerHandle != Controller) {
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL *DriverBinding = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Info[Entry].AgentHandle, &gEfiDriverBindingProtocolGuid,
                                         reinterpret_cast<VOID **>(&DriverBinding)))) {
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
  EFI_STATUS Status = gBS->HandleProtocol(H->Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&H->Binding));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  H->RavonetImage = DriverImageOn(H->Controller);
  if (H->RavonetImage == nullptr) {
    Say(u"cannot tell which driver serves IPv4 on the controller");
    return EFI_NOT_FOUND;
  }
  Say(u"Ravonet bound to the controller (IPv4 service binding)");
  return EFI_SUCCESS;
}

// The token's event sets *Done when it is signalled.
EFI_STATUS MakeTokenEvent(EFI_IP4_COMPLETION_TOKEN *Token, volatile BOOLEAN *Done) {
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, const_cast<BOOLEAN *>(Done), &Token->Event);
  if (EFI_ERROR(Status)) {
    Token->Event = nullptr;
  }
  return Status;
}

EFI_STATUS PostReceive(Host *H, RxSlot *Slot) {
  Slot->Done = FALSE;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.RxData = nullptr;
  EFI_STATUS Status = H->Ip4->Receive(H->Ip4, &Slot->Token);
  Slot->Posted = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS MakeChild(Host *H) {
  const HostOptions *O = H->Options;
  EFI_STATUS Status = H->Binding->CreateChild(H->Binding, &H->Child);
  if (EFI_ERROR(Status)) {
    H->Child = nullptr;
    Say(u"CreateChild failed: %r", Status);
    return Status;
  }
  Status = gBS->HandleProtocol(H->Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&H->Ip4));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = kIpProtocolUdp;
  Config.AcceptBroadcast = TRUE;
  Config.UseDefaultAddress = FALSE;
  CopyMem(Config.StationAddress.Addr, O->Address, 4);
  HostPrefixMask(O->Prefix, Config.SubnetMask.Addr);
  Config.TimeToLive = 64;
  Status = H->Ip4->Configure(H->Ip4, &Config);
  if (EFI_ERROR(Status)) {
    Say(u"Configure of the IPv4 child failed: %r", Status);
    return Status;
  }
  H->Configured = TRUE;
  EFI_IP4_MODE_DATA Mode{};
  if (!EFI_ERROR(H->Ip4->GetModeData(H->Ip4, &Mode, nullptr, nullptr))) {
    Say(u"IPv4 child %u.%u.%u.%u/%u, largest unfragmented payload %u bytes", O->Address[0], O->Address[1],
        O->Address[2], O->Address[3], O->Prefix, Mode.MaxPacketSize);
  }
  if (O->HaveGateway) {
    EFI_IPv4_ADDRESS Zero{};
    EFI_IPv4_ADDRESS Gateway;
    CopyMem(Gateway.Addr, O->Gateway, 4);
    Status = H->Ip4->Routes(H->Ip4, FALSE, &Zero, &Zero, &Gateway);
    if (EFI_ERROR(Status)) {
      Say(u"Routes (default route) failed: %r", Status);
      return Status;
    }
    Say(u"default route through %u.%u.%u.%u", O->Gateway[0], O->Gateway[1], O->Gateway[2], O->Gateway[3]);
  }
  for (UINTN Index = 0; Index < O->GroupCount; Index++) {
    EFI_IPv4_ADDRESS Group;
    CopyMem(Group.Addr, O->Groups[Index], 4);
    Status = H->Ip4->Groups(H->Ip4, TRUE, &Group);
    if (EFI_ERROR(Status)) {
      Say(u"Groups (join %u.%u.%u.%u) failed: %r", Group.Addr[0], Group.Addr[1], Group.Addr[2], Group.Addr[3],
          Status);
      return Status;
    }
    Say(u"joined %u.%u.%u.%u", Group.Addr[0], Group.Addr[1], Group.Addr[2], Group.Addr[3]);
  }
  for (RxSlot &Slot : H->Receives) {
    Status = MakeTokenEvent(&Slot.Token, &Slot.Done);
    if (!EFI_ERROR(Status)) {
      Status = PostReceive(H, &Slot);
    }
    if (EFI_ERROR(Status)) {
      Say(u"Receive failed: %r", Status);
      return Status;
    }
  }
  for (TxSlot &Slot : H->Transmits) {
    Status = MakeTokenEvent(&Slot.Token, &Slot.Done);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

BOOLEAN EchoesPort(const HostOptions *O, UINT16 Port) {
  for (UINTN Index = 0; Index < O->EchoPortCount; Index++) {
    if (O->EchoPorts[Index] == Port) {
      return TRUE;
    }
  }
  return FALSE;
}

// Answers one delivered datagram when it is UDP echo; the data is copied,
// so the delivery goes back to the driver right after.
VOID Echo(Host *H, const EFI_IP4_RECEIVE_DATA *RxData) {
  H->Counters.Datagrams++;
  if (RxData->Header == nullptr || RxData->Header->Protocol != kIpProtocolUdp) {
    H->Counters.Malformed++;
    return;
  }
  UINTN Size = RxData->DataLength;
  UINT8 *Data = static_cast<UINT8 *>(AllocatePool(Size == 0 ? 1 : Size));
  if (Data == nullptr) {
    H->Counters.NotSent++;
    return;
  }
  UINTN Copied = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    if (Fragment.FragmentLength > Size - Copied) {
      break;
    }
    CopyMem(Data + Copied, Fragment.FragmentBuffer, Fragment.FragmentLength);
    Copied += Fragment.FragmentLength;
  }
  const UINT8 *Remote = RxData->Header->SourceAddress.Addr;
  const UINT8 *Local = RxData->Header->DestinationAddress.Addr;
  UINTN Length = 0;
  UdpVerdict Verdict =
      Copied != Size ? UdpVerdict::BadLength : UdpCheck(Remote, Local, Data, Size, &Length);
  if (Verdict != UdpVerdict::Good) {
    if (Verdict == UdpVerdict::BadChecksum) {
      H->Counters.BadChecksum++;
    } else {
      H->Counters.Malformed++;
    }
    FreePool(Data);
    return;
  }
  if (!EchoesPort(H->Options, UdpDestinationPort(Data))) {
    H->Counters.ClosedPort++;  // nothing answers: no UDP layer sends port unreachable here
    FreePool(Data);
    return;
  }
  TxSlot *Slot = nullptr;
  for (TxSlot &Candidate : H->Transmits) {
    if (!Candidate.Busy) {
      Slot = &Candidate;
      break;
    }
  }
  if (Slot == nullptr) {
    H->Counters.NotSent++;
    FreePool(Data);
    return;
  }
  UdpMakeEcho(Local, Remote, Data, Length);
  ZeroMem(&Slot->Tx, sizeof(Slot->Tx));
  CopyMem(Slot->Tx.DestinationAddress.Addr, Remote, 4);
  Slot->Tx.TotalDataLength = static_cast<UINT32>(Length);
  Slot->Tx.FragmentCount = 1;
  Slot->Tx.FragmentTable[0].FragmentLength = static_cast<UINT32>(Length);
  Slot->Tx.FragmentTable[0].FragmentBuffer = Data;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.TxData = &Slot->Tx;
  Slot->Data = Data;
  Slot->PayloadSize = Length - kUdpHeaderSize;
  Slot->Done = FALSE;
  EFI_STATUS Status = H->Ip4->Transmit(H->Ip4, &Slot->Token);
  if (EFI_ERROR(Status)) {
    H->Counters.NotSent++;
    FreePool(Data);
    Slot->Data = nullptr;
    return;
  }
  Slot->Busy = TRUE;
}

// Answers and reposts every completed receive; the number served.
UINTN ServeReceives(Host *H, BOOLEAN Stopping) {
  UINTN Served = 0;
  for (RxSlot &Slot : H->Receives) {
    if (!Slot.Posted || !Slot.Done) {
      continue;
    }
    Slot.Posted = FALSE;
    EFI_IP4_RECEIVE_DATA *RxData = Slot.Token.Packet.RxData;
    if (Slot.Token.Status == EFI_SUCCESS && RxData != nullptr && !Stopping) {
      Echo(H, RxData);
    }
    // Delivered data goes back to the driver in every case.
    if (RxData != nullptr) {
      (void)gBS->SignalEvent(RxData->RecycleSignal);
    }
    if (!Stopping) {
      (void)PostReceive(H, &Slot);
    }
    Served++;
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
    FreePool(Slot.Data);
    Slot.Data = nullptr;
    Slot.Busy = FALSE;
  }
  return Idle;
}

// One step of the loop: the driver is polled, then, when Idle, the host
// waits for the step timer (the firmware runs its timers, the link's poll
// among them). A busy host polls again at once: datagrams may be waiting.
VOID Step(Host *H, BOOLEAN Idle) {
  (void)H->Ip4->Poll(H->Ip4);
  if (Idle) {
    UINTN Index = 0;
    (void)gBS->WaitForEvent(1, &H->Step, &Index);
  }
}

VOID Serve(Host *H) {
  const HostOptions *O = H->Options;
  Print(u"ready %u.%u.%u.%u/%u\r\n", O->Address[0], O->Address[1], O->Address[2], O->Address[3], O->Prefix);
  BOOLEAN Idle = TRUE;
  while (gBS->CheckEvent(H->Deadline) == EFI_NOT_READY) {
    Step(H, Idle);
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
  if (H->Ip4 != nullptr && H->Configured) {
    // Echoes already handed over leave first; then every token comes back.
    if (gBS->SetTimer(H->Deadline, TimerRelative, kHostDrainTime) == EFI_SUCCESS) {
      while (!ReapTransmits(H) && gBS->CheckEvent(H->Deadline) == EFI_NOT_READY) {
        Step(H, TRUE);
      }
    }
    EFI_STATUS Status = H->Ip4->Cancel(H->Ip4, nullptr);
    if (Status != EFI_NOT_FOUND) {
      Keep(Status, u"Cancel");
    }
    (void)ServeReceives(H, TRUE);
    (void)ReapTransmits(H);
    Keep(H->Ip4->Configure(H->Ip4, nullptr), u"Configure (reset)");
  }
  if (H->Child != nullptr) {
    Keep(H->Binding->DestroyChild(H->Binding, H->Child), u"DestroyChild");
    H->Child = nullptr;
    H->Ip4 = nullptr;
  }
  UINTN Stuck = 0;
  for (RxSlot &Slot : H->Receives) {
    Stuck += Slot.Posted ? 1 : 0;
    if (Slot.Token.Event != nullptr) {
      (void)gBS->CloseEvent(Slot.Token.Event);
    }
  }
  for (TxSlot &Slot : H->Transmits) {
    Stuck += Slot.Busy ? 1 : 0;
    if (Slot.Token.Event != nullptr) {
      (void)gBS->CloseEvent(Slot.Token.Event);
    }
  }
  if (Stuck != 0) {
    Say(u"%u token(s) never completed after the child was destroyed", static_cast<UINT32>(Stuck));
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
      Say(u"Ravonet disconnected and unloaded; no IPv4, MNP or ARP child left");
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
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &H->Step);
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
  if (!EFI_ERROR(Status)) {
    Status = MakeChild(H);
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
  Say(u"counters: datagrams %lu, echoed %lu (%lu bytes), closed port %lu, bad checksum %lu, malformed %lu, "
      u"not sent %lu",
      C.Datagrams, C.Echoed, C.EchoBytes, C.ClosedPort, C.BadChecksum, C.Malformed, C.NotSent);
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
