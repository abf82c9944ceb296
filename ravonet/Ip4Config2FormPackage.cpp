// The form's compiled forms package: the form set with its class marks,
// default stores and buffer varstore, and form 1 with the questions over
// IP4_CONFIG2_IFR_NVDATA. The suppress-if conditions reveal "Enable DHCP"
// once "Configured" is ticked and the static fields while DHCP is off.
#include "ravonet/Ip4Config2FormPackage.h"

#include "ravonet/Ip4Config2Form.h"
#include "ravonet/Ip4Config2PackageWriter.h"
#include "uefi/Hii.h"

// Vendor-extension marks carrying the framework class and subclass:
// GUID opcode with this GUID, one byte kind (1 class, 2 subclass) and the
// 16-bit value.
inline constexpr EFI_GUID gIp4FrameworkClassMarkGuid = {
    0x6E40581F, 0x7332, 0x47A4, {0xBC, 0xC0, 0x11, 0x11, 0x13, 0x62, 0xD7, 0xD7}};

namespace {

constexpr UINT8 kMarkClass = 1;
constexpr UINT8 kMarkSubclass = 2;
constexpr UINT16 kNoStorageOffset = 0xFFFF;
constexpr UINT8 kAddressMinChars = 7;
constexpr UINT8 kAddressMaxChars = 15;
constexpr UINT8 kDnsMaxChars = 255;

using ip4pkg::Emitter;

constexpr void Op(Emitter &E, UINT8 OpCode, UINTN Length, bool Scope) {
  E.Byte(OpCode);
  E.Byte((UINT8)(Length | (Scope ? 0x80 : 0)));
}

constexpr void End(Emitter &E) {
  Op(E, EFI_IFR_END_OP, sizeof(EFI_IFR_END), false);
}

constexpr void QuestionHeader(Emitter &E, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id,
                              UINT16 VarStoreId, UINT16 Offset, UINT8 Flags) {
  E.U16(Prompt);
  E.U16(Help);
  E.U16(Id);
  E.U16(VarStoreId);
  E.U16(Offset);
  E.Byte(Flags);
}

constexpr void ClassMark(Emitter &E, UINT8 Kind, UINT16 Value) {
  Op(E, EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID) + 3, false);
  E.Guid(gIp4FrameworkClassMarkGuid);
  E.Byte(Kind);
  E.U16(Value);
}

constexpr void DefaultStore(Emitter &E, UINT16 DefaultId) {
  Op(E, EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
  E.U16(0);  // name string
  E.U16(DefaultId);
}

constexpr void Checkbox(Emitter &E, EFI_QUESTION_ID Id, UINT16 Offset, EFI_STRING_ID Text) {
  Op(E, EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), false);
  QuestionHeader(E, Text, Text, Id, kIp4FormVarStoreId, Offset, EFI_IFR_FLAG_CALLBACK);
  E.Byte(0);  // default off in both stores
}

constexpr void Text(Emitter &E, EFI_QUESTION_ID Id, UINT16 Offset, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                    UINT8 MaxChars) {
  Op(E, EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), false);
  QuestionHeader(E, Prompt, Help, Id, kIp4FormVarStoreId, Offset, EFI_IFR_FLAG_CALLBACK);
  E.Byte(kAddressMinChars);
  E.Byte(MaxChars);
  E.Byte(0);
}

constexpr void EqIdVal(Emitter &E, EFI_QUESTION_ID Id, UINT16 Value) {
  Op(E, EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL), false);
  E.U16(Id);
  E.U16(Value);
}

constexpr void EmitForms(Emitter &E) {
  UINTN Start = E.BeginPackage();

  Op(E, EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), true);
  E.Guid(gIp4Config2FormSetGuid);
  E.U16(kStrFormSetTitle);
  E.U16(kStrFormSetHelp);
  E.Byte(1);  // one class GUID
  E.Guid(gEfiHiiPlatformSetupFormsetGuid);

  ClassMark(E, kMarkClass, kIp4FormClassNetwork);
  ClassMark(E, kMarkSubclass, kIp4FormSubclass);
  DefaultStore(E, EFI_HII_DEFAULT_CLASS_STANDARD);
  DefaultStore(E, EFI_HII_DEFAULT_CLASS_MANUFACTURING);

  Op(E, EFI_IFR_VARSTORE_OP, offsetof(EFI_IFR_VARSTORE, Name) + sizeof("IP4_CONFIG2_IFR_NVDATA"), false);
  E.Guid(gIp4Config2FormSetGuid);
  E.U16(kIp4FormVarStoreId);
  E.U16((UINT16)sizeof(IP4_CONFIG2_IFR_NVDATA));
  for (char C : "IP4_CONFIG2_IFR_NVDATA") {
    E.Byte((UINT8)C);
  }

  Op(E, EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  E.U16(kIp4FormId);
  E.U16(kStrFormTitle);

  Checkbox(E, kQuestionConfigured, offsetof(IP4_CONFIG2_IFR_NVDATA, InterfaceConfigured), kStrConfigured);

  Op(E, EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(E, kQuestionConfigured, 0);
  Checkbox(E, kQuestionDhcpEnabled, offsetof(IP4_CONFIG2_IFR_NVDATA, DhcpEnabled), kStrEnableDhcp);
  End(E);

  Op(E, EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(E, kQuestionDhcpEnabled, 1);
  EqIdVal(E, kQuestionConfigured, 0);
  Op(E, EFI_IFR_OR_OP, sizeof(EFI_IFR_OR), false);
  Text(E, kQuestionLocalAddress, offsetof(IP4_CONFIG2_IFR_NVDATA, LocalAddress), kStrLocalAddress,
       kStrLocalAddressHelp, kAddressMaxChars);
  Text(E, kQuestionLocalNetMask, offsetof(IP4_CONFIG2_IFR_NVDATA, LocalNetMask), kStrLocalNetMask,
       kStrLocalNetMaskHelp, kAddressMaxChars);
  Text(E, kQuestionLocalGateway, offsetof(IP4_CONFIG2_IFR_NVDATA, LocalGateway), kStrLocalGateway,
       kStrLocalGatewayHelp, kAddressMaxChars);
  Text(E, kQuestionLocalDnsServers, offsetof(IP4_CONFIG2_IFR_NVDATA, LocalDnsServers), kStrLocalDnsServers,
       kStrLocalDnsServersHelp, kDnsMaxChars);
  End(E);

  Op(E, EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
  E.U16(kStrBlankLine);
  E.U16(0);
  E.Byte(0);

  Op(E, EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION_1), false);
  QuestionHeader(E, kStrSaveChanges, kStrSaveChanges, kQuestionSaveChanges, 0, kNoStorageOffset,
                 EFI_IFR_FLAG_CALLBACK);

  End(E);  // form
  End(E);  // form set

  E.EndPackage(Start, EFI_HII_PACKAGE_FORMS);
}

constexpr UINTN kSize = ip4pkg::Count(EmitForms);
constinit const ip4pkg::Bytes<kSize> kPackage = ip4pkg::Build<kSize>(EmitForms);

}  // namespace

extern const UINT8 *const Ip4Config2FormsPackage = kPackage.Data;
