/*
 * Checks the parsing of launch descriptions, supervisor records and state files, then runs real
 * processes through AppService with the Supervisor backend. A fixture writes a description under a
 * private root and makes an AppService from it; registerService starts a supervisor that keeps the
 * daemon running, and the tests follow both through status, daemonPid, restartCount and the state
 * file. Those processes move on their own time, so what they bring about is polled with
 * test::eventually instead of being read once. Registrations outlive the handle that made them, so
 * they have to be undone with unregisterService before the root goes away.
 */
#include "platform/service/service.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace platform::service;

TEST(LaunchDescription, ParsesTheKeysItUses)
{
    std::string error;
    // The second argument is the bundle directory, against which a relative Program is resolved:
    // "bin/d" with "/bundle" gives "/bundle/bin/d".
    const auto d = parseLaunchDescription(
        R"({"Label": "com.example.d", "Program": "bin/d", "ProgramArguments": ["-v"],
            "MachServices": {"com.example.s": true}, "KeepAlive": {"SuccessfulExit": false},
            "ThrottleInterval": 2.5})",
        "/bundle", &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->label, "com.example.d");
    EXPECT_EQ(d->program, "/bundle/bin/d");
    EXPECT_EQ(d->arguments, std::vector<std::string>{"-v"});
    EXPECT_EQ(d->machServices, std::vector<std::string>{"com.example.s"});
    // SuccessfulExit false asks for a restart after a failed exit alone, which the parser turns
    // into OnFailure.
    EXPECT_EQ(d->keepAlive, KeepAlive::OnFailure);
    // The interval is given in seconds and may have a fraction: 2.5 becomes 2500 milliseconds.
    EXPECT_EQ(d->throttle, std::chrono::milliseconds(2500));
}

TEST(LaunchDescription, RefusesWhatItCannotRun)
{
    // Apart from the first two, which are no JSON object, each text breaks one rule: a missing
    // Label or Program, a value of the wrong type, an empty KeepAlive object, a negative interval,
    // or a name holding a path separator. Service names end up as file names below the socket
    // directory, so "a/b" would point into another directory.
    const char* cases[] = {
        "",
        "[]",
        R"({"Program": "p"})",
        R"({"Label": "a"})",
        R"({"Label": "../x", "Program": "p"})",
        R"({"Label": "a", "Program": "p", "ProgramArguments": "x"})",
        R"({"Label": "a", "Program": "p", "ProgramArguments": [1]})",
        R"({"Label": "a", "Program": "p", "KeepAlive": "yes"})",
        R"({"Label": "a", "Program": "p", "KeepAlive": {}})",
        R"({"Label": "a", "Program": "p", "ThrottleInterval": -1})",
        R"({"Label": "a", "Program": "p", "MachServices": {"a/b": true}})",
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(parseLaunchDescription(text, "/b", &error)) << text;
        // A refusal must also say why, since callers print this text.
        EXPECT_FALSE(error.empty()) << text;
    }
}

// A bundle of one launch description under a private root.
class ServiceTest : public ::testing::Test {
protected:
    // Program is put between quotes here, while arguments and keepAlive are pasted in as they are
    // and so must already be JSON, such as ["1000"] or false. The interval of 0.2 seconds keeps
    // restarts well within what a test can wait for; a record without one falls back to ten
    // seconds.
    AppService service(const std::string& program, const std::string& arguments, const std::string& keepAlive)
    {
        root_.write("/bundle/LaunchDaemons/com.example.test.plist",
                    R"({"Label": "com.example.test", "Program": ")" + program + R"(", "ProgramArguments": )" +
                        arguments + R"(, "KeepAlive": )" + keepAlive + R"(, "ThrottleInterval": 0.2})");
        return AppService::daemonService("com.example.test.plist", root_.fixed("/bundle"), Backend::Supervisor);
    }
    // A failed ASSERT leaves the test body early, but gtest still calls TearDown, so a supervisor
    // is not left behind. Finding nothing registered is normal here, hence the ignored error. It
    // must happen while root_ still exists, because the registration is found through files below
    // it.
    void TearDown() override
    {
        std::string ignored;
        AppService::daemonService("com.example.test.plist", root_.fixed("/bundle"), Backend::Supervisor)
            .unregisterService(&ignored);
    }

