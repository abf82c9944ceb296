/*
 * Checks the DPC queue: a dispatch runs each queued procedure once, at the level it was queued
 * for, and a dispatch at a raised level leaves the lower ones waiting. Every run is logged as
 * name@level, where 8 is TPL_CALLBACK and 16 is TPL_NOTIFY.
 */
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "uefi/Dpc.h"

namespace hostfw {
namespace {

std::vector<std::string> gRuns;

struct Job {
  std::string Name;
};

VOID EFIAPI RunJob(VOID *Context) {
  gRuns.push_back(static_cast<Job *>(Context)->Name + "@" + std::to_string(Firmware::Active().CurrentTpl()));
}

TEST_F(FirmwareTest, DpcRunsQueuedProceduresOnceAtTheirLevel) {
  gRuns.clear();
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)), EFI_SUCCESS);
  // The queue is given pointers to these locals, so they must live until the last dispatch.
  Job A{"a"}, B{"b"}, N{"n"};
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_READY);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunJob, &A), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunJob, &B), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, RunJob, &N), EFI_SUCCESS);
  // A refused call must queue nothing: the run lists and the final count of zero below would show
  // an extra entry.
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, RunJob, &N), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, &N), EFI_INVALID_PARAMETER);
  // From TPL_NOTIFY only the notify-level procedure may run.
  EFI_TPL Old = BS()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  BS()->RestoreTPL(Old);
  EXPECT_EQ(gRuns, (std::vector<std::string>{"n@16"}));
  ASSERT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(gRuns, (std::vector<std::string>{"n@16", "a@8", "b@8"}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_READY);
  EXPECT_EQ(Fw->QueuedDpcs(), 0u);
}

}  // namespace
}  // namespace hostfw
