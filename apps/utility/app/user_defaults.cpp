/*
 * Reads and writes the stored settings of the application. Each call opens the INI file anew
 * through open() and keeps no value of its own, so a change made by set or remove is seen by the
 * next read. The readers fall back to the defaults when a value is unset or unusable.
 */
#include "apps/utility/app/user_defaults.h"

#include "platform/paths/paths.h"

#include <QSettings>

namespace utility::app {

namespace {

QSettings open() {
    return QSettings(QString::fromStdString(UserDefaults::file().string()), QSettings::IniFormat);
}

}  // namespace

std::filesystem::path UserDefaults::file() {
    return platform::paths::fixed("/Library/Preferences/com.brimlow.utility.ini");
}

std::filesystem::path UserDefaults::httpServerFolder() {
    const auto settings = open();
    const QVariant stored = settings.value(kHTTPServerFolderKey);
    if (stored.isValid() && !stored.toString().isEmpty()) {
        return std::filesystem::path(stored.toString().toStdString());
    }
    return platform::paths::fixed(kDefaultHTTPServerFolder);
}

std::uint16_t UserDefaults::httpServerPort(std::string* problem) {
    const auto settings = open();
    const QVariant stored = settings.value(kHTTPServerPortKey);
    if (!stored.isValid()) {
        return kDefaultHTTPServerPort;
    }
    bool ok = false;
    // Spaces around the number are dropped, so " 8080 " gives 8080. 0 is accepted too, while
    // 65536, -1 and "http" lead to the default.
    const qlonglong value = stored.toString().trimmed().toLongLong(&ok);
    if (!ok || value < 0 || value > 65535) {
        // A bad value must neither stop the application nor reach the listener.
        if (problem) {
            *problem = "HTTPServerPort \"" + stored.toString().toStdString() +
                       "\" is not a port number (0 to 65535); using " + std::to_string(kDefaultHTTPServerPort);
        }
        return kDefaultHTTPServerPort;
    }
    return static_cast<std::uint16_t>(value);
}

void UserDefaults::set(const char* key, const QString& value) {
    auto settings = open();
    settings.setValue(key, value);
    // Writes the change to the file before the caller goes on.
    settings.sync();
}

void UserDefaults::remove(const char* key) {
    auto settings = open();
    settings.remove(key);
    settings.sync();
}

}  // namespace utility::app