    // gtest builds a new fixture for each test, so no test sees another's files. write and fixed
    // take the same names: what is written to /bundle/... is found below fixed("/bundle").
    test::TempRoot root_;
};

TEST_F(ServiceTest, StatusIsNotFoundWithoutADescription)
{
    const auto s = AppService::daemonService("com.example.absent.plist", root_.fixed("/bundle"), Backend::Supervisor);
    EXPECT_EQ(s.status(), Status::NotFound);
    std::string error;
    // The handle is const, so registration is tried on a temporary copy.
    EXPECT_FALSE(AppService(s).registerService(&error));
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
}

TEST_F(ServiceTest, RegisterStartsUnregisterStops)
{
    AppService s = service("/bin/sleep", R"(["1000"])", R"({"SuccessfulExit": false})");
    EXPECT_EQ(s.status(), Status::NotRegistered);
    std::string error;
    ASSERT_TRUE(s.registerService(&error)) << error;
    EXPECT_EQ(s.status(), Status::Enabled);
    std::optional<pid_t> running;
    // Registration may return before the daemon's pid can be read, so the pid is awaited. The
    // value is kept from the very look that succeeded, as a second call could already answer
    // differently.
    ASSERT_TRUE(test::eventually([&] { return (running = s.daemonPid()).has_value(); }));
    const pid_t pid = *running;
    // A pid can be reused once its process has ended. Pid and start time together name one
    // process, so the start time has to be taken while the daemon still runs.
    const auto start = processStartTime(pid);
    ASSERT_TRUE(start);
    ASSERT_TRUE(s.unregisterService(&error)) << error;
    EXPECT_EQ(s.status(), Status::NotRegistered);
    // The status changes as soon as unregistering returns, but the end of the process itself is
    // given some time.
    EXPECT_TRUE(test::eventually([&] { return !processAlive(pid, *start); }));
    // With the registration gone, a second call has nothing to undo and reports failure.
    EXPECT_FALSE(s.unregisterService(&error));
}

