#pragma once
// Control-socket commands of the simulated copy engine and HPS boot:
//   boot_state card=N                     the boot phase, transfers, boot
//                                         arguments, events, response register
//   boot_mode card=N mode=M [address=A]   M: normal, reject_image (the boot
//                                         loader never accepts an image),
//                                         running (the HPS runs at once, its
//                                         REST server at A when given),
//                                         power_cycle (back to waiting)
//   dma_error card=N [count=K]            the next K transfers fail (1; -1 all; 0 none)
//   hps_port card=N port=P [kernel_boot_ms=T]
//                                         where the HPS REST server listens after
//                                         boot (wins over the port of the device
//                                         configuration); how long the kernel
//                                         takes to boot
//   hps_state card=N                      the running HPS's address, port,
//                                         reconfiguration commands, interfaces
//                                         and PTP settings
//
// Thread-safe like every handler of the table.

#include "sim/control/commands.h"

namespace sim::control {

void addBootCommands(CommandTable& table);

}  // namespace sim::control
