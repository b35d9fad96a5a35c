#pragma once
// BrimlowDaemonInstaller: registers and removes the configuration daemon
// with the service manager and talks to it over short-lived connections:
// the version check (re-installing a daemon of another version), ping and
// terminate. It keeps nothing between calls; the options only say where
// things are and where lines go.
//
// Threads: called on the main thread. Replies and error handlers run on
// each connection's own queue; the only work that moves to the main
// thread is the check's error line and the re-install one second later.

#include "apps/common/main_thread.h"
#include "apps/utility/model/configuration.h"
#include "platform/service/service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brimlow {

struct DaemonAccessOptions {
    std::shared_ptr<apps::common::MainThread> mainThread;
    // Where LaunchDaemons/<plist name> is found (default: beside the program).
    std::filesystem::path bundleDir;
    platform::service::Backend backend = platform::service::Backend::Auto;
    // Where the fixed messages go; called from any thread.
    PrintLine print = printToStandardOutput;
    // The daemon version this application expects.
    std::string expectedDaemonVersion = "1.0b34";
};

class BrimlowDaemonInstaller {
public:
    static constexpr const char* expectedDaemonVersion = "1.0b34";
    static constexpr std::chrono::milliseconds kReinstallDelay{1000};

    // The approval prompt of a registration that needs the user's consent:
    // true when the user chose "Open Settings". The GUI supplies it; the
    // default prints the alert's texts and answers "Cancel".
    using ApprovalPrompt = std::function<bool(const std::string& message, const std::string& informative)>;

    explicit BrimlowDaemonInstaller(DaemonAccessOptions options, ApprovalPrompt prompt = {},
                                    std::function<void()> openLoginItemsSettings = {});

    // Asks the daemon's version; another version than the expected one is
    // uninstalled at once and installed again 1 s later.
    void checkDaemonVersion() const;
    // Registers the daemon, asks for approval when needed, pings it when
    // enabled.
    void install() const;
    // Asks the daemon to terminate and, without waiting, unregisters it.
    void uninstall() const;
    void ping() const;

    platform::service::AppService service() const;

private:
    DaemonAccessOptions options_;
    ApprovalPrompt prompt_;
    std::function<void()> openLoginItemsSettings_;
};

}  // namespace brimlow
