// The form's config access protocol: the varstore buffer made from the
// Config2 data and applied back through Config2, field validation with its
// pop-ups, and the browser callback.
#include "ravonet/Ip4Config2FormAccess.h"

#include "netlib/NetAddress.h"
#include "ravonet/Ip4Config2FormText.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Service.h"
#include "runtime/Globals.h"
#include "runtime/HiiLib.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "uefi/HiiConfigRouting.h"

namespace {

constexpr UINTN kNvDataSize = sizeof(IP4_CONFIG2_IFR_NVDATA);
// Light grey on blue.
constexpr UINTN kPopupAttribute = 0x17;

// Steps outward twice by field offset: from ConfigAccess to the form record that holds it, then
// from that record to the Config2 instance. Valid only for the protocol embedded in an instance,
// not for a copy of it.
Ip4Config2Instance *InstanceFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  Ip4FormCallbackInfo *Form = IP4_FORM_CALLBACK_FROM_ACCESS(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  return BASE_CR(Form, Ip4Config2Instance, FormCallback);
}

// Looked up on each use and not cached; null when the protocol is not present, which callers
// report as EFI_UNSUPPORTED.
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(Interface);
}

// A field of the buffer as a terminated string: the buffer comes from
// outside, so a field that fills its whole width has no terminator.
template <UINTN N>
struct FieldText {
  // One unit more than the field: a 16-character address field filled to the end still has its
  // terminator at index 16.
  CHAR16 Text[N + 1];
  explicit FieldText(const CHAR16 (&Field)[N]) {
    UINTN I = 0;
    for (; I < N && Field[I] != 0; I++) {
      Text[I] = Field[I];
    }
    Text[I] = 0;
  }
};

// Shows the message and hands Status back, so a check can refuse in one return statement. It
// blocks until a key is pressed when there is a console input.
EFI_STATUS Refuse(const CHAR16 *Message, EFI_STATUS Status) {
  Ip4FormPopup(Message);
  return Status;
}

// Tests without a pop-up, so that CheckGateway can look at the address field without reporting a
// mistake the user made in another field. On failure *Address is not to be used.
BOOLEAN AddressFieldValid(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS *Address) {
  FieldText Field(NvData->LocalAddress);
  return !EFI_ERROR(ParseDottedQuad(Field.Text, Address)) && IsUnicastAddress(Ip4AddressToHost(*Address), 0);
}

// A contiguous mask, or 0.0.0.0.
BOOLEAN MaskFieldValid(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS *Mask) {
  FieldText Field(NvData->LocalNetMask);
  return !EFI_ERROR(ParseDottedQuad(Field.Text, Mask)) &&
         (Ip4AddressToHost(*Mask) == 0 || MaskPrefixLength(Mask) != 0);
}