// Other processes write the state file and the record: a value of the
// wrong kind or out of range makes them unreadable, never a wrong number
// or a failure of the reader.
TEST_F(ServiceTest, StateFilesAndRecordsOfTheWrongShapeAreNotRead)
{
    // Nothing is registered in this test; the service only supplies the paths of the state file
    // and the record, which are then written by hand.
    AppService s = service("/bin/sleep", R"(["1000"])", "false");
    auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc) << text;
    };
    // The first two rows show that the supervisor's pid and start time are enough and the other
    // fields may be absent. The rest spoil one field each, with values that a plain conversion
    // would quietly change: 12.5 would be cut to 12, and 4294967296 is 2 to the power of 32, whose
    // low 32 bits are 0.
    const struct {
        const char* text;
        bool readable;
    } states[] = {
        {R"({"supervisor": 12, "supervisorStart": 34, "daemon": 56, "restarts": 2, "stopped": true})", true},
        {R"({"supervisor": 12, "supervisorStart": 34})", true},
        {R"({"supervisorStart": 34})", false},
        {R"({"supervisor": 12.5, "supervisorStart": 34})", false},
        {R"({"supervisor": 1e300, "supervisorStart": 34})", false},
        {R"({"supervisor": 12, "supervisorStart": -1})", false},
        {R"({"supervisor": 12, "supervisorStart": 34, "daemon": 4294967296})", false},
        {R"({"supervisor": 12, "supervisorStart": 34, "restarts": 1e300})", false},
        {R"({"supervisor": 12, "supervisorStart": 34, "exitStatus": "0"})", false},
        {R"({"supervisor": 12, "supervisorStart": 34, "stopped": 1})", false},
    };
    for (const auto& c : states) {
        write(s.statePath(), c.text);
        const auto state = readSupervisorState(s.statePath());
        EXPECT_EQ(state.has_value(), c.readable) << c.text;
    }
    // The loop ended on an unreadable text, so the complete row is written again before its values
    // are compared.
    write(s.statePath(), states[0].text);
    const auto state = readSupervisorState(s.statePath());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->supervisor, 12);
    EXPECT_EQ(state->supervisorStart, 34u);
    EXPECT_EQ(state->daemon, 56);
    EXPECT_EQ(state->restarts, 2);
    EXPECT_TRUE(state->stopped);

    // A record whose backend or unit is no text is no systemd record.
    write(s.recordPath(), R"({"backend": 5, "unit": ["zir.service"], "shortVersion": "1.0"})");
    // An empty object is a state without a supervisor, so neither a status nor a pid can be drawn
    // from it.
    write(s.statePath(), "{}");
    EXPECT_EQ(s.status(), Status::NotRegistered);
    EXPECT_FALSE(s.daemonPid());
    // The version is read independently of the other fields, so the unusable backend and unit do
    // not hide it.
    EXPECT_EQ(s.recordedShortVersion(), "1.0");
    // Removes the handmade record so that the unregistering in TearDown does not come across it.
    std::filesystem::remove(s.recordPath());
}

TEST(SupervisorRecord, ReadsWhatRegistrationWritesAndRefusesValuesOfTheWrongShape)
{
    const auto record = parseSupervisorRecord(
        R"({"program": "/bin/sleep", "arguments": ["5"], "keepAlive": "always", "throttleMs": 200,
            "noRestartExitCodes": [3, 255], "state": "/run/x.state", "log": "/var/log/x.log"})");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program, "/bin/sleep");
    EXPECT_EQ(record->arguments, std::vector<std::string>{"5"});
    EXPECT_EQ(record->keepAlive, "always");
    EXPECT_EQ(record->throttle, std::chrono::milliseconds(200));
    EXPECT_EQ(record->noRestartExitCodes, (std::vector<int>{3, 255}));
    EXPECT_EQ(record->state, "/run/x.state");
    EXPECT_EQ(record->log, "/var/log/x.log");
    // Program and state are the two fields a record must have; the others fall back to no restart,
    // ten seconds between starts and a discarded log.
    const auto defaults = parseSupervisorRecord(R"({"program": "/bin/true", "state": "/s"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->keepAlive, "never");
    EXPECT_EQ(defaults->throttle, std::chrono::milliseconds(10000));
    EXPECT_EQ(defaults->log, "/dev/null");

    // Numbers must be whole and in range: 18446744073709551615 is 2 to the power of 64 less one,
    // which read as a signed 64-bit value would be -1. A keepAlive of true is refused too, because
    // a record holds a word such as "always" where a description may hold a boolean.
    for (const char* text : {
             R"({"state": "/s"})",
             R"({"program": "/bin/true"})",
             R"({"program": "/bin/true", "state": "/s", "throttleMs": 1e300})",
             R"({"program": "/bin/true", "state": "/s", "throttleMs": 2.5})",
             R"({"program": "/bin/true", "state": "/s", "throttleMs": -1})",
             R"({"program": "/bin/true", "state": "/s", "throttleMs": 18446744073709551615})",
             R"({"program": "/bin/true", "state": "/s", "noRestartExitCodes": [1e300]})",
             R"({"program": "/bin/true", "state": "/s", "noRestartExitCodes": [4294967296]})",
             R"({"program": "/bin/true", "state": "/s", "arguments": [1]})",
             R"({"program": "/bin/true", "state": "/s", "keepAlive": true})",
         }) {
        EXPECT_FALSE(parseSupervisorRecord(text)) << text;
    }
}

