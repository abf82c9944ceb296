// EFI_MTFTP4_PROTOCOL of an instance.
#include "mtftp4/Mtftp4Instance.h"
#include "mtftp4/TftpPacket.h"
#include "netlib/NetAddress.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

// Returns nullptr both for a null This and for a signature that does not match, so the protocol
// functions below answer either case with EFI_INVALID_PARAMETER.
Mtftp4Instance *InstanceOf(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  return Instance->Signature == kMtftp4InstanceSignature ? Instance : nullptr;
}

BOOLEAN IsZero(const EFI_IPv4_ADDRESS &Address) { return Ip4AddressToHost(Address) == 0; }

// UEFI has no call that reads the current level. RaiseTPL hands back the old level, so it is
// raised to the top and put back at once.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// A station address, mask and gateway a configuration may name: the
// address unicast in its subnet, the mask a prefix, the gateway none or a
// host of that subnet.
BOOLEAN StationValid(const EFI_MTFTP4_CONFIG_DATA &Config) {
  UINT32 Station = Ip4AddressToHost(Config.StationIp);
  UINT32 Mask = Ip4AddressToHost(Config.SubnetMask);
  UINT32 Gateway = Ip4AddressToHost(Config.GatewayIp);
  // A zero mask is refused on its own: with it Gateway & Mask would equal Station & Mask for
  // whatever gateway, and the subnet test below would mean nothing.
  if (Mask == 0 || MaskToPrefixLength(Mask) == NET_PREFIX_INVALID || !IsUnicastAddress(Station, Mask)) {
    return FALSE;
  }
  // With a 24-bit mask, for example, station and gateway must agree in their first three bytes and
  // may differ in the last.
  return Gateway == 0 || (IsUnicastAddress(Gateway, Mask) && (Gateway & Mask) == (Station & Mask));
}

// A zero address stands for "not overridden", which is how RunTransfer reads it too. The override
// carries no mask, hence the 0 given to IsUnicastAddress.
BOOLEAN OverrideValid(const EFI_MTFTP4_OVERRIDE_DATA *Override) {
  if (Override == nullptr) {
    return TRUE;
  }
  UINT32 Server = Ip4AddressToHost(Override->ServerIp);
  UINT32 Gateway = Ip4AddressToHost(Override->GatewayIp);
  return (Server == 0 || IsUnicastAddress(Server, 0)) && (Gateway == 0 || IsUnicastAddress(Gateway, 0));
}

// Runs at TPL_CALLBACK for each period of the clock. InTransfer is raised around the tick because
// the tick can call the token's callbacks: a Configure or a new transfer from there is then
// refused. Mtftp4EndTransferLocked frees the transfer's buffers, so it is called after the count
// has dropped again.
VOID EFIAPI ClockNotify(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Mtftp4Instance *>(Context);
  // A tick signalled just before the timer was cancelled can still arrive after the transfer has
  // ended.
  if (!Instance->Busy) {
    return;
  }
  Instance->InTransfer++;
  Mtftp4TransferTick(&Instance->Transfer);
  Instance->InTransfer--;
  Mtftp4EndTransferLocked(Instance);
}

// Polls until the transfer ends. A poll runs at TPL_CALLBACK, so that the
// completions it brings are served together when it lowers the level once
// (on U-Boot every restore of a lower level walks every event). Between
// idle polls the firmware checks its timers (the instance's clock among
// them; on a simulated board the wire itself moves there); when several
// polls in a row bring nothing, it waits for the next step of the clock.
VOID WaitForTransfer(Mtftp4Instance *Instance) {
  (void)gBS->SetTimer(Instance->Step, TimerPeriodic, kMtftp4StepPeriod);
  UINT32 Idle = 0;
  while (Instance->Busy) {
    // Activity is compared across the poll: a change means that something came in, and the loop
    // polls again at once instead of counting an idle round.
    UINT64 Seen = Instance->Activity;
    {
      TplGuard Guard(TPL_CALLBACK);
      (void)Instance->Udp->Poll(Instance->Udp);
    }
    if (!Instance->Busy) {
      break;
    }
    if (Instance->Activity != Seen) {
      Idle = 0;
      continue;
    }
    (void)gBS->CheckEvent(Instance->Step);
    // CheckEvent above also clears Step when it has fired, so the wait that follows the idle polls
    // lasts until a fresh step and not one that passed during them.
    if (++Idle < kMtftp4SpinPolls) {
      continue;
    }
    Idle = 0;
    UINTN Index = 0;
    // WaitForEvent works at TPL_APPLICATION alone and fails above it. The loop then goes on as a
    // plain polling loop.
    if (EFI_ERROR(gBS->WaitForEvent(1, &Instance->Step, &Index))) {
      (void)gBS->CheckEvent(Instance->Step);  // above TPL_APPLICATION: the timers still run
    }
  }
  (void)gBS->SetTimer(Instance->Step, TimerCancel, 0);
}

