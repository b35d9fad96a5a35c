/*
 * Checks that paths move below a temporary root, stay unchanged without one, and that folder
 * creation reports its failures.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace {

TEST(Paths, FixedPathsStandBelowTheRoot)
{
    test::TempRoot root;
    // Shows that TempRoot made its folder the installation root, on which the next two checks
    // rest.
    EXPECT_EQ(platform::paths::root(), root.path());
    EXPECT_EQ(platform::paths::fixed(platform::paths::kHpsBootConfig),
              root.path() / "Library/Application Support/Brimlow/config/hps_boot.json");
    EXPECT_EQ(platform::paths::runDir(), root.path() / "run/zir");
}

TEST(Paths, WithoutRootThePathsAreUnchanged)
{
    test::ScopedEnv env("ZIR_ROOT", nullptr);
    EXPECT_TRUE(platform::paths::root().empty());
    EXPECT_EQ(platform::paths::fixed(platform::paths::kHpsBootConfig).string(),
              std::string(platform::paths::kHpsBootConfig));
}

TEST(Paths, EnsureDirCreatesParentsAndReportsFailure)
{
    test::TempRoot root;
    const auto dir = root.path() / "a/b/c";
    ASSERT_TRUE(platform::paths::ensureDir(dir));
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    std::string error;
    const auto blocked = root.path() / "file";
    { std::ofstream(blocked) << "x"; }
    // A regular file stands where a parent folder is needed, so creation fails even for root, whom
    // permissions would not stop.
    EXPECT_FALSE(platform::paths::ensureDir(blocked / "sub", &error));
    EXPECT_NE(error.find("file/sub"), std::string::npos);
}

}  // namespace
