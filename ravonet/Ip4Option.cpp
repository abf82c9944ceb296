#include "ravonet/Ip4Option.h"

#include "ravonet/Ip4Head.h"
#include "runtime/Memory.h"

BOOLEAN Ip4ValidateOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN Received) {
  UINT32 Cursor = 0;
  while (Cursor < OptionLen) {
    UINT8 Type = Option[Cursor];
    UINT32 Left = OptionLen - Cursor;
    if (Type == kIp4OptionEnd) {
      return TRUE;
    }
    if (Type == kIp4OptionNop) {
      Cursor++;
      continue;
    }
    if (Type == kIp4OptionRecordRoute || Type == kIp4OptionLooseSource || Type == kIp4OptionStrictSource) {
      if (Left < 3) {
        return FALSE;
      }
      UINT32 Len = Option[Cursor + 1];
      UINT32 Pointer = Option[Cursor + 2];
      if (Len < 3 || Len > Left || (Len - 3) % 4 != 0 || Pointer > Len + 1 || Pointer % 4 != 0) {
        return FALSE;
      }
      if (Type != kIp4OptionRecordRoute) {
        // We route nothing onward: a received route must be used up, and
        // a route we send starts at its first address.
        if (Received && Pointer != Len + 1) {
          return FALSE;
        }
        if (!Received && Pointer != 4) {
          return FALSE;
        }
      }
      Cursor += Len;
      continue;
    }
    if (Left < 2) {
      return FALSE;
    }
    UINT32 Len = Option[Cursor + 1];
    if (Len < 2 || Len > Left) {
      return FALSE;
    }
    Cursor += Len;
  }
  return TRUE;
}

EFI_STATUS Ip4CopyOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN FirstFragment, UINT8 *Buf,
                          UINT32 *BufLen) {
  UINT8 Scratch[kIp4MaxOptionLen];
  UINT32 Copied = 0;
  UINT32 Cursor = 0;
  while (Cursor < OptionLen) {
    UINT8 Type = Option[Cursor];
    if (Type == kIp4OptionEnd) {
      break;
    }
    if (Type == kIp4OptionNop) {
      if (Copied < sizeof(Scratch)) {
        Scratch[Copied++] = Type;
      }
      Cursor++;
      continue;
    }
    // Validated options have a length byte inside the bytes and >= 2; the
    // bounds below only keep a caller's mistake inside the scratch area.
    UINT32 Len = (Cursor + 1 < OptionLen) ? Option[Cursor + 1] : 0;
    if (Len < 2 || Len > OptionLen - Cursor) {
      break;
    }
    if ((FirstFragment || (Type & kIp4OptionCopyFlag) != 0) && Copied + Len <= sizeof(Scratch)) {
      CopyMem(Scratch + Copied, Option + Cursor, Len);
      Copied += Len;
    }
    Cursor += Len;
  }

  if (Copied == 0) {
    *BufLen = 0;
    return EFI_SUCCESS;
  }
  if (Copied % 4 != 0) {
    Scratch[Copied] = kIp4OptionEnd;  // Copied < 40 here, so the byte fits
  }
  UINT32 Needed = (Copied + 3) & ~3u;
  if (Buf == nullptr || *BufLen < Needed) {
    *BufLen = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buf, Needed);
  CopyMem(Buf, Scratch, Copied % 4 != 0 ? Copied + 1 : Copied);
  *BufLen = Needed;
  return EFI_SUCCESS;
}
