// Printing the console messages (tarnboot/StandardMessages.h): the
// registered package's text, else the built-in one.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Uefi.h"

// The registered package the messages are read from; null (the built-in
// texts) when none.
VOID SetMessagePackage(EFI_HII_HANDLE Handle);

// Prints message MessageId formatted with the arguments, cut to 511
// characters. EFI_OUT_OF_RESOURCES when the message cannot be found (then
// nothing is printed); callers have nothing better to do on failure and
// ignore the result.
EFI_STATUS PrintMessage(UINTN MessageId, ...);
// Prints the usage text line by line; nothing when it cannot be found.
VOID PrintUsage();
