// Network download of kernel, RAM disk or device tree by DHCP and TFTP.
#include "tarnboot/TftpLoader.h"

#include "netlib/ServiceChild.h"
#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/Dhcp4.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/SimpleNetwork.h"

constinit UINT64 gTftpBufferCeiling = TftpBufferCeiling;

namespace {

constexpr UINTN kIpv4NodeLength = sizeof(IPv4_DEVICE_PATH);
static_assert(kIpv4NodeLength == 27);
static_assert(offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
static_assert(offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
static_assert(offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);

constexpr CHAR16 kEmptyBar[] = u"[                                        ]";
static_assert(sizeof(kEmptyBar) / sizeof(CHAR16) == kTftpBarWidth + 3);

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return Handle != nullptr && !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

// The file-path node's text, narrowed to ASCII; a new pool string.
EFI_STATUS FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *FileNode, CHAR8 **Name) {
  CHAR16 *Text = DeviceNodeToText(FileNode, FALSE, FALSE);
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = StrLen(Text);
  CHAR8 *Ascii = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Ascii == nullptr) {
    FreePool(Text);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Ascii[Index] = static_cast<CHAR8>(Text[Index] & 0xFF);
  }
  Ascii[Length] = '\0';
  FreePool(Text);
  *Name = Ascii;
  return EFI_SUCCESS;
}

// An unsigned decimal number that makes up the whole of Text.
BOOLEAN ParseDecimal(const UINT8 *Text, UINT64 *Value) {
  if (Text == nullptr || *Text == '\0') {
    return FALSE;
  }
  UINT64 Result = 0;
  for (; *Text != '\0'; Text++) {
    if (*Text < '0' || *Text > '9') {
      return FALSE;
    }
    UINT64 Digit = static_cast<UINT64>(*Text - '0');
    if (Result > (~0ull - Digit) / 10) {
      return FALSE;  // no size is that large
    }
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return TRUE;
}

// Next buffer after one that was too small: the next multiple of the step,
// but never past the ceiling (0: nothing larger may be tried).
UINT64 NextBufferSize(UINT64 Current) {
  if (Current >= gTftpBufferCeiling) {
    return 0;
  }
  UINT64 Next = (Current + TftpBufferStep) & ~(TftpBufferStep - 1);
  return Next > gTftpBufferCeiling ? gTftpBufferCeiling : Next;
}

// What one download holds: the service children, what was opened on them
// and the transfer's records. CloseServices undoes all of it.
struct TftpSession {
  EFI_HANDLE Handle = nullptr;  // the interface
  EFI_HANDLE Agent = nullptr;
  IPv4_DEVICE_PATH Node{};  // copied out: it may sit unaligned in the path
  BOOLEAN Static = FALSE;
  EFI_HANDLE DhcpChild = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  BOOLEAN DhcpConfigured = FALSE;
  BOOLEAN DhcpWasStarted = FALSE;
  EFI_HANDLE MtftpChild = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
  CHAR8 *FileName = nullptr;
  TftpTransfer *Transfer = nullptr;
  // The options of the download: those the server's answer accepted.
  EFI_MTFTP4_OPTION Options[2] = {};
  UINT8 OptionCount = 0;
  CHAR8 BlockSizeText[8] = {};
  CHAR8 WindowSizeText[8] = {};
};

// A child of the service binding SbGuid on the interface and its protocol,
// opened by driver. On failure *Child is null when none was made.
EFI_STATUS OpenChild(TftpSession &S, const EFI_GUID *SbGuid, const EFI_GUID *ProtocolGuid, EFI_HANDLE *Child,
                     VOID **Interface) {
  EFI_STATUS Status = MakeServiceChild(S.Handle, S.Agent, SbGuid, Child);
  if (EFI_ERROR(Status)) {
    *Child = nullptr;
    return Status;
  }
  Status = gBS->OpenProtocol(*Child, ProtocolGuid, Interface, S.Agent, S.Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    *Interface = nullptr;
  }
  return Status;
}

VOID CloseChild(TftpSession &S, const EFI_GUID *SbGuid, const EFI_GUID *ProtocolGuid, EFI_HANDLE Child,
                VOID *Interface) {
  if (Child == nullptr) {
    return;
  }
  if (Interface != nullptr) {
    (void)gBS->CloseProtocol(Child, ProtocolGuid, S.Agent, S.Handle);
  }
  (void)DropServiceChild(S.Handle, S.Agent, SbGuid, Child);
}

VOID CloseServices(TftpSession &S) {
  if (S.Dhcp != nullptr && S.DhcpConfigured && !S.DhcpWasStarted) {
    (void)S.Dhcp->Stop(S.Dhcp);
  }
  CloseChild(S, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, S.DhcpChild, S.Dhcp);
  CloseChild(S, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, S.MtftpChild, S.Mtftp);
  FreePool(S.FileName);
  FreePool(S.Transfer);
}

EFI_STATUS OpenServices(TftpSession &S) {
  if (!S.Static) {
    EFI_STATUS Status = OpenChild(S, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, &S.DhcpChild,
                                  reinterpret_cast<VOID **>(&S.Dhcp));
    if (EFI_ERROR(Status)) {
      Print(u"Unable to open DHCP4 protocol\n");
      return Status;
    }
  }
  EFI_STATUS Status = OpenChild(S, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, &S.MtftpChild,
                                reinterpret_cast<VOID **>(&S.Mtftp));
  if (EFI_ERROR(Status)) {
    Print(u"Unable to open MTFTP4 protocol\n");
  }
  return Status;
}

// The station's address: the node's when static, else a DHCP lease.
EFI_STATUS ConfigureAddress(TftpSession &S, EFI_MTFTP4_CONFIG_DATA *Config) {
  if (S.Static) {
    CopyMem(&Config->StationIp, &S.Node.LocalIpAddress, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&Config->SubnetMask, &S.Node.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&Config->GatewayIp, &S.Node.GatewayIpAddress, sizeof(EFI_IPv4_ADDRESS));
    return EFI_SUCCESS;
  }
  const TarnbootSettings &Settings = gTarnbootSettings;
  // Ask for the subnet mask and the router; each exchange is tried a
  // bounded number of times with a bounded wait.
  UINT8 RequestBytes[4] = {DHCP4_TAG_PARA_LIST, 2, DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER};
  EFI_DHCP4_PACKET_OPTION *RequestList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes)};
  constexpr UINT32 kMaxTries = 16;
  UINT32 Tries = Settings.DhcpTryCount < kMaxTries ? Settings.DhcpTryCount : kMaxTries;
  UINT32 Timeouts[kMaxTries];
  for (UINT32 &Timeout : Timeouts) {
    Timeout = Settings.DhcpTimeoutSeconds;
  }
  EFI_DHCP4_CONFIG_DATA DhcpConfig;
  ZeroMem(&DhcpConfig, sizeof(DhcpConfig));
  DhcpConfig.DiscoverTryCount = Tries;
  DhcpConfig.DiscoverTimeout = Tries != 0 ? Timeouts : nullptr;
  DhcpConfig.RequestTryCount = Tries;
  DhcpConfig.RequestTimeout = Tries != 0 ? Timeouts : nullptr;
  DhcpConfig.OptionCount = 1;
  DhcpConfig.OptionList = RequestList;
  EFI_STATUS Status = S.Dhcp->Configure(S.Dhcp, &DhcpConfig);
  if (Status == EFI_ACCESS_DENIED) {
    Status = EFI_SUCCESS;  // configured already by someone else
  } else if (EFI_ERROR(Status)) {
    Print(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  } else {
    S.DhcpConfigured = TRUE;
  }

  Print(u"Waiting for a DHCP lease (%u tries of %u s)\n", Tries, Settings.DhcpTimeoutSeconds);
  Status = S.Dhcp->Start(S.Dhcp, nullptr);
  if (Status == EFI_ALREADY_STARTED) {
    S.DhcpWasStarted = TRUE;  // someone else's lease: leave it running
    Status = EFI_SUCCESS;
  } else if (EFI_ERROR(Status)) {
    Print(u"DHCP configuration failed\n");
    return Status;
  }
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  Status = S.Dhcp->GetModeData(S.Dhcp, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode.State != Dhcp4Bound) {
    Print(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  CopyMem(&Config->StationIp, &Mode.ClientAddress, sizeof(EFI_IPv4_ADDRESS));
  CopyMem(&Config->SubnetMask, &Mode.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
  CopyMem(&Config->GatewayIp, &Mode.RouterAddress, sizeof(EFI_IPv4_ADDRESS));
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureMtftp(TftpSession &S, EFI_MTFTP4_CONFIG_DATA *Config) {
  Config->UseDefaultSetting = FALSE;
  CopyMem(&Config->ServerIp, &S.Node.RemoteIpAddress, sizeof(EFI_IPv4_ADDRESS));
  Config->LocalPort = 0;
  Config->InitialServerPort = 0;
  Config->TryCount = gTarnbootSettings.TftpTryCount;
  Config->TimeoutValue = gTarnbootSettings.TftpTimeoutSeconds;
  EFI_STATUS Status = S.Mtftp->Configure(S.Mtftp, Config);
  if (EFI_ERROR(Status)) {
    Print(u"Error while configuring the MTFTP4 protocol\n");
  }
  return Status;
}

BOOLEAN OptionIs(const UINT8 *Name, const CHAR8 *Wanted) {
  for (; *Wanted != '\0'; Name++, Wanted++) {
    CHAR8 Char = (CHAR8)*Name;
    if (Char >= 'A' && Char <= 'Z') {
      Char = (CHAR8)(Char - 'A' + 'a');
    }
    if (Char != *Wanted) {
      return FALSE;
    }
  }
  return *Name == '\0';
}

BOOLEAN MtftpSupports(EFI_MTFTP4_PROTOCOL *Mtftp, const CHAR8 *Option) {
  EFI_MTFTP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  if (EFI_ERROR(Mtftp->GetModeData(Mtftp, &Mode)) || Mode.SupportedOptions == nullptr) {
    return FALSE;
  }
  for (UINT8 Index = 0; Index < Mode.SupportedOptionCount; Index++) {
    if (Mode.SupportedOptions[Index] != nullptr && OptionIs(Mode.SupportedOptions[Index], Option)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The link's largest payload as its managed network reports it, which a
// platform's MNP corrects where the SNP counts its whole frame buffer (as
// U-Boot's does: 1522); 0 when the handle has no MNP service.
UINT32 MnpPayload(const TftpSession &S) {
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(MakeServiceChild(S.Handle, S.Agent, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child))) {
    return 0;
  }
  UINT32 Payload = 0;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_SIMPLE_NETWORK_MODE Mode;
  ZeroMem(&Mode, sizeof(Mode));
  if (!EFI_ERROR(gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp)))) {
    EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
    if (Status == EFI_SUCCESS || Status == EFI_NOT_STARTED) {  // an unconfigured child reports the link too
      Payload = Mode.MaxPacketSize;
    }
  }
  (void)DropServiceChild(S.Handle, S.Agent, &gEfiManagedNetworkServiceBindingProtocolGuid, Child);
  return Payload;
}

// The block size the link carries: its largest payload less the IPv4, UDP
// and TFTP headers, or Ethernet's when the interface does not say.
UINT16 LinkBlockSize(const TftpSession &S) {
  UINT32 Payload = MnpPayload(S);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (Payload == 0 &&
      !EFI_ERROR(gBS->HandleProtocol(S.Handle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp))) &&
      Snp != nullptr && Snp->Mode != nullptr) {
    Payload = Snp->Mode->MaxPacketSize;
  }
  if (Payload <= kTftpPacketOverhead) {
    return kTftpEthernetBlockSize;
  }
  Payload -= (UINT32)kTftpPacketOverhead;
  return Payload > 65464 ? 65464 : (UINT16)Payload;  // RFC 2348's largest
}

VOID CopyText(CHAR8 *To, UINTN Size, const UINT8 *From, UINTN Length) {
  UINTN Used = 0;
  for (; Used + 1 < Size && Used < Length && From[Used] != 0; Used++) {
    // Only printable ASCII reaches the console.
    To[Used] = From[Used] >= 0x20 && From[Used] < 0x7F ? (CHAR8)From[Used] : '?';
  }
  To[Used] = '\0';
}

// Keeps what an error packet says in the transfer record.
VOID KeepError(TftpTransfer *Transfer, const EFI_MTFTP4_PACKET *Packet, UINTN Length) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if (Length < 4) {
    return;
  }
  Transfer->ErrorCode = (UINT16)((Bytes[2] << 8) | Bytes[3]);
  CopyText(Transfer->ErrorText, sizeof(Transfer->ErrorText), Bytes + 4, Length - 4);
  if (Transfer->ErrorText[0] == '\0') {
    CopyText(Transfer->ErrorText, sizeof(Transfer->ErrorText), reinterpret_cast<const UINT8 *>("(no text)"), 9);
  }
}

VOID PrintServerError(const TftpTransfer &Transfer) {
  Print(u"TFTP server error %u: %a\n", (UINT32)Transfer.ErrorCode, Transfer.ErrorText);
}

// What the server's answer to the size query says: "tsize" gives *Size,
// and the options it accepted go into the download's list, each once.
// Names are compared whole and in any case (RFC 2347); an option the
// answer repeats counts as its first appearance.
VOID TakeAnswer(TftpSession &S, EFI_MTFTP4_PACKET *Packet, UINT32 Length, UINT64 *Size) {
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  if (EFI_ERROR(S.Mtftp->ParseOptions(S.Mtftp, Length, Packet, &Count, &Options)) || Options == nullptr) {
    return;  // not an option acknowledgement: a server without options
  }
  BOOLEAN HaveSize = FALSE;
  BOOLEAN HaveBlockSize = FALSE;
  BOOLEAN HaveWindowSize = FALSE;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8 *Name = Options[Index].OptionStr;
    UINT64 Value = 0;
    if (Name == nullptr || !ParseDecimal(Options[Index].ValueStr, &Value)) {
      continue;
    }
    if (OptionIs(Name, "tsize") && !HaveSize) {
      *Size = Value;
      HaveSize = TRUE;
    } else if (OptionIs(Name, "blksize") && !HaveBlockSize && Value >= 8 && Value <= 65464) {
      AsciiSPrint(S.BlockSizeText, sizeof(S.BlockSizeText), "%lu", Value);
      HaveBlockSize = TRUE;
    } else if (OptionIs(Name, "windowsize") && !HaveWindowSize && Value >= 1 && Value <= 65535) {
      AsciiSPrint(S.WindowSizeText, sizeof(S.WindowSizeText), "%lu", Value);
      HaveWindowSize = TRUE;
    }
  }
  // The option list points into the packet: the list goes first.
  FreePool(Options);
  S.OptionCount = 0;
  if (HaveBlockSize) {
    S.Options[S.OptionCount++] = {reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("blksize")),
                                  reinterpret_cast<UINT8 *>(S.BlockSizeText)};
  }
  if (HaveWindowSize) {
    S.Options[S.OptionCount++] = {reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("windowsize")),
                                  reinterpret_cast<UINT8 *>(S.WindowSizeText)};
  }
}

