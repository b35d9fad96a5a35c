// The run command's main job (scripts/demo.sh) on the build it belongs to,
// as a new user meets it: in a private root it boots both simulated cards,
// shows the application's web server and then streams video and audio from
// card 0 to card 1, saying what each side sent, received and lost. It says
// nothing of files it removes at exit, and a normal run loses no daemon
// connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = ZIR_SOURCE_DIR;

struct Counts {
    long sent = -1;
    long received = -1;
    long lost = -1;
};

// The two summary lines of one essence.
Counts countsOf(const std::string& out, const std::string& essence, const std::string& unit)
{
    Counts counts;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(essence + R"(  card 0 sent (\d+) )" + unit + R"( \(and \d+ while)"))) {
        counts.sent = std::stol(m[1]);
    }
    if (std::regex_search(out, m,
                          std::regex(essence + R"(  card 1 received (\d+) whole, \d+ incomplete; lost (\d+) of)"))) {
        counts.received = std::stol(m[1]);
        counts.lost = std::stol(m[2]);
    }
    return counts;
}

TEST(RunCommand, ShowsTheCardsTheWebServerAndAStreamFromCard0ToCard1)
{
    test::TempRoot files;  // the test's own files; the script makes its own root
    test::SpawnOptions options;
    options.in = test::Redirect::devNull();
    options.out = test::Redirect::truncate(files.path() / "out");
    options.err = test::Redirect::truncate(files.path() / "err");
    // A new user's shell: no root chosen, no display (the application draws
    // offscreen).
    options.env = {{"ZIR_ROOT", ""},
                   {"ZIR_BUILD_DIR", (test::programDir() / "..").lexically_normal().string()},
                   {"ZIR_DEMO_X", "0"},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""}};
    options.program = "/bin/bash";
    auto demo = test::ChildProcess::spawn({"bash", (kSource / "scripts/demo.sh").string()}, options);
    ASSERT_TRUE(demo.started());
    // Bounds a hang; the script itself takes about a minute.
    const auto status = demo.waitFor(6min);
    const std::string out = test::readFile(files.path() / "out");
    const std::string err = test::readFile(files.path() / "err");
    ASSERT_TRUE(status.has_value()) << out << err;
    ASSERT_EQ(test::exitCodeOf(*status), 0) << out << err;

    EXPECT_NE(out.find("### Card 1: zirDevStatus -a 1"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(GET http://127\.0\.0\.1:\d+/cards:\n\[)"))) << out;

    const Counts video = countsOf(out, "video", "frames");
    EXPECT_EQ(video.sent, 300) << out;
    EXPECT_GT(video.received, 0) << out;
    EXPECT_GE(video.lost, 0) << out;
    const Counts audio = countsOf(out, "audio", "blocks");
    EXPECT_EQ(audio.sent, 1250) << out;
    EXPECT_GT(audio.received, 0) << out;
    EXPECT_GE(audio.lost, 0) << out;

    // The private root and every log in it are gone at the end: no log's
    // path is shown.
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(/tmp/zir-demo\.[^ \n]*\.log)"))) << out;
    EXPECT_EQ((out + err).find("Daemon connection lost"), std::string::npos) << out << err;
}

}  // namespace
