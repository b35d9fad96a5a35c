// The three desktop programs as a person at a terminal meets them: --help
// prints the usage and ends, a command line they refuse and a missing
// display are said in a sentence with a failing status, and nothing (no
// window, no daemon) is started for any of these.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class GuiStart : public ::testing::Test {
protected:
    // Runs `program` with `args` and the display variables of `display`
    // (an empty value unsets one for the program).
    Outcome run(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& display)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        test::SpawnOptions options;
        options.in = test::Redirect::devNull();
        options.out = test::Redirect::truncate(root_.path() / "out.txt");
        options.err = test::Redirect::truncate(root_.path() / "err.txt");
        options.env = display;
        options.env.emplace_back("ZIR_ROOT", root_.path().string());
        std::string error;
        test::ChildProcess child = test::ChildProcess::spawn(argv, options, &error);
        EXPECT_TRUE(child.started()) << error;
        // A program that opened its window instead of answering would run on:
        // the deadline bounds the hang, it does not measure speed.
        const std::optional<int> status = child.waitFor(60s);
        EXPECT_TRUE(status.has_value()) << program << " did not end";
        Outcome outcome;
        outcome.status = status ? test::exitCodeOf(*status) : -1;
        outcome.out = readFile(root_.path() / "out.txt");
        outcome.err = readFile(root_.path() / "err.txt");
        return outcome;
    }

    // Anything a run left below the root other than our own two files:
    // a daemon's registration, a configuration, a socket.
    std::vector<std::string> leftBehind() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name != "out.txt" && name != "err.txt") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    test::TempRoot root_;
};

const std::vector<std::pair<std::string, std::string>> kNoDisplay{
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
const std::vector<std::pair<std::string, std::string>> kOffscreen{{"QT_QPA_PLATFORM", "offscreen"}};

struct Program {
    const char* path;
    const char* name;
};
const Program kPrograms[] = {
    {ZIR_UTILITY_PROGRAM, "Brimlow Utility"},
    {ZIR_NMOS_UTILITY_PROGRAM, "Pellory NMOS Utility"},
    {ZIR_INSTALL_DRIVER_PROGRAM, "zirInstallDriver"},
};

TEST_F(GuiStart, HelpPrintsUsageWithoutAWindowOrADisplay)
{
    for (const Program& program : kPrograms) {
        for (const auto& display : {kNoDisplay, kOffscreen}) {
            const Outcome outcome = run(program.path, {"--help"}, display);
            EXPECT_EQ(outcome.status, 0) << program.name << ": " << outcome.err;
            EXPECT_NE(outcome.out.find(std::string("Usage: ") + program.name + " [options]"), std::string::npos)
                << program.name << ": " << outcome.out;
            EXPECT_NE(outcome.out.find("--help"), std::string::npos) << program.name;
        }
    }
    EXPECT_TRUE(leftBehind().empty()) << leftBehind().front();
}

TEST_F(GuiStart, NoDisplayIsSaidInWordsNotAnAbort)
{
    for (const Program& program : kPrograms) {
        const Outcome outcome = run(program.path, {}, kNoDisplay);
        EXPECT_EQ(outcome.status, 1) << program.name << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(std::string(program.name) + ": no display"), std::string::npos)
            << program.name << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << outcome.err;
    }
    EXPECT_TRUE(leftBehind().empty()) << leftBehind().front();
}

TEST_F(GuiStart, RefusedArgumentsEndTheProgramBeforeItStartsAnything)
{
    struct Case {
        const Program* program;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {&kPrograms[0], {"--quit-after-ms", "abc", "--install-daemon"},
         "Brimlow Utility: --quit-after-ms needs a number of milliseconds, not 'abc'"},
        {&kPrograms[0], {"--quit-after-ms", "-5"}, "--quit-after-ms needs a number of milliseconds"},
        {&kPrograms[0], {"--no-such-option"}, "Brimlow Utility: Unknown option 'no-such-option'"},
        {&kPrograms[1], {"--builder"}, "Pellory NMOS Utility: Unknown option 'builder'"},
        {&kPrograms[2], {"--verbose"}, "zirInstallDriver: Unknown option 'verbose'"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.program->path, c.args, kOffscreen);
        EXPECT_EQ(outcome.status, 2) << c.program->name << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    // --install-daemon was on the refused command line: no daemon may have
    // been registered or started for it.
    EXPECT_TRUE(leftBehind().empty()) << leftBehind().front();
}

}  // namespace