EFI_STATUS CheckAddress(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS *Address) {
  if (!AddressFieldValid(NvData, Address)) {
    return Refuse(u"Invalid IP address!", EFI_INVALID_PARAMETER);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckMask(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS *Mask) {
  if (!MaskFieldValid(NvData, Mask)) {
    return Refuse(u"Invalid Subnet Mask!", EFI_INVALID_PARAMETER);
  }
  return EFI_SUCCESS;
}

// 0.0.0.0 (no gateway given) or a unicast address. While the address and
// mask fields hold a valid station, the gateway must also be another host
// of its subnet, as on the ravonet-sim command line: a next hop off the
// link could never be reached.
EFI_STATUS CheckGateway(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS *Gateway) {
  FieldText Field(NvData->LocalGateway);
  if (EFI_ERROR(ParseDottedQuad(Field.Text, Gateway))) {
    return Refuse(u"Invalid Gateway!", EFI_INVALID_PARAMETER);
  }
  UINT32 Next = Ip4AddressToHost(*Gateway);
  if (Next == 0) {
    return EFI_SUCCESS;
  }
  if (!IsUnicastAddress(Next, 0)) {
    return Refuse(u"Invalid Gateway!", EFI_INVALID_PARAMETER);
  }
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS Mask;
  // If either field is not valid yet, the subnet rule is skipped instead of blaming the gateway;
  // the user may be filling in the fields in any order. On saving, both fields have already passed
  // their own checks by now.
  if (AddressFieldValid(NvData, &Address) && MaskFieldValid(NvData, &Mask)) {
    UINT32 Station = Ip4AddressToHost(Address);
    UINT32 Subnet = Ip4AddressToHost(Mask);
    if (Next == Station || ((Next ^ Station) & Subnet) != 0 || (Subnet != 0 && !IsUnicastAddress(Next, Subnet))) {
      return Refuse(u"Invalid Gateway!", EFI_INVALID_PARAMETER);
    }
  }
  return EFI_SUCCESS;
}

// On success the caller owns *Servers (null for an empty list).
EFI_STATUS CheckDnsServers(const IP4_CONFIG2_IFR_NVDATA *NvData, EFI_IPv4_ADDRESS **Servers, UINT32 *Count) {
  FieldText Field(NvData->LocalDnsServers);
  EFI_STATUS Status = ParseAddressList(Field.Text, Servers, Count);
  if (EFI_ERROR(Status)) {
    return Refuse(u"Invalid Dns Server!", Status);
  }
  // One bad server refuses the whole list. The array is freed and the outputs are reset before the
  // pop-up, so a refused caller holds nothing.
  for (UINT32 I = 0; I < *Count; I++) {
    if (!IsUnicastAddress(Ip4AddressToHost((*Servers)[I]), 0)) {
      FreePool(*Servers);
      *Servers = nullptr;
      *Count = 0;
      return Refuse(u"Invalid Dns Server!", EFI_INVALID_PARAMETER);
    }
  }
  return EFI_SUCCESS;
}

// GetData into a new pool buffer of the size the item reports.
EFI_STATUS GetItem(EFI_IP4_CONFIG2_PROTOCOL *Config2, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size, VOID **Data) {
  *Size = 0;
  *Data = nullptr;
  // A size of 0 asks only for the length, so EFI_BUFFER_TOO_SMALL is the expected answer. Success
  // would mean an empty item, which is reported as EFI_NOT_FOUND so that callers get a buffer
  // whenever the status is success.
  EFI_STATUS Status = Config2->GetData(Config2, Type, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  *Data = AllocateZeroPool(*Size);
  if (*Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Config2->GetData(Config2, Type, Size, *Data);
  // The second query can still fail; the buffer is then released here, and the caller frees *Data
  // only after success.
  if (EFI_ERROR(Status)) {
    FreePool(*Data);
    *Data = nullptr;
  }
  return Status;
}

}  // namespace

// Pointers and counts are reset together, so the record can be filled again or cleared once more.
// Policy is left alone, since every apply sets it before use.
VOID Ip4FormPendingClear(Ip4FormPending *Pending) {
  FreePool(Pending->Addresses);
  Pending->Addresses = nullptr;
  Pending->AddressCount = 0;
  FreePool(Pending->Gateways);
  Pending->Gateways = nullptr;
  Pending->GatewayCount = 0;
  FreePool(Pending->DnsServers);
  Pending->DnsServers = nullptr;
  Pending->DnsServerCount = 0;
}

// Draws a three-row box in the middle of the screen, restores the text attribute and then waits
// for a key. Without an output console it only waits; without an input console it returns at once,
// as no key could ever end the wait. The box is not erased.
VOID Ip4FormPopup(const CHAR16 *Message) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  if (Out != nullptr) {
    UINTN Columns = 80;
    UINTN Rows = 25;
    // The defaults are set again after a failure, because QueryMode may already have changed the
    // two variables.
    if (Out->Mode == nullptr || EFI_ERROR(Out->QueryMode(Out, (UINTN)Out->Mode->Mode, &Columns, &Rows))) {
      Columns = 80;
      Rows = 25;
    }
    INT32 OldAttribute = Out->Mode != nullptr ? Out->Mode->Attribute : 0x07;
    UINTN Length = StrLen(Message);
    // Two border characters and two blanks frame the text, so a message wider than the screen is
    // cut to Columns - 4.
    if (Length + 4 > Columns) {
      Length = Columns - 4;
    }
    UINTN Width = Length + 4;
    // "Invalid IP address!" has 19 characters, so Width is 23; on an 80 by 25 screen Left is 28
    // and the box covers rows 11 to 13.
    UINTN Left = (Columns - Width) / 2;
    UINTN Top = Rows / 2 - 1;
    CHAR16 Line[256];
    (void)Out->SetAttribute(Out, kPopupAttribute);
    for (UINTN Row = 0; Row < 3; Row++) {
      CHAR16 Edge = Row == 1 ? u'\x2502' : u'\x2500';
      Line[0] = Row == 0 ? u'\x250C' : Row == 1 ? u'\x2502' : u'\x2514';
      for (UINTN I = 1; I + 1 < Width; I++) {
        Line[I] = Row == 1 ? u' ' : Edge;
      }
      Line[Width - 1] = Row == 0 ? u'\x2510' : Row == 1 ? u'\x2502' : u'\x2518';
      if (Row == 1) {
        // Written over the blanks from column 2, which leaves one blank on each side of the text.
        // Length is the cut length, so the right border stays intact.
        CopyMem(&Line[2], Message, Length * sizeof(CHAR16));
      }
      Line[Width] = 0;
      (void)Out->SetCursorPosition(Out, Left, Top + Row);
      (void)Out->OutputString(Out, Line);
    }
    (void)Out->SetAttribute(Out, (UINTN)OldAttribute);
  }
  if (In == nullptr) {
    return;
  }
  for (;;) {
    UINTN Index = 0;
    (void)gBS->WaitForEvent(1, &In->WaitForKey, &Index);
    EFI_INPUT_KEY Key;
    // The event may fire without a readable key; the loop then goes back to waiting.
    if (!EFI_ERROR(In->ReadKeyStroke(In, &Key))) {
      return;
    }
  }
}

// Fills the form in stages and stops at the first stage that does not apply, relying on the
// caller's zero-filled buffer for the rest. The text fields are written only under the static
// policy and after all queries have succeeded or found nothing, so the form never shows a mix of
// read and missing values.
VOID ConfigToForm(Ip4Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *NvData) {
  Ip4Service *Service = IP4_SERVICE_FROM_CONFIG2(Instance);
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  if (Service->DefaultInterface == nullptr || !Service->DefaultInterface->Configured) {
    NvData->InterfaceConfigured = 0;
    return;
  }
  NvData->InterfaceConfigured = 1;

  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  // The policy is a fixed-size item, so it is read straight into the variable without a size
  // query.
  if (EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy))) {
    return;
  }
  // Under DHCP the addresses are not the user's to edit, so the text fields stay empty.
  if (Policy == Ip4Config2PolicyDhcp) {
    NvData->DhcpEnabled = 1;
    return;
  }
  NvData->DhcpEnabled = 0;

  VOID *Info = nullptr;
  if (EFI_ERROR(GetItem(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, &Info))) {
    return;
  }
  ScopeGuard FreeInfo([&] { FreePool(Info); });

  // The field holds one gateway: the first one configured.
  EFI_IPv4_ADDRESS Gateway = {};
  BOOLEAN HaveGateway = FALSE;
  Size = sizeof(Gateway);
  // The buffer holds exactly one address, so a single gateway is read here directly. Two gateways
  // need 8 bytes, give EFI_BUFFER_TOO_SMALL and are fetched through GetItem.
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypeGateway, &Size, &Gateway);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    VOID *Gateways = nullptr;
    Status = GetItem(Config2, Ip4Config2DataTypeGateway, &Size, &Gateways);
    if (!EFI_ERROR(Status)) {
      CopyMem(&Gateway, Gateways, sizeof(Gateway));
      FreePool(Gateways);
    }
  }
  // EFI_NOT_FOUND means that no gateway is configured, which is a normal state: the field stays
  // empty and the conversion goes on. Any other error ends it.
  if (!EFI_ERROR(Status)) {
    HaveGateway = TRUE;
  } else if (Status != EFI_NOT_FOUND) {
    return;
  }

  VOID *Servers = nullptr;
  UINTN ServersSize = 0;
  Status = GetItem(Config2, Ip4Config2DataTypeDnsServer, &ServersSize, &Servers);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return;
  }

  const auto *InterfaceInfo = static_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info);
  // The first write to a text field; from here on nothing can fail.
  FormatDottedQuad(&InterfaceInfo->StationAddress, NvData->LocalAddress);
  FormatDottedQuad(&InterfaceInfo->SubnetMask, NvData->LocalNetMask);
  if (HaveGateway) {
    FormatDottedQuad(&Gateway, NvData->LocalGateway);
  }
  (void)FormatAddressList(static_cast<const EFI_IPv4_ADDRESS *>(Servers),
                          (UINT32)(ServersSize / sizeof(EFI_IPv4_ADDRESS)), NvData->LocalDnsServers);
  FreePool(Servers);
}

