/*
 * Gives a test a private folder and points ZIR_ROOT at it, with helpers to place and read files.
 * TempRoot makes the folder first and then sets the variable through ScopedEnv; at the end it
 * deletes the folder before ScopedEnv restores the old value.
 */
#include "tests/support/temp_root.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace test {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name))
{
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value != nullptr) {
        ::setenv(name_.c_str(), value, 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

namespace {

std::filesystem::path makeTempDir()
{
    // mkdtemp overwrites the six X in place, so the pattern must be a writable string and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zir-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

}  // namespace

TempRoot::TempRoot() : path_(makeTempDir()), env_("ZIR_ROOT", path_.c_str()) {}

TempRoot::~TempRoot()
{
    // Kept for a look after a failure: ZIR_TEST_KEEP=1.
    if (const char* keep = std::getenv("ZIR_TEST_KEEP"); keep != nullptr && *keep != '\0' && *keep != '0') {
        std::fprintf(stderr, "kept test root %s\n", path_.c_str());
        return;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempRoot::fixed(std::string_view absolute) const
{
    std::string text(absolute);
    // Joining an absolute path would discard path_, so leading slashes go first: "/etc/a" becomes
    // path_/etc/a. Text without any other character makes substr throw.
    return path_ / text.substr(text.find_first_not_of('/'));
}

std::filesystem::path TempRoot::write(std::string_view absolute, std::string_view content) const
{
    const auto file = fixed(absolute);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path programDir()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length n.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::filesystem::current_path();
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
}

}  // namespace test
