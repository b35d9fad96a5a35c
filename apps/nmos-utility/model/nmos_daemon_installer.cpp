/*
 * Decides from the application's path whether the daemon may be registered, then registers,
 * removes, pings or version-checks it through the service manager and short-lived XPC connections.
 * A version check that finds another version ties these together: it tests that an install could
 * succeed, uninstalls, and later installs on the main thread, which ends in a ping once the
 * service is enabled. The handlers of the asynchronous steps capture their own copies of the
 * options, so the caller's may go out of scope as soon as a call returns.
 */
#include "apps/nmos-utility/model/nmos_daemon_installer.h"

#include "apps/common/daemon_link.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/paths/paths.h"
#include "platform/xpc/xpc.h"

#include <iostream>
#include <mutex>

namespace pellory {

namespace xpc = platform::xpc;
using platform::service::Status;

void printLineToStandardOutput(const std::string& line)
{
    // Replies print from their connections' queues, so calls can overlap. One lock shared by all
    // callers keeps a line and its newline together.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

namespace {

// Returns the index of the chosen button. Without an alert function the last button counts as
// chosen: {"Open Settings", "Cancel"} gives 1 and {"OK"} gives 0, so `buttons` must not be empty.
int showAlert(const NMOSDaemonAccessOptions& options, const std::string& message, const std::string& informative,
              const std::vector<std::string>& buttons)
{
    if (options.alert) {
        return options.alert(message, informative, buttons);
    }
    options.print(message + ": " + informative);
    return static_cast<int>(buttons.size()) - 1;
}

std::filesystem::path applicationPathOf(const NMOSDaemonAccessOptions& options)
{
    return options.applicationPath.empty() ? platform::service::programFolder() : options.applicationPath;
}

// Compares text only, without touching the disk: "." and ".." are resolved first, so
// /Applications/../Users/X.app becomes /Users/X.app and does not match. The longer-than test
// refuses the folder itself. With the folder's trailing slash in the prefix, a sibling such as
// /ApplicationsOld does not match either.
bool inApplicationsFolder(const std::filesystem::path& application)
{
    const std::string folder = PelloryNMOSDaemonInstaller::applicationsFolder().lexically_normal().string();
    const std::string path = application.lexically_normal().string();
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// The build makes the application, the daemon, its supervisor and the
// daemon's description side by side in one program folder, which stays
// where it is as an installed application does: a registration from there
// is as sound as one from the applications folder, and needs nothing copied.
bool inBuildProgramFolder(const std::filesystem::path& application)
{
#ifdef ZIR_BUILD_PROGRAM_DIR
    // Asks the file system whether both paths are the same folder, so another spelling or a
    // symbolic link still matches. With the error code passed, a path that does not exist gives
    // false instead of an exception.
    std::error_code error;
    return std::filesystem::equivalent(application, ZIR_BUILD_PROGRAM_DIR, error);
#else
    (void)application;
    return false;
#endif
}

bool registersFrom(const std::filesystem::path& application)
{
    return inApplicationsFolder(application) || inBuildProgramFolder(application);
}

}  // namespace

std::filesystem::path PelloryNMOSDaemonInstaller::applicationsFolder()
{
    return platform::paths::fixed("/Applications/");
}

platform::service::AppService PelloryNMOSDaemonInstaller::service(const NMOSDaemonAccessOptions& options)
{
    return platform::service::AppService::daemonService(kNMOSDaemonPlistName, options.bundleDir, options.backend);
}

// Changes nothing, so it can be asked before a working daemon is removed. The path is tested
// before the service's status, and only NotFound fails there: a daemon not yet registered passes.
// `why` may be null and is written only when the answer is false.
bool PelloryNMOSDaemonInstaller::installCanSucceed(const NMOSDaemonAccessOptions& options, std::string* why)
{
    const auto application = applicationPathOf(options);
    if (!registersFrom(application)) {
        if (why) {
            *why = "the application at " + application.string() + " is outside " + applicationsFolder().string() +
                   " and the build folder";
        }
        return false;
    }
    const auto svc = service(options);
    if (svc.status() == Status::NotFound) {
        if (why) {
            *why = "the daemon's description " + svc.descriptionPath().string() + " is missing";
        }
        return false;
    }
    return true;
}

void PelloryNMOSDaemonInstaller::install(const NMOSDaemonAccessOptions& options)
{
    const auto application = applicationPathOf(options);
    if (!registersFrom(application)) {
        // The alert names the system's folder; on this platform it lies
        // below the installation root, which the log says beside it.
        options.print("Install Daemon: the daemon is registered only for an application below " +
                      applicationsFolder().string() + "; this one runs from " + application.string());
        showAlert(options, "Move the app to /Applications",
                  "Please move \xE2\x80\x9CPellory NMOS Controller.app\xE2\x80\x9D to /Applications and launch it from "
                  "there before installing the daemon.\n\nInstalling from " +
                      application.string() + " is not supported and can corrupt Login Items registrations.",
                  {"OK"});
        return;
    }
    auto svc = service(options);
    const Status status = apps::common::registerDaemonService(svc, options.print);
    if (status == Status::RequiresApproval) {
        const int chosen = showAlert(
            options, "Approval required",
            "Enable Pellory NMOS Service in System Settings \xE2\x86\x92 Login Items \xE2\x86\x92 Allow in Background.",
            {"Open Settings", "Cancel"});
        // Index 0 is "Open Settings". The printed fallback of showAlert answers 1 here, so without
        // a GUI no settings are opened.
        if (chosen == 0 && options.openLoginItemsSettings) {
            options.openLoginItemsSettings();
        }
    }
    // The status is asked for again instead of reusing `status`, so that an approval given while
    // the alert was up can count.
    if (service(options).status() == Status::Enabled) {
        ping(options);
    }
}

void PelloryNMOSDaemonInstaller::unregisterService(const NMOSDaemonAccessOptions& options,
                                                   platform::service::AppService svc)
{
    // A failure is printed and not returned, so callers carry on either way.
    std::string error;
    if (!svc.unregisterService(&error)) {
        options.print("SMAppService unregister error: " + error);
    }
}

// Asks the daemon to terminate before its registration is removed. When the request is sent, this
// does not wait for the answer: the reply or error handler finishes the work on the connection's
// queue.
void PelloryNMOSDaemonInstaller::uninstall(const NMOSDaemonAccessOptions& options)
{
    auto svc = service(options);
    // The handlers hold the connection until it has answered; invalidating
    // it then breaks the cycle. Only one of them unregisters.
    auto held = apps::common::openDaemonConnection(kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol());
    // Both handlers must share one flag, and a once_flag cannot be copied, hence the shared
    // pointer. Whichever handler comes first invalidates and unregisters; an error that follows a
    // reply then does nothing.
    auto once = std::make_shared<std::once_flag>();
    auto proxy = held->remoteObjectProxy([options, svc, held, once](const xpc::Error& error) {
        std::call_once(*once, [&] {
            options.print("terminateDaemon XPC error: " + error.describe());
            held->invalidate();
            unregisterService(options, svc);
        });
    });
    if (!proxy.responds("terminateDaemonWithReply:")) {
        unregisterService(options, svc);
        return;
    }
    proxy.call("terminateDaemonWithReply:", {}, [options, svc, held, once](xpc::Array) {
        std::call_once(*once, [&] {
            held->invalidate();
            unregisterService(options, svc);
        });
    });
}

void PelloryNMOSDaemonInstaller::checkDaemonVersion(const NMOSDaemonAccessOptions& options)
{
    apps::common::askDaemonVersion(kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol(),
                                   options.mainThread, options.print, [options](const std::string& running) {
                                       const std::string& expected = options.expectedDaemonVersion;
                                       // An unset or "Unknown" version on either side proves no
                                       // mismatch, so the daemon stays. Otherwise only equality
                                       // counts: with "1.0b15" expected, a running "1.0b14" and a
                                       // running "1.0b16" are both replaced.
                                       if (expected.empty() || expected == kNeverCompared ||
                                           running.empty() || running == kNeverCompared ||
                                           running == expected) {
                                           return;
                                       }
                                       // Removing a working daemon that cannot be registered again would
                                       // leave the application without any: keep it and say why.
                                       std::string why;
                                       if (!installCanSucceed(options, &why)) {
                                           options.print("Daemon version " + running + " differs from " +
                                                         expected + "; not reinstalling: " + why);
                                           return;
                                       }
                                       uninstall(options);
                                       if (auto main = options.mainThread) {
                                           // Timers belong to the main thread: the delay starts there.
                                           main->post([options, main] {
                                               // Counted from when the main thread runs the posted
                                               // task: nothing happens at 999 ms, and the install
                                               // runs at 1000 ms. It checks the application's
                                               // folder afresh.
                                               main->after(kReinstallDelay, [options] { install(options); });
                                           });
                                       }
                                   });
}

void PelloryNMOSDaemonInstaller::ping(const NMOSDaemonAccessOptions& options)
{
    apps::common::pingDaemon(kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol(), options.print);
}

}  // namespace pellory
