// Failure reporting of the host firmware.
#include "hostfw/FirmwareBase.h"

#include <cstdio>
#include <cstdlib>

namespace hostfw {

FirmwareBase::FirmwareBase(const Options &Options) : Opts(Options) {
  OnFailure = [](const std::string &Message) {
    std::fprintf(stderr, "hostfw failure: %s\n", Message.c_str());
    std::abort();
  };
}

// The count goes up before the handler runs, so the handler sees this failure included. With a
// handler that returns, the caller carries on after the report.
void FirmwareBase::Fail(const std::string &Message) {
  Failures++;
  OnFailure(Message);
}

void FirmwareBase::Unimplemented(const char *Name) {
  Fail(std::string("service ") + Name + " is not simulated");
}

}  // namespace hostfw
