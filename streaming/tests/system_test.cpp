/*
 * Drives the platform layer through its public functions and checks the answers they give on a
 * machine without an open card. The tests cover trace switching, device records, path and symlink
 * helpers, a small key-value store, temporary folders and the plug-in's refusals. Tests that touch
 * the disk build a TempRoot first and keep their files below it. The trace flags are process-wide,
 * so the trace test puts them back before it ends. Refusals show up as an empty string, null, zero
 * or -1, and the tests pin down which one each function uses.
 */
#include "streaming/core/system/system_macOS.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "streaming/core/system/qvn_fs.h"
#include "streaming/core/util/qvn_util_flock.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "streaming/zir/plugin/qvn_media_device.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// The flags are globals and statics that outlive a test, so every one named here has to be cleared
// by hand.
void allOff()
{
    g_log_trace_on = false;
    flock_member::c_log_trace_on = false;
    flock_local::c_log_trace_on = false;
    fd_member::c_log_trace_on = false;
    zir_plugin().trace = false;
}

TEST(QvnSystem, TraceFlagsByModuleWord)
{
    // Each row maps one module word to the flags it must raise. The word "flock" covers both lock
    // classes, which is why "flock+fopen" expects three flags. "xx-all" shows that merely
    // containing "all" is not enough: nothing is raised and the word is logged as refused.
    struct Case {
        const char* module;
        bool system, flockMember, flockLocal, fopen, zir;
        const char* logged;
    } cases[] = {
        {"flock+fopen", false, true, true, true, false, nullptr},
        {"allmodules", true, true, true, true, true, nullptr},
        {"system_macOS", true, false, false, false, false, nullptr},
        {"zir", false, false, false, false, true, nullptr},
        {"xx-all", false, false, false, false, false, "failed to set[xx-all]"},
    };
    system_macOS system;
    for (const Case& c : cases) {
        // Without this reset the flags raised by the "allmodules" row would still be up in the
        // "system_macOS" row and break its four false expectations.
        allOff();
        // The capture has to exist before the call, and a fresh one per row keeps an earlier
        // message from satisfying a later check.
        platform::log::Capture capture;
        system.log_trace_on(c.module, true);
        EXPECT_EQ(g_log_trace_on, c.system) << c.module;
        EXPECT_EQ(flock_member::c_log_trace_on, c.flockMember) << c.module;
        EXPECT_EQ(flock_local::c_log_trace_on, c.flockLocal) << c.module;
        EXPECT_EQ(fd_member::c_log_trace_on, c.fopen) << c.module;
        EXPECT_EQ(zir_plugin().trace, c.zir) << c.module;
        // A null entry skips the check; it does not claim that the call logged nothing.
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.module;
        }
    }
    allOff();
    system.log_trace_on(true);
    EXPECT_TRUE(g_log_trace_on);
    allOff();
}

TEST(QvnSystem, NetDeviceRecordsAndRefusals)
{
    system_macOS system;
    // The factory returns a raw pointer that the caller owns, hence the unique_ptr. The address is
    // in host order: 0x0A000001 is 10.0.0.1.
    std::unique_ptr<qvn_net_device> d(system.qvn_net_device_factory(0x0A000001));
    EXPECT_EQ(d->address, 0x0A000001u);
    EXPECT_EQ(d->name, "maceth0");
    EXPECT_EQ(d->device_name, "maceth");
    EXPECT_EQ(d->nic_kind, 2);
    EXPECT_EQ(d->secondary, 0);
    EXPECT_EQ(d->vlan_id, -1);
    EXPECT_TRUE(d->system_dir.empty());
    EXPECT_EQ(system.create_media_device_rx(0x0A000001, 0x0A000002, false, nullptr), nullptr);
    // Without open cards the plug-in makes no device.
    EXPECT_EQ(system.create_media_device_tx(0, 0x0A000002, true, nullptr), nullptr);
    EXPECT_EQ(system.lock_root(), "");
    // Both binding calls report success here while the allocator below yields null, so a true from
    // them says nothing about an allocator being available.
    EXPECT_TRUE(system.bind_node(0, nullptr));
    EXPECT_TRUE(system.bind_isolcpu(0, 1));
    EXPECT_EQ(system.cmallocator_new(0), nullptr);
}

