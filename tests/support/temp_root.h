#pragma once
// Test fixtures shared by every test program: a private installation root
// and scoped environment changes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace test {

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards. nullptr unsets it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh temporary folder made the installation root (ZIR_ROOT) for the
// life of the object; removed with everything below it afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `absolute` (a fixed path of the system) below this root.
    std::filesystem::path fixed(std::string_view absolute) const;

    // Writes `content` to `absolute` below this root, creating folders.
    std::filesystem::path write(std::string_view absolute, std::string_view content) const;

private:
    std::filesystem::path path_;
    ScopedEnv env_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// Folder of the built programs (the test program's own folder).
std::filesystem::path programDir();

}  // namespace test
