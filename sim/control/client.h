#pragma once
// A client of the simulator's control socket: sends one JSON request line
// and reads its reply line. Used by `zirSimCtl` and by tests that change a
// running driver host's cards.
//
// Not thread-safe: one request at a time per client.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/unique_fd.h"
#include "sim/control/commands.h"

namespace sim::control {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the socket (default: $ZIR_ROOT/run/zir/zirSim.sock).
    bool connect(const std::filesystem::path& socketPath, std::string* error);

    // Sends `request` and waits up to `timeout` for the reply. Nothing, with
    // `error` set, when the connection fails or the reply is not JSON; a
    // refused command is a reply with "ok" false.
    std::optional<Json> call(const Json& request, std::string* error,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

    void close();

private:
    platform::base::UniqueFd fd_;
    std::string input_;
};

// Connects, sends one request, returns the reply (see Client::call).
std::optional<Json> callOnce(const std::filesystem::path& socketPath, const Json& request, std::string* error);

}  // namespace sim::control
