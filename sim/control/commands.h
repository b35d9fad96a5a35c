#pragma once
// The command table of the simulator's control socket.
//
// A request is one JSON object: {"cmd": name, ...arguments}; an optional
// "id" (a number, text, true, false or null) is echoed in the reply. A
// reply is one JSON object: {"ok": true, ...results} or {"ok": false,
// "error": text}. Numbers may be given as JSON
// integers or as texts ("0x1f", "31"), so that 64-bit values survive shells
// and JSON tools alike; 64-bit results come as integers and, where useful,
// as "0x..." texts too.
//
// Commands are rows of one table: a name, a help line and a handler. Later
// parts of the simulator add their rows (`CommandTable::add`) without
// touching this file. A handler reports a refused request by throwing
// `CommandError`; any other exception becomes an error reply as well.
//
// Thread-safe: the table may be extended while the server runs; handlers
// run on the server's thread and use only thread-safe card calls.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {
class Card;
class Simulator;
}  // namespace sim

namespace sim::control {

using Json = nlohmann::json;

class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns the results of the command (an object; "ok" is added).
using Handler = std::function<Json(Simulator& simulator, const Json& request)>;

class CommandTable {
public:
    struct Command {
        std::string name;
        std::string help;  // "card=N port=0|1 up=true|false: ..."
        Handler handler;
    };

    // Adds or replaces the command `name`.
    void add(std::string name, std::string help, Handler handler);
    bool contains(const std::string& name) const;
    std::vector<Command> list() const;  // by name

    // Runs one request; never throws.
    Json execute(Simulator& simulator, const Json& request) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, Command> commands_;  // guarded by mutex_
};

// The reply line (its newline included) to one request line: a request
// nested deeper than platform::base::kMaxJsonDepth or one that is not JSON
// is refused before the table sees it. Never throws.
std::string replyToLine(const CommandTable& table, Simulator& simulator, const std::string& line);

// Adds the built-in commands: list, link, ptp, framepulse, read, write,
// config_read, rsp, pci_link, iommu, counters, dma_read, dma_write, anc_rx,
// anc_tx, the boot commands (boot_commands.h) and the running HPS's commands
// (hps_commands.h) ("help" is always there).
void addDefaultCommands(CommandTable& table);

// Argument helpers for handlers (they throw CommandError with a message
// that names the argument).
std::uint64_t numberArgument(const Json& request, const char* name, std::uint64_t max = UINT64_MAX);
std::optional<std::uint64_t> optionalNumber(const Json& request, const char* name, std::uint64_t max = UINT64_MAX);
std::int64_t signedArgument(const Json& request, const char* name);
bool boolArgument(const Json& request, const char* name);
std::optional<bool> optionalBool(const Json& request, const char* name);
std::string textArgument(const Json& request, const char* name);
// The card named by "card" (its index, 0-based).
Card& cardArgument(Simulator& simulator, const Json& request);

// "0x" and lower-case hex digits.
std::string hex(std::uint64_t value);

}  // namespace sim::control