// Starts Operation for Token and, without a token event, waits for its end.
EFI_STATUS RunTransfer(Mtftp4Instance *Instance, Mtftp4Operation Operation, EFI_MTFTP4_TOKEN *Token) {
  // These checks come before anything is changed, so a refused call leaves the instance as it was
  // and does not touch Token->Status.
  if (!OverrideValid(Token->OverrideData)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  const BOOLEAN Blocking = Token->Event == nullptr;
  // The receive path runs at TPL_CALLBACK: a blocking call above it would
  // wait for ever.
  if (Blocking && CurrentTpl() >= TPL_CALLBACK) {
    return EFI_UNSUPPORTED;
  }
  const EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  const EFI_MTFTP4_OVERRIDE_DATA *Override = Token->OverrideData;
  Mtftp4Target Target;
  Target.Server = Config.ServerIp;
  // Values are chosen in the order override, configuration, default, with zero meaning "not
  // given". A configured TryCount of 0 gives kMtftp4DefaultTryCount, and an override of 3 then
  // replaces it with 3.
  Target.ServerPort = Config.InitialServerPort != 0 ? Config.InitialServerPort : kTftpServerPort;
  Target.TryCount = Config.TryCount != 0 ? Config.TryCount : kMtftp4DefaultTryCount;
  Target.TimeoutSeconds = Config.TimeoutValue != 0 ? Config.TimeoutValue : kMtftp4DefaultTimeout;
  EFI_IPv4_ADDRESS Gateway;
  ZeroMem(&Gateway, sizeof(Gateway));
  // With UseDefaultSetting the configured gateway is ignored, since Configure did not validate it
  // in that case; it stays zero unless the override names one.
  if (!Config.UseDefaultSetting) {
    Gateway = Config.GatewayIp;
  }
  if (Override != nullptr) {
    if (!IsZero(Override->ServerIp)) {
      Target.Server = Override->ServerIp;
    }
    if (Override->ServerPort != 0) {
      Target.ServerPort = Override->ServerPort;
    }
    if (Override->TryCount != 0) {
      Target.TryCount = Override->TryCount;
    }
    if (Override->TimeoutValue != 0) {
      Target.TimeoutSeconds = Override->TimeoutValue;
    }
    if (!IsZero(Override->GatewayIp)) {
      Gateway = Override->GatewayIp;
    }
  }
  {
    // The Busy test and the setup form one step at TPL_CALLBACK. The clock's notify function runs
    // at that level and so cannot see a half-started transfer.
    TplGuard Guard(TPL_CALLBACK);
    // InTransfer also catches a call made from inside one of the transfer's own callbacks.
    if (Instance->Busy || Instance->InTransfer != 0) {
      return EFI_ACCESS_DENIED;
    }
    EFI_STATUS Status = Mtftp4IoConfigure(Instance, Gateway);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Mtftp4TransferStart sets just the fields that begin non-zero. Finished, Connected, the
    // counters and the buffer pointers rely on this clearing.
    ZeroMem(&Instance->Transfer, sizeof(Instance->Transfer));
    // A caller that gave an event can watch the status: it stays EFI_NOT_READY until Finish writes
    // the result.
    Token->Status = EFI_NOT_READY;
    Status = Mtftp4TransferStart(&Instance->Transfer, Operation, &Instance->Protocol, Token, Target, Mtftp4IoSend,
                                 Instance);
    // A failed start has already released its own buffers and Busy is not yet set, so there is
    // nothing to undo besides the status.
    if (EFI_ERROR(Status)) {
      Token->Status = Status;
      return Status;
    }
    Instance->Busy = TRUE;
    Instance->Token = Token;
    Status = gBS->SetTimer(Instance->Clock, TimerPeriodic, kMtftp4TickPeriod);
    // Without the clock no time-out could end the transfer. The abort must come first, because
    // Mtftp4EndTransferLocked does nothing until Finished is set.
    if (EFI_ERROR(Status)) {
      Mtftp4TransferAbort(&Instance->Transfer, Status);
      Mtftp4EndTransferLocked(Instance);
      return Status;
    }
  }
  if (!Blocking) {
    return EFI_SUCCESS;
  }
  WaitForTransfer(Instance);
  // The last ACK or ERROR may still be in transmission when Busy falls, so the child is drained
  // before the caller gets control back.
  Mtftp4IoDrain(Instance);
  return Token->Status;
}

// The option lists handed out are the instance's own arrays: the caller must not free them, and
// they last as long as the instance. Before a successful Configure, ConfigData is all zero.
EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  Mtftp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr || ModeData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  ZeroMem(ModeData, sizeof(*ModeData));
  ModeData->ConfigData = Instance->Config;
  ModeData->SupportedOptionCount = (UINT8)kTftpSupportedOptionCount;
  ModeData->SupportedOptions = Instance->SupportedOptions;
  ModeData->UnsupportedOptionCount = (UINT8)kTftpUnsupportedOptionCount;
  ModeData->UnsupportedOptions = Instance->UnsupportedOptions;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_CONFIG_DATA *Config) {
  Mtftp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null Config resets the instance and may interrupt a running transfer, whereas a new
  // configuration is refused while one runs.
  if (Config == nullptr) {
    if (Instance->InTransfer != 0) {
      return EFI_ACCESS_DENIED;  // from the transfer's own callback
    }
    Mtftp4InstanceReset(Instance);
    return EFI_SUCCESS;
  }
  if (!IsUnicastAddress(Ip4AddressToHost(Config->ServerIp), 0) || (!Config->UseDefaultSetting && !StationValid(*Config))) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->Busy || Instance->InTransfer != 0) {
    return EFI_ACCESS_DENIED;
  }
  // Mtftp4IoConfigure is handed just the instance and the gateway, so the configuration has to be
  // in place before that call.
  Instance->Config = *Config;
  EFI_IPv4_ADDRESS Gateway;
  ZeroMem(&Gateway, sizeof(Gateway));
  if (!Config->UseDefaultSetting) {
    Gateway = Config->GatewayIp;
  }
  // The UDP4 child is set up now, so that an address that cannot be used
  // (no default address yet, a port taken) is said here.
  EFI_STATUS Status = Mtftp4IoConfigure(Instance, Gateway);
  // A failure leaves the instance unconfigured even if an earlier configuration worked; the caller
  // has to configure it again.
  if (EFI_ERROR(Status)) {
    Mtftp4IoReset(Instance);
    Instance->Configured = FALSE;
    ZeroMem(&Instance->Config, sizeof(Instance->Config));
    return Status;
  }
  Instance->Configured = TRUE;
  return EFI_SUCCESS;
}

