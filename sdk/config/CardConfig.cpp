#include "sdk/config/CardConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/base/bounded_json.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"

namespace zir::config {

namespace {

using Json = nlohmann::ordered_json;

const std::string kReadOpenError = "Error: Could not open JSON file for reading: ";
const std::string kParseError = "Error: JSON parsing failed in ";
const std::string kDeserializeError = "Error during JSON deserialization: ";
const std::string kWriteOpenError = "Error: Could not open JSON file for writing: ";
const std::string kWriteError = "Error: Could not write JSON file: ";

// The range a number of hps_boot.json must lie in: the width of the field
// the boot program stores it in, so that this reader and the boot tools'
// reader accept exactly the same files.
struct NumberRange {
    int64_t min;
    int64_t max;
    const char* name;
};
constexpr NumberRange kInt32{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                             "32-bit signed integer"};
constexpr NumberRange kUint8{0, 255, "8-bit unsigned integer"};
constexpr NumberRange kInt8{-128, 127, "8-bit signed integer"};
constexpr NumberRange kUint16{0, 65535, "16-bit unsigned integer"};
constexpr NumberRange kCardIndex{-1, 255, "card index (-1 to 255)"};

// Every number key of the file whose field is narrower than 32 bits; the
// rest ("version") are 32-bit signed.
NumberRange rangeOfKey(std::string_view key)
{
    struct Row {
        std::string_view key;
        NumberRange range;
    };
    static constexpr Row kRows[] = {
        {"tos", kUint8},
        {"ttl", kUint8},
        {"vlan_id", kUint16},
        {"server_port", kUint16},
        {"device_id", kCardIndex},
        {"domainNumber", kUint8},
        {"announceReceiptTimeout", kUint8},
        {"logAnnounceInterval", kInt8},
        {"logDelayReqInterval", kInt8},
        {"unicast_delay_req", kInt8},
    };
    for (const Row& row : kRows) {
        if (row.key == key) {
            return row.range;
        }
    }
    return kInt32;
}

// A number outside the range of the field it is read into. Thrown by the
// readers below, completed with the file's name by load_from_file.
class OutOfRange : public std::runtime_error {
public:
    OutOfRange(const std::string& key, const std::string& value)
        : std::runtime_error(kDeserializeError + "value of key '" + key + "' (" + value + ") is out of the " +
                             rangeOfKey(key).name + " range")
    {
    }
};

// The key whose value the parser refused as too large for a double (the
// lexer's out_of_range 406, "1e400"): the document is parsed again up to that
// point, noting the last key it met. Only used on that error path.
std::string keyBeforeOverflow(const std::string& text)
{
    std::string lastKey;
    try {
        const Json partial = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::key && parsed.is_string()) {
                lastKey = parsed.get<std::string>();
            }
            return true;
        });
    } catch (const Json::exception&) {
    }
    return lastKey;
}

// The number text that the lexer's message quotes ("... parsing '1e400'").
std::string quotedToken(const std::string& message)
{
    const std::string marker = "parsing '";
    const auto start = message.find(marker);
    if (start == std::string::npos) {
        return "?";
    }
    const auto end = message.find('\'', start + marker.size());
    return message.substr(start + marker.size(),
                          end == std::string::npos ? std::string::npos : end - start - marker.size());
}

using platform::base::UniqueFd;

// Reads the whole file; nullopt when it cannot be opened or read (a missing
// file, a folder, no permission).
std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A number within the range of its key. Booleans read as 0/1 and fractions are cut
// toward zero, as the JSON library's own conversion does; a value that does
// not fit is refused rather than wrapped, so that a typo never turns into
// some unrelated small number that is then written back.
int32_t readInt(const Json& object, const char* key)
{
    const NumberRange range = rangeOfKey(key);
    const Json& value = object.at(key);
    bool fits = true;
    if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(range.max);
    } else if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        fits = n >= range.min && n <= range.max;
    } else if (value.is_number_float()) {
        const auto d = value.get<double>();
        fits = d > static_cast<double>(range.min) - 1.0 && d < static_cast<double>(range.max) + 1.0;
    }
    if (!fits) {
        throw OutOfRange(key, value.dump());
    }
    // Everything else (text, null, objects) makes the library throw its
    // own type error, which names the type.
    return value.get<int32_t>();
}

std::string readText(const Json& object, const char* key)
{
    return object.at(key).get<std::string>();
}

MacEthConfig readPort(const Json& port)
{
    MacEthConfig result;
    result.ip_addr = readText(port, "ip_addr");
    result.netmask = readText(port, "netmask");
    result.tos = readInt(port, "tos");
    result.ttl = readInt(port, "ttl");
    result.vlan_id = readInt(port, "vlan_id");
    return result;
}

}  // namespace

// Found by the JSON library (argument-dependent lookup) when it converts the
// "devices" array, so that the library also checks that it is an array.
void from_json(const Json& element, DeviceConfig& device)
{
    device.device_id = readInt(element, "device_id");
    device.chip_id = readText(element, "chip_id");
    device.maceth0 = readPort(element.at("maceth0"));
    device.maceth1 = readPort(element.at("maceth1"));
}

