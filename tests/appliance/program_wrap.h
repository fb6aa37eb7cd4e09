// Programs of the appliance that go wrong on purpose: a program replaced
// by a shell script that runs the real one first.
#pragma once

#include <string>

#include "appliance/sandbox.h"

namespace vela::appliance {

// A setup hook: the program at sandboxPath is set aside as
// "<sandboxPath>-real" and replaced by a script that runs it with the same
// arguments and, when it succeeds, the shell text `after` (which sees the
// arguments as "$@"), ending with the status of that text. Programs are
// looked up by path, also by the updater built for the appliance's
// processor, so every run of it goes through the script.
SetupHook WrapProgram(const std::string &sandboxPath, const std::string &after);

}  // namespace vela::appliance
