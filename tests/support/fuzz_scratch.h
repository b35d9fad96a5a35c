#pragma once
// A scratch folder for fuzz targets whose parser reads a file: one folder per
// process below the temporary directory, removed at exit, since the corpus
// replay runs under CTest on every build. Thread model: first call from the
// fuzzing thread.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test {

inline const std::filesystem::path& fuzzScratchFolder()
{
    // Never destroyed: the exit handler runs after static destructors of
    // objects made later, so it must not depend on one.
    static const std::filesystem::path* const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zir-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return new std::filesystem::path(pattern);
    }();
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }) == 0;
    (void)removedAtExit;
    return *folder;
}

}  // namespace test