TEST_F(ServiceTest, RegistrationRecordsTheShortVersionOfTheDescription)
{
    // An extension's description lies in SystemExtensions under its bare identifier, without the
    // .plist ending that daemons have.
    root_.write("/bundle/SystemExtensions/com.example.ext",
                R"({"Label": "com.example.ext", "Program": "/bin/sleep", "ProgramArguments": ["1000"],
                    "CFBundleShortVersionString": "2.4.1"})");
    AppService s = AppService::systemExtension("com.example.ext", root_.fixed("/bundle"), Backend::Supervisor);
    EXPECT_FALSE(s.recordedShortVersion());
    std::string error;
    ASSERT_TRUE(s.registerService(&error)) << error;
    // The version comes from what registration recorded, which is why it was absent before and is
    // gone again after unregistering.
    EXPECT_EQ(s.recordedShortVersion(), "2.4.1");
    // TearDown only knows com.example.test, so this test has to unregister its own extension.
    ASSERT_TRUE(s.unregisterService(&error)) << error;
    EXPECT_FALSE(s.recordedShortVersion());
    EXPECT_FALSE(parseLaunchDescription(R"({"Label": "a", "Program": "p", "CFBundleShortVersionString": 2})", "/b",
                                        &error));
}

TEST_F(ServiceTest, ADaemonKilledFromOutsideIsRestarted)
{
    // Death by a signal is no successful exit, so this policy calls for a restart.
    AppService s = service("/bin/sleep", R"(["1000"])", R"({"SuccessfulExit": false})");
    std::string error;
    ASSERT_TRUE(s.registerService(&error)) << error;
    // Each look is one reading: the daemon may end between two.
    std::optional<pid_t> pid;
    ASSERT_TRUE(test::eventually([&] { return (pid = s.daemonPid()).has_value(); }));
    const pid_t first = *pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // A pid alone proves nothing, as the old one may still be on record just after the kill; only
    // a different one shows the restart.
    ASSERT_TRUE(test::eventually([&] { return (pid = s.daemonPid()).has_value() && *pid != first; }));
    EXPECT_EQ(s.status(), Status::Enabled);
    EXPECT_EQ(s.restartCount(), 1);
}

TEST_F(ServiceTest, AnExitStatusListedAsHopelessIsNotRestarted)
{
    struct Case {
        int status;
        bool restarted;
    };
    // Both rounds use the same list, [3, 9], so the exit status alone decides: 3 is listed and
    // ends the restarts, 4 is not and the daemon is started again.
    for (const Case c : {Case{3, false}, Case{4, true}}) {
        SCOPED_TRACE("exit status " + std::to_string(c.status));
        root_.write("/bundle/LaunchDaemons/com.example.test.plist",
                    R"({"Label": "com.example.test", "Program": "/bin/sh", "ProgramArguments": ["-c", "exit )" +
                        std::to_string(c.status) +
                        R"("], "KeepAlive": true, "ThrottleInterval": 0.05, "NoRestartExitCodes": [3, 9]})");
        AppService s =
            AppService::daemonService("com.example.test.plist", root_.fixed("/bundle"), Backend::Supervisor);
        std::string error;
        ASSERT_TRUE(s.registerService(&error)) << error;
        if (c.restarted) {
            // Two restarts show that the supervisor keeps going and does not give up after the
            // first new attempt.
            EXPECT_TRUE(test::eventually([&] { return s.restartCount() >= 2; }));
            const auto state = readSupervisorState(s.statePath());
            ASSERT_TRUE(state);
            EXPECT_FALSE(state->stopped);
        } else {
            // Waits for the stopped flag rather than for a missing pid, because a daemon is also
            // missing for a moment between two ordinary restarts.
            ASSERT_TRUE(test::eventually([&] {
                const auto state = readSupervisorState(s.statePath());
                return state && state->stopped;
            }));
            const auto state = readSupervisorState(s.statePath());
            // The state keeps the raw wait status, not the exit code. On Linux an exit with 3 is
            // stored as 3 * 256 = 768, so it has to be taken apart with the wait macros.
            EXPECT_TRUE(WIFEXITED(state->exitStatus) && WEXITSTATUS(state->exitStatus) == c.status);
            EXPECT_EQ(s.restartCount(), 0);
            EXPECT_FALSE(s.daemonPid());
            // Registered, not running: it stays so until unregistered.
            EXPECT_EQ(s.status(), Status::Enabled);
        }
        // The next round registers the same label with another description, so this registration
        // must be gone first.
        ASSERT_TRUE(s.unregisterService(&error)) << error;
    }
    std::string error;
    // Zero means success and may not be listed as hopeless, and a single number is not accepted in
    // place of a list.
    EXPECT_FALSE(parseLaunchDescription(R"({"Label": "a", "Program": "p", "NoRestartExitCodes": [0]})", "/b", &error));
    EXPECT_FALSE(parseLaunchDescription(R"({"Label": "a", "Program": "p", "NoRestartExitCodes": 3})", "/b", &error));
}

