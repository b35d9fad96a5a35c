// The README's set-up commands and the privilege handling of the package
// installer: the commands work as root on a system without sudo and as a
// user through sudo. The installer runs against stand-ins of id, dpkg-query,
// apt-get and sudo in a PATH of their own, so nothing is installed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// ZIR_SOURCE_DIR has to be a macro holding the path of the source tree; the README and every
// script under test are found from it, so the working directory of the test does not matter.
const fs::path kSource = ZIR_SOURCE_DIR;

std::string slurp(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The indented command lines of the README's "## Set-up" section.
std::vector<std::string> setupCommands()
{
    std::istringstream readme(slurp(kSource / "README.md"));
    std::vector<std::string> commands;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Every "## " heading sets the flag anew, so the section ends at the next heading of that
        // level. A "### " heading does not match, its third character being '#', and so leaves the
        // section open.
        if (line.rfind("## ", 0) == 0) {
            inSection = line.rfind("## Set-up", 0) == 0;
            continue;
        }
        if (inSection && line.rfind("    ", 0) == 0) {
            commands.push_back(line.substr(4));
        }
    }
    return commands;
}

TEST(SetupCommands, TheReadmeNamesTheTwoScriptsWithoutSudo)
{
    // The whole list is compared, so an extra command, another order or a "sudo " in front of a
    // script fails the test.
    EXPECT_EQ(setupCommands(), (std::vector<std::string>{"scripts/run.sh", "scripts/test.sh"}));
    for (const char* script : {"scripts/run.sh", "scripts/test.sh", "scripts/install-deps.sh"}) {
        struct stat info {};
        // A fatal check, because info holds no mode to test when stat fails.
        ASSERT_EQ(::stat((kSource / script).c_str(), &info), 0) << script;
        EXPECT_NE(info.st_mode & S_IXUSR, 0u) << script << " is not executable";
    }
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        log_ = dir_.path() / "calls.log";
        // The installer's own tools, nothing else: in particular no sudo
        // unless a case adds one.
        for (const char* tool : {"bash", "grep", "env", "cat"}) {
            for (const char* folder : {"/usr/bin/", "/bin/"}) {
                if (fs::exists(std::string(folder) + tool)) {
                    fs::create_symlink(std::string(folder) + tool, bin_ / tool);
                    // Stops at the first folder that has the tool. Where both folders have it, a
                    // second create_symlink of the same name would throw.
                    break;
                }
            }
        }
        script("dpkg-query", "exit 1");  // nothing installed
        // "$*" joins the arguments with spaces, so each call leaves one line such as "apt-get
        // update -q", and ">>" keeps the lines in call order.
        script("apt-get", "echo \"apt-get $*\" >> '" + log_.string() + "'");
    }

    void script(const std::string& name, const std::string& body)
    {
        const fs::path file = bin_ / name;
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the file is run. The name must not be one of the tools linked in SetUp: the stream would
        // follow the link and write to the system's own file.
        std::ofstream(file) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }

    void asUser(int uid) { script("id", "echo " + std::to_string(uid)); }

    void withSudo()
    {
        // Logs the call, drops a leading -E and runs the rest, so one call through sudo leaves two
        // lines: "sudo -E apt-get update -q", then "apt-get update -q".
        script("sudo", "echo \"sudo $*\" >> '" + log_.string() + "'\n[ \"$1\" = -E ] && shift\nexec \"$@\"");
    }

    struct Run {
        // Stays -1 when the child has not ended within the minute, which fails the comparisons
        // with 0 and 1 in the tests.
        int status = -1;
        std::string err;
        std::string calls;
    };

    Run install()
    {
        test::SpawnOptions options;
        options.in = test::Redirect::devNull();
        options.out = test::Redirect::devNull();
        options.err = test::Redirect::truncate(dir_.path() / "err");
        options.env = {{"PATH", bin_.string()}};
        options.program = bin_ / "bash";
        auto child = test::ChildProcess::spawn(
            {"bash", (kSource / "scripts/install-deps.sh").string()}, options);
        Run run;
        if (const auto status = child.waitFor(std::chrono::minutes(1))) {
            run.status = test::exitCodeOf(*status);
        }
        run.err = slurp(dir_.path() / "err");
        // Read after the wait, so that the log holds the calls of a finished run.
        run.calls = slurp(log_);
        return run;
    }

    test::TempRoot dir_;
    fs::path bin_;
    fs::path log_;
};

