/*
 * Drives the simulated console through the system table's protocols and compares the result with
 * what the Firmware object recorded. Output is checked both as whole text and as segments split by
 * attribute. Input is checked against the simulated clock, which a wait moves on to the next
 * scripted key.
 */
#include "hostfw/Fixture.h"

namespace hostfw {
namespace {

using ConsoleTest = FirmwareTest;

TEST_F(ConsoleTest, OutputIsCapturedWithAttributes) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = ST()->ConOut;
  Out->OutputString(Out, u"plain ");
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  Out->OutputString(Out, u"warn");
  Out->OutputString(Out, u"ing\r\n");
  ST()->StdErr->OutputString(ST()->StdErr, u"err");
  EXPECT_EQ(Fw->ConsoleText(), u"plain warning\r\n");
  EXPECT_EQ(Fw->ConsoleUtf8(), "plain warning\r\n");
  EXPECT_EQ(Fw->StdErrText(), u"err");
  // Three writes give two segments: a new one starts where the attribute changes, so "warn" and
  // "ing\r\n" share the second.
  ASSERT_EQ(Fw->ConsoleSegments().size(), 2u);
  EXPECT_EQ(Fw->ConsoleSegments()[1].Text, u"warning\r\n");
  EXPECT_EQ(Fw->ConsoleSegments()[1].Attribute, (UINTN)EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  // Colours use bits 0 to 6 only, so bit 7 must be refused.
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
}

TEST_F(ConsoleTest, ScriptedKeysArriveInOrderAndOnTime) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = ST()->ConIn;
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  Fw->QueueKeys(u"y\n");
  Fw->QueueKey(EFI_INPUT_KEY{SCAN_ESC, 0}, 2 * kTicksPerSecond);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  // The queued \n arrives as a carriage return, as the Enter key does.
  EXPECT_EQ(Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);  // the delayed key is not there yet
  // Starts at 9 so that the 0 checked below must come from WaitForEvent.
  UINTN Index = 9;
  ASSERT_EQ(BS()->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Fw->Now(), 2 * kTicksPerSecond);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);
}

}  // namespace
}  // namespace hostfw
