#pragma once
// Control commands of the pass-through's HPS end (sim/card/passthrough_hps.h):
// passthrough_start, passthrough_stop, passthrough_status.
//
// Thread-safe: the running HPS ends are kept per card slot memory under one
// mutex; the commands run on the control server's thread.

#include "sim/control/commands.h"

namespace sim::control {

void addPassThroughCommands(CommandTable& table);

}  // namespace sim::control
