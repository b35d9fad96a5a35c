#pragma once
// The simulator's control socket: tests and `zirSimCtl` change the state of
// the simulated cards of a running driver host through it.
//
// An AF_UNIX stream socket, by default at $ZIR_ROOT/run/zir/zirSim.sock,
// mode 0660; only peers with this process's user id (or root) are served.
// Each line a client sends is one JSON request; each gets one reply line
// (commands.h). A line longer than 64 KiB, or one that is not JSON (or is
// nested deeper than platform::base::kMaxJsonDepth), gets an error reply;
// an over-long line also closes that connection. Replies never block the
// server: a client's next request is read only once its last reply was
// taken, and a client that takes nothing of a pending reply for
// kStallTimeout is dropped. At most 16 clients at once; a new client always
// gets in: a client that does not read its replies, else the one quiet the
// longest, is closed to make room.
//
// Usage in the driver host:
//     sim::control::Server control(simulator);
//     if (!control.listening()) { ... control.error() ... }
// The server stops and removes its socket when destroyed.
//
// Thread model: one thread of its own accepts clients and runs every
// command, one at a time. The constructor and destructor run on the owner's
// thread; `commands()` may be extended at any time.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "sim/control/commands.h"

namespace sim {
class Simulator;
}

namespace sim::control {

// $ZIR_ROOT/run/zir/zirSim.sock
std::filesystem::path defaultSocketPath();

class Server {
public:
    // Starts listening at once; see `listening()` and `error()`.
    explicit Server(Simulator& simulator, std::filesystem::path socketPath = defaultSocketPath());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool listening() const { return listenFd_.valid(); }
    // Why the server is not listening: the socket is in use by a live
    // server, the folder cannot be made, the path is too long...
    const std::string& error() const { return error_; }
    const std::filesystem::path& socketPath() const { return path_; }

    CommandTable& commands() { return commands_; }

    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kMaxClients = 16;
    static constexpr std::chrono::milliseconds kStallTimeout{500};

private:
    bool open();
    void run();

    Simulator& simulator_;
    const std::filesystem::path path_;
    CommandTable commands_;
    std::string error_;
    platform::base::UniqueFd listenFd_;
    platform::base::UniqueFd wakeFd_;  // eventfd that ends run()
    std::thread thread_;
};

}  // namespace sim::control