TEST_F(ServiceTest, ARegistrationWhoseSupervisorDiedIsNotRegistered)
{
    AppService s = service("/bin/sleep", R"(["1000"])", "true");
    std::string error;
    ASSERT_TRUE(s.registerService(&error)) << error;
    std::optional<pid_t> running;
    ASSERT_TRUE(test::eventually([&] { return (running = s.daemonPid()).has_value(); }));
    const pid_t daemon = *running;
    const auto daemonStart = processStartTime(daemon);
    const auto state = readSupervisorState(s.statePath());
    ASSERT_TRUE(state);
    // SIGKILL gives the supervisor no chance to stop its daemon or tidy its files, so what follows
    // must hold without any help from it.
    ASSERT_EQ(::kill(state->supervisor, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return s.status() == Status::NotRegistered; }));
    // The daemon does not outlive its supervisor.
    EXPECT_TRUE(test::eventually([&] { return !processAlive(daemon, *daemonStart); }));
    // The orphaned registration is revived, once: a running or an absent
    // one has nothing to revive.
    ASSERT_TRUE(s.reviveOrphanedRegistration(&error)) << error;
    EXPECT_EQ(s.status(), Status::Enabled);
    EXPECT_TRUE(test::eventually([&] { return s.daemonPid().has_value(); }));
    // Returning false with an empty error means there was nothing to revive, as opposed to a
    // revival that was tried and failed.
    EXPECT_FALSE(s.reviveOrphanedRegistration(&error));
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_TRUE(s.unregisterService(&error)) << error;
    EXPECT_FALSE(s.reviveOrphanedRegistration(&error));
    EXPECT_EQ(s.status(), Status::NotRegistered);
    // Registering again starts afresh.
    ASSERT_TRUE(s.registerService(&error)) << error;
    EXPECT_EQ(s.status(), Status::Enabled);
}

// The inode identifies an open socket across processes, where descriptor numbers would differ.
struct Held {
    int fd;
    ino_t inode;
    bool regularFile;
};

// The descriptors `pid` holds, with what they name.
std::vector<Held> descriptorsOf(pid_t pid)
{
    std::vector<Held> found;
    std::error_code ec;
    // With the error code, a process that has already gone gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        // stat follows the /proc link to the open object itself, so this works for sockets as well
        // as files. An entry closed since the listing fails here and is left out.
        if (::stat(entry.path().c_str(), &st) == 0) {
            found.push_back({std::stoi(entry.path().filename().string()), st.st_ino, S_ISREG(st.st_mode)});
        }
    }
    return found;
}