// Turns the form into Config2 calls. An unconfigured interface is accepted with nothing applied,
// DHCP sets only the policy, and the static case checks all fields, moves the values into Pending
// and then sends them item by item.
EFI_STATUS FormToConfig(const IP4_CONFIG2_IFR_NVDATA *NvData, Ip4Config2Instance *Instance) {
  if (NvData == nullptr || Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (NvData->InterfaceConfigured != 1) {
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  Ip4FormPending *Pending = &Instance->FormPending;
  if (NvData->DhcpEnabled == 1) {
    Pending->Policy = Ip4Config2PolicyDhcp;
    // Arrays of an earlier static apply stay in Pending; only the policy is replaced.
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Pending->Policy), &Pending->Policy);
  }

  // Everything is validated before anything is applied.
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS Mask;
  EFI_IPv4_ADDRESS Gateway;
  // Each check runs only if those before it passed, so the user sees one pop-up, for the first bad
  // field. Mask and Gateway are not set when an earlier check failed, and the return below keeps
  // them from being used.
  EFI_STATUS Status = CheckAddress(NvData, &Address);
  if (!EFI_ERROR(Status)) {
    Status = CheckMask(NvData, &Mask);
  }
  if (!EFI_ERROR(Status)) {
    Status = CheckGateway(NvData, &Gateway);
  }
  EFI_IPv4_ADDRESS *Servers = nullptr;
  UINT32 ServerCount = 0;
  if (!EFI_ERROR(Status)) {
    Status = CheckDnsServers(NvData, &Servers, &ServerCount);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Cleared only after validation, so a refused form leaves the arrays of the last apply
  // untouched.
  Ip4FormPendingClear(Pending);
  Pending->Addresses = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(AllocatePool(sizeof(*Pending->Addresses)));
  Pending->Gateways = static_cast<EFI_IPv4_ADDRESS *>(AllocatePool(sizeof(*Pending->Gateways)));
  // Both allocations are tested together, as clearing Pending releases whichever one succeeded.
  // Servers has not been handed to Pending yet and must be freed on its own.
  if (Pending->Addresses == nullptr || Pending->Gateways == nullptr) {
    FreePool(Servers);
    Ip4FormPendingClear(Pending);
    return EFI_OUT_OF_RESOURCES;
  }
  Pending->Policy = Ip4Config2PolicyStatic;
  Pending->Addresses[0].Address = Address;
  Pending->Addresses[0].SubnetMask = Mask;
  Pending->AddressCount = 1;
  Pending->Gateways[0] = Gateway;
  Pending->GatewayCount = 1;
  // Ownership passes to Pending here; from now on Servers must not be freed in this function.
  Pending->DnsServers = Servers;
  Pending->DnsServerCount = ServerCount;

  // The policy goes first, because Config2 does not accept a manual address, gateway or DNS list
  // while the DHCP policy is in force. Any error ends the sequence, and items already set are not
  // rolled back.
  Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Pending->Policy), &Pending->Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress,
                            sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Pending->AddressCount, Pending->Addresses);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // 0.0.0.0 means no gateway was given: the configured ones stay.
  if (Ip4AddressToHost(Gateway) != 0) {
    Status = Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS) * Pending->GatewayCount,
                              Pending->Gateways);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // An empty list is not sent, so the DNS servers already configured stay as they are.
  if (Pending->DnsServerCount != 0) {
    return Config2->SetData(Config2, Ip4Config2DataTypeDnsServer,
                            sizeof(EFI_IPv4_ADDRESS) * Pending->DnsServerCount, Pending->DnsServers);
  }
  return Status;
}