TEST(QvnFs, BaseAndDirectoryNames)
{
    // The path is split at its last slash. "/a/b/" therefore has an empty base and the directory
    // "/a/b", "b" has no directory at all, and "/a" keeps "/" as its directory instead of losing
    // it.
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {{"/a/b", "b", "/a"}, {"/a/b/", "", "/a/b"}, {"b", "b", ""}, {"/", "", "/"}, {"/a", "a", "/"}};
    for (const Case& c : cases) {
        EXPECT_EQ(fs_basename(c.path), c.base) << c.path;
        EXPECT_EQ(fs_dirname(c.path), c.dir) << c.path;
    }
}

TEST(QvnFs, FindChildAndChildren)
{
    test::TempRoot root;
    const std::string dir = root.path() / "d";
    fs::create_directories(dir);
    // Each temporary stream creates an empty file and closes it at the end of the statement.
    std::ofstream(dir + "/port_0_a");
    std::ofstream(dir + "/port_0_b");
    std::ofstream(dir + "/other");
    // The first argument goes in as the folder to search and comes out as the path of the child,
    // so it is set back to the folder before each new search.
    std::string found = dir;
    // Directory order is unspecified, so "*" may yield any of the three files; the test checks the
    // parent folder alone.
    ASSERT_TRUE(fs_find_child(found, "*", false));
    EXPECT_EQ(fs_dirname(found), dir);
    found = dir;
    // With true the name must match as a whole, and "*" loses its wildcard meaning. No child has
    // that name, so the call fails and leaves the path as it was.
    EXPECT_FALSE(fs_find_child(found, "*", true));
    EXPECT_EQ(found, dir);
    found = dir;
    ASSERT_TRUE(fs_find_child(found, "port_0", false));
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test.
    EXPECT_EQ(fs_basename(found).rfind("port_0_", 0), 0u);
    found = dir;
    EXPECT_TRUE(fs_find_child(found, "other", true));
    EXPECT_EQ(found, dir + "/other");
    // The vector starts with one element to show that results are appended: 1 kept + 2 port files
    // = 3.
    std::vector<std::string> children = {"kept"};
    EXPECT_TRUE(fs_find_children(dir, "port_", children));
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0], "kept");
    std::vector<std::string> none = {"kept"};
    // A folder that does not exist gives false and leaves the caller's list untouched.
    EXPECT_FALSE(fs_find_children(dir + "/missing", "", none));
    EXPECT_EQ(none.size(), 1u);
    platform::log::Capture capture;
    found = dir;
    fs_find_child(found, "", false);
    EXPECT_TRUE(capture.contains("use \"*\" instead of \"\""));
}

TEST(QvnFs, ResolveSymlinks)
{
    test::TempRoot root;
    const fs::path dir = root.path() / "links";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "target");
    // The stored target is relative to the folder that holds the link, not to the working
    // directory of the process.
    fs::create_symlink("sub/target", dir / "relative");
    fs::create_symlink("sub/missing", dir / "dangling");
    fs::create_symlink((dir / "sub" / "target").string(), dir / "absolute");
    std::string path = (dir / "relative").string();
    ASSERT_TRUE(fs_resolve_symlink(path));
    // The relative link resolves to a canonical path, so the expectation must be canonical too;
    // the temporary root may itself lie behind a link.
    EXPECT_EQ(path, fs::canonical(dir / "sub" / "target").string());
    path = (dir / "dangling").string();
    EXPECT_FALSE(fs_resolve_symlink(path));
    // On failure the input path survives unchanged, so a caller must look at the return value and
    // not at the string.
    EXPECT_EQ(path, (dir / "dangling").string());
    path = (dir / "absolute").string();
    ASSERT_TRUE(fs_resolve_symlink(path));
    // An absolute target comes back exactly as stored in the link, hence no canonical() on this
    // side.
    EXPECT_EQ(path, (dir / "sub" / "target").string());
    // A relative target that makes a path longer than any fixed buffer.
    fs::path deep = dir;
    // Twelve names of 100 characters plus their slashes add 1212 characters, while each single
    // name stays short enough for a usual file system.
    for (int i = 0; i < 12; ++i) {
        deep /= std::string(100, static_cast<char>('a' + i));
    }
    fs::create_directories(deep);
    std::ofstream(deep / "file");
    fs::create_symlink("file", deep / "link");
    path = (deep / "link").string();
    // Guards the premise of this part: a shorter path would pass without testing anything about
    // length.
    ASSERT_GT(path.size(), 1024u);
    ASSERT_TRUE(fs_resolve_symlink(path));
    EXPECT_EQ(path, fs::canonical(deep / "file").string());
}

