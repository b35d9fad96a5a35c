#pragma once
// The application's user defaults, stored with QSettings in an INI file
// below the installation root, so that every test root has its own.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace utility::app {

inline constexpr const char* kHTTPServerFolderKey = "HTTPServerFolder";
inline constexpr const char* kHTTPServerPortKey = "HTTPServerPort";
inline constexpr const char* kDefaultHTTPServerFolder = "/Library/WebServer/Documents/";
inline constexpr std::uint16_t kDefaultHTTPServerPort = 8091;

class UserDefaults {
public:
    // The file of the application's settings below $ZIR_ROOT.
    static std::filesystem::path file();

    // The web server's document root: the stored folder, else the default
    // one below the installation root.
    static std::filesystem::path httpServerFolder();

    // The stored port when it is an integer in 0..65535, else the default;
    // `problem` tells why a stored value was not taken.
    static std::uint16_t httpServerPort(std::string* problem = nullptr);

    static void set(const char* key, const QString& value);
    static void remove(const char* key);
};

}  // namespace utility::app
