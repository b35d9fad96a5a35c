/*
 * Registers the background daemon with the service manager, removes it, and replaces a running one
 * whose version differs from the expected one. The version check ties the rest together: a
 * mismatch leads to uninstall and, after a delay, to install, which pings once the service is
 * enabled. Each operation builds its own service handle, and the only state is the options and
 * callbacks given at construction.
 */
#include "apps/utility/model/daemon_installer.h"

#include "apps/common/daemon_link.h"
#include "daemons/utility/protocol.h"
#include "platform/xpc/xpc.h"

namespace brimlow {

namespace xpc = platform::xpc;

BrimlowDaemonInstaller::BrimlowDaemonInstaller(DaemonAccessOptions options, ApprovalPrompt prompt,
                                               std::function<void()> openLoginItemsSettings)
    : options_(std::move(options)), prompt_(std::move(prompt)), openLoginItemsSettings_(std::move(openLoginItemsSettings))
{
    // An empty std::function throws when called; this fallback lets the other methods print
    // without checking first.
    if (!options_.print) {
        options_.print = printToStandardOutput;
    }
}

platform::service::AppService BrimlowDaemonInstaller::service() const
{
    return platform::service::AppService::daemonService(kUtilityDaemonPlistName, options_.bundleDir,
                                                        options_.backend);
}

void BrimlowDaemonInstaller::checkDaemonVersion() const
{
    // The reply may come after this object is gone, so the handlers capture a copy instead of
    // `this`.
    const BrimlowDaemonInstaller self = *this;
    apps::common::askDaemonVersion(
        kUtilityMachServiceName, BrimlowUtilityServiceProtocol(), options_.mainThread, options_.print,
        [self](const std::string& running) {
            if (running == self.options_.expectedDaemonVersion) {
                return;
            }
            // Older or newer alike: replace it with the daemon of this build.
            self.uninstall();
            // Without a main thread there is no timer to use, and a mismatch ends with the
            // uninstall.
            if (self.options_.mainThread) {
                auto main = self.options_.mainThread;
                // Timers belong to the main thread: the delay starts there.
                main->post([self, main] { main->after(kReinstallDelay, [self] { self.install(); }); });
            }
        });
}

void BrimlowDaemonInstaller::install() const
{
    auto svc = service();
    auto status = apps::common::registerDaemonService(svc, options_.print);
    if (status == platform::service::Status::RequiresApproval) {
        const std::string message = "Approval required";
        const std::string informative =
            "Enable Brimlow Service in System Settings \xE2\x86\x92 Login Items \xE2\x86\x92 Allow in Background.";
        bool openSettings = false;
        if (prompt_) {
            openSettings = prompt_(message, informative);
        } else {
            // With no prompt, openSettings stays false and the settings are not opened.
            options_.print(message + ": " + informative);
        }
        if (openSettings && openLoginItemsSettings_) {
            openLoginItemsSettings_();
        }
        // Read again, because the user may have allowed the service while the prompt was up; the
        // ping below then still happens.
        status = svc.status();
    } else {
        status = svc.status();
    }
    if (status == platform::service::Status::Enabled) {
        ping();
    }
}

void BrimlowDaemonInstaller::uninstall() const
{
    // The reply handler holds the connection until it has answered;
    // invalidating it then breaks the cycle.
    auto held = apps::common::openDaemonConnection(kUtilityMachServiceName, BrimlowUtilityServiceProtocol());
    const PrintLine print = options_.print;
    auto proxy = apps::common::oneOffProxy(held, print, "Ping error: ");
    if (proxy.responds("terminateDaemonWithReply:")) {
        proxy.call("terminateDaemonWithReply:", {}, [print, held](xpc::Array) {
            print("Daemon terminated");
            held->invalidate();
        });
    }
    // The reply is not awaited, so an unregister error may be printed before or after "Daemon
    // terminated".
    std::string error;
    if (!service().unregisterService(&error)) {
        print("SMAppService unregister error: " + error);
    }
}

void BrimlowDaemonInstaller::ping() const
{
    apps::common::pingDaemon(kUtilityMachServiceName, BrimlowUtilityServiceProtocol(), options_.print);
}

}  // namespace brimlow
