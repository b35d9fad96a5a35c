/*
 * Registers daemons from JSON launch descriptions and has them run by systemd or by a supervisor
 * program. Registration writes a record, starts the chosen backend and waits for the daemon's
 * sockets; later calls keep nothing in memory and read the record and the supervisor's state file
 * again. The record's backend decides whom to ask. Processes are known by pid and start time
 * together, so a reused pid is not taken for the old process. Records and state files are replaced
 * by rename, so readers do not meet half-written ones.
 */
#include "platform/service/service.h"
#include "platform/base/file_stream.h"

#include "platform/base/bounded_json.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace platform::service {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long a registration waits for a started daemon to serve its services.
constexpr std::chrono::milliseconds kServiceStartLimit = 10s;

// Records lie under /var, state files under the run folder. Where a boot clears /run, a record is
// left without a live supervisor, the case reviveOrphanedRegistration() deals with.
std::filesystem::path servicesDir()
{
    return paths::fixed("/var/db/zir/services");
}

// An integer value of a document another process wrote into `*out`:
// false when it is anything but an integer that `T` holds (a fraction, a
// number out of range, text).
template <class T>
bool integerValue(const Json& value, T* out)
{
    // Tested before the signed case because the library counts unsigned numbers as integers too,
    // and one above the signed 64-bit range would be misread there. For an int, 3000000000 is
    // refused and `*out` keeps its value.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (!std::in_range<T>(number)) {
            return false;
        }
        *out = static_cast<T>(number);
        return true;
    }
    // Parsed negative numbers arrive here; -1 for an unsigned `T` is refused instead of wrapping
    // to a huge value.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (!std::in_range<T>(number)) {
            return false;
        }
        *out = static_cast<T>(number);
        return true;
    }
    return false;
}

// The same for a member, which may be missing unless `required`.
template <class T>
bool integerMember(const Json& doc, const char* key, bool required, T* out)
{
    // A missing optional member succeeds without touching `*out`, so the caller's default stands.
    const auto it = doc.find(key);
    if (it == doc.end()) {
        return !required;
    }
    return integerValue(*it, out);
}

// A text member of a registration record; empty when missing or not text.
std::string textMember(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads until the end instead of asking for the size, which /proc files give as zero. The result
// is empty when the file cannot be opened, is a symbolic link or exceeds `limit`, so callers
// cannot tell these from an empty file; a read error gives the text read so far.
std::string readText(const std::filesystem::path& file, std::size_t limit = 1 << 20)
{
    const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return {};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so at most one block beyond the limit is held. Too long a file
        // gives nothing rather than a cut-off document.
        if (text.size() > limit) {
            return {};
        }
    }
    return text;
}

// These words are stored in the record; parseSupervisorRecord() falls back to the same "never"
// when the member is missing.
const char* keepAliveName(KeepAlive k)
{
    switch (k) {
    case KeepAlive::Always:
        return "always";
    case KeepAlive::OnFailure:
        return "onFailure";
    case KeepAlive::Never:
        break;
    }
    return "never";
}

