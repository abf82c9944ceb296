/*
 * Turns the text of the load options into a checked HostOptions, without allocating memory.
 * HostParseOptions pulls words through a cursor it shares with NextWord, so an option's value can
 * come from the same word or from the next one. Each option is checked by itself as it is read,
 * while rules between options wait until the text has ended, which lets them come in any order. A
 * failure leaves its message in the caller's buffer and ends the parse at once with
 * EFI_INVALID_PARAMETER.
 */
#include "tools/ravonet-host/HostOptions.h"

#include "runtime/ByteOrder.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "runtime/String.h"

// The limits and defaults are written out in this text, and the limits again in the error
// messages, so a change to one of the constants has to be repeated in both.
const CHAR16 *const kHostUsage =
    u"usage: RavonetHost.efi ADDRESSING [--udp-echo PORT]... [--udp-sink PORT]... [--join GROUP]... [--seconds N]\r\n"
    u"       RavonetHost.efi --help\r\n"
    u"ADDRESSING: --address A.B.C.D/P [--gateway G] | --dhcp [--dhcp-timeout S] | --stored [--dhcp-timeout S]\r\n"
    u"  --address   the station address and prefix length (1 to 30) of the host's UDP4 children\r\n"
    u"  --gateway   a default route through G, another host of the subnet\r\n"
    u"  --dhcp      the address by DHCP: Ravonet's policy set to DHCP (and stored), the children\r\n"
    u"              on the controller's default address\r\n"
    u"  --stored    the address the controller's stored configuration gives (static, or DHCP)\r\n"
    u"  --dhcp-timeout  give up when the address has not come after S seconds (1 to 3600,\r\n"
    u"              default 30)\r\n"
    u"  --udp-echo  answer UDP datagrams to PORT with their payload (up to 8 ports); other ports\r\n"
    u"              get an ICMP port unreachable from the UDP4 driver\r\n"
    u"  --udp-sink  count UDP datagrams to PORT and give them back unanswered (up to 8 ports with\r\n"
    u"              the echo ports)\r\n"
    u"  --join      join the multicast GROUP (224.0.0.0 to 239.255.255.255, up to 8)\r\n"
    u"  --seconds   serve for N seconds (1 to 86400, default 60), then stop cleanly\r\n"
    u"  --help      this text\r\n"
    u"Needs Ravonet.efi and NetworkStack.efi (UDP4, and DHCP4 for DHCP) loaded, in that order.\r\n";

namespace {

// Longest word looked at; longer ones are refused whole.
constexpr UINTN kMaxWord = 64;

// The extra element holds the NUL, so a word of exactly 64 characters still fits.
struct Word {
  CHAR16 Text[kMaxWord + 1];
};

BOOLEAN IsSpace(CHAR16 Char) { return Char == u' ' || Char == u'\t' || Char == u'\r' || Char == u'\n'; }
BOOLEAN IsDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }

// The next word of Text at *At; false at the end. Too long: Truncated.
BOOLEAN NextWord(const CHAR16 *Text, UINTN Length, UINTN *At, Word *Out, BOOLEAN *Truncated) {
  // The text ends at Length or at the first NUL, whichever comes first, since the size of load
  // options may count a terminating NUL.
  while (*At < Length && Text[*At] != 0 && IsSpace(Text[*At])) {
    (*At)++;
  }
  if (*At >= Length || Text[*At] == 0) {
    return FALSE;
  }
  UINTN Used = 0;
  *Truncated = FALSE;
  // A long word is read to its end even when it no longer fits. Otherwise its tail would come back
  // as a word of its own; the part that was kept serves the error message.
  while (*At < Length && Text[*At] != 0 && !IsSpace(Text[*At])) {
    if (Used < kMaxWord) {
      Out->Text[Used++] = Text[*At];
    } else {
      *Truncated = TRUE;
    }
    (*At)++;
  }
  Out->Text[Used] = 0;
  return TRUE;
}

// A decimal number up to Max and nothing else (at most nine digits).
BOOLEAN ParseNumber(const CHAR16 *Text, UINTN Max, UINTN *Value) {
  UINTN Result = 0;
  UINTN Digits = 0;
  for (; *Text != 0; Text++, Digits++) {
    // Nine digits reach at most 999999999, which fits 32 bits, so Result cannot overflow before it
    // is compared with Max. Leading zeros count as digits too.
    if (!IsDigit(*Text) || Digits == 9) {
      return FALSE;
    }
    Result = Result * 10 + (*Text - u'0');
  }
  if (Digits == 0 || Result > Max) {
    return FALSE;
  }
  *Value = Result;
  return TRUE;
}