// Asks the server for the file's size with the options the service
// supports. *Size 0: not announced. Fails only when the server cannot be
// reached or refuses the file; both are said on the console.
EFI_STATUS QueryFile(TftpSession &S, UINT64 *Size) {
  const TarnbootSettings &Settings = gTarnbootSettings;
  CHAR8 BlockSize[8];
  CHAR8 WindowSize[8];
  AsciiSPrint(BlockSize, sizeof(BlockSize), "%u", (UINT32)LinkBlockSize(S));
  AsciiSPrint(WindowSize, sizeof(WindowSize), "%u", (UINT32)Settings.TftpWindowSize);
  EFI_MTFTP4_OPTION Query[3] = {
      {reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("tsize")), reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("0"))}};
  UINT8 Count = 1;
  if (MtftpSupports(S.Mtftp, "blksize")) {
    Query[Count++] = {reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("blksize")), reinterpret_cast<UINT8 *>(BlockSize)};
  }
  if (Settings.TftpWindowSize != 0 && MtftpSupports(S.Mtftp, "windowsize")) {
    Query[Count++] = {reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>("windowsize")),
                      reinterpret_cast<UINT8 *>(WindowSize)};
  }
  const UINT8 *Server = S.Node.RemoteIpAddress.Addr;
  Print(u"Asking the TFTP server %u.%u.%u.%u for <%a> (%u tries of %u s)\n", Server[0], Server[1], Server[2],
        Server[3], S.FileName, (UINT32)Settings.TftpTryCount, (UINT32)Settings.TftpTimeoutSeconds);
  *Size = 0;
  for (;;) {
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Packet = nullptr;
    EFI_STATUS Status = S.Mtftp->GetInfo(S.Mtftp, nullptr, reinterpret_cast<const UINT8 *>(S.FileName), nullptr,
                                         Count, Query, &Length, &Packet);
    if (Status == EFI_TFTP_ERROR && Packet != nullptr) {
      KeepError(S.Transfer, Packet, Length);
      FreePool(Packet);
      if (S.Transfer->ErrorCode == EFI_MTFTP4_ERRORCODE_REQUEST_DENIED) {
        // The server will not negotiate: ask for the size alone, then for
        // nothing (512-byte blocks, size not announced).
        S.Transfer->ErrorText[0] = '\0';
        if (Count > 1) {
          Count = 1;
          continue;
        }
        return EFI_SUCCESS;
      }
      PrintServerError(*S.Transfer);
      return EFI_TFTP_ERROR;
    }
    if (Status == EFI_TIMEOUT) {
      FreePool(Packet);
      Print(u"No answer from the TFTP server %u.%u.%u.%u\n", Server[0], Server[1], Server[2], Server[3]);
      return EFI_TIMEOUT;
    }
    if (!EFI_ERROR(Status) && Packet != nullptr) {
      TakeAnswer(S, Packet, Length, Size);
    }
    // Any other failure: the size counts as not announced, as with a
    // server that knows no options.
    FreePool(Packet);
    return EFI_SUCCESS;
  }
}

