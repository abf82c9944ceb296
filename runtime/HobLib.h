// Reading the hand-off block (HOB) list the earlier boot phase left in the
// configuration table. A HOB whose length is shorter than its generic
// header is treated as the end of the list, so a damaged list cannot make
// a walk loop.
#pragma once

#include "uefi/Hob.h"

// The list's first HOB from gST's configuration table, or null.
const VOID *GetHobList();
// The first HOB of Type at or after HobStart (a HOB of the list); null
// when the end of the list comes first or HobStart is null.
const VOID *GetNextHob(UINT16 Type, const VOID *HobStart);
// GetNextHob over the whole list.
const VOID *GetFirstHob(UINT16 Type);

UINT16 GetHobType(const VOID *Hob);
UINT16 GetHobLength(const VOID *Hob);
// True for the end-of-list HOB and for a malformed one (length below 8).
BOOLEAN IsEndOfHobList(const VOID *Hob);
// The HOB after Hob, by its length; call only when !IsEndOfHobList(Hob).
const VOID *GetNextHobOf(const VOID *Hob);
