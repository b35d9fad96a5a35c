/*
 * Offers string-based path helpers, a small persistent store of string settings and a per-user
 * temporary directory. The store is one JSON file whose path is built from g_gourp. Nothing is
 * cached: each access loads the whole file through openSuite, and a save writes the whole map back
 * through writeSuite. getTemporaryDirectory reads the same store to learn whether its directory is
 * to be shared with a group.
 */
#include "streaming/core/system/qvn_fs.h"
#include "platform/base/file_stream.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/base/bounded_json.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "streaming/core/frame/qvn_log.h"

namespace fs = std::filesystem;

std::string g_gourp = "group.zirtal.hps.shared";

// Yields the text behind the last slash: "/a/b" gives "b", a path without a slash comes back
// whole, and "a/b/" gives an empty string.
std::string fs_basename(std::string path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    return path.substr(slash + 1);
}

// "/a/b" gives "/a" and "/a" gives "/". A path without a slash gives an empty string, not ".".
std::string fs_dirname(std::string path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool fs_fileexists(std::string path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        // These two errors mean that the path, or a directory on the way to it, is not there.
        // Others, such as denied access, leave the question open and are thrown.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return false;
        }
        throw fs::filesystem_error("fs_fileexists", path, ec);
    }
    return fs::exists(status);
}

// Rewrites path only if it is a link, and returns true for an existing path that is not one. The
// existence test follows links, so a link whose target is gone returns false.
bool fs_resolve_symlink(std::string& path)
{
    if (!fs_fileexists(path)) {
        return false;
    }
    if (!fs::is_symlink(fs::symlink_status(path))) {
        return true;
    }
    const std::string target = fs::read_symlink(path).string();
    // An absolute target is taken as it stands, one step only. A relative one is joined to the
    // link's directory and resolved by realpath: "/a/b" pointing to "../c" becomes "/a/../c" and
    // then "/c".
    if (!target.empty() && target[0] == '/') {
        path = target;
        return true;
    }
    const std::string joined = fs_dirname(path) + "/" + target;
    // The allocating form: a fixed result buffer can be overrun on Linux,
    // whose paths may be longer than any such buffer.
    char* resolved = ::realpath(joined.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    path = resolved;
    // realpath allocated this buffer, so it is released once path holds its own copy.
    std::free(resolved);
    return true;
}

namespace {

void warnEmptyPattern(const char* function)
{
    qvn::log("fs", qvn::LogType::Default, "[%d]%s(): use \"*\" instead of \"\"", __LINE__, function);
}

// The matching names of `dir` in listing order; the first only when `first`.
std::vector<std::string> matching(const std::string& dir, const std::string& pattern, bool exact, bool first)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: "card" fits "card0" but not "vcard0". An empty prefix fits every name.
        const bool match = exact ? name == pattern : name.rfind(pattern, 0) == 0;
        if (match) {
            names.push_back(name);
            if (first) {
                break;
            }
        }
    }
    return names;
}

}  // namespace

// On success dir is replaced by the path of the child; otherwise it is left alone. If several
// names match, the directory listing decides which one is taken, and its order is unspecified.
bool fs_find_child(std::string& dir, std::string pattern, bool exact)
{
    if (!fs_fileexists(dir)) {
        return false;
    }
    if (pattern == "*") {
        pattern.clear();
    } else if (pattern.empty()) {
        warnEmptyPattern("fs_find_child");
    }
    const std::vector<std::string> names = matching(dir, pattern, exact, true);
    if (names.empty()) {
        return false;
    }
    dir = dir + "/" + names.front();
    return true;
}

bool fs_find_children(std::string dir, std::string pattern, std::vector<std::string>& found)
{
    if (!fs_fileexists(dir)) {
        return false;
    }
    // Only a lone "*" is a wildcard; in "card*" the star is an ordinary character.
    if (pattern == "*") {
        pattern.clear();
    } else if (pattern.empty()) {
        warnEmptyPattern("fs_find_children");
    }
    const std::vector<std::string> names = matching(dir, pattern, false, false);
    for (const std::string& name : names) {
        // Results are added behind what found already holds. The return value speaks only of this
        // call's matches.
        found.push_back(dir + "/" + name);
    }
    return !names.empty();
}

// ---- App-group preferences ---------------------------------------------------------