// Downloads the file into pages placed as Type and *Image ask, growing the
// buffer from BufferSize while the file turns out larger, up to the ceiling.
EFI_STATUS DownloadFile(TftpSession &S, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize,
                        UINT64 BufferSize) {
  for (;;) {
    if (BufferSize == 0 || BufferSize > gTftpBufferCeiling) {
      Print(u"The file is larger than the largest TFTP download, %lu MiB (TARNBOOT_TFTP_BUFFER_CEILING)\n",
            gTftpBufferCeiling >> 20);
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_PHYSICAL_ADDRESS Pages = *Image;
    EFI_STATUS Status = AllocateFilePages(Type, (UINTN)BufferSize, &Pages, FALSE);
    if (EFI_ERROR(Status)) {
      Print(u"Failed to allocate space for image\n");
      return Status;
    }
    TftpProgress &Progress = S.Transfer->Progress;
    Progress.ReceivedBytes = 0;
    Progress.ReportedBytes = 0;
    S.Transfer->ErrorText[0] = '\0';
    EFI_MTFTP4_TOKEN Token;
    ZeroMem(&Token, sizeof(Token));
    Token.Filename = reinterpret_cast<UINT8 *>(S.FileName);
    Token.OptionCount = S.OptionCount;
    Token.OptionList = S.OptionCount != 0 ? S.Options : nullptr;
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Pages));
    Token.Context = S.Transfer;
    Token.CheckPacket = ShowTftpProgress;

    Print(u"Downloading the file <%a> from the TFTP server\n", S.FileName);
    Status = S.Mtftp->ReadFile(S.Mtftp, &Token);
    Print(u"\n");
    if (!EFI_ERROR(Status) && Token.BufferSize > BufferSize) {
      Status = EFI_PROTOCOL_ERROR;  // a driver that claims more than it had room for
    }
    if (!EFI_ERROR(Status) && Token.BufferSize == 0) {
      Status = EFI_END_OF_FILE;  // an empty file boots nothing, and no page could hold it
    }
    if (!EFI_ERROR(Status)) {
      // The caller frees the pages of the size it is given: hand back the
      // tail of a buffer that was larger than the file now.
      UINTN Allocated = EFI_SIZE_TO_PAGES(BufferSize);
      UINTN Kept = EFI_SIZE_TO_PAGES(Token.BufferSize);
      if (Kept < Allocated) {
        (void)gBS->FreePages(Pages + Kept * EFI_PAGE_SIZE, Allocated - Kept);
      }
      *Image = Pages;
      *ImageSize = static_cast<UINTN>(Token.BufferSize);
      return EFI_SUCCESS;
    }
    gBS->FreePages(Pages, EFI_SIZE_TO_PAGES(BufferSize));
    if (Status == EFI_TFTP_ERROR && S.Transfer->ErrorText[0] != '\0') {
      PrintServerError(*S.Transfer);
    }
    if (Status == EFI_TIMEOUT) {
      const UINT8 *Server = S.Node.RemoteIpAddress.Addr;
      Print(u"The TFTP server %u.%u.%u.%u stopped sending <%a> after %lu bytes (no answer to %u tries of %u s)\n",
            Server[0], Server[1], Server[2], Server[3], S.FileName, Progress.ReceivedBytes,
            (UINT32)gTarnbootSettings.TftpTryCount, (UINT32)gTarnbootSettings.TftpTimeoutSeconds);
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Print(u"Downloading failed, file larger than expected.\n");
    BufferSize = NextBufferSize(BufferSize);
  }
}

}  // namespace