std::string CardConfig::getPath()
{
    return platform::paths::fixed(platform::paths::kHpsBootConfig).string();
}

CardConfig CardConfig::load_from_file(const std::filesystem::path& path)
{
    const std::optional<std::string> text = readWholeFile(path);
    if (!text) {
        throw ConfigError(kReadOpenError + path.string());
    }

    Json document;
    try {
        document = platform::base::parseBoundedJson<Json>(*text);
    } catch (const Json::parse_error& e) {
        throw ConfigError(kParseError + path.string() + " - " + e.what());
    } catch (const Json::out_of_range& e) {
        // A number beyond what a double holds (1e400) stops the lexer.
        const std::string key = keyBeforeOverflow(*text);
        throw ConfigError(OutOfRange(key.empty() ? std::string("?") : key, quotedToken(e.what())).what() +
                          std::string(" in ") + path.string());
    } catch (const Json::exception& e) {
        throw ConfigError(kParseError + path.string() + " - " + e.what());
    }

    CardConfig config;
    try {
        config.version = readInt(document, "version");

        const Json& ptp = document.at("ptp");
        config.ptp.announceReceiptTimeout = readInt(ptp, "announceReceiptTimeout");
        config.ptp.domainNumber = readInt(ptp, "domainNumber");
        config.ptp.logAnnounceInterval = readInt(ptp, "logAnnounceInterval");
        config.ptp.logDelayReqInterval = readInt(ptp, "logDelayReqInterval");
        config.ptp.unicast_delay_req = readInt(ptp, "unicast_delay_req");

        config.devices = document.at("devices").get<std::vector<DeviceConfig>>();

        const Json& mactun = document.at("mactun");
        config.mactun.ip_addr = readText(mactun, "ip_addr");
        config.mactun.server_port = readInt(mactun, "server_port");
    } catch (const OutOfRange& e) {
        throw ConfigError(e.what() + std::string(" in ") + path.string());
    } catch (const Json::exception& e) {
        throw ConfigError(kDeserializeError + e.what());
    }
    config.source_ = std::move(document);
    return config;
}

Json CardConfig::toJson() const
{
    auto port = [](const MacEthConfig& p) {
        Json j = Json::object();
        j["ip_addr"] = p.ip_addr;
        j["netmask"] = p.netmask;
        j["tos"] = p.tos;
        j["ttl"] = p.ttl;
        j["vlan_id"] = p.vlan_id;
        return j;
    };

    Json document = Json::object();
    document["version"] = version;

    Json& p = document["ptp"];
    p = Json::object();
    p["announceReceiptTimeout"] = ptp.announceReceiptTimeout;
    p["domainNumber"] = ptp.domainNumber;
    p["logAnnounceInterval"] = ptp.logAnnounceInterval;
    p["logDelayReqInterval"] = ptp.logDelayReqInterval;
    p["unicast_delay_req"] = ptp.unicast_delay_req;

    Json list = Json::array();
    for (const DeviceConfig& device : devices) {
        Json element = Json::object();
        element["device_id"] = device.device_id;
        element["chip_id"] = device.chip_id;
        element["maceth0"] = port(device.maceth0);
        element["maceth1"] = port(device.maceth1);
        list.push_back(std::move(element));
    }
    document["devices"] = std::move(list);

    Json& m = document["mactun"];
    m = Json::object();
    m["ip_addr"] = mactun.ip_addr;
    m["server_port"] = mactun.server_port;
    return document;
}

void CardConfig::save_to_file(const std::filesystem::path& path) const
{
    // Texts only ever come from a parsed file, so they are valid UTF-8;
    // replacing a bad byte keeps dump() from throwing all the same.
    const std::string text =
        toJson().dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
    writeFileAtomically(path, text);
}

std::optional<int> netmaskPrefixLength(std::string_view netmask)
{
    const std::string text(netmask);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return std::popcount(static_cast<uint32_t>(address.s_addr));
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    const std::string shown = path.string();
    std::error_code ec;

    // Replace what a symbolic link points at, not the link itself.
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) {
            target = std::move(resolved);
        }
    }

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        throw ConfigError(kWriteOpenError + shown);
    }

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const std::string base = "." + target.filename().string() + ".tmp-";

    // O_EXCL with a name nobody else uses; the mode 0666 lets the umask
    // decide for a new file, as a plain create would.
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        const auto stamp = static_cast<uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        temp = folder / (base + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(stamp % 1000000));
        const int opened = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened < 0 && errno != EEXIST) {
            break;
        }
        fd = UniqueFd(opened);
    }
    if (!fd.valid()) {
        throw ConfigError(kWriteOpenError + shown);
    }

    auto fail = [&]() {
        fd.reset();
        ::unlink(temp.c_str());
        throw ConfigError(kWriteError + shown);
    };

    if (exists) {
        // Keep the file's owner and permissions; only root can give a file
        // away, and not being able to is no reason to lose the write.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Left as created.
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
            fail();
        }
    }

    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail();
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        fail();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        fail();
    }

    // Make the rename itself survive a power cut. Best effort: the new file
    // is already in place, so a failure here is not reported.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
}

}  // namespace zir::config