// Asks the server for its options through the token kept in the instance. That token has no event,
// so RunTransfer blocks until the answer is in, and the call fails with EFI_UNSUPPORTED at
// TPL_CALLBACK or above.
EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_OVERRIDE_DATA *OverrideData,
                          const UINT8 *Filename, const UINT8 *ModeStr, UINT8 OptionCount,
                          const EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
  Mtftp4Instance *Instance = InstanceOf(This);
  if (Packet != nullptr) {
    *Packet = nullptr;
  }
  if (Instance == nullptr || Filename == nullptr || PacketLength == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *PacketLength = 0;
  EFI_MTFTP4_TOKEN *Token = &Instance->InfoToken;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (Instance->Busy || Instance->InTransfer != 0) {
      return EFI_ACCESS_DENIED;
    }
    // Cleared under the guard and after the Busy test, because a query still running uses this
    // same token. Clearing it also leaves the event, the buffer and the callbacks null.
    ZeroMem(Token, sizeof(*Token));
    Token->OverrideData = const_cast<EFI_MTFTP4_OVERRIDE_DATA *>(OverrideData);
    Token->Filename = const_cast<UINT8 *>(Filename);
    Token->ModeStr = const_cast<UINT8 *>(ModeStr);
    Token->OptionCount = OptionCount;
    Token->OptionList = const_cast<EFI_MTFTP4_OPTION *>(OptionList);
  }
  EFI_STATUS Status = RunTransfer(Instance, Mtftp4OperationInfo, Token);
  // The answer is fetched whatever Status says: for EFI_TFTP_ERROR it is the server's ERROR
  // packet. Nulling the field passes ownership on, so that the end of the next transfer does not
  // free what the caller now holds.
  UINT8 *Answer = nullptr;
  {
    TplGuard Guard(TPL_CALLBACK);
    Answer = Instance->Answer;
    *PacketLength = Instance->AnswerLength;
    Instance->Answer = nullptr;
    Instance->AnswerLength = 0;
  }
  if (Packet != nullptr) {
    *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(Answer);
  } else {
    FreePool(Answer);
  }
  return Status;
}

EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                               UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  if (InstanceOf(This) == nullptr || PacketLen == 0 || Packet == nullptr || OptionCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TftpPacketView View;
  if (!TftpClassify(reinterpret_cast<const UINT8 *>(Packet), PacketLen, &View) ||
      View.Opcode != EFI_MTFTP4_OPCODE_OACK) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = 0;
  // First of two passes: with no list it just counts and checks the pairs, which gives the size to
  // allocate for the second.
  if (EFI_ERROR(TftpParseOptionPairs(View.Body, View.BodyLength, nullptr, 0, &Count))) {
    return EFI_PROTOCOL_ERROR;
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  *OptionCount = Count;
  // A caller may ask for the count alone. If the allocation below fails, the count has been
  // written but OptionList has not.
  if (OptionList == nullptr) {
    return EFI_SUCCESS;
  }
  auto *List = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(sizeof(EFI_MTFTP4_OPTION) * Count));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The pairs point into Packet: the caller frees the list before it.
  (void)TftpParseOptionPairs(View.Body, View.BodyLength, List, Count, &Count);
  *OptionList = List;
  return EFI_SUCCESS;
}

// What ReadFile, WriteFile and ReadDirectory check of a token before
// anything changes.
BOOLEAN TokenValid(const EFI_MTFTP4_TOKEN *Token) {
  // A null Buffer must come with a BufferSize of 0. Each operation then demands a callback in its
  // place.
  return Token != nullptr && Token->Filename != nullptr && (Token->OptionCount == 0 || Token->OptionList != nullptr) &&
         (Token->Buffer != nullptr || Token->BufferSize == 0);
}

EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  Mtftp4Instance *Instance = InstanceOf(This);
  // Without a buffer the data reaches the caller through CheckPacket alone, so one of the two is
  // required.
  if (Instance == nullptr || !TokenValid(Token) || (Token->Buffer == nullptr && Token->CheckPacket == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return RunTransfer(Instance, Mtftp4OperationRead, Token);
}

EFI_STATUS EFIAPI WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  Mtftp4Instance *Instance = InstanceOf(This);
  // The source of the data is the buffer or, failing that, PacketNeeded, which FillBlock calls
  // once for each new block.
  if (Instance == nullptr || !TokenValid(Token) || (Token->Buffer == nullptr && Token->PacketNeeded == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return RunTransfer(Instance, Mtftp4OperationWrite, Token);
}

EFI_STATUS EFIAPI ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  Mtftp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr || !TokenValid(Token) || (Token->Buffer == nullptr && Token->CheckPacket == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return RunTransfer(Instance, Mtftp4OperationDirectory, Token);
}

EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL *This) {
  Mtftp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  if (!Instance->UdpConfigured) {
    return EFI_SUCCESS;  // the UDP4 child is set up by the next transfer
  }
  return Instance->Udp->Poll(Instance->Udp);
}

}  // namespace

// The initialisers are positional and must keep the member order of EFI_MTFTP4_PROTOCOL. Each
// instance gets a copy, which is what lets InstanceOf find the instance from This.
constinit const EFI_MTFTP4_PROTOCOL gMtftp4ProtocolTemplate = {
    GetModeData, Configure, GetInfo, ParseOptions, ReadFile, WriteFile, ReadDirectory, Poll};

