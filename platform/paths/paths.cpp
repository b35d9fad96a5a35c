/*
 * Places absolute system paths below the folder named by ZIR_ROOT, which is read anew at each
 * call, and creates folders. The other path functions go through fixed().
 */
#include "platform/paths/paths.h"

#include <cstdlib>
#include <system_error>

namespace platform::paths {

std::filesystem::path root()
{
    const char* value = std::getenv("ZIR_ROOT");
    if (value == nullptr) {
        return {};
    }
    return std::filesystem::path(value);
}

std::filesystem::path fixed(std::string_view absolute)
{
    std::string text(absolute);
    const std::filesystem::path base = root();
    if (base.empty()) {
        return std::filesystem::path(text);
    }
    // Strip the leading separators so that operator/ appends instead of
    // replacing the root.
    const auto first = text.find_first_not_of('/');
    // With the root "/tmp/t", "/run/zir" becomes "run/zir" and then "/tmp/t/run/zir".
    return base / (first == std::string::npos ? std::string() : text.substr(first));
}

std::filesystem::path runDir()
{
    return fixed("/run/zir");
}

bool ensureDir(const std::filesystem::path& dir, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that already exists sets no error, so repeated calls succeed.
    if (ec) {
        if (error != nullptr) {
            *error = dir.string() + ": " + ec.message();
        }
        return false;
    }
    return true;
}

}  // namespace platform::paths