TEST(QvnFs, AppGroupPreferences)
{
    test::TempRoot root;
    // The store reports through the standard streams. gtest allows one capture per stream at a
    // time, so each capture must be fetched before the next one on that stream begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(getFromNSUserDefaults("never"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Key not found: never"), std::string::npos);
    testing::internal::CaptureStdout();
    saveToNSUserDefaults("color", "blue");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saved: color = blue\n");
    EXPECT_EQ(getFromNSUserDefaults("color"), "blue");
    EXPECT_TRUE(isInAppGroup());
    // A damaged store reads as empty and is replaced by the next save.
    std::ofstream(qvn::appGroupFile()) << "{\"color\": ";
    testing::internal::CaptureStderr();
    // The key was saved before, yet the truncated text hides it: a file that does not parse counts
    // as having no keys at all.
    EXPECT_EQ(getFromNSUserDefaults("color"), "");
    // The text is thrown away, but the call is needed to end the capture and give the stream back.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    saveToNSUserDefaults("color", "red");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(getFromNSUserDefaults("color"), "red");
}

TEST(QvnFs, AppGroupSuiteParserKeepsStringsOnly)
{
    // The number under "b" and the object under "c" are dropped, and the "d" inside that object is
    // not lifted to the top level.
    const auto values = qvn::parseAppGroupSuite(R"({"a":"x","b":1,"c":{"d":"e"}})");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.at("a"), "x");
    EXPECT_TRUE(qvn::parseAppGroupSuite("[\"a\"]").empty());
    // Five thousand open brackets check that deep nesting ends in an empty result and does not
    // exhaust the stack.
    EXPECT_TRUE(qvn::parseAppGroupSuite(std::string(5000, '[')).empty());
}

