// ravonet-sim: the Ravonet IPv4 driver, unchanged, as a live host on a
// Linux interface; with --setup, the setup form of a simulated controller
// in the terminal.
#include <cstdio>
#include <string>

#include "tools/ravonet-sim/Options.h"
#include "tools/ravonet-sim/Session.h"
#include "tools/ravonet-sim/Setup.h"

int main(int Argc, char **Argv) {
  ravosim::SimOptions Opts;
  std::string Error;
  switch (ravosim::ParseOptions(Argc, Argv, &Opts, &Error)) {
    case ravosim::ParseResult::Help:
      std::fputs(ravosim::UsageText(ravosim::HelpWidth()).c_str(), stdout);
      return ravosim::kExitOk;
    case ravosim::ParseResult::Error:
      std::fprintf(stderr, "ravonet-sim: %s\nTry 'ravonet-sim --help'.\n", Error.c_str());
      return ravosim::kExitUsage;
    case ravosim::ParseResult::Run:
      break;
  }
  return Opts.Setup ? ravosim::RunSetup(Opts) : ravosim::RunSession(Opts);
}