// Creates no events: Clock and Step stay null until Mtftp4InstanceOpenClock, and
// Mtftp4InstanceCloseClock skips them while they are.
VOID Mtftp4InstanceInit(Mtftp4Service *Service, Mtftp4Instance *Instance) {
  ZeroMem(Instance, sizeof(*Instance));
  Instance->Signature = kMtftp4InstanceSignature;
  Instance->Protocol = gMtftp4ProtocolTemplate;
  Instance->Service = Service;
  InitializeListHead(&Instance->Link);
  InitializeListHead(&Instance->FreeTx);
  InitializeListHead(&Instance->BusyTx);
  // The index doubles as the TftpOptionKind, so the list follows that enumeration. The casts serve
  // the protocol's pointer type; the names stay constant and must not be written to.
  for (UINT32 Index = 0; Index < kTftpSupportedOptionCount; Index++) {
    Instance->SupportedOptions[Index] =
        reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>(TftpOptionName((TftpOptionKind)Index)));
  }
  for (UINT32 Index = 0; Index < kTftpUnsupportedOptionCount; Index++) {
    Instance->UnsupportedOptions[Index] = reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>(TftpUnsupportedOptionName(Index)));
  }
}

// Creates both events or neither: if the second fails, the first is closed again.
EFI_STATUS Mtftp4InstanceOpenClock(Mtftp4Instance *Instance) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ClockNotify, Instance,
                                       &Instance->Clock);
  if (EFI_ERROR(Status)) {
    Instance->Clock = nullptr;
    return Status;
  }
  // Step has no notify function because WaitForTransfer waits on it, and WaitForEvent does not
  // accept an event of type EVT_NOTIFY_SIGNAL.
  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Instance->Step);
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(Instance->Clock);
    Instance->Clock = nullptr;
    Instance->Step = nullptr;
  }
  return Status;
}

VOID Mtftp4InstanceCloseClock(Mtftp4Instance *Instance) {
  if (Instance->Clock != nullptr) {
    (void)gBS->SetTimer(Instance->Clock, TimerCancel, 0);
    (void)gBS->CloseEvent(Instance->Clock);
    Instance->Clock = nullptr;
  }
  if (Instance->Step != nullptr) {
    (void)gBS->CloseEvent(Instance->Step);
    Instance->Step = nullptr;
  }
}

// Call it at TPL_CALLBACK after anything that may have finished the transfer. It returns at once
// if nothing has ended, or if a call into the transfer is still on the stack; the code that lowers
// InTransfer then calls it again.
VOID Mtftp4EndTransferLocked(Mtftp4Instance *Instance) {
  if (!Instance->Busy || !Instance->Transfer.Finished || Instance->InTransfer != 0) {
    return;
  }
  (void)gBS->SetTimer(Instance->Clock, TimerCancel, 0);
  FreePool(Instance->Answer);
  // The answer is taken before the release, which would free it.
  Instance->Answer = Mtftp4TransferTakeAnswer(&Instance->Transfer, &Instance->AnswerLength);
  Mtftp4TransferRelease(&Instance->Transfer);
  // The token is saved and Busy cleared before the event is signalled, so that its notify function
  // finds the instance free for another transfer.
  EFI_MTFTP4_TOKEN *Token = Instance->Token;
  Instance->Token = nullptr;
  Instance->Busy = FALSE;
  if (Token->Event != nullptr) {
    (void)gBS->SignalEvent(Token->Event);
  }
}

// Works under two separate guards, since the drain between them needs the caller's lower level.
VOID Mtftp4InstanceReset(Mtftp4Instance *Instance) {
  {
    TplGuard Guard(TPL_CALLBACK);
    if (Instance->Busy) {
      // Raised while the abort sends its error packet, so that nothing served meanwhile can
      // release the transfer under it.
      Instance->InTransfer++;
      Mtftp4TransferAbort(&Instance->Transfer, EFI_ABORTED);
      Instance->InTransfer--;
      Mtftp4EndTransferLocked(Instance);
    }
  }
  // The error packet of the abort leaves before the child is reset, where
  // the caller's level lets the transmit complete.
  if (CurrentTpl() < TPL_CALLBACK) {
    Mtftp4IoDrain(Instance);
  }
  TplGuard Guard(TPL_CALLBACK);
  Mtftp4IoReset(Instance);
  FreePool(Instance->Answer);
  Instance->Answer = nullptr;
  Instance->AnswerLength = 0;
  Instance->Configured = FALSE;
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
}
