#pragma once
// Control commands of the simulated cards' media side (st2110_media.h):
// media_pipes (what is programmed), media_pipe (one pipe's registers, DMA
// channel and per-leg packet and loss counts), media_fault (drop, reorder,
// delay or duplicate one send leg's packets) and dma_fault (stall a DMA
// channel, stop its write-backs).
//
// Thread-safe: the commands use the media side's own locking.

#include "sim/control/commands.h"

namespace sim::control {

void addMediaCommands(CommandTable& table);

}  // namespace sim::control
