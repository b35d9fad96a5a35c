#pragma once
// PelloryNMOSDaemonInstaller: registers and removes the NMOS daemon with the
// service manager and talks to it over one-off connections: the version
// check (re-installing a daemon of another version), ping and terminate. It
// keeps nothing between calls; the options say where the application and
// its bundled descriptions are and where lines go.
//
// Threads: called on the main thread. Replies and error handlers run on
// each connection's own queue; the check's error line and the delayed
// re-install move to the main thread.

#include "apps/common/main_thread.h"
#include "platform/service/service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellory {

using PrintLine = std::function<void(const std::string&)>;
void printLineToStandardOutput(const std::string& line);

struct NMOSDaemonAccessOptions {
    std::shared_ptr<apps::common::MainThread> mainThread;
    // Where LaunchDaemons/<plist name> is found (default: beside the program).
    std::filesystem::path bundleDir;
    platform::service::Backend backend = platform::service::Backend::Auto;
    // The application's own path, which must lie in the applications folder
    // or be the build's program folder for a registration (default: the
    // program's folder).
    std::filesystem::path applicationPath;
    // Where the fixed lines go; called from any thread.
    PrintLine print = printLineToStandardOutput;
    std::string expectedDaemonVersion = "1.0b15";
    // Answers the alerts: (message, informative, buttons) -> chosen button
    // index. The GUI supplies it; the default prints the alert and answers
    // with the last button.
    std::function<int(const std::string&, const std::string&, const std::vector<std::string>&)> alert;
    // Opens the system's login-items settings (GUI only).
    std::function<void()> openLoginItemsSettings;
};

class PelloryNMOSDaemonInstaller {
public:
    static constexpr const char* kNeverCompared = "Unknown";
    static constexpr std::chrono::milliseconds kReinstallDelay{1000};

    // "/Applications/" below the installation root.
    static std::filesystem::path applicationsFolder();

    static void install(const NMOSDaemonAccessOptions& options);
    static void uninstall(const NMOSDaemonAccessOptions& options);
    static void checkDaemonVersion(const NMOSDaemonAccessOptions& options);
    static void ping(const NMOSDaemonAccessOptions& options);
    static void unregisterService(const NMOSDaemonAccessOptions& options, platform::service::AppService service);

    // Whether `install` would register: the application lies in the
    // applications folder (or runs from the build's program folder) and the
    // daemon's description ships with it. With
    // `why` set when not.
    static bool installCanSucceed(const NMOSDaemonAccessOptions& options, std::string* why);

    static platform::service::AppService service(const NMOSDaemonAccessOptions& options);
};

}  // namespace pellory
