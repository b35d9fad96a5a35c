#pragma once
// Launch-daemon registration: what the desktop applications use to
// install, check and remove their daemons.
//
// A daemon is described by a launch description that ships beside the
// programs, <bundle>/LaunchDaemons/<plist name> (JSON: "Label", "Program"
// (relative to the bundle folder unless absolute), optional
// "ProgramArguments", "MachServices", "KeepAlive" (true, false, or
// {"SuccessfulExit": false}: restart only after an abnormal end),
// "ThrottleInterval" in seconds and "NoRestartExitCodes" (exit statuses
// after which the program is never restarted, whatever KeepAlive says: it
// ended because starting again cannot help, e.g. another instance already
// serves its purpose)). Registering writes a record under
// $ZIR_ROOT/var/db/zir/services/ and starts the real program:
//   - where systemd runs as PID 1 and we are root, as a transient systemd
//     unit with the matching restart policy;
//   - otherwise under a detached supervisor process (zirServiceSupervisor,
//     found beside the programs) that records its own and the daemon's pid
//     and restarts the daemon as the description's KeepAlive says.
// Unregistering stops the program and removes the record. Status reports
// what is really registered and running: a record whose supervisor (or
// unit) is gone counts as not registered.
//
// Thread-safe: every call reads and writes only files and processes; two
// processes registering one name at once are not coordinated.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::service {

enum class Status : int { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

enum class KeepAlive { Never, Always, OnFailure };

struct LaunchDescription {
    std::string label;
    std::filesystem::path program;  // absolute once resolved
    std::vector<std::string> arguments;
    std::vector<std::string> machServices;
    KeepAlive keepAlive = KeepAlive::Never;
    std::chrono::milliseconds throttle{10000};
    std::vector<int> noRestartExitCodes;
    // "CFBundleShortVersionString" of the description; empty when it has none.
    std::string shortVersion;
};

// Parses a launch description; relative programs are resolved against
// `bundleDir`. Nothing with `error` set when it is not a valid description.
std::optional<LaunchDescription> parseLaunchDescription(std::string_view text, const std::filesystem::path& bundleDir,
                                                        std::string* error);

enum class Backend { Auto, Supervisor, Systemd };

// The folder of the running program (where bundled descriptions and the
// supervisor are looked for by default).
std::filesystem::path programFolder();

class AppService {
public:
    // The daemon described by <bundleDir>/LaunchDaemons/<plistName>;
    // bundleDir defaults to programFolder().
    static AppService daemonService(std::string plistName, std::filesystem::path bundleDir = {},
                                    Backend backend = Backend::Auto);
    // A driver extension described by <bundleDir>/SystemExtensions/<identifier>.
    static AppService systemExtension(std::string identifier, std::filesystem::path bundleDir = {},
                                      Backend backend = Backend::Auto);

    bool registerService(std::string* error);
    bool unregisterService(std::string* error);
    // Starts again a registration that nothing runs any more (its record
    // stays, its supervisor or unit is gone, as after a reboot), as the
    // system's service manager starts its registered daemons at boot. True
    // when it did and the program runs again; false with `error` empty when
    // there was nothing to revive.
    bool reviveOrphanedRegistration(std::string* error);
    Status status() const;
    // The daemon program's pid while it runs.
    std::optional<pid_t> daemonPid() const;
    // How many times the supervisor has restarted the program.
    int restartCount() const;
    // Where the program's standard output and error go (supervisor backend);
    // nothing while unregistered.
    std::optional<std::filesystem::path> logPath() const;
    // The short version that registration recorded from the description;
    // nothing while unregistered or when the description carried none.
    std::optional<std::string> recordedShortVersion() const;

    const std::string& plistName() const { return plistName_; }
    std::filesystem::path descriptionPath() const;
    std::filesystem::path recordPath() const;
    std::filesystem::path statePath() const;

private:
    AppService(std::string plistName, std::filesystem::path bundleDir, Backend backend, std::string folder);
    Backend backend() const;
    std::string unitName(const LaunchDescription& description) const;

    std::string plistName_;
    std::filesystem::path bundleDir_;
    Backend backend_;
    std::string folder_;  // of the bundle: "LaunchDaemons" or "SystemExtensions"
};

// Where the supervisor keeps its state for one registration (also read by
// the supervisor program).
struct SupervisorState {
    pid_t supervisor = 0;
    unsigned long long supervisorStart = 0;  // start time, against pid reuse
    pid_t daemon = 0;
    unsigned long long daemonStart = 0;
    int restarts = 0;
    // The daemon ended and will not be started again (KeepAlive, or an exit
    // status of "NoRestartExitCodes"); `exitStatus` is its wait status.
    bool stopped = false;
    int exitStatus = 0;
};
std::optional<SupervisorState> readSupervisorState(const std::filesystem::path& file);

// A registration record as the supervisor program reads it (written by
// registerService): nothing when `text` is no record of a program with a
// state path, or has a value of the wrong kind.
struct SupervisorRecord {
    std::string program;
    std::vector<std::string> arguments;
    std::string keepAlive;  // "always", "onFailure" or "never"
    std::chrono::milliseconds throttle{10000};
    std::vector<int> noRestartExitCodes;
    std::string state;
    std::string log;
};
std::optional<SupervisorRecord> parseSupervisorRecord(std::string_view text);
bool writeSupervisorState(const std::filesystem::path& file, const SupervisorState& state);
// A process's start time (clock ticks since boot), nothing when it is gone.
std::optional<unsigned long long> processStartTime(pid_t pid);
bool processAlive(pid_t pid, unsigned long long startTime);

// Writes `bytes` to `file` through a temporary file, fsync and rename; the
// file gets `mode` (less the umask).
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::string* error,
                         mode_t mode = 0644);

}  // namespace platform::service