// Runs a program (no shell) and returns its exit status, -1 when it could
// not run; its standard output is collected into `output` when given.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        // The duplicate on standard output does not carry the close-on-exec flag, so it survives
        // the exec while both original pipe ends close.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    // The program, a supervisor that outlives us among them, gets standard
    // input, output and error only: an inherited listening socket would keep
    // our port taken, and answer nothing, after we quit.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which must stay alive and unchanged until the
    // spawn. `argv` must hold at least the program.
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash, such as systemctl, is looked up in PATH. The child inherits the
    // whole environment, ZIR_ROOT included.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go before reading, or the read would never see the end of
    // the output.
    if (output != nullptr) {
        ::close(pipeFds[1]);
        char buffer[512];
        ssize_t n;
        // The output is drained before waiting for the child: one that fills the pipe would
        // otherwise block on its write while we block on its exit.
        while (rc == 0 && ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) {
                output->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(pipeFds[0]);
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal counts as one that could not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unreadable file leaves the name empty, which means no.
bool systemdIsInit()
{
    platform::base::InputFile comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "systemd";
}

std::filesystem::path serviceSocketPath(const std::string& machServiceName)
{
    return paths::runDir() / "xpc" / machServiceName;
}

// Connects to a service's socket once: 0 when something accepts there,
// otherwise the errno of the attempt.
int probeServiceSocket(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strcpy below needs room for the terminator too: with the 108 bytes Linux has here, the
    // longest path is 107 characters.
    if (path.string().size() >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::strcpy(address.sun_path, path.c_str());
    const base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) {
        return errno;
    }
    // The result is worked out before `probe` closes its descriptor, so closing cannot disturb
    // errno.
    return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// Removes a service socket nobody answers on any more.
void removeStaleSocket(const std::string& machServiceName)
{
    const std::filesystem::path path = serviceSocketPath(machServiceName);
    // lstat, so that a symbolic link is judged itself and not its target; anything but a socket is
    // left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return;
    }
    // A refused connection means the socket file has no listener any more. Other errors, such as
    // missing permission, may come from a socket still in use, so the file stays.
    if (probeServiceSocket(path) == ECONNREFUSED) {
        ::unlink(path.c_str());
    }
}

// Tests the predicate at least once, even with a limit of zero, and once more when time is up, so
// that a success during the last sleep still counts. A slow predicate can stretch the wait beyond
// the limit.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return predicate();
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// Checks member by member and stops at the first problem, so `*error` names just one; `error` must
// not be null. Unknown members are ignored, and missing optional ones leave the defaults of
// LaunchDescription.
std::optional<LaunchDescription> parseLaunchDescription(std::string_view text, const std::filesystem::path& bundleDir,
                                                        std::string* error)
{
    const Json doc = base::parseBoundedJsonOrDiscarded(text);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "launch description is not a JSON object";
        return std::nullopt;
    }
    LaunchDescription d;
    const auto label = doc.find("Label");
    const auto program = doc.find("Program");
    if (label == doc.end() || !label->is_string() || label->get<std::string>().empty()) {
        *error = "launch description without a \"Label\"";
        return std::nullopt;
    }
    if (program == doc.end() || !program->is_string() || program->get<std::string>().empty()) {
        *error = "launch description without a \"Program\"";
        return std::nullopt;
    }
    d.label = label->get<std::string>();
    // The label becomes a log file's name and part of a unit's name, so a slash would lead to
    // another folder. Refusing a leading dot rules out ".." and hidden files.
    if (d.label.find('/') != std::string::npos || d.label[0] == '.') {
        *error = "bad \"Label\": " + d.label;
        return std::nullopt;
    }
    const std::filesystem::path path(program->get<std::string>());
    // With the bundle "/opt/b", "bin/d" becomes "/opt/b/bin/d"; an absolute program stays as
    // written.
    d.program = path.is_absolute() ? path : bundleDir / path;
    if (const auto args = doc.find("ProgramArguments"); args != doc.end()) {
        if (!args->is_array()) {
            *error = "\"ProgramArguments\" is not a list";
            return std::nullopt;
        }
        // The entries follow the program on its command line, so the list does not start with the
        // program's own name.
        for (const auto& a : *args) {
            if (!a.is_string()) {
                *error = "\"ProgramArguments\" holds a non-text entry";
                return std::nullopt;
            }
            d.arguments.push_back(a.get<std::string>());
        }
    }
    if (const auto services = doc.find("MachServices"); services != doc.end()) {
        if (!services->is_object()) {
            *error = "\"MachServices\" is not a dictionary";
            return std::nullopt;
        }
        // Only the names count, the values are not looked at. Each name is also the file name of
        // the service's socket, hence no slash.
        for (const auto& [name, value] : services->items()) {
            if (name.empty() || name.find('/') != std::string::npos) {
                *error = "bad service name: " + name;
                return std::nullopt;
            }
            d.machServices.push_back(name);
        }
    }
    if (const auto keep = doc.find("KeepAlive"); keep != doc.end()) {
        if (keep->is_boolean()) {
            d.keepAlive = keep->get<bool>() ? KeepAlive::Always : KeepAlive::Never;
        } else if (keep->is_object()) {
            const auto successful = keep->find("SuccessfulExit");
            if (successful == keep->end() || !successful->is_boolean()) {
                *error = "\"KeepAlive\" dictionary without a boolean \"SuccessfulExit\"";
                return std::nullopt;
            }
            // SuccessfulExit false: keep it alive as long as it does not end
            // successfully; true: restart only after a successful end, which
            // this platform treats as always.
            d.keepAlive = successful->get<bool>() ? KeepAlive::Always : KeepAlive::OnFailure;
        } else {
            *error = "\"KeepAlive\" is neither a boolean nor a dictionary";
            return std::nullopt;
        }
    }
    if (const auto version = doc.find("CFBundleShortVersionString"); version != doc.end()) {
        if (!version->is_string()) {
            *error = "\"CFBundleShortVersionString\" is not a text";
            return std::nullopt;
        }
        d.shortVersion = version->get<std::string>();
    }
    if (const auto codes = doc.find("NoRestartExitCodes"); codes != doc.end()) {
        if (!codes->is_array()) {
            *error = "\"NoRestartExitCodes\" is not a list";
            return std::nullopt;
        }
        for (const auto& code : *codes) {
            // The type is tested first, as converting a text would throw. An unsigned number too
            // large for long long turns negative in the conversion and so fails the lower bound.
            if (!code.is_number_integer() || code.get<long long>() < 1 || code.get<long long>() > 255) {
                *error = "\"NoRestartExitCodes\" holds something other than an exit status from 1 to 255";
                return std::nullopt;
            }
            d.noRestartExitCodes.push_back(code.get<int>());
        }
    }
    if (const auto throttle = doc.find("ThrottleInterval"); throttle != doc.end()) {
        // The upper bound, one day, also keeps the conversion to milliseconds far from overflow.
        if (!throttle->is_number() || throttle->get<double>() < 0 || throttle->get<double>() > 86400) {
            *error = "\"ThrottleInterval\" is not a number of seconds";
            return std::nullopt;
        }
        // 1.5 seconds become 1500 ms; anything below a millisecond is cut off, so 0.0004 becomes
        // 0.
        d.throttle = std::chrono::milliseconds(static_cast<long long>(throttle->get<double>() * 1000));
    }
    return d;
}

// Asks the kernel for the running executable, so neither the working folder nor argv[0] matters.
// readlink adds no terminator, hence the explicit length; on failure the path is empty.
std::filesystem::path programFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::filesystem::path(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::string* error, mode_t mode)
{
    if (!paths::ensureDir(file.parent_path(), error)) {
        return false;
    }
    std::random_device random;
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within a file system.
    const std::filesystem::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(random()));
    // The random name keeps concurrent writers apart, and O_EXCL makes a clash fail instead of
    // writing into another writer's file. The umask still applies to `mode`.
    base::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        *error = temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // A write may take only part of the bytes, so it goes on from where the last one stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::string("write: ") + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is forced out before the rename; otherwise a crash could leave the final name on a
    // file without its contents. The message is built before unlink, which may change errno.
    if (::fsync(out.get()) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        *error = std::string("store: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<unsigned long long> processStartTime(pid_t pid)
{
    // processAlive() comes through here, so zero and negative pids count as not alive and do not
    // reach kill(), where they would address whole process groups.
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command stands in parentheses and may itself hold spaces and parentheses, so only the
    // last one ends it. From "7 (a) b) S 1" the rest is "S 1".
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return std::nullopt;
    }
    // Fields after the command: state (3) ... starttime (22).
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::string state;
    rest >> state;
    // An ended process keeps its pid until its parent reaps it; here it already counts as gone, so
    // waits for its end do not depend on the parent.
    if (state == "Z" || state == "X") {
        return std::nullopt;  // ended, not yet reaped
    }
    // Skips the 18 fields from 4 to 21, which leaves the start time next in the stream.
    for (int i = 4; i < 22 && rest >> field; ++i) {
    }
    unsigned long long start = 0;
    if (!(rest >> start)) {
        return std::nullopt;
    }
    return start;
}

// If pid 500 was recorded with start time 1000 and a later process gets pid 500, its start time
// differs and the answer is no.
bool processAlive(pid_t pid, unsigned long long startTime)
{
    const auto now = processStartTime(pid);
    return now && *now == startTime;
}

// A missing file reads as empty text, which is no object, and gives nullopt. One member of the
// wrong type refuses the whole state, so callers do not act on a mixture of read values and
// defaults.
std::optional<SupervisorState> readSupervisorState(const std::filesystem::path& file)
{
    const Json doc = base::parseBoundedJsonOrDiscarded(readText(file));
    if (!doc.is_object()) {
        return std::nullopt;
    }
    SupervisorState s;
    const auto stopped = doc.find("stopped");
    if (!integerMember(doc, "supervisor", true, &s.supervisor) ||
        !integerMember(doc, "supervisorStart", true, &s.supervisorStart) ||
        !integerMember(doc, "daemon", false, &s.daemon) || !integerMember(doc, "daemonStart", false, &s.daemonStart) ||
        !integerMember(doc, "restarts", false, &s.restarts) || !integerMember(doc, "exitStatus", false, &s.exitStatus) ||
        (stopped != doc.end() && !stopped->is_boolean())) {
        return std::nullopt;
    }
    s.stopped = stopped != doc.end() && stopped->get<bool>();
    return s;
}

std::optional<SupervisorRecord> parseSupervisorRecord(std::string_view text)
{
    const Json doc = base::parseBoundedJsonOrDiscarded(text);
    if (!doc.is_object()) {
        return std::nullopt;
    }
    SupervisorRecord r;
    // Starts from the default of SupervisorRecord, which stays when the member is missing. A
    // negative pause is refused.
    long long throttleMs = r.throttle.count();
    if (!integerMember(doc, "throttleMs", false, &throttleMs) || throttleMs < 0) {
        return std::nullopt;
    }
    r.throttle = std::chrono::milliseconds(throttleMs);
    const auto codes = doc.find("noRestartExitCodes");
    if (codes != doc.end()) {
        if (!codes->is_array()) {
            return std::nullopt;
        }
        for (const Json& value : *codes) {
            int code = 0;
            if (!integerValue(value, &code)) {
                return std::nullopt;
            }
            r.noRestartExitCodes.push_back(code);
        }
    }
    // at() throws for a missing member, and the conversions throw for one of the wrong type; both
    // become the same nullopt as the failures above. The integers are handled before this because
    // the library would convert a fraction without complaint.
    try {
        r.program = doc.at("program").get<std::string>();
        r.arguments = doc.value("arguments", std::vector<std::string>{});
        r.keepAlive = doc.value("keepAlive", "never");
        r.state = doc.at("state").get<std::string>();
        r.log = doc.value("log", "/dev/null");
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return r;
}

// The names must match those readSupervisorState() looks for. The error text is dropped, so the
// caller learns only whether it worked.
bool writeSupervisorState(const std::filesystem::path& file, const SupervisorState& state)
{
    const Json doc = {{"supervisor", state.supervisor},
                      {"supervisorStart", state.supervisorStart},
                      {"daemon", state.daemon},
                      {"daemonStart", state.daemonStart},
                      {"restarts", state.restarts},
                      {"stopped", state.stopped},
                      {"exitStatus", state.exitStatus}};
    std::string error;
    return writeFileAtomically(file, doc.dump(), &error);
}

AppService::AppService(std::string plistName, std::filesystem::path bundleDir, Backend backend, std::string folder)
    : plistName_(std::move(plistName)), bundleDir_(std::move(bundleDir)), backend_(backend), folder_(std::move(folder))
{
}

// An empty bundle folder stands for the folder of the running program.
AppService AppService::daemonService(std::string plistName, std::filesystem::path bundleDir, Backend backend)
{
    return AppService(std::move(plistName), bundleDir.empty() ? programFolder() : std::move(bundleDir), backend,
                      "LaunchDaemons");
}

AppService AppService::systemExtension(std::string identifier, std::filesystem::path bundleDir, Backend backend)
{
    return AppService(std::move(identifier), bundleDir.empty() ? programFolder() : std::move(bundleDir), backend,
                      "SystemExtensions");
}

std::filesystem::path AppService::descriptionPath() const
{
    return bundleDir_ / folder_ / plistName_;
}

// The name alone makes the path, without the folder kind: a daemon and a system extension of the
// same name would share one record, so names must differ across both.
std::filesystem::path AppService::recordPath() const
{
    return servicesDir() / (plistName_ + ".json");
}

std::filesystem::path AppService::statePath() const
{
    return paths::runDir() / "services" / (plistName_ + ".state");
}

// Auto is worked out at each call, and takes systemd only when running as root under it. Once
// registered, the other methods go by the backend in the record, so a later change of user does
// not turn them to the wrong one.
Backend AppService::backend() const
{
    if (backend_ != Backend::Auto) {
        return backend_;
    }
    return systemdIsInit() && ::geteuid() == 0 ? Backend::Systemd : Backend::Supervisor;
}

std::string AppService::unitName(const LaunchDescription& description) const
{
    // Installation roots side by side (tests) get units of their own.
    const std::string root = paths::root().string();
    char hash[17];
    // 16 hex digits and the terminator fill the 17 bytes. std::hash need not give the same value
    // in another build, so the name is stored in the record and read back from there to stop or
    // query the unit.
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(root));
    return "zir-" + description.label + (root.empty() ? std::string() : std::string("-") + hash) + ".service";
}

// Returns once the program serves the description's Mach services (or had
// its time for it), so a client may connect right away.
bool AppService::registerService(std::string* error)
{
    std::string problem;
    const std::string text = readText(descriptionPath());
    // A missing, unreadable, oversized or empty description all arrive as empty text and are
    // reported as not found.
    auto description = text.empty() ? std::nullopt : parseLaunchDescription(text, bundleDir_, &problem);
    if (!description) {
        *error = text.empty() ? descriptionPath().string() + ": not found" : problem;
        return false;
    }
    // A running registration is left untouched, even when the description has changed since; it
    // must be unregistered first for the change to take effect.
    if (status() == Status::Enabled) {
        return true;  // registered and running already
    }
    // Checked before anything is written, so this failure leaves no new record behind.
    if (::access(description->program.c_str(), X_OK) != 0) {
        *error = description->program.string() + ": " + std::strerror(errno);
        return false;
    }
    const Backend chosen = backend();
    // Written for two readers: parseSupervisorRecord() takes the program, its arguments, the
    // restart rules and the state and log paths; the methods below take the backend, unit,
    // services, version and log. A renamed member has to change on both sides.
    Json record = {{"plist", plistName_},
                   {"label", description->label},
                   {"program", description->program.string()},
                   {"arguments", description->arguments},
                   {"machServices", description->machServices},
                   {"keepAlive", keepAliveName(description->keepAlive)},
                   {"throttleMs", description->throttle.count()},
                   {"noRestartExitCodes", description->noRestartExitCodes},
                   {"backend", chosen == Backend::Systemd ? "systemd" : "supervisor"},
                   {"state", statePath().string()},
                   {"log", paths::fixed("/var/log/zir").string() + "/" + description->label + ".log"}};
    if (chosen == Backend::Systemd) {
        record["unit"] = unitName(*description);
    }
    if (!description->shortVersion.empty()) {
        record["shortVersion"] = description->shortVersion;
    }
    // The record must exist before the start, because the supervisor is given its path on the
    // command line.
    if (!writeFileAtomically(recordPath(), record.dump(4), error)) {
        return false;
    }

    // The system's service manager holds a daemon's services from its
    // registration on, so that a client connecting right after it is served
    // once the daemon runs. Here the daemon makes them itself: the
    // registration ends once they accept, or the daemon had its time.
    const auto serveAfterStart = [&] {
        // The outcome is ignored: a daemon too slow to serve its sockets does not fail the
        // registration. Without any services the condition holds at once.
        waitUntil(
            [&] {
                return std::all_of(description->machServices.begin(), description->machServices.end(),
                                   [](const std::string& name) {
                                       return probeServiceSocket(serviceSocketPath(name)) == 0;
                                   });
            },
            kServiceStartLimit);
    };

    if (chosen == Backend::Systemd) {
        // --collect has systemd unload the unit even after a failure, so the same name can be used
        // for the next registration.
        std::vector<std::string> argv{"systemd-run", "--quiet", "--collect", "--unit=" + unitName(*description)};
        const char* restart = description->keepAlive == KeepAlive::Always      ? "always"
                              : description->keepAlive == KeepAlive::OnFailure ? "on-failure"
                                                                               : "no";
        argv.push_back(std::string("--property=Restart=") + restart);
        argv.push_back("--property=RestartSec=" + std::to_string(description->throttle.count()) + "ms");
        if (!description->noRestartExitCodes.empty()) {
            std::string codes;
            for (const int code : description->noRestartExitCodes) {
                // The codes 3 and 78 become "3 78".
                codes += (codes.empty() ? "" : " ") + std::to_string(code);
            }
            argv.push_back("--property=RestartPreventExitStatus=" + codes);
        }
        // The service manager starts the unit with its own environment, not ours, so the root has
        // to be passed along.
        if (!paths::root().empty()) {
            argv.push_back("--setenv=ZIR_ROOT=" + paths::root().string());
        }
        argv.push_back(description->program.string());
        argv.insert(argv.end(), description->arguments.begin(), description->arguments.end());
        if (runProgram(argv) != 0) {
            *error = "systemd-run could not start " + unitName(*description);
            std::filesystem::remove(recordPath());
            return false;
        }
        serveAfterStart();
        return true;
    }

    // The fallback is not checked here; if it is missing too, the start below fails and is
    // reported.
    const std::filesystem::path supervisor = [&] {
        const auto beside = bundleDir_ / "zirServiceSupervisor";
        return ::access(beside.c_str(), X_OK) == 0 ? beside : programFolder() / "zirServiceSupervisor";
    }();
    // Clears what an earlier supervisor left, so the wait below goes by what the new one writes.
    std::filesystem::remove(statePath());
    std::error_code ec;
    std::filesystem::create_directories(statePath().parent_path(), ec);
    const std::vector<std::string> argv{supervisor.string(), "--record", recordPath().string()};
    // runProgram() waits for the exit, so the started process must leave the supervisor running in
    // the background and end with 0 itself.
    if (runProgram(argv) != 0) {
        *error = "could not start " + supervisor.string();
        std::filesystem::remove(recordPath());
        return false;
    }
    // Enabled is reached once the state file names a living supervisor. When that takes too long
    // the record stays, so unregisterService() still finds the registration.
    if (!waitUntil([&] { return status() == Status::Enabled; }, 10s)) {
        *error = "the supervisor of " + description->label + " did not come up";
        return false;
    }
    serveAfterStart();
    return true;
}

bool AppService::unregisterService(std::string* error)
{
    // Goes by the record alone, so a service can be unregistered after its description has been
    // removed.
    const Json record = base::parseBoundedJsonOrDiscarded(readText(recordPath()));
    if (!record.is_object()) {
        *error = plistName_ + " is not registered";
        return false;
    }
    if (textMember(record, "backend") == "systemd") {
        // The exit status is ignored: a unit that has already ended must not keep the registration
        // from being removed.
        runProgram({"systemctl", "stop", textMember(record, "unit")});
    } else if (auto state = readSupervisorState(statePath())) {
        if (processAlive(state->supervisor, state->supervisorStart)) {
            ::kill(state->supervisor, SIGTERM);
            // The supervisor gets 15 seconds to end in order before it is killed. Liveness is
            // asked with the start time again, so the kill does not hit a new process with the
            // same pid.
            if (!waitUntil([&] { return !processAlive(state->supervisor, state->supervisorStart); }, 15s)) {
                ::kill(state->supervisor, SIGKILL);
            }
        }
        // A daemon whose supervisor was killed outright ends with it
        // (parent-death signal); make sure of it.
        if (state->daemon > 0 && processAlive(state->daemon, state->daemonStart)) {
            ::kill(state->daemon, SIGKILL);
        }
    }
    // Comes after the processes were ended, because a socket that still answers is kept. The
    // contains() test is needed, as [] on a constant document must not be used with a missing
    // member.
    if (record.contains("machServices") && record["machServices"].is_array()) {
        for (const auto& name : record["machServices"]) {
            if (name.is_string()) {
                removeStaleSocket(name.get<std::string>());
            }
        }
    }
    // The record goes last: if this is interrupted in between, the service still counts as
    // registered and the call can be repeated.
    std::filesystem::remove(statePath());
    std::filesystem::remove(recordPath());
    return true;
}

// False with an empty `*error` means there was nothing to revive, false with a text that reviving
// failed. Only a new start returns true.
bool AppService::reviveOrphanedRegistration(std::string* error)
{
    error->clear();
    // status() answers NotRegistered both without a record and with one whose processes are gone,
    // so the record is looked at first to tell the two apart.
    if (!base::parseBoundedJsonOrDiscarded(readText(recordPath())).is_object() ||
        status() != Status::NotRegistered) {
        return false;
    }
    return registerService(error);
}

Status AppService::status() const
{
    struct stat st {};
    // The description is asked for first, so a service whose description was removed is NotFound
    // even while its daemon runs.
    if (::stat(descriptionPath().c_str(), &st) != 0) {
        return Status::NotFound;
    }
    const Json record = base::parseBoundedJsonOrDiscarded(readText(recordPath()));
    if (!record.is_object()) {
        return Status::NotRegistered;
    }
    if (textMember(record, "backend") == "systemd") {
        std::string output;
        runProgram({"systemctl", "is-active", textMember(record, "unit")}, &output);
        // Goes by the printed word, since a unit still activating also counts. The match must be
        // at position 0, as "inactive" contains "active" too.
        return output.rfind("active", 0) == 0 || output.rfind("activating", 0) == 0 ? Status::Enabled
                                                                                    : Status::NotRegistered;
    }
    const auto state = readSupervisorState(statePath());
    return state && processAlive(state->supervisor, state->supervisorStart) ? Status::Enabled
                                                                            : Status::NotRegistered;
}

std::optional<pid_t> AppService::daemonPid() const
{
    const Json record = base::parseBoundedJsonOrDiscarded(readText(recordPath()));
    if (record.is_object() && textMember(record, "backend") == "systemd") {
        std::string output;
        runProgram({"systemctl", "show", "--property=MainPID", "--value", textMember(record, "unit")}, &output);
        // systemd prints 0 when the unit has no main process, and empty output converts to 0 as
        // well; both mean no pid.
        const long pid = std::strtol(output.c_str(), nullptr, 10);
        return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
    }
    const auto state = readSupervisorState(statePath());
    // Both processes must live: a daemon without its supervisor is not reported.
    if (state && state->daemon > 0 && processAlive(state->supervisor, state->supervisorStart) &&
        processAlive(state->daemon, state->daemonStart)) {
        return state->daemon;
    }
    return std::nullopt;
}

// Gives the version noted at registration, which the description may have moved past since.
// registerService() leaves the member out when the description has none.
std::optional<std::string> AppService::recordedShortVersion() const
{
    const Json record = base::parseBoundedJsonOrDiscarded(readText(recordPath()));
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto version = record.find("shortVersion");
    if (version == record.end() || !version->is_string()) {
        return std::nullopt;
    }
    return version->get<std::string>();
}

std::optional<std::filesystem::path> AppService::logPath() const
{
    const Json record = base::parseBoundedJsonOrDiscarded(readText(recordPath()));
    if (!record.is_object() || !record.contains("log") || !record["log"].is_string()) {
        return std::nullopt;
    }
    return std::filesystem::path(record["log"].get<std::string>());
}

// 0 stands both for no restarts and for no readable state. The count starts over with a new
// registration, which removes the state file.
int AppService::restartCount() const
{
    const auto state = readSupervisorState(statePath());
    return state ? state->restarts : 0;
}

}  // namespace platform::service
