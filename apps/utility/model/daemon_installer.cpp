#include "apps/utility/model/daemon_installer.h"

#include "daemons/utility/protocol.h"
#include "platform/xpc/xpc.h"

namespace brimlow {

namespace xpc = platform::xpc;

namespace {
std::shared_ptr<xpc::Connection> openConnection()
{
    auto connection = xpc::Connection::toService(kUtilityMachServiceName);
    connection->setRemoteInterface(BrimlowUtilityServiceProtocol());
    connection->resume();
    return connection;
}
}  // namespace

BrimlowDaemonInstaller::BrimlowDaemonInstaller(DaemonAccessOptions options, ApprovalPrompt prompt,
                                               std::function<void()> openLoginItemsSettings)
    : options_(std::move(options)), prompt_(std::move(prompt)), openLoginItemsSettings_(std::move(openLoginItemsSettings))
{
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
    auto connection = openConnection();
    const BrimlowDaemonInstaller self = *this;
    // The handlers hold the connection until it has answered; invalidating
    // it then breaks the cycle.
    auto held = connection;
    auto proxy = connection->remoteObjectProxy([self, held](const xpc::Error& error) {
        const std::string line = "XPC error: " + error.describe();
        if (!self.options_.mainThread || !self.options_.mainThread->post([self, line] { self.options_.print(line); })) {
            self.options_.print(line);
        }
        // A one-off connection: nothing else will use it.
        held->invalidate();
    });
    if (!proxy.responds("getDaemonInfo:")) {
        return;
    }
    proxy.call("getDaemonInfo:", {}, [self, held](xpc::Array values) {
        held->invalidate();
        const xpc::Value* version = values.empty() ? nullptr : values[0].find("version");
        if (version == nullptr || !version->is(xpc::Kind::String) ||
            version->asString() == self.options_.expectedDaemonVersion) {
            return;
        }
        // Older or newer alike: replace it with the daemon of this build.
        self.uninstall();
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
    std::string error;
    if (!svc.registerService(&error)) {
        options_.print("SMAppService register error: " + error);
    }
    auto status = svc.status();
    options_.print("Daemon status: " + std::to_string(static_cast<int>(status)));
    if (status == platform::service::Status::RequiresApproval) {
        const std::string message = "Approval required";
        const std::string informative =
            "Enable Brimlow Service in System Settings \xE2\x86\x92 Login Items \xE2\x86\x92 Allow in Background.";
        bool openSettings = false;
        if (prompt_) {
            openSettings = prompt_(message, informative);
        } else {
            options_.print(message + ": " + informative);
        }
        if (openSettings && openLoginItemsSettings_) {
            openLoginItemsSettings_();
        }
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
    auto connection = openConnection();
    // The handlers hold the connection until it has answered; invalidating
    // it then breaks the cycle.
    auto held = connection;
    const PrintLine print = options_.print;
    auto proxy = connection->remoteObjectProxy([print, held](const xpc::Error& error) {
        print("Ping error: " + error.describe());
        held->invalidate();
    });
    if (proxy.responds("terminateDaemonWithReply:")) {
        proxy.call("terminateDaemonWithReply:", {}, [print, held](xpc::Array) {
            print("Daemon terminated");
            held->invalidate();
        });
    }
    std::string error;
    if (!service().unregisterService(&error)) {
        print("SMAppService unregister error: " + error);
    }
}

void BrimlowDaemonInstaller::ping() const
{
    auto connection = openConnection();
    // The handlers hold the connection until it has answered; invalidating
    // it then breaks the cycle.
    auto held = connection;
    const PrintLine print = options_.print;
    auto proxy = connection->remoteObjectProxy([print, held](const xpc::Error& error) {
        print("Ping error: " + error.describe());
        held->invalidate();
    });
    if (!proxy.responds("ping:")) {
        return;
    }
    proxy.call("ping:", {}, [print, held](xpc::Array values) {
        const bool answer = !values.empty() && values[0].is(xpc::Kind::Bool) && values[0].asBool();
        print(std::string("Ping reply: ") + (answer ? "true" : "false"));
        held->invalidate();
    });
}

}  // namespace brimlow
