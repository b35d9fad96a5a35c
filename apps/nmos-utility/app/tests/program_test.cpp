// The program itself: it starts on Qt's offscreen platform, makes its model
// (whose version check writes a line when no daemon answers) and ends with
// status 0 through its event loop on SIGTERM.

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(NMOSProgram, StartsWithoutADaemonAndEndsCleanlyOnSIGTERM)
{
    test::TempRoot root;
    const auto output = root.path() / "output.txt";
    test::SpawnOptions options;
    options.out = test::Redirect::truncate(output);
    options.err = test::Redirect::truncate(output);
    options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}};
    options.defaultSignals = {SIGTERM};
    std::string error;
    auto child = test::ChildProcess::spawn({(test::programDir() / "Pellory NMOS Utility").string()}, options, &error);
    ASSERT_TRUE(child.started()) << error;
    ASSERT_TRUE(test::eventually([&] { return test::readFile(output).find("XPC error: ") != std::string::npos; }))
        << test::readFile(output);
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    const auto status = child.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status) << test::readFile(output);
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(output);
}

}  // namespace
