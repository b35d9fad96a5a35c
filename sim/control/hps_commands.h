#pragma once
// Control-socket commands of a running simulated HPS (the REST server of a
// booted card), for the host-side state the card SDK reads:
//   temperature card=N (sensor=0..6 | label=TEXT) [input=V] [max=M] [critical=C]
//                                  a hardware-monitor sensor (millidegrees;
//                                  "Board Power" in milliwatts); returns all
//   hps_fault card=N [down=true|false] [error_status=S] [non_json=true|false]
//             [delay_ms=T] [path=P] [count=K]
//                                  faults of the HPS's REST server (none given:
//                                  all cleared)
//   hps_detail card=N              sensors, PTP master data, firmware slots and
//                                  writes, reconfiguration commands, requests
//
// Thread-safe like every handler of the table.

#include "sim/control/commands.h"

namespace sim::control {

void addHpsCommands(CommandTable& table);

}  // namespace sim::control
