#pragma once
// The installation root and the fixed paths built on it.
//
// Every fixed path of the system ("/Library/Application Support/...") is
// used exactly as it stands, below the root named by the environment
// variable ZIR_ROOT. An unset or empty ZIR_ROOT gives the paths unchanged.
// Tests point ZIR_ROOT at a fresh temporary folder so that they never touch
// the machine's own files and can run side by side.
//
// Thread-safe: the root is read from the environment at every call, so a
// test that sets ZIR_ROOT before starting its work sees it everywhere.

#include <filesystem>
#include <string_view>

namespace platform::paths {

// Fixed paths of the system, as the programs name them.
inline constexpr std::string_view kHpsBootConfig =
    "/Library/Application Support/Brimlow/config/hps_boot.json";
inline constexpr std::string_view kApplicationSupport = "/Library/Application Support/Brimlow";
inline constexpr std::string_view kWebServerDocuments = "/Library/WebServer/Documents/";

// The installation root: $ZIR_ROOT, or empty.
std::filesystem::path root();

// `absolute` below the installation root. `absolute` must start with '/'.
std::filesystem::path fixed(std::string_view absolute);

// Folder of runtime sockets: <root>/run/zir.
std::filesystem::path runDir();

// Creates `dir` and its parents when missing. Returns false with errno-like
// detail in `error` when that fails.
bool ensureDir(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace platform::paths