TEST(QvnFs, TemporaryDirectoryIsPrivateBelowTheRoot)
{
    test::TempRoot root;
    const std::string dir = getTemporaryDirectory();
    ASSERT_FALSE(dir.empty());
    // The trailing slash is part of the contract: the two paths checked at the end are formed by
    // appending a bare name to it.
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(dir.rfind(root.path().string(), 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode has to be exactly 0700 and not
    // merely contain it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(getTemporaryDirectory_qvn(), dir + "qvn");
    EXPECT_EQ(getTemporaryDirectory_config(), dir + "hps_boot.json");
}

TEST(QvnFs, TemporaryDirectoryRefusesAPlantedLink)
{
    test::TempRoot root;
    const fs::path run = root.path() / "run" / "zir";
    fs::create_directories(run);
    // The link's target is an ordinary folder made by the same user, so the refusal can come only
    // from the link itself.
    fs::create_directories(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere", run / ("user-" + std::to_string(::getuid())));
    // Callers must test for the empty string before appending a file name, or they would end up
    // with a relative path.
    EXPECT_EQ(getTemporaryDirectory(), "");
}

// The per-user temporary folder: the session's TMPDIR, else its runtime
// folder, each taken only when it is this user's own folder that nobody
// else can write into.
TEST(QvnPlugin, UserTempDirIsTheSessionsPrivateFolder)
{
    test::TempRoot root;
    // The expected strings are built from the resolved path; if the root lay behind a link, the
    // comparison with a resolved answer would fail.
    const fs::path base = fs::canonical(root.path());
    auto folder = [&](const std::string& name, fs::perms mode) {
        const fs::path p = base / name;
        fs::create_directory(p);
        // Set separately because the mode given at creation is cut down by the process umask,
        // which would quietly remove the write bits that some rows rely on.
        fs::permissions(p, mode);
        return p.string();
    };
    const std::string mine = folder("mine", fs::perms::owner_all);
    const std::string readable = folder("readable", fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
    const std::string session = folder("session", fs::perms::owner_all);
    const std::string open = folder("open", fs::perms::all);
    const std::string sticky = folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    const std::string groupWritable = folder("group", fs::perms::owner_all | fs::perms::group_all);
    fs::create_directory_symlink(mine, base / "link");
    {
        std::ofstream(base / "file") << "x";
    }
    // TMPDIR is tried first and the runtime folder second, under the same conditions. The "neither
    // usable" row has both set and both refused, which must give "" and not the less bad of the
    // two.
    struct Case {
        const char* what;
        std::string tmpdir;   // "" unset
        std::string runtime;  // "" unset
        std::string expected;
    } cases[] = {
        {"TMPDIR of my own", mine, session, mine + "/qvn"},
        {"one trailing slash is not doubled", mine + "/", "", mine + "/qvn"},
        {"read by others, written by nobody else", readable, "", readable + "/qvn"},
        {"a link is followed to the folder checked", (base / "link").string(), "", mine + "/qvn"},
        {"TMPDIR everybody writes", open, session, session + "/qvn"},
        {"TMPDIR shared like /tmp", sticky, session, session + "/qvn"},
        {"TMPDIR the group writes", groupWritable, session, session + "/qvn"},
        {"TMPDIR relative", "mine", session, session + "/qvn"},
        {"TMPDIR missing", (base / "missing").string(), session, session + "/qvn"},
        {"TMPDIR a file", (base / "file").string(), session, session + "/qvn"},
        {"only the runtime folder", "", session, session + "/qvn"},
        {"neither usable", open, sticky, ""},
        {"neither set", "", "", ""},
    };
    for (const Case& c : cases) {
        // A null pointer unsets the variable, which is a different state from setting it to an
        // empty text.
        test::ScopedEnv tmp("TMPDIR", c.tmpdir.empty() ? nullptr : c.tmpdir.c_str());
        test::ScopedEnv run("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        EXPECT_EQ(getDarwinUserTempDir(), c.expected) << c.what;
    }
    // Nothing is created on the way.
    EXPECT_FALSE(fs::exists(base / "mine" / "qvn"));
    // The function returns a path and creates nothing, so whoever uses the path has to create the
    // folder.
    EXPECT_FALSE(fs::exists(base / "session" / "qvn"));
}

TEST(QvnPlugin, UserTempDirRefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a folder to another user needs root";
    }
    test::TempRoot root;
    const fs::path theirs = fs::canonical(root.path()) / "theirs";
    fs::create_directory(theirs);
    // Mode 0700 leaves ownership as the one reason to refuse the folder.
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    test::ScopedEnv tmp("TMPDIR", theirs.c_str());
    // The fallback is removed, or a usable runtime folder would be returned and hide the refusal.
    test::ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(getDarwinUserTempDir(), "");
}

TEST(QvnPlugin, AddressText)
{
    // The first number lands in the highest byte: 192, 168, 10, 2 become C0, A8, 0A, 02. Text that
    // is not a full address gives 0, which is also the value of 0.0.0.0.
    EXPECT_EQ(ipStringToUint32("192.168.10.2"), 0xC0A80A02u);
    EXPECT_EQ(ipStringToUint32("192.168.10"), 0u);
    EXPECT_EQ(ipStringToUint32(""), 0u);
}

TEST(QvnPlugin, ClockIsZeroWhileNoCardIsOpen)
{
    // With no card open the time reads as zero, so a caller has to treat 0 as "no clock" and not
    // as an instant.
    EXPECT_EQ(get_ptp_epoch_time(nullptr), 0u);
    qvn_ptp_sm_t sm{};
    EXPECT_EQ(get_ptp_sm_fromHPS(&sm), -1);
    media_device_zir_macOS card;
    platform::log::Capture capture;
    EXPECT_EQ(card.allocate(1, 2, 3), -1);
    EXPECT_EQ(card.free(1), -1);
    EXPECT_TRUE(capture.contains("Not open device"));
}

}  // namespace
