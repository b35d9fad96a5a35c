// One control-socket request line in, one reply line out, through the whole
// command table on a simulated card. Commands that would start servers,
// threads or network interfaces are left out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/card/simulator.h"
#include "sim/control/commands.h"

namespace {

struct Rig {
    Rig() : simulator(sim::defaultCards(1))
    {
        simulator.card(0)->enableForTest();
        sim::control::addDefaultCommands(table);
        for (const char* name : {"boot_mode", "passthrough_start", "passthrough_stop"}) {
            table.add(name, "left out of the fuzz target", [](sim::Simulator&, const sim::control::Json&) -> sim::control::Json {
                throw sim::control::CommandError("left out");
            });
        }
    }
    sim::Simulator simulator;
    sim::control::CommandTable table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Rig rig;
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::string reply = sim::control::replyToLine(rig.table, rig.simulator, line);
    if (reply.empty() || reply.back() != '\n' || reply.front() != '{') {
        __builtin_trap();
    }
    return 0;
}
