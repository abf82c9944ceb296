// ravonet-sim --setup: the controller's "IPv4 Network Configuration" form
// in the terminal. The simulated firmware's console is mirrored to the
// terminal with ANSI sequences and the terminal's keys feed its ConIn, so
// the form browser and the driver's pop-ups run unchanged.
#pragma once

#include <string>

namespace ravosim {

struct SetupOptions {
  std::string VariableFile;  // empty: the configuration lasts for this run only
};

// True when argv asks for the setup form; fills *Opts or *Error.
bool WantsSetup(int Argc, char **Argv);
bool ParseSetupOptions(int Argc, char **Argv, SetupOptions *Opts, std::string *Error);
// Shows the form until it is left; then prints one line with the address
// in use. Returns the tool's exit status.
int RunSetup(const SetupOptions &Opts);

}  // namespace ravosim
