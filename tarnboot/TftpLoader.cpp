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
#include "tarnboot/Tarnboot.h"
#include "uefi/Dhcp4.h"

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

// The size the server announces for FileName, 0 when it announces none.
UINT64 QueryFileSize(EFI_MTFTP4_PROTOCOL *Mtftp, const CHAR8 *FileName) {
  UINT8 Name[] = "tsize";
  UINT8 Zero[] = "0";
  EFI_MTFTP4_OPTION Query = {Name, Zero};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp->GetInfo(Mtftp, nullptr, reinterpret_cast<const UINT8 *>(FileName), nullptr, 1, &Query,
                                     &PacketLength, &Packet);
  if (EFI_ERROR(Status) || Packet == nullptr) {
    FreePool(Packet);  // an error packet may come with the failure
    return 0;
  }
  UINT64 Size = 0;
  UINT32 OptionCount = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  Status = Mtftp->ParseOptions(Mtftp, PacketLength, Packet, &OptionCount, &Options);
  if (!EFI_ERROR(Status) && Options != nullptr) {
    for (UINT32 Index = 0; Index < OptionCount; Index++) {
      if (AsciiStrnCmp(reinterpret_cast<const CHAR8 *>(Options[Index].OptionStr), "tsize", 5) == 0) {
        if (!ParseDecimal(Options[Index].ValueStr, &Size)) {
          Size = 0;
        }
        break;
      }
    }
  }
  // The option list points into the packet: the list goes first.
  FreePool(Options);
  FreePool(Packet);
  return Size;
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
  if (Token == nullptr || Token->Context == nullptr || Bytes == nullptr || PacketLen < 4 ||
      ((Bytes[0] << 8) | Bytes[1]) != EFI_MTFTP4_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  TftpProgress *Progress = static_cast<TftpProgress *>(Token->Context);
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
  // The node may sit unaligned inside the path: copy it out.
  IPv4_DEVICE_PATH Node;
  CopyMem(&Node, RemainingDevicePath, sizeof(Node));
  const BOOLEAN Static = Node.StaticIpAddress != 0;
  const EFI_HANDLE Agent = gTarnbootImageHandle;

  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE DhcpChild = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  BOOLEAN DhcpConfigured = FALSE;
  BOOLEAN DhcpWasStarted = FALSE;
  EFI_HANDLE MtftpChild = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
  CHAR8 *FileName = nullptr;
  TftpProgress *Progress = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINT64 BufferSize = 0;
  UINT64 AnnouncedSize = 0;
  EFI_MTFTP4_CONFIG_DATA MtftpConfig;
  EFI_MTFTP4_TOKEN Token;

  if (!Static) {
    Status = MakeServiceChild(Handle, Agent, &gEfiDhcp4ServiceBindingProtocolGuid, &DhcpChild);
    if (!EFI_ERROR(Status)) {
      Status = gBS->OpenProtocol(DhcpChild, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp), Agent, Handle,
                                 EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (EFI_ERROR(Status)) {
        Dhcp = nullptr;
      }
    }
    if (EFI_ERROR(Status)) {
      Print(u"Unable to open DHCP4 protocol\n");
      goto CleanUp;
    }
  }

  Status = MakeServiceChild(Handle, Agent, &gEfiMtftp4ServiceBindingProtocolGuid, &MtftpChild);
  if (!EFI_ERROR(Status)) {
    Status = gBS->OpenProtocol(MtftpChild, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp), Agent, Handle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      Mtftp = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    Print(u"Unable to open MTFTP4 protocol\n");
    goto CleanUp;
  }

  ZeroMem(&MtftpConfig, sizeof(MtftpConfig));
  if (!Static) {
    // Ask for the subnet mask and the router; everything else is the
    // driver's default.
    UINT8 RequestBytes[4] = {DHCP4_TAG_PARA_LIST, 2, DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER};
    EFI_DHCP4_PACKET_OPTION *RequestList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes)};
    EFI_DHCP4_CONFIG_DATA DhcpConfig;
    ZeroMem(&DhcpConfig, sizeof(DhcpConfig));
    DhcpConfig.OptionCount = 1;
    DhcpConfig.OptionList = RequestList;
    Status = Dhcp->Configure(Dhcp, &DhcpConfig);
    if (Status == EFI_ACCESS_DENIED) {
      Status = EFI_SUCCESS;  // configured already by someone else
    } else if (EFI_ERROR(Status)) {
      Print(u"Error while configuring the DHCP4 protocol\n");
      goto CleanUp;
    } else {
      DhcpConfigured = TRUE;
    }

    Status = Dhcp->Start(Dhcp, nullptr);
    if (Status == EFI_ALREADY_STARTED) {
      DhcpWasStarted = TRUE;  // someone else's lease: leave it running
      Status = EFI_SUCCESS;
    } else if (EFI_ERROR(Status)) {
      Print(u"DHCP configuration failed\n");
      goto CleanUp;
    }

    EFI_DHCP4_MODE_DATA Mode;
    ZeroMem(&Mode, sizeof(Mode));
    Status = Dhcp->GetModeData(Dhcp, &Mode);
    if (EFI_ERROR(Status)) {
      goto CleanUp;
    }
    if (Mode.State != Dhcp4Bound) {
      Print(u"DHCP configuration failed\n");
      Status = EFI_TIMEOUT;
      goto CleanUp;
    }
    CopyMem(&MtftpConfig.StationIp, &Mode.ClientAddress, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&MtftpConfig.SubnetMask, &Mode.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&MtftpConfig.GatewayIp, &Mode.RouterAddress, sizeof(EFI_IPv4_ADDRESS));
  } else {
    CopyMem(&MtftpConfig.StationIp, &Node.LocalIpAddress, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&MtftpConfig.SubnetMask, &Node.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&MtftpConfig.GatewayIp, &Node.GatewayIpAddress, sizeof(EFI_IPv4_ADDRESS));
  }
  MtftpConfig.UseDefaultSetting = FALSE;
  CopyMem(&MtftpConfig.ServerIp, &Node.RemoteIpAddress, sizeof(EFI_IPv4_ADDRESS));
  MtftpConfig.LocalPort = 0;
  MtftpConfig.InitialServerPort = 0;
  MtftpConfig.TryCount = kTftpTryCount;
  MtftpConfig.TimeoutValue = kTftpTimeoutSeconds;
  Status = Mtftp->Configure(Mtftp, &MtftpConfig);
  if (EFI_ERROR(Status)) {
    Print(u"Error while configuring the MTFTP4 protocol\n");
    goto CleanUp;
  }

  Status = FileNameOf(FileNode, &FileName);
  if (EFI_ERROR(Status)) {
    goto CleanUp;
  }

  // An announced size of 0 counts as none: the bar would divide by it and
  // no pages can hold nothing.
  AnnouncedSize = QueryFileSize(Mtftp, FileName);
  BufferSize = AnnouncedSize != 0 ? AnnouncedSize : TftpBufferStep;
  if (BufferSize > gTftpBufferCeiling && AnnouncedSize == 0) {
    BufferSize = gTftpBufferCeiling;
  }

  Progress = static_cast<TftpProgress *>(AllocateZeroPool(sizeof(TftpProgress)));
  if (Progress == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CleanUp;
  }
  Progress->ExpectedSize = AnnouncedSize;

  for (;;) {
    if (BufferSize == 0 || BufferSize > gTftpBufferCeiling) {
      Status = EFI_BUFFER_TOO_SMALL;
      goto CleanUp;
    }
    Pages = *Image;
    Status = gBS->AllocatePages(Type, EfiBootServicesCode, EFI_SIZE_TO_PAGES(BufferSize), &Pages);
    if (EFI_ERROR(Status)) {
      Pages = 0;
      Print(u"Failed to allocate space for image\n");
      goto CleanUp;
    }

    Progress->ReceivedBytes = 0;
    Progress->ReportedBytes = 0;
    ZeroMem(&Token, sizeof(Token));
    Token.Filename = reinterpret_cast<UINT8 *>(FileName);
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Pages));
    Token.Context = Progress;
    Token.CheckPacket = ShowTftpProgress;

    Print(u"Downloading the file <%a> from the TFTP server\n", FileName);
    Status = Mtftp->ReadFile(Mtftp, &Token);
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
      goto CleanUp;
    }

    gBS->FreePages(Pages, EFI_SIZE_TO_PAGES(BufferSize));
    Pages = 0;
    if (Status != EFI_BUFFER_TOO_SMALL) {
      goto CleanUp;
    }
    Print(u"Downloading failed, file larger than expected.\n");
    BufferSize = NextBufferSize(BufferSize);
  }

CleanUp:
  if (DhcpChild != nullptr) {
    if (Dhcp != nullptr) {
      if (DhcpConfigured && !DhcpWasStarted) {
        (void)Dhcp->Stop(Dhcp);
      }
      (void)gBS->CloseProtocol(DhcpChild, &gEfiDhcp4ProtocolGuid, Agent, Handle);
    }
    (void)DropServiceChild(Handle, Agent, &gEfiDhcp4ServiceBindingProtocolGuid, DhcpChild);
  }
  if (MtftpChild != nullptr) {
    if (Mtftp != nullptr) {
      (void)gBS->CloseProtocol(MtftpChild, &gEfiMtftp4ProtocolGuid, Agent, Handle);
    }
    (void)DropServiceChild(Handle, Agent, &gEfiMtftp4ServiceBindingProtocolGuid, MtftpChild);
  }
  FreePool(FileName);
  FreePool(Progress);
  if (EFI_ERROR(Status)) {
    *Image = 0;
    Print(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}