// Four decimal numbers 0..255 separated by dots, nothing else; End (when
// given) may stop the parse at a character such as '/'.
BOOLEAN ParseAddress(const CHAR16 *Text, CHAR16 End, UINT8 *Address, const CHAR16 **Rest) {
  for (UINTN Part = 0; Part < 4; Part++) {
    UINTN Value = 0;
    UINTN Digits = 0;
    while (IsDigit(*Text) && Digits < 3) {
      Value = Value * 10 + (*Text++ - u'0');
      Digits++;
    }
    // A digit left over after three means the part is too long: "1234" stops at 123 with the 4
    // still unread and is refused.
    if (Digits == 0 || Value > 255 || IsDigit(*Text)) {
      return FALSE;
    }
    Address[Part] = static_cast<UINT8>(Value);
    if (Part < 3) {
      if (*Text != u'.') {
        return FALSE;
      }
      Text++;
    }
  }
  if (*Text != 0 && *Text != End) {
    return FALSE;
  }
  if (Rest != nullptr) {
    *Rest = Text;
  }
  return TRUE;
}

UINT32 HostOrder(const UINT8 *Address) { return LoadBe32(Address); }

// Refuses 0.x.x.x, loopback, and everything from 224 up, which is multicast, reserved or
// broadcast.
BOOLEAN IsUsableHost(const UINT8 *Address) { return Address[0] != 0 && Address[0] != 127 && Address[0] < 224; }

// Returns the status so that a caller can report and leave in one statement. Error must have room
// for kHostErrorLength characters; UnicodeSPrint takes that size in bytes.
EFI_STATUS Fail(CHAR16 *Error, const CHAR16 *Format, const CHAR16 *Argument) {
  UnicodeSPrint(Error, kHostErrorLength * sizeof(CHAR16), Format, Argument);
  return EFI_INVALID_PARAMETER;
}

// The same for a message about an option and its value.
EFI_STATUS Fail(CHAR16 *Error, const CHAR16 *Format, const CHAR16 *Option, const CHAR16 *Value) {
  UnicodeSPrint(Error, kHostErrorLength * sizeof(CHAR16), Format, Option, Value);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

VOID HostPrefixMask(UINT32 Prefix, UINT8 *Mask) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
  // shifts by 8 and gives 0xFFFFFF00, or 255.255.255.0. Prefix must not exceed 32.
  UINT32 Bits = Prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - Prefix);
  StoreBe32(Mask, Bits);
}

