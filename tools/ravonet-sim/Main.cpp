// ravonet-sim: the Ravonet IPv4 driver, unchanged, as a live host on a
// Linux interface; with --setup, the setup form of a simulated controller
// in the terminal.
#include <cstdio>
#include <string>

#include "tools/ravonet-sim/Options.h"
#include "tools/ravonet-sim/Session.h"
#include "tools/ravonet-sim/Setup.h"

int main(int Argc, char **Argv) {
  if (ravosim::WantsSetup(Argc, Argv)) {
    ravosim::SetupOptions Setup;
    std::string Error;
    if (!ravosim::ParseSetupOptions(Argc, Argv, &Setup, &Error)) {
      std::fprintf(stderr, "ravonet-sim: %s\nusage: ravonet-sim --setup [--variables FILE]\n", Error.c_str());
      return ravosim::kExitUsage;
    }
    return ravosim::RunSetup(Setup);
  }
  ravosim::SimOptions Opts;
  std::string Error;
  switch (ravosim::ParseOptions(Argc, Argv, &Opts, &Error)) {
    case ravosim::ParseResult::Help:
      std::fputs(ravosim::UsageText().c_str(), stdout);
      return ravosim::kExitOk;
    case ravosim::ParseResult::Error:
      std::fprintf(stderr, "ravonet-sim: %s\nTry 'ravonet-sim --help'.\n", Error.c_str());
      return ravosim::kExitUsage;
    case ravosim::ParseResult::Run:
      break;
  }
  return ravosim::RunSession(Opts);
}