// Builds the form buffer afresh from Config2 and lets the routing protocol turn it into a
// configuration string. A request that names offsets is passed on as it is; otherwise a request
// for the whole buffer is made up here. *Results is set only on success, and that string then
// belongs to the caller.
EFI_STATUS EFIAPI Ip4FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                       const CHAR16 **Progress, EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  // A null request asks for everything and has no header to compare; a header for another form set
  // or varstore is not ours to answer.
  if (Request != nullptr && !HiiIsConfigHdrMatch(Request, &gIp4Config2FormSetGuid, kIp4FormVarStoreName)) {
    return EFI_NOT_FOUND;
  }
  Ip4Config2Instance *Instance = InstanceFromAccess(This);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto *NvData = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(kNvDataSize));
  if (NvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeNvData([&] { FreePool(NvData); });
  ConfigToForm(Instance, NvData);

  // Without a request, or one without OFFSET, the whole buffer is asked for.
  BOOLEAN WholeBlock = Request == nullptr || StrStr(Request, u"OFFSET") == nullptr;
  CHAR16 *Built = nullptr;
  // Declared before Built is filled and capturing it by reference, so the guard frees whatever
  // Built holds on every later return.
  ScopeGuard FreeBuilt([&] { FreePool(Built); });
  if (WholeBlock) {
    EFI_STRING Header =
        HiiConstructConfigHdr(&gIp4Config2FormSetGuid, kIp4FormVarStoreName, Instance->FormCallback.FormHandle);
    if (Header == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The width is written as 16 hexadecimal digits: 608 bytes become 0000000000000260.
    Built = CatSPrint(nullptr, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)kNvDataSize);
    FreePool(Header);
    if (Built == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  EFI_STRING Produced = nullptr;
  const CHAR16 *BlockProgress = nullptr;
  EFI_STATUS Status = Router->BlockToConfig(Router, WholeBlock ? Built : Request, reinterpret_cast<UINT8 *>(NvData),
                                            kNvDataSize, &Produced, &BlockProgress);
  if (!EFI_ERROR(Status)) {
    *Results = Produced;
  }

  // Progress must point into the caller's own string. With a made-up request BlockProgress points
  // into Built, which is about to be freed, so the end of Request is given instead, or null when
  // there was no request.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeBlock) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = BlockProgress;
  }
  return Status;
}

// Decodes a configuration string into a zero-filled form buffer and applies it through
// FormToConfig. InterfaceConfigured must therefore come in the string as 1, since otherwise
// FormToConfig returns success without changing anything.
EFI_STATUS EFIAPI Ip4FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                     const CHAR16 **Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!HiiIsConfigHdrMatch(Configuration, &gIp4Config2FormSetGuid, kIp4FormVarStoreName)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto *NvData = static_cast<UINT8 *>(AllocateZeroPool(kNvDataSize));
  if (NvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeNvData([&] { FreePool(NvData); });
  // Learn the size first: a configuration reaching past the buffer is
  // refused before anything is written.
  UINTN Needed = 0;
  EFI_STATUS Status = Router->ConfigToBlock(Router, Configuration, NvData, &Needed, Progress);
  // With a size of 0, too small is the answer that carries the needed length; any other status
  // goes straight back, along with the Progress set by the call.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  if (Needed > kNvDataSize) {
    *Progress = Configuration;
    return EFI_INVALID_PARAMETER;
  }
  UINTN BlockSize = kNvDataSize;
  // The second pass works with the real size, 608 bytes, and does the actual write.
  Status = Router->ConfigToBlock(Router, Configuration, NvData, &BlockSize, Progress);
  if (!EFI_ERROR(Status)) {
    Status = FormToConfig(reinterpret_cast<IP4_CONFIG2_IFR_NVDATA *>(NvData), InstanceFromAccess(This));
  }
  return Status;
}