BOOLEAN TftpLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath == nullptr || !IsNode(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) ||
      DevicePathNodeLength(RemainingDevicePath) < kIpv4NodeLength) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(RemainingDevicePath);
  return IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) && HandleHas(Handle, &gEfiDevicePathProtocolGuid) &&
         HandleHas(Handle, &gEfiMtftp4ServiceBindingProtocolGuid);
}

EFI_STATUS EFIAPI ShowTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                   EFI_MTFTP4_PACKET *Packet) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if (Token == nullptr || Token->Context == nullptr || Bytes == nullptr || PacketLen < 4) {
    return EFI_SUCCESS;
  }
  TftpTransfer *Transfer = static_cast<TftpTransfer *>(Token->Context);
  UINT16 Opcode = (UINT16)((Bytes[0] << 8) | Bytes[1]);
  if (Opcode == EFI_MTFTP4_OPCODE_ERROR) {
    KeepError(Transfer, Packet, PacketLen);
    return EFI_SUCCESS;
  }
  if (Opcode != EFI_MTFTP4_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  TftpProgress *Progress = &Transfer->Progress;
  if (Progress->ReceivedBytes == 0) {
    if (Progress->ExpectedSize != 0) {
      Print(u"%s       0 Kb", kEmptyBar);
    } else {
      Print(u"    0 Kb");
    }
  }
  Progress->ReceivedBytes += PacketLen - 4u;

  if (Progress->ExpectedSize != 0) {
    UINT64 Filled = Progress->ReceivedBytes * kTftpBarWidth / Progress->ExpectedSize;
    if (Filled > kTftpBarWidth) {
      Filled = kTftpBarWidth;
    }
    UINT64 Shown = Progress->ReportedBytes * kTftpBarWidth / Progress->ExpectedSize;
    if (Shown < Filled) {
      // One console write per update: backspaces over the old line, new bar.
      CHAR16 Line[kTftpProgressLineLength + sizeof(kEmptyBar) / sizeof(CHAR16)];
      for (UINTN Index = 0; Index < kTftpProgressLineLength; Index++) {
        Line[Index] = u'\b';
      }
      CHAR16 *Bar = Line + kTftpProgressLineLength;
      CopyMem(Bar, kEmptyBar, sizeof(kEmptyBar));
      for (UINT64 Index = 1; Index < Filled; Index++) {
        Bar[Index] = u'=';
      }
      Bar[Filled] = u'>';
      Print(u"%s %7ld Kb", Line, Progress->ReceivedBytes / 1024);
      Progress->ReportedBytes = Progress->ReceivedBytes;
    }
  } else if (Progress->ReceivedBytes / kTftpCounterStep > Progress->ReportedBytes / kTftpCounterStep) {
    Print(u"\b\b\b\b\b\b\b\b\b\b%7ld Kb", Progress->ReceivedBytes / 1024);
    Progress->ReportedBytes = Progress->ReceivedBytes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (Handle == nullptr || RemainingDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      !IsNode(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) ||
      DevicePathNodeLength(RemainingDevicePath) < kIpv4NodeLength) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(RemainingDevicePath);
  if (!IsNode(FileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    return EFI_INVALID_PARAMETER;
  }
  TftpSession S;
  S.Handle = Handle;
  S.Agent = gTarnbootImageHandle;
  CopyMem(&S.Node, RemainingDevicePath, sizeof(S.Node));
  S.Static = S.Node.StaticIpAddress != 0;

  EFI_MTFTP4_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  UINT64 AnnouncedSize = 0;
  EFI_STATUS Status = OpenServices(S);
  if (!EFI_ERROR(Status)) {
    Status = ConfigureAddress(S, &Config);
  }
  if (!EFI_ERROR(Status)) {
    Status = ConfigureMtftp(S, &Config);
  }
  if (!EFI_ERROR(Status)) {
    Status = FileNameOf(FileNode, &S.FileName);
  }
  if (!EFI_ERROR(Status)) {
    S.Transfer = static_cast<TftpTransfer *>(AllocateZeroPool(sizeof(TftpTransfer)));
    Status = S.Transfer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Status = QueryFile(S, &AnnouncedSize);
  }
  if (!EFI_ERROR(Status)) {
    // An announced size of 0 counts as none: the bar would divide by it and
    // no pages can hold nothing.
    S.Transfer->Progress.ExpectedSize = AnnouncedSize;
    UINT64 BufferSize = AnnouncedSize != 0 ? AnnouncedSize : TftpBufferStep;
    if (BufferSize > gTftpBufferCeiling && AnnouncedSize == 0) {
      BufferSize = gTftpBufferCeiling;
    }
    Status = DownloadFile(S, Type, Image, ImageSize, BufferSize);
  }
  CloseServices(S);
  if (EFI_ERROR(Status)) {
    *Image = 0;
    Print(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}