// Text may be null, which counts as empty. After an error Options may be partly filled and must
// not be used.
EFI_STATUS HostParseOptions(const CHAR16 *Text, UINTN Length, HostOptions *Options, CHAR16 *Error) {
  // Clears the counts and flags as well; the checks below rely on HostAddressingNone being zero.
  ZeroMem(Options, sizeof(*Options));
  Options->Seconds = kHostDefaultSeconds;
  Options->AddressWait = kHostDefaultAddressWait;
  BOOLEAN HaveWait = FALSE;
  Error[0] = 0;
  if (Text == nullptr) {
    Length = 0;
  }
  BOOLEAN HaveSeconds = FALSE;
  UINTN At = 0;
  BOOLEAN First = TRUE;
  Word Name;
  BOOLEAN Truncated = FALSE;
  while (NextWord(Text, Length, &At, &Name, &Truncated)) {
    BOOLEAN IsFirst = First;
    First = FALSE;
    if (Truncated) {
      return Fail(Error, u"argument too long: %s...", Name.Text);
    }
    if (StrnCmp(Name.Text, u"--", 2) != 0) {
      // Only the first word may lack the dashes, so "RavonetHost.efi --dhcp" and a bare "--dhcp"
      // both work.
      if (IsFirst) {
        continue;  // the program's name
      }
      return Fail(Error, u"unexpected argument '%s'", Name.Text);
    }
    // Options without a value.
    if (StrCmp(Name.Text, u"--help") == 0) {
      // Reading goes on, so a malformed option after --help is still an error; only the checks
      // after the loop are skipped.
      Options->Help = TRUE;
      continue;
    }
    // The whole word is compared, so "--dhcp=1" does not match here and ends up as an unknown
    // option.
    if (StrCmp(Name.Text, u"--dhcp") == 0 || StrCmp(Name.Text, u"--stored") == 0) {
      // This also refuses the same option given twice.
      if (Options->Addressing != HostAddressingNone) {
        return Fail(Error, u"%s: only one of --address, --dhcp and --stored", Name.Text);
      }
      Options->Addressing = Name.Text[2] == u'd' ? HostAddressingDhcp : HostAddressingStored;
      continue;
    }
    // The value: after '=' in the same word, or the next word.
    Word Value;
    CHAR16 *Equals = nullptr;
    // Only the first '=' splits the word. The value is the tail of a Word, so it fits into another
    // one.
    for (CHAR16 *Char = Name.Text; *Char != 0; Char++) {
      if (*Char == u'=') {
        Equals = Char;
        break;
      }
    }
    if (Equals != nullptr) {
      *Equals = 0;
      CopyMem(Value.Text, Equals + 1, (StrLen(Equals + 1) + 1) * sizeof(CHAR16));
    } else {
      // Checked before the next word is taken, so a misspelt option is reported as unknown and not
      // as lacking a value. A new option with a value needs an entry here as well as a branch
      // below.
      const CHAR16 *Known[] = {u"--address", u"--gateway",  u"--udp-echo",    u"--udp-sink",
                               u"--join",    u"--seconds", u"--dhcp-timeout"};
      BOOLEAN IsKnown = FALSE;
      for (const CHAR16 *Option : Known) {
        IsKnown = IsKnown || StrCmp(Name.Text, Option) == 0;
      }
      if (!IsKnown) {
        return Fail(Error, u"unknown option %s", Name.Text);
      }
      // "--gateway --dhcp" is reported as a missing value instead of taking --dhcp for the
      // address.
      if (!NextWord(Text, Length, &At, &Value, &Truncated) || StrnCmp(Value.Text, u"--", 2) == 0) {
        return Fail(Error, u"%s needs a value", Name.Text);
      }
      if (Truncated) {
        return Fail(Error, u"argument too long: %s...", Value.Text);
      }
    }

    if (StrCmp(Name.Text, u"--address") == 0) {
      const CHAR16 *Rest = nullptr;
      UINTN Prefix = 0;
      if (Options->Addressing == HostAddressingFixed) {
        return Fail(Error, u"%s is given twice", Name.Text);
      }
      if (Options->Addressing != HostAddressingNone) {
        return Fail(Error, u"%s: only one of --address, --dhcp and --stored", Name.Text);
      }
      // Rest is set only when ParseAddress succeeds, so it has to be tested first. An address
      // without a prefix leaves Rest at the NUL and is refused.
      if (!ParseAddress(Value.Text, u'/', Options->Address, &Rest) || *Rest != u'/' ||
          !ParseNumber(Rest + 1, 30, &Prefix) || Prefix == 0) {
        return Fail(Error, u"--address needs A.B.C.D/PREFIX with a prefix of 1 to 30, got '%s'", Value.Text);
      }
      Options->Prefix = static_cast<UINT32>(Prefix);
      UINT8 Mask[4];
      HostPrefixMask(Options->Prefix, Mask);
      UINT32 Host = HostOrder(Options->Address) & ~HostOrder(Mask);
      if (!IsUsableHost(Options->Address) || Host == 0 || Host == ~HostOrder(Mask)) {
        return Fail(Error, u"--address %s is not a host address of its subnet", Value.Text);
      }
      Options->Addressing = HostAddressingFixed;
    } else if (StrCmp(Name.Text, u"--gateway") == 0) {
      if (Options->HaveGateway) {
        return Fail(Error, u"%s is given twice", Name.Text);
      }
      // Whether the gateway is on the subnet can't be told yet, as --address may still follow.
      if (!ParseAddress(Value.Text, 0, Options->Gateway, nullptr) || !IsUsableHost(Options->Gateway)) {
        return Fail(Error, u"--gateway needs a unicast address A.B.C.D, got '%s'", Value.Text);
      }
      Options->HaveGateway = TRUE;
    } else if (StrCmp(Name.Text, u"--udp-echo") == 0 || StrCmp(Name.Text, u"--udp-sink") == 0) {
      BOOLEAN Sink = StrCmp(Name.Text, u"--udp-sink") == 0;
      UINTN Port = 0;
      if (!ParseNumber(Value.Text, 65535, &Port) || Port == 0) {
        return Fail(Error, u"%s needs a port from 1 to 65535, got '%s'", Name.Text, Value.Text);
      }
      // Echo and sink ports share one list of taken numbers. With two echo ports and one sink
      // port, Index 2 reads SinkPorts[0].
      for (UINTN Index = 0; Index < Options->EchoPortCount + Options->SinkPortCount; Index++) {
        UINT16 Taken = Index < Options->EchoPortCount ? Options->EchoPorts[Index]
                                                      : Options->SinkPorts[Index - Options->EchoPortCount];
        if (Taken == Port) {
          return Fail(Error, u"%s %s: the port is given twice", Name.Text, Value.Text);
        }
      }
      // The limit is on the sum of both kinds and is tested before storing, so neither array gets
      // more than kHostMaxEchoPorts entries.
      if (Options->EchoPortCount + Options->SinkPortCount == kHostMaxEchoPorts) {
        return Fail(Error, u"%s %s: at most 8 ports", Name.Text, Value.Text);
      }
      if (Sink) {
        Options->SinkPorts[Options->SinkPortCount++] = static_cast<UINT16>(Port);
      } else {
        Options->EchoPorts[Options->EchoPortCount++] = static_cast<UINT16>(Port);
      }
    } else if (StrCmp(Name.Text, u"--join") == 0) {
      UINT8 Group[4];
      if (!ParseAddress(Value.Text, 0, Group, nullptr) || Group[0] < 224 || Group[0] > 239) {
        return Fail(Error, u"--join needs a multicast group 224.0.0.0 to 239.255.255.255, got '%s'", Value.Text);
      }
      for (UINTN Index = 0; Index < Options->GroupCount; Index++) {
        if (CompareMem(Options->Groups[Index], Group, 4) == 0) {
          return Fail(Error, u"--join %s is given twice", Value.Text);
        }
      }
      if (Options->GroupCount == kHostMaxGroups) {
        return Fail(Error, u"--join %s: at most 8 groups", Value.Text);
      }
      CopyMem(Options->Groups[Options->GroupCount++], Group, 4);
    } else if (StrCmp(Name.Text, u"--seconds") == 0) {
      UINTN Seconds = 0;
      // Seconds starts with a default, so its value can't show whether the option was already
      // given; the flag does.
      if (HaveSeconds) {
        return Fail(Error, u"%s is given twice", Name.Text);
      }
      if (!ParseNumber(Value.Text, kHostMaxSeconds, &Seconds) || Seconds == 0) {
        return Fail(Error, u"--seconds needs a number from 1 to 86400, got '%s'", Value.Text);
      }
      Options->Seconds = static_cast<UINT32>(Seconds);
      HaveSeconds = TRUE;
    } else if (StrCmp(Name.Text, u"--dhcp-timeout") == 0) {
      UINTN Seconds = 0;
      if (HaveWait) {
        return Fail(Error, u"%s is given twice", Name.Text);
      }
      if (!ParseNumber(Value.Text, kHostMaxAddressWait, &Seconds) || Seconds == 0) {
        return Fail(Error, u"--dhcp-timeout needs a number from 1 to 3600, got '%s'", Value.Text);
      }
      Options->AddressWait = static_cast<UINT32>(Seconds);
      HaveWait = TRUE;
    } else {
      return Fail(Error, u"unknown option %s", Name.Text);
    }
  }
  if (Options->Help) {
    return EFI_SUCCESS;  // nothing else is looked at
  }
  // From here on options are compared with each other, which needs all of them read.
  if (Options->Addressing == HostAddressingNone) {
    return Fail(Error, u"%s", u"one of --address, --dhcp and --stored is required");
  }
  if (Options->HaveGateway && Options->Addressing != HostAddressingFixed) {
    return Fail(Error, u"%s", u"--gateway goes with --address: a DHCP or stored address brings its own");
  }
  if (HaveWait && Options->Addressing == HostAddressingFixed) {
    return Fail(Error, u"%s", u"--dhcp-timeout goes with --dhcp or --stored");
  }
  if (Options->HaveGateway) {
    UINT8 Mask[4];
    HostPrefixMask(Options->Prefix, Mask);
    UINT32 Net = HostOrder(Mask);
    UINT32 Gateway = HostOrder(Options->Gateway);
    if ((Gateway & Net) != (HostOrder(Options->Address) & Net) || Gateway == HostOrder(Options->Address) ||
        (Gateway & ~Net) == 0 || (Gateway & ~Net) == ~Net) {
      return Fail(Error, u"%s", u"--gateway is not another host on the subnet of --address");
    }
  }
  return EFI_SUCCESS;
}
