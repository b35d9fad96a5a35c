/*
 * Drives the daemon's service object inside the test process, with its fixed settings path moved
 * under a temporary root. The version and client ID tests call plain functions, while the folder
 * and file tests build a service and then look at the disk, the log or both. The order matters:
 * create() reads the settings file and writes its launch lines at once, so the root, the prepared
 * files and the log capture have to exist before it.
 */
#include "daemons/utility/brimlow_utility_service.h"

#include "platform/log/log.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

using brimlow::BrimlowUtilityService;
using platform::xpc::dataOf;

constexpr const char* kFolder = "/Library/Application Support/Brimlow/.BrimlowUtilityService";
constexpr const char* kFile = "/Library/Application Support/Brimlow/.BrimlowUtilityService/Configuration.json";

TEST(ConfigurationVersion, FollowsTheDocumentsTopLevelVersion)
{
    // Input that is not a JSON object gives 0, while an object without a usable number gives 1.
    // The number 2.9 is cut to 2, and true takes the boolean branch to 1.
    const struct {
        const char* text;
        std::int64_t version;
    } cases[] = {
        {"", 0},
        {"not json", 0},
        {"[1, 2]", 0},
        {"{}", 1},
        {R"({"version": "3"})", 1},
        {R"({"version": null})", 1},
        {R"({"version": 3})", 3},
        {R"({"version": 2.9})", 2},
        {R"({"version": true})", 1},
        {R"({"version": -4})", -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrimlowUtilityService::configurationVersionFromData(dataOf(c.text)), c.version) << c.text;
    }
}

TEST(ClientID, IsAnUpperCaseRandomUuid)
{
    // The 4 and the [89AB] class are the version and variant digits of a random UUID; lower-case
    // digits do not match.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = daemons::newClientID();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, daemons::newClientID());
}

TEST(SettingsFolder, IsCreatedOwnerWritableOnly)
{
    test::TempRoot root;
    auto service = BrimlowUtilityService::create();
    const auto url = service->configurationFileURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, root.fixed(kFile));
    struct stat st {};
    ASSERT_EQ(::stat(root.fixed(kFolder).c_str(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old mask
    // straight back. A mask of 022 expects 0755, a mask of 077 expects 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(SettingsFolder, AnExistingFolderKeepsItsMode)
{
    test::TempRoot root;
    std::filesystem::create_directories(root.fixed(kFolder));
    ASSERT_EQ(::chmod(root.fixed(kFolder).c_str(), 0700), 0);
    auto service = BrimlowUtilityService::create();
    ASSERT_TRUE(service->configurationFileURL());
    struct stat st {};
    ASSERT_EQ(::stat(root.fixed(kFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsFile, ASymlinkIsNeitherReadNorWrittenThrough)
{
    test::TempRoot root;
    const auto target = root.write("/elsewhere/target.json", R"({"version": 3, "planted": true})");
    std::filesystem::create_directories(root.fixed(kFolder));
    std::filesystem::create_symlink(target, root.fixed(kFile));
    platform::log::Capture capture;
    auto service = BrimlowUtilityService::create();
    EXPECT_TRUE(capture.contains("no configuration found on disk at launch.")) << "read through the link";

    // A store replaces the link with a file and leaves its target alone.
    service->setConfigurationData({}, {platform::xpc::Value(dataOf("{\"version\": 3}"))}, {});
    // The store is queued, so an empty block run synchronously behind it waits until the file has
    // been written.
    service->configurationQueue().sync([] {});
    EXPECT_FALSE(std::filesystem::is_symlink(root.fixed(kFile)));
    EXPECT_EQ(test::readFile(root.fixed(kFile)), "{\"version\": 3}");
    EXPECT_EQ(test::readFile(target), R"({"version": 3, "planted": true})");
}

TEST(SettingsFile, LaunchLogsTheStoredSchemaVersion)
{
    const struct {
        const char* document;
        const char* line;
    } cases[] = {
        {R"({"version": 3})", "BrimlowUtilityService: configuration on disk matches schema version 3."},
        {R"({"version": 2})",
         "BrimlowUtilityService: configuration on disk is schema version 2; this build understands version 3. The "
         "Brimlow Utility app will migrate and re-save it."},
        {R"({"version": "3"})", "BrimlowUtilityService: configuration on disk is schema version 1;"},
        {"", "BrimlowUtilityService: no configuration found on disk at launch."},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps one document from being read by the next service.
        test::TempRoot root;
        root.write(kFile, c.document);
        platform::log::Capture capture;
        auto service = BrimlowUtilityService::create();
        EXPECT_TRUE(capture.contains("BrimlowUtilityService: >>>> LAUNCHING"));
        EXPECT_TRUE(capture.contains(c.line)) << c.document;
    }
}

}  // namespace