// Handles changed questions only. It reads the browser's current, possibly unsaved values and
// either checks the one field that changed or, for the save question, applies the whole form. An
// error status tells the browser that the change was refused.
EFI_STATUS EFIAPI Ip4FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // Tested before the pointers, so every other action is declined whatever its arguments are.
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  if (This == nullptr || ActionRequest == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *NvData = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(kNvDataSize));
  if (NvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard FreeNvData([&] { FreePool(NvData); });
  // The values come from the browser and not from Config2, because the edits have not been applied
  // yet.
  if (EFI_ERROR(HiiGetBrowserData(&gIp4Config2FormSetGuid, kIp4FormVarStoreName, kNvDataSize,
                                  reinterpret_cast<UINT8 *>(NvData)))) {
    return EFI_NOT_FOUND;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  // Only receives the parsed value, be it address, mask or gateway; the callback needs just the
  // verdict.
  EFI_IPv4_ADDRESS Address;
  switch (QuestionId) {
    case kQuestionLocalAddress:
      Status = CheckAddress(NvData, &Address);
      break;
    case kQuestionLocalNetMask:
      Status = CheckMask(NvData, &Address);
      break;
    case kQuestionLocalGateway:
      Status = CheckGateway(NvData, &Address);
      break;
    case kQuestionLocalDnsServers: {
      EFI_IPv4_ADDRESS *Servers = nullptr;
      UINT32 Count = 0;
      Status = CheckDnsServers(NvData, &Servers, &Count);
      // The list was parsed only to be checked; FormToConfig parses it again when the user saves.
      FreePool(Servers);
      break;
    }
    case kQuestionSaveChanges:
      // Leaving the form is requested whatever FormToConfig returns; its status still goes back to
      // the browser.
      Status = FormToConfig(NvData, InstanceFromAccess(This));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      break;
    default:
      break;
  }
  return Status;
}