TEST_F(ServiceTest, AClientConnectingRightAfterTheRegistrationIsServed)
{
    // A daemon that takes a moment before it serves its Mach service.
    const std::string socketPath = root_.fixed("/run/zir/xpc/com.example.test").string();
    // The raw string needs the json delimiter because the script contains a parenthesis followed
    // by a quote, which would end a plain one. The \n sequences stay as JSON escapes and become
    // line breaks only when the description is parsed.
    root_.write("/bundle/LaunchDaemons/com.example.test.plist",
                R"json({"Label": "com.example.test", "Program": "/usr/bin/python3", "ProgramArguments": ["-c",
                    "import socket, time\ntime.sleep(1)\ns = socket.socket(socket.AF_UNIX)\ns.bind(')json" +
                    socketPath + R"json(')\ns.listen()\ntime.sleep(1000)"],
                    "MachServices": {"com.example.test": true}, "KeepAlive": true})json");
    if (::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/python3 to play the daemon";
    }
    // The script's bind creates the socket but not the directories above it.
    std::filesystem::create_directories(root_.fixed("/run/zir/xpc"));
    AppService s = AppService::daemonService("com.example.test.plist", root_.fixed("/bundle"), Backend::Supervisor);
    std::string error;
    ASSERT_TRUE(s.registerService(&error)) << error;

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the array is copied, so the zero from the initialization still
    // ends the path.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // There is one attempt and no retry: it succeeds only if the socket is already served when
    // registerService returns, although the daemon sleeps a second before binding it.
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, since close may overwrite errno.
    const int why = errno;
    ::close(client);
    EXPECT_EQ(connected, 0) << std::strerror(why);
}

TEST_F(ServiceTest, TheSupervisorAndTheDaemonHoldNoDescriptorOfTheRegisteringProcess)
{
    // A listening socket left inheritable, as a library may leave one: the
    // spawn itself must not pass it on.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    struct stat listenerStat {};
    // The inode is noted now, as the socket is closed here before the other processes are
    // inspected; a copy they had inherited would still show it.
    ASSERT_EQ(::fstat(listener, &listenerStat), 0);

    AppService s = service("/bin/sleep", R"(["1000"])", "true");
    std::string error;
    // The result is checked only after the listener is closed, so a failed registration does not
    // leak it.
    const bool registered = s.registerService(&error);
    ::close(listener);
    ASSERT_TRUE(registered) << error;
    std::optional<pid_t> daemon;
    ASSERT_TRUE(test::eventually([&] { return (daemon = s.daemonPid()).has_value(); }));
    const auto state = readSupervisorState(s.statePath());
    ASSERT_TRUE(state);

    // A program opens files of its own while it starts (the loader's
    // libraries, locale data), so wait for what it keeps: an inherited
    // descriptor stays for good.
    for (const pid_t pid : {state->supervisor, *daemon}) {
        // Kept outside the lambda so the failure message can name what was left over. gtest
        // evaluates the streamed message only when the expectation fails, so front() is not called
        // after a look that found nothing.
        std::vector<Held> stray;
        const auto strayNow = [&] {
            stray.clear();
            for (const Held& held : descriptorsOf(pid)) {
                // The supervisor may have its own state file open for a
                // moment; nothing else beyond the three standard streams.
                const bool ownFile = pid == state->supervisor && held.regularFile;
                // The listener is stray under any number, even as a standard stream. Otherwise 0
                // to 2 are allowed, and above them only a regular file of the supervisor:
                // descriptor 5 on a file passes there but counts against the daemon.
                if (held.inode == listenerStat.st_ino || (held.fd > STDERR_FILENO && !ownFile)) {
                    stray.push_back(held);
                }
            }
            return stray;
        };
        EXPECT_TRUE(test::eventually([&] { return strayNow().empty(); }))
            << "process " << pid << " holds descriptor " << stray.front().fd
            << (stray.front().inode == listenerStat.st_ino ? " (the listening socket)" : "");
    }
}

}  // namespace