namespace {

// The suite is one JSON object of strings; larger files are not ours.
constexpr std::size_t kMaxSuiteBytes = 1 << 20;

using Suite = std::map<std::string, std::string>;

bool openSuite(Suite& suite)
{
    const std::string file = qvn::appGroupFile();
    std::error_code ec;
    // Creating the directory here lets a following writeSuite open its temporary file.
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (ec) {
        return false;
    }
    suite.clear();
    platform::base::InputFile in(file, std::ios::binary);
    if (!in) {
        // A file that does not exist yet counts as an empty suite. One that exists but cannot be
        // opened is a failure, which keeps a save from replacing it with a single key.
        return !fs::exists(file);
    }
    std::string text;
    // One byte more than the limit is requested, so a file of exactly 1048576 bytes passes while a
    // longer one is noticed without reading all of it.
    text.resize(kMaxSuiteBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSuiteBytes) {
        return false;
    }
    // A damaged store reads as empty rather than refusing every key.
    suite = qvn::parseAppGroupSuite(text);
    return true;
}

// The new text goes to a neighbouring file that is then renamed over the old one, so a reader
// finds either the old suite or the new one, never half of it.
bool writeSuite(const Suite& values)
{
    const std::string file = qvn::appGroupFile();
    const std::string temporary = file + ".tmp";
    platform::base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return false;
    }
    const std::string text = nlohmann::json(values).dump(2);
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than offered, so the loop goes on from done; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) {
        return false;
    }
    fd.reset();
    return ::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

namespace qvn {

std::map<std::string, std::string> parseAppGroupSuite(std::string_view text)
{
    std::map<std::string, std::string> values;
    const nlohmann::json doc = platform::base::parseBoundedJsonOrDiscarded(text);
    if (!doc.is_object()) {
        return values;
    }
    for (const auto& [key, value] : doc.items()) {
        // Values that are not strings are dropped: {"a":"x","b":3} yields only a. As a save writes
        // back just this map, they also vanish from the file then.
        if (value.is_string()) {
            values[key] = value.get<std::string>();
        }
    }
    return values;
}

std::string appGroupFile()
{
    return platform::paths::fixed("/Library/Group Containers/" + g_gourp + "/Library/Preferences/" + g_gourp + ".json")
        .string();
}

}  // namespace qvn

void saveToNSUserDefaults(const std::string& key, const std::string& value)
{
    Suite suite;
    // The whole suite is loaded first so that the other keys survive the rewrite.
    if (!openSuite(suite)) {
        std::cerr << "Failed to access NSUserDefaults" << std::endl;
        return;
    }
    suite[key] = value;
    if (!writeSuite(suite)) {
        std::cerr << "Failed to access NSUserDefaults" << std::endl;
        return;
    }
    std::cout << "Saved: " << key << " = " << value << std::endl;
}

// An empty result can mean an unreadable store, an absent key or a stored empty value; only the
// message on stderr tells them apart.
std::string getFromNSUserDefaults(const std::string& key)
{
    Suite suite;
    if (!openSuite(suite)) {
        std::cerr << "Failed to access NSUserDefaults" << std::endl;
        return std::string();
    }
    const auto it = suite.find(key);
    if (it == suite.end()) {
        std::cerr << "Key not found: " << key << std::endl;
        return std::string();
    }
    return it->second;
}

bool isInAppGroup()
{
    Suite suite;
    return openSuite(suite);
}

std::string getTemporaryDirectory()
{
    const uid_t uid = ::getuid();
    const fs::path dir = platform::paths::runDir() / ("user-" + std::to_string(uid));
    std::string error;
    if (!platform::paths::ensureDir(dir.parent_path(), &error)) {
        qvn::log("fs", qvn::LogType::Error, "[%d]%s(): %s", __LINE__, "getTemporaryDirectory", error.c_str());
        return std::string();
    }
    // An existing entry is accepted at this point because the directory is reused between runs;
    // the lstat check below decides whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        qvn::log("fs", qvn::LogType::Error, "[%d]%s(): mkdir(%s): %s", __LINE__, "getTemporaryDirectory",
                 dir.c_str(), std::strerror(errno));
        return std::string();
    }
    // Only a real directory of our own is used: never one planted by
    // somebody else, nor a link to one.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        qvn::log("fs", qvn::LogType::Error, "[%d]%s(): %s is not a private directory", __LINE__,
                 "getTemporaryDirectory", dir.c_str());
        return std::string();
    }
    mode_t mode = 0700;
    gid_t group = st.st_gid;
    Suite suite;
    if (openSuite(suite)) {
        const auto it = suite.find("lock_group");
        if (it != suite.end()) {
            if (const ::group* g = ::getgrnam(it->second.c_str())) {
                group = g->gr_gid;
                // Full access for owner and group, with the set-group-ID bit so that new entries
                // inherit the directory's group. Without a lock_group key, or with an unknown
                // group name, the mode stays 0700.
                mode = 02770;
            }
        }
    }
    // The user id of -1 leaves the owner unchanged. If the group cannot be set, the directory
    // falls back to private and is not opened to its old group.
    if (group != st.st_gid && ::chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
        mode = 0700;
    }
    if ((st.st_mode & 07777) != mode) {
        ::chmod(dir.c_str(), mode);
    }
    return dir.string() + "/";
}