TEST_F(Installer, RootWithoutSudoInstallsDirectly)
{
    asUser(0);
    const Run run = install();
    EXPECT_EQ(run.status, 0) << run.err;
    // The newline in the searched text pins the end of the call: further arguments after -q would
    // not match.
    EXPECT_NE(run.calls.find("apt-get update -q\n"), std::string::npos) << run.calls;
    EXPECT_NE(run.calls.find("apt-get install -y -q --no-install-recommends build-essential"), std::string::npos)
        << run.calls;
    EXPECT_EQ(run.calls.find("sudo"), std::string::npos) << run.calls;
}

TEST_F(Installer, AUserInstallsThroughSudo)
{
    asUser(1000);
    withSudo();
    const Run run = install();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.calls.find("sudo -E apt-get update -q\n"), std::string::npos) << run.calls;
    EXPECT_NE(run.calls.find("sudo -E apt-get install -y -q"), std::string::npos) << run.calls;
}

TEST_F(Installer, AUserWithoutSudoIsToldWhatToDo)
{
    asUser(1000);
    const Run run = install();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no sudo: run this as root, or install sudo"), std::string::npos) << run.err;
    EXPECT_EQ(run.calls, "");
}

// scripts/build.sh against stand-ins of cmake and nproc: the build step runs
// one job per core unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise, and
// then leaves the number to cmake, which reads that variable itself.
class BuildScript : public Installer {
protected:
    void SetUp() override
    {
        Installer::SetUp();
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (fs::exists(std::string(folder) + "dirname")) {
                fs::create_symlink(std::string(folder) + "dirname", bin_ / "dirname");
                break;
            }
        }
        script("nproc", "echo 7");
        // "${VAR-unset}" without a colon prints "unset" only when the variable is missing; one set
        // to an empty text would print as empty.
        script("cmake", "echo \"cmake $* (level=${CMAKE_BUILD_PARALLEL_LEVEL-unset})\" >> '" + log_.string() + "'");
    }

    Run build(const std::vector<std::pair<std::string, std::string>>& env)
    {
        test::SpawnOptions options;
        options.in = test::Redirect::devNull();
        options.out = test::Redirect::devNull();
        options.err = test::Redirect::truncate(dir_.path() / "err");
        options.env = {{"PATH", bin_.string()}, {"ZIR_BUILD_DIR", (dir_.path() / "build").string()}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.program = bin_ / "bash";
        auto child = test::ChildProcess::spawn({"bash", (kSource / "scripts/build.sh").string()}, options);
        Run run;
        if (const auto status = child.waitFor(std::chrono::minutes(1))) {
            run.status = test::exitCodeOf(*status);
        }
        run.err = slurp(dir_.path() / "err");
        run.calls = slurp(log_);
        return run;
    }
};

TEST_F(BuildScript, JobsFollowCmakeBuildParallelLevel)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string buildCall;
    };
    const std::string dir = (dir_.path() / "build").string();
    const std::vector<Case> cases = {
        {{}, "cmake --build " + dir + " -j 7 (level=unset)\n"},
        {{{"CMAKE_BUILD_PARALLEL_LEVEL", "2"}}, "cmake --build " + dir + " (level=2)\n"},
        {{{"CMAKE_BUILD_PARALLEL_LEVEL", "1"}}, "cmake --build " + dir + " (level=1)\n"},
    };
    for (const Case& c : cases) {
        fs::remove(log_);
        const Run run = build(c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto buildAt = run.calls.find("cmake --build");
        ASSERT_NE(buildAt, std::string::npos) << run.calls;
        // Compares everything from the build call to the end of the log, so it must also be the
        // last call. With 7 from nproc and no variable the line ends in "-j 7 (level=unset)"; with
        // the variable at 2 there is no -j at all.
        EXPECT_EQ(run.calls.substr(buildAt), c.buildCall);
        // rfind with position 0 is a prefix test: the configure call has to be the first line of
        // the log.
        EXPECT_EQ(run.calls.rfind("cmake -S . -B " + dir + " -DCMAKE_BUILD_TYPE=RelWithDebInfo", 0), 0u)
            << run.calls;
    }
}

}  // namespace
