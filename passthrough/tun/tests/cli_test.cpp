/*
 * Runs the built command-line program as a child process and judges it by its exit status and by
 * what it prints on stdout and stderr. runProgram handles children that end by themselves: it
 * forks, drains both pipes until they close, then reaps. The TunProgram tests use startChild
 * instead, which leaves a helper program running so that a test can signal it or wait for its
 * relay to fail; they then call drain and reap themselves. Those tests need a network namespace
 * and are skipped where none can be made.
 */
#include "passthrough/tun/pass_through_cli.h"

#include "platform/tun/tests/netns.h"
#include "test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The two streams are kept apart because the tests also check which of them a text lands on.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit in time
    std::string out;
    std::string err;
};

// Reads both pipes until the child closes them or `bound` passes.
void drain(int out_fd, int err_fd, ProgramRun& run, std::chrono::milliseconds bound,
           const std::function<bool(const std::string&)>& until = nullptr)
{
    // The deadline is looked at between polls, and a poll waits at most 50 ms, so an idle child
    // holds the caller only slightly longer than the bound.
    const auto end = std::chrono::steady_clock::now() + bound;
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < end) {
        // A closed stream is passed as descriptor -1, which poll ignores. Left in the set, its
        // hang-up would make each poll return at once while the other stream is still open.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP has to count as readable: once the writer is gone and the pipe is empty, it
            // can be the only flag set, and the read that then returns 0 is what marks the stream
            // closed.
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        // The test sees all of stdout collected so far, not just the last read, so a text split
        // over two reads is still found.
        if (until && until(run.out)) {
            return;
        }
    }
}

// Returns the exit code, or 128 plus the signal number for a child killed by a signal. A SIGTERM
// death (15) gives 143 and so can't be mistaken for a normal exit with 0.
int reap(pid_t pid, std::chrono::milliseconds bound)
{
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which is what lets the
    // wait be bounded.
    if (test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound, 1ms)) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child has been killed and collected by now, so no zombie stays behind. Neither an exit
    // code nor 128 plus a signal is negative, so -1 stands for the timeout alone.
    return -1;
}

