/*
 * Checks the variable store, clock, counter and reset services of the simulated firmware. Most
 * tests use the firmware of the fixture, while the restart test builds its own instances one after
 * another, so that a file is the only thing they share. Calls depend on what came before: a
 * variable has to exist before it can be appended to, and a walk through the names continues from
 * the previous result.
 */
#include <unistd.h>

#include <string>

#include "hostfw/Fixture.h"

namespace hostfw {
namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

using VariableTest = FirmwareTest;

TEST_F(VariableTest, SetGetAppendDeleteAndAttributes) {
  const UINT8 Data[] = {1, 2, 3};
  ASSERT_EQ(RT()->SetVariable(u"Config", &kVendor, kNv, 3, Data), EFI_SUCCESS);
  UINT8 Out[8] = {};
  // Two bytes are one short of the stored three, so the call fails and puts the needed size in
  // Size.
  UINTN Size = 2;
  UINT32 Attributes = 0;
  EXPECT_EQ(RT()->GetVariable(u"Config", &kVendor, &Attributes, &Size, Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  Size = sizeof(Out);
  ASSERT_EQ(RT()->GetVariable(u"Config", &kVendor, &Attributes, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(Attributes, kNv);
  EXPECT_EQ(Out[2], 3);
  // Appends the first byte of Data to the stored value: 1, 2, 3 becomes 1, 2, 3, 1, four bytes
  // long.
  ASSERT_EQ(RT()->SetVariable(u"Config", &kVendor, kNv | EFI_VARIABLE_APPEND_WRITE, 1, Data), EFI_SUCCESS);
  Size = sizeof(Out);
  ASSERT_EQ(RT()->GetVariable(u"Config", &kVendor, nullptr, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Out[3], 1);
  // Appending, with or without data, makes no new variable.
  for (UINTN Length : {UINTN{1}, UINTN{0}}) {
    EXPECT_EQ(RT()->SetVariable(u"Absent", &kVendor, kNv | EFI_VARIABLE_APPEND_WRITE, Length, Data), EFI_NOT_FOUND)
        << Length;
    Size = sizeof(Out);
    EXPECT_EQ(RT()->GetVariable(u"Absent", &kVendor, nullptr, &Size, Out), EFI_NOT_FOUND) << Length;
  }
  // Different attributes on an existing variable, runtime without boot access.
  EXPECT_EQ(RT()->SetVariable(u"Config", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RT()->SetVariable(u"Other", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RT()->SetVariable(u"", &kVendor, kNv, 1, Data), EFI_INVALID_PARAMETER);
  // Writing zero bytes without the append flag deletes the variable. Repeating it finds nothing to
  // delete.
  ASSERT_EQ(RT()->SetVariable(u"Config", &kVendor, kNv, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RT()->GetVariable(u"Config", &kVendor, nullptr, &Size, Out), EFI_NOT_FOUND);
  EXPECT_EQ(RT()->SetVariable(u"Config", &kVendor, kNv, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariableTest, GetNextVariableNameWalksTheStore) {
  const UINT8 Byte = 0;
  ASSERT_EQ(RT()->SetVariable(u"A", &kVendor, kNv, 1, &Byte), EFI_SUCCESS);
  ASSERT_EQ(RT()->SetVariable(u"LongerName", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte), EFI_SUCCESS);
  // A zeroed name starts the walk. After that, Name and Guid hold the current position and must go
  // unchanged into the next call.
  CHAR16 Name[32] = {0};
  EFI_GUID Guid{};
  UINTN Size = sizeof(Name);
  ASSERT_EQ(RT()->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"A");
  EXPECT_TRUE(SameGuid(Guid, kVendor));
  Size = 4;  // too small for "LongerName"
  // The refused call must leave Name at "A", because the retry below continues from there.
  EXPECT_EQ(RT()->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  // Ten characters and the terminator make 11 units of two bytes, 22 in all.
  EXPECT_EQ(Size, 22u);
  Size = sizeof(Name);
  ASSERT_EQ(RT()->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"LongerName");
  Size = sizeof(Name);
  EXPECT_EQ(RT()->GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND);
  CHAR16 Missing[] = u"Missing";
  Size = sizeof(Missing);
  // A name that is not in the store is no valid position, which is told apart from EFI_NOT_FOUND
  // at the end of the walk.
  EXPECT_EQ(RT()->GetNextVariableName(&Size, Missing, &Guid), EFI_INVALID_PARAMETER);
}

TEST(VariableRestart, NonVolatileVariablesSurviveASaveAndReload) {
  // The process id keeps test runs in parallel processes from sharing a file.
  std::string Path = "/tmp/hostfw-vars-" + std::to_string(getpid());
  const UINT8 Data[] = {9, 8, 7, 6};
  {
    Options O;
    O.VariableFile = Path;
    // This instance must be gone before the next one starts; the closing brace ends it, and the
    // next block reads what it left in the file.
    Firmware Fw(O);
    ASSERT_EQ(Fw.RuntimeServices()->SetVariable(u"Kept", &kVendor, kNv, 4, Data), EFI_SUCCESS);
    ASSERT_EQ(Fw.RuntimeServices()->SetVariable(u"Lost", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, Data),
              EFI_SUCCESS);
  }
  {
    Options O;
    O.VariableFile = Path;
    Firmware Fw(O);
    UINT8 Out[4] = {};
    UINTN Size = sizeof(Out);
    UINT32 Attributes = 0;
    ASSERT_EQ(Fw.RuntimeServices()->GetVariable(u"Kept", &kVendor, &Attributes, &Size, Out), EFI_SUCCESS);
    EXPECT_EQ(Attributes, kNv);
    EXPECT_EQ(0, memcmp(Out, Data, 4));
    // "Lost" was set without the non-volatile flag, so it ends with the first instance.
    EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"Lost", &kVendor, nullptr, &Size, Out), EFI_NOT_FOUND);
    // Explicit save and load work without the automatic file too.
    std::string Copy = Path + ".copy";
    ASSERT_TRUE(Fw.SaveVariables(Copy));
    Firmware *Active = &Fw;
    ASSERT_TRUE(Active->LoadVariables(Copy));
    // The instance already held "Kept" when it loaded the copy, so a count of 1 shows that loading
    // does not duplicate a variable.
    EXPECT_EQ(Fw.VariableCount(), 1u);
    unlink(Copy.c_str());
  }
  // A damaged file is refused, not half loaded.
  {
    // Opened for update, so the rest of the file stays intact and just the four bytes at offset 8
    // change. The instance that used this file has already been destroyed and cannot write over
    // the change.
    FILE *File = fopen(Path.c_str(), "r+b");
    ASSERT_NE(File, nullptr);
    fseek(File, 8, SEEK_SET);
    const UINT32 Bogus = 1000;  // more variables than the file holds
    fwrite(&Bogus, sizeof(Bogus), 1, File);
    fclose(File);
    Firmware Fw;
    EXPECT_FALSE(Fw.LoadVariables(Path));
    EXPECT_EQ(Fw.VariableCount(), 0u);
  }
  unlink(Path.c_str());
}

TEST_F(VariableTest, TimeAdvancesWithTheClockAndCountersAndResetsAreRecorded) {
  EFI_TIME Set = {2030, 12, 31, 23, 59, 59, 0, 0, 60, 0, 0};
  ASSERT_EQ(RT()->SetTime(&Set), EFI_SUCCESS);
  // The stall is in microseconds, so 1.5 seconds pass on the simulated clock: 23:59:59 on 31
  // December 2030 becomes 00:00:00.5 on 1 January 2031, carrying through every field. The time
  // zone stays as set.
  BS()->Stall(1500000);
  EFI_TIME Now{};
  ASSERT_EQ(RT()->GetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Now.Year, 2031);
  EXPECT_EQ(Now.Month, 1);
  EXPECT_EQ(Now.Day, 1);
  EXPECT_EQ(Now.Second, 0);
  EXPECT_EQ(Now.Nanosecond, 500000000u);
  EXPECT_EQ(Now.TimeZone, 60);
  EFI_TIME Bad = Set;
  Bad.Month = 13;
  EXPECT_EQ(RT()->SetTime(&Bad), EFI_INVALID_PARAMETER);
  UINT64 A = 0, B = 0;
  ASSERT_EQ(BS()->GetNextMonotonicCount(&A), EFI_SUCCESS);
  ASSERT_EQ(BS()->GetNextMonotonicCount(&B), EFI_SUCCESS);
  EXPECT_EQ(B, A + 1);
  // The simulated reset returns to the caller and is recorded, which lets the checks below run.
  RT()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  ASSERT_EQ(Fw->Resets().size(), 1u);
  EXPECT_EQ(Fw->Resets()[0].Type, EfiResetWarm);
}

TEST_F(VariableTest, UnsimulatedServicesFailLoudly) {
  std::vector<std::string> Reports;
  Fw->SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
  BOOLEAN Enabled, Pending;
  EFI_TIME Time;
  // The failure shows twice, as a status for the caller and as one message to the handler that
  // names the service.
  EXPECT_EQ(RT()->GetWakeupTime(&Enabled, &Pending, &Time), EFI_UNSUPPORTED);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_NE(Reports[0].find("GetWakeupTime"), std::string::npos);
}

}  // namespace
}  // namespace hostfw
