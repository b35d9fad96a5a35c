#pragma once
// Path and directory functions, the app-group preferences and the user's
// temporary directory.
//
// Paths are UTF-8 texts with "/" as separator. The path functions report
// absence by false and leave their in-out arguments unchanged; other
// file-system errors are raised as std::filesystem::filesystem_error.
//
// Thread-safe: no state besides the suite name; the preference store is a
// file replaced atomically.

#include <map>
#include <string>
#include <string_view>
#include <vector>

extern std::string g_gourp;  // the app-group suite, "group.zirtal.hps.shared"

std::string fs_basename(std::string path);
std::string fs_dirname(std::string path);
bool fs_fileexists(std::string path);
bool fs_resolve_symlink(std::string& path);
bool fs_find_child(std::string& dir, std::string pattern, bool exact);
bool fs_find_children(std::string dir, std::string pattern, std::vector<std::string>& found);

void saveToNSUserDefaults(const std::string& key, const std::string& value);
std::string getFromNSUserDefaults(const std::string& key);
bool isInAppGroup();
// The user's private runtime folder below the installation root, created
// on first use with mode 0700 (02770 with the group named by the
// "lock_group" preference); ends in "/". Empty when it cannot be made safe.
std::string getTemporaryDirectory();

namespace qvn {
// Where the app-group suite is stored.
std::string appGroupFile();
// The string values of a stored suite (one JSON object); anything else in
// the text is ignored, and text that is no such object gives none.
std::map<std::string, std::string> parseAppGroupSuite(std::string_view text);
}