ProgramRun runProgram(const std::vector<std::string>& args)
{
    const std::string program = (test::programDir() / "_zir_tun").string();
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    // The child must not return into the test runner: it either becomes the program through execv
    // or leaves through _exit, and a failed execv shows up as status 127.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    drain(out[0], err[0], run, 10s);
    // Draining comes before reaping because a child that fills a pipe blocks until someone reads
    // it, and would then never exit.
    run.status = reap(pid, 10s);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

const char* const kBanner = "Pass Through application (Build: ";
// Used to check that the help text ends here, with nothing printed after it.
const char* const kHelpLast = " --help, -h              : shows this message\n";

TEST(TunCommandLine, HelpAndCommandLineErrors)
{
    test::TempRoot root;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Help asked for gives 0, a command line that can't be used gives 2. The bad ones are a
    // missing value, a non-number, 4294967296 (2^32, one more than 32 bits hold), an unknown
    // option, and a known one in the wrong case.
    const Case cases[] = {
        {{"--help"}, 0},
        {{"-h", "-tun_name", "a"}, 0},
        {{"-in_mem_size"}, 2},
        {{"-mem_offset", "abc"}, 2},
        {{"-wintun_capacity", "4294967296"}, 2},
        {{"--bogus"}, 2},
        {{"--HELP"}, 2},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runProgram(c.args);
        const std::string name = c.args.front();
        EXPECT_EQ(run.status, c.status) << name;
        // rfind with position 0 tries only the start of the text, so this means "begins with the
        // banner".
        EXPECT_EQ(run.out.rfind(kBanner, 0), 0u) << name;
        EXPECT_EQ(run.out.find("Pass Through software has got started"), std::string::npos) << name;
        EXPECT_NE(run.err.find("\n_zir_tun [[[[--target_host] | [--target_hps]]\n"), std::string::npos) << name;
        // Usage lines are indented by the program name's length.
        EXPECT_NE(run.err.find("\n" + std::string(8, ' ') + "   [[-tun_name  \"string\"]      ...]\n"),
                  std::string::npos)
            << name;
        // The distance from the last help line to the end of stderr equals that line's own length
        // only if nothing follows it.
        EXPECT_EQ(run.err.size() - run.err.rfind(kHelpLast), std::string(kHelpLast).size()) << name;
    }
}

TEST(TunCommandLine, HelpMarksTheCurrentSide)
{
    const ProgramRun host = runProgram({"--help"});
    // The newline right after the text matters: it shows that the side not chosen carries no
    // "(default)" mark.
    EXPECT_NE(host.err.find(" --target_host           : applies Host as the target (default)\n"), std::string::npos);
    EXPECT_NE(host.err.find(" --target_hps            : applies HPS as the target\n"), std::string::npos);
    // The side is given before --help, and the help then shows the defaults of that side.
    const ProgramRun hps = runProgram({"--target_hps", "--help"});
    EXPECT_NE(hps.err.find(" --target_host           : applies Host as the target\n"), std::string::npos);
    EXPECT_NE(hps.err.find(" --target_hps            : applies HPS as the target (default)\n"), std::string::npos);
    EXPECT_NE(hps.err.find("(default 0x00400000 (4194304 bytes))\n"), std::string::npos);
    EXPECT_NE(hps.err.find("(default 0x0000000000000000)\n"), std::string::npos);
}

TEST(TunCommandLine, BadTunnelAddressesAreRefusedBeforeAnythingStarts)
{
    struct Case {
        std::vector<std::string> args;
        const char* report;
    };
    // In turn: an octet missing, an octet above 255, text after the address, and a repeated
    // address. In the last one the "/24" doesn't make the address a different one, and the report
    // quotes it as typed.
    const Case cases[] = {
        {{"-wintun_ip_addr", "192.168.240"}, "\nstd::invalid_argument \"Invalid IPv4 address format\"\n"},
        {{"-wintun_ip_addr", "192.168.240.300"}, "\nstd::invalid_argument \"Invalid 4th octet range\"\n"},
        {{"-wintun_ip_addr", "10.0.0.2; reboot"}, "\nstd::invalid_argument \"Invalid IPv4 address format\"\n"},
        {{"-wintun_ip_addr", "10.0.0.2", "-wintun_ip_addr", "10.0.0.2/24"},
         "\nstd::invalid_argument \"tunnel address \"10.0.0.2/24\" is given twice\"\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runProgram(c.args);
        // This status differs from the 2 that the malformed options above end with.
        EXPECT_EQ(run.status, 255) << c.args[1];
        EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
        // Nothing was made: no device lines, no interface set up.
        EXPECT_EQ(run.out.find("new object"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("set: "), std::string::npos) << run.out;
    }
}

TEST(TunCommandLine, WithoutCardAccessTheProgramRefusesToStart)
{
    // No driver runs below this root, so no card can be reached.
    test::TempRoot root;
    // The caller's texts are printed as given: conversions in a path are not
    // expanded.
    const ProgramRun run = runProgram({"-wintun_ip_addr", "10.0.0.2", "-pktq_path", "%s%n%s", "--msg_dev_evt_on",
                                "--msg_dev_evt_off"});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("  Path: \"%s%n%s\"\n"), std::string::npos) << run.out;
    // The failure is reported on both streams; the stdout line also names the tunnel by index and
    // address.
    EXPECT_NE(run.err.find("Not devices"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("tunnel 0 (10.0.0.2): Not devices"), std::string::npos) << run.out;
    // The card is looked up first: no interface was set up.
    EXPECT_EQ(run.out.find("set: "), std::string::npos) << run.out;
}

TEST(TunCommandLine, SilentKeepsOnlyWhatTheFlagsAllow)
{
    const ProgramRun silent_then_err = runProgram({"--silent", "--sys_err_on", "-wintun_ip_addr", "10.0.0.2"});
    EXPECT_EQ(silent_then_err.out.find("new object"), std::string::npos);
    // Device error lines stay off (device messages are off).
    EXPECT_EQ(silent_then_err.err.find("Packet Queue:"), std::string::npos) << silent_then_err.err;
    // The banner is printed even with --silent.
    EXPECT_EQ(silent_then_err.out.rfind(kBanner, 0), 0u);
    // The verbose run shows that the line missing above does exist under this wording, so its
    // absence there means something.
    const ProgramRun verbose = runProgram({"--verbose", "-wintun_ip_addr", "10.0.0.2"});
    EXPECT_NE(verbose.out.find("new object (Pass Through device)"), std::string::npos);
}

// Runs the program's main routine in a helper process (a test build of the
// program whose card access is plain memory), inside a network namespace
// of its own; reads start to fail after `fail_after` reads when not 0.
pid_t startChild(long fail_after, int& out_fd, int& err_fd)
{
    const std::string program = (test::programDir() / "tun_test_program").string();
    // The helper takes the read limit as its first argument, ahead of the program's own options.
    const std::string fail_text = std::to_string(fail_after);
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const char* argv[] = {program.c_str(), fail_text.c_str(), "-wintun_ip_addr", "10.55.0.2",
                              "-pktq_sleep_us", "100", nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The caller now owns both read ends and the child: it has to close the one and reap the
    // other.
    out_fd = out[0];
    err_fd = err[0];
    return pid;
}

TEST(TunProgram, SigtermRunsTheOrderlyStop)
{
    const std::string reason = tun_test::netnsUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Each signal gets a fresh child, since the first one has ended by the time the second is
    // tried.
    for (int signal_number : {SIGTERM, SIGINT}) {
        int out_fd = -1;
        int err_fd = -1;
        const pid_t pid = startChild(0, out_fd, err_fd);
        ProgramRun run;
        // Waits for a line of the start-up notice, so that the signal reaches a program that is
        // already running. The assertion after it catches a drain that ended without the start.
        drain(out_fd, err_fd, run, 10s, [](const std::string& out) {
            return out.find("### Never kill this process while you run them.         ###\n") != std::string::npos;
        });
        ASSERT_NE(run.out.find("### Pass Through software has got started.              ###"), std::string::npos)
            << run.out << run.err;
        ::kill(pid, signal_number);
        const int status = reap(pid, 30s);
        // Appends what was printed during the stop to the same run; the pipe still holds it after
        // the child has gone.
        drain(out_fd, err_fd, run, 1s);
        // Status 0 means the signal was handled. An unhandled one would give 143 for SIGTERM or
        // 130 for SIGINT.
        EXPECT_EQ(status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("deleting object (Pass Through device)"), std::string::npos);
        ::close(out_fd);
        ::close(err_fd);
    }
}

TEST(TunProgram, ARelayThatEndsOnAnErrorEndsTheProgramWithFailure)
{
    const std::string reason = tun_test::netnsUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    int out_fd = -1;
    int err_fd = -1;
    const pid_t pid = startChild(2000, out_fd, err_fd);
    ProgramRun run;
    // No stop condition and no signal here: the drain ends early only when the program closes its
    // output by ending on its own.
    drain(out_fd, err_fd, run, 10s);
    const int status = reap(pid, 30s);
    EXPECT_EQ(status, 255) << run.out << run.err;
    // The text stops at "(L" so that the check doesn't depend on the source line number printed
    // there.
    EXPECT_NE(run.err.find("packet_queue_to_tun_thread() (L"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("read_pci64() failed (-5)"), std::string::npos) << run.err;
    ::close(out_fd);
    ::close(err_fd);
}

}  // namespace
