/*
 * Boots the processor of a card from a firmware image and boot arguments, copied over by DMA and
 * confirmed through a response register. readJson turns the JSON document into one record per
 * device, each with its argument text, and most later calls act on the record chosen as current.
 * The order is: open_config, choose a record by chip id, map its registers with set_pci_address,
 * size and hand over two buffers, copy_start to fill them, dma_start to send them, update_config
 * to write the result back. Malformed input throws BootConfigError; most other failures return -1,
 * often with the reason in lastError_.
 */
#include "tools/copyEngine/copyEngine.h"
#include "platform/base/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/base/bounded_json.h"
#include "sdk/config/CardConfig.h"
#include "sdk/log/zirLog.h"

using ordered_json = nlohmann::ordered_json;

// Set from the signal handler and polled by dma_reg_ctrl and waitResponse, which both give up with
// -1 once they see it. Static, because a signal handler has no object to work on.
std::atomic<bool> copyEngine::mg_int_signal{false};

namespace {

std::atomic<int> gSignalNumber{0};

constexpr std::size_t kMagicLength = 17;  // "HPSFirmwareHeader"
// The magic fills bytes 0 to 26 of a 32-byte frame, and the length word of that frame starts at
// byte 28. A longer magic would run into it.
constexpr std::size_t kBootArgMagicLength = 27;

// Empty parts are kept, so "1..3" gives "1", "" and "3"; an empty text gives no parts at all. The
// callers that count on exactly four parts rely on this to notice a missing octet.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    // getline drops an empty last part ("1.2.3." has four parts).
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// Integer division does the rounding: 100 with a multiple of 64 gives 163 / 64 = 2, so 128, while
// 128 stays 128. A multiple of 0 returns the value as it is instead of dividing by zero. The sum
// before the division must fit in 64 bits.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t multiple)
{
    if (multiple == 0) {
        return value;
    }
    return (value + multiple - 1) / multiple * multiple;
}

// Writes exactly four bytes, lowest first, by shifting, so the result depends neither on the byte
// order of the host nor on the alignment of `out`.
void putLe32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::string plural(std::uint64_t size)
{
    return size == 1 ? " byte" : " bytes";
}

// The SDK's reader words its refusals the same way.
const std::string kDeserializeError = "Error during JSON deserialization: ";

std::string inFile(const std::string& file)
{
    return file.empty() ? std::string() : " in " + file;
}

// Runs `read` and turns the JSON library's type errors into a message that
// names the key and the file.
template <class Read>
auto withKey(const std::string& key, const std::string& file, Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const nlohmann::json::exception& e) {
        // The base class of the library's exceptions is caught, so a key that at() does not find
        // is reported in the same form as a value of the wrong type.
        throw BootConfigError(kDeserializeError + "key '" + key + "'" + inFile(file) + ": " + e.what());
    }
}

std::string readText(const ordered_json& object, const std::string& key, const std::string& file)
{
    return withKey(key, file, [&] { return object.at(key).get<std::string>(); });
}

// The object at `key`, which must be one when present.
const ordered_json& objectAt(const ordered_json& parent, const std::string& key, const std::string& file)
{
    // at() throws the library's own exception when the key is absent, so callers test contains()
    // first. The reference returned points into `parent` and lives only as long as it does.
    const ordered_json& value = parent.at(key);
    if (!value.is_object()) {
        throw BootConfigError(kDeserializeError + "key '" + key + "'" + inFile(file) + ": type must be object, but is "
                              + value.type_name());
    }
    return value;
}

template <class T>
T readField(const ordered_json& object, const std::string& key, const char* range, const std::string& file)
{
    // The limits of T are checked before the cast, so the cast cannot change a number. T must be a
    // type whose limits fit in std::int64_t, since that is how they are passed on.
    return static_cast<T>(readBootNumber(object, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         range, file));
}

}  // namespace

// ---- free functions -----------------------------------------------------------

namespace {

// The whole text is (\d{1,3}\.){3}\d{1,3}: four groups of one to three
// ASCII digits joined by dots.
bool dottedQuadForm(const std::string& text)
{
    int groups = 0;
    std::size_t i = 0;
    while (groups < 4) {
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3) {
            return false;
        }
        ++groups;
        if (groups < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    // Anything left after the fourth group, such as a port or a blank, makes the text invalid.
    return i == text.size();
}

}  // namespace

bool isValidLocalAddress(const std::string& address)
{
    // Must come first: it guarantees four parts of one to three digits, so the indexing and
    // std::stoi below cannot fail.
    if (!dottedQuadForm(address)) {
        return false;
    }
    int octet[4] = {};
    const std::vector<std::string> parts = split(address, '.');
    for (int i = 0; i < 4; ++i) {
        octet[i] = std::stoi(parts[static_cast<std::size_t>(i)]);
        if (octet[i] > 255) {
            return false;
        }
    }
    if (address == "127.0.0.1") {
        return true;
    }
    if (octet[0] == 10) {
        return true;
    }
    if (octet[0] == 172 && octet[1] >= 16 && octet[1] <= 31) {
        return true;
    }
    return octet[0] == 192 && octet[1] == 168;
}

std::uint8_t netmaskPrefix(const std::string& netmask)
{
    int bits = 0;
    for (const std::string& part : split(netmask, '.')) {
        // A part that is not a number raises std::invalid_argument.
        const int value = std::stoi(part);
        bits += __builtin_popcount(static_cast<unsigned>(value) & 0xFFu);
    }
    return static_cast<std::uint8_t>(bits);
}

// Reads a number that must lie in [min, max], both included, and throws BootConfigError with the
// key, the value and the name of the range when it does not. The range is tested on the type the
// JSON library stored, before any conversion could wrap the value. A missing key raises the
// library's exception from at(), so callers check contains() first.
std::int64_t readBootNumber(const ordered_json& object, const std::string& key, std::int64_t min, std::int64_t max,
                            const char* range, const std::string& file)
{
    const ordered_json& value = object.at(key);
    bool fits = true;
    // Tested before is_number_integer(), which is true for unsigned values too. In the other order
    // a value above the signed 64-bit maximum would be read as a negative number.
    if (value.is_number_unsigned()) {
        fits = max >= 0 && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
    } else if (value.is_number_integer()) {
        const std::int64_t n = value.get<std::int64_t>();
        fits = n >= min && n <= max;
    } else if (value.is_number_float()) {
        // Cut toward zero like the conversion below; NaN never fits.
        const double d = value.get<double>();
        // The bounds are one wider and exclusive because the fraction is dropped afterwards: with
        // 0 to 255, both 255.9 and -0.5 fit, as 255 and 0, while 256.0 does not.
        fits = d > static_cast<double>(min) - 1.0 && d < static_cast<double>(max) + 1.0;
    }
    if (!fits) {
        throw BootConfigError(kDeserializeError + "value of key '" + key + "' (" + value.dump() + ") is out of the "
                              + range + " range" + inFile(file));
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;  // as the SDK's 32-bit conversion reads it
    }
    // Text, null, arrays and objects make the library raise its type error.
    return withKey(key, file, [&] { return value.get<std::int64_t>(); });
}

// Fills `out` from the object at `key`, leaving each field the object lacks as it was, so defaults
// survive. A missing key or a value that is not an object is passed over in silence; readJson
// therefore checks the types of the device ports itself before calling this.
void json_parse_if(const ordered_json& parent, const std::string& key, hps_if_t& out, const std::string& file)
{
    if (!parent.is_object() || !parent.contains(key)) {
        return;
    }
    const ordered_json& object = parent.at(key);
    if (!object.is_object()) {
        return;
    }
    if (object.contains("ip_addr")) {
        const std::string address = readText(object, "ip_addr", file);
        out.ip_addr = isValidLocalAddress(address) ? address : "0.0.0.0";
    }
    if (object.contains("netmask")) {
        const std::string netmask = readText(object, "netmask", file);
        try {
            out.netmask = netmaskPrefix(netmask);
        } catch (const std::logic_error&) {
            // std::stoi's invalid_argument and out_of_range.
            throw BootConfigError(kDeserializeError + "value of key 'netmask' (" + ordered_json(netmask).dump()
                                  + ") is not a dotted netmask" + inFile(file));
        }
    }
    if (object.contains("ttl")) {
        out.ttl = readField<std::uint8_t>(object, "ttl", "8-bit unsigned integer", file);
    }
    if (object.contains("tos")) {
        out.tos = readField<std::uint8_t>(object, "tos", "8-bit unsigned integer", file);
    }
    if (object.contains("vlan_id")) {
        out.vlan_id = readField<std::uint16_t>(object, "vlan_id", "16-bit unsigned integer", file);
    }
    if (object.contains("server_port")) {
        out.server_port = readField<std::uint16_t>(object, "server_port", "16-bit unsigned integer", file);
    }
}

std::string replaceFourthOctet(const std::string& address, int value)
{
    if (value < 0 || value > 255) {
        throw std::invalid_argument("newValue must be between 0 and 255");
    }
    const std::vector<std::string> parts = split(address, '.');
    if (parts.size() != 4) {
        throw std::invalid_argument("Invalid IPv4 address format");
    }
    return parts[0] + "." + parts[1] + "." + parts[2] + "." + std::to_string(value);
}

std::string incrementLastOctet(const std::string& address)
{
    const std::vector<std::string> parts = split(address, '.');
    if (parts.size() != 4) {
        throw std::invalid_argument("Invalid IP address format");
    }
    int octet[4] = {};
    for (int i = 0; i < 4; ++i) {
        octet[i] = std::stoi(parts[static_cast<std::size_t>(i)]);
        if (octet[i] < 0 || octet[i] > 255) {
            throw std::invalid_argument("Invalid IP address: out of range");
        }
    }
    if (octet[3] == 255) {
        throw std::invalid_argument("Last octet cannot be incremented beyond 255");
    }
    return parts[0] + "." + parts[1] + "." + parts[2] + "." + std::to_string(octet[3] + 1);
}

// Lower-case hexadecimal without leading zeros: 26 gives "0x1a". set_config_chip_id compares this
// text as it stands, so a chip_id in the configuration matches only when spelled the same way;
// "0x001A" does not.
std::string formatChipId(std::uint64_t chip_id)
{
    return fmt::format("0x{:x}", chip_id);
}

// ---- copyEngine ---------------------------------------------------------------

copyEngine::copyEngine()
{
    // Stays installed for the rest of the process.
    ::signal(SIGINT, &copyEngine::siganlHandler);
}

copyEngine::~copyEngine() = default;

void copyEngine::siganlHandler(int signal)
{
    // Only async-signal-safe work here; the waits log the interruption.
    gSignalNumber.store(signal);
    // Stored after the signal number, so that whoever sees the flag set also reads the number that
    // belongs to it.
    mg_int_signal.store(true);
}

// Logs the interruption from ordinary code, since logging is not allowed in a signal handler.
// interruptLogged_ keeps it to one line per object, though several waits may notice the same
// signal.
void copyEngine::noteInterrupt()
{
    if (mg_int_signal.load() && !interruptLogged_) {
        interruptLogged_ = true;
        ZIRLOG_ERROR("Interrupt signal({}) received", gSignalNumber.load());
    }
}

// Returns -1 so that a caller can record the reason, log it and leave in one statement.
int copyEngine::fail(const std::string& reason)
{
    lastError_ = reason;
    ZIRLOG_ERROR("{}", reason);
    return -1;
}

int copyEngine::open_file(const std::string& path)
{
    if (firmware_.is_open()) {
        // Only one image is open at a time, so the former one is closed first. The state flags are
        // cleared as well, because closing a stream does not reset them. The path is remembered
        // even when opening fails.
        firmware_.close();
    }
    firmware_.clear();
    firmwarePath_ = path;
    if (path.empty()) {
        return -1;
    }
    firmware_.open(path, std::ios::in | std::ios::binary);
    return firmware_.is_open() ? 0 : -1;
}

namespace {

std::string firmwareOpenError(const std::string& path)
{
    return "cannot read the firmware image " + path + ": " + std::strerror(errno);
}

}  // namespace

int copyEngine::open_config(const std::string& json_path, const std::string& firmware_path, const bool& tunnel_zero)
{
    // Has to be set before readJson, which builds the argument text of each record through
    // dma_config_create, and that reads the flag.
    tunnelZero_ = tunnel_zero;
    if (json_path.empty() || firmware_path.empty()) {
        ZIRLOG_ERROR("Input json_length={} itb_length={}", json_path.size(), firmware_path.size());
        lastError_ = json_path.empty() ? "no boot configuration path" : "no firmware image path";
        return -1;
    }
    // Opened before the JSON is read. An "itb_path" in the document then replaces this image,
    // since readJson calls open_file again.
    if (open_file(firmware_path) != 0) {
        lastError_ = firmwareOpenError(firmware_path);  // before logging touches errno
        ZIRLOG_ERROR("Fail open ITB={}", firmware_path);
        return -1;
    }
    return readJson(json_path);
}

// Takes the firmware from "itb_path" in the document. Without that key no image is opened here,
// and the header is parsed only if one is open already.
int copyEngine::open_config(const std::string& json_path)
{
    if (json_path.empty()) {
        ZIRLOG_ERROR("Input JSON File Length={}", 0);
        lastError_ = "no boot configuration path";
        return -1;
    }
    return readJson(json_path);
}

// Builds the records in three steps: the settings all cards share go into a template, each element
// of "devices" becomes a record completed from it, and the open image is parsed last. A missing
// key, an empty list or an unusable tunnel address returns -1 with lastError_ set; a syntax error,
// a wrong type or a number out of range throws BootConfigError. Records are appended to configs_.
int copyEngine::readJson(const std::string& path)
{
    const auto refuse = [&](const std::string& logLine, const std::string& reason) {
        ZIRLOG_ERROR("{}", logLine);
        lastError_ = "cannot read the boot configuration " + path + ": " + reason;
        return -1;
    };
    std::string text;
    {
        platform::base::InputFile file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            // Taken before refuse() logs, since logging may change errno.
            const std::string why = std::strerror(errno);
            return refuse("Fail open JSON=" + path, why);
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // Reading to the end through iterators does not tell an I/O error from the end of the
        // file, so the stream is asked afterwards. Otherwise a half-read document would show up as
        // a JSON syntax error.
        if (file.bad()) {
            return refuse("Fail open JSON=" + path, "read error");
        }
    }
    ordered_json root;
    try {
        root = platform::base::parseBoundedJson<ordered_json>(text);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, too deep a document, numbers beyond a double.
        throw BootConfigError("Error: JSON parsing failed in " + path + " - " + e.what());
    }
    if (!root.is_object()) {
        return refuse("Not found key: mactun\n", "the document is not an object");
    }
    if (root.contains("itb_path")) {
        const std::string itb = readText(root, "itb_path", path);
        if (open_file(itb) != 0) {
            lastError_ = firmwareOpenError(itb);  // before logging touches errno
            ZIRLOG_ERROR("Fail open ITB={}\n", itb);
            return -1;
        }
    }
    if (!root.contains("mactun")) {
        return refuse("Not found key: mactun\n", "no key 'mactun'");
    }
    // Holds what the cards have in common, the tunnel and the PTP settings. PTP fields missing
    // from the document keep the defaults of device_config.
    device_config templ;
    json_parse_if(root, "mactun", templ.mactun, path);
    // Set after parsing, so a netmask or ttl given in the document is overridden. The prefix of 30
    // agrees with the four addresses each card is given further down.
    templ.mactun.netmask = 30;
    templ.mactun.ttl = 64;
    if (!isValidLocalAddress(templ.mactun.ip_addr)) {
        const ordered_json& mactun = root.at("mactun");
        if (!mactun.is_object() || !mactun.contains("ip_addr")) {
            return refuse("Invalid JSON Format mactun\n", "key 'mactun' is not an object with 'ip_addr'");
        }
        const std::string address = readText(mactun, "ip_addr", path);
        return refuse("Invalid IP address mactun=" + address + "\n",
                      "'mactun' 'ip_addr' " + address + " is not a local IPv4 address");
    }
    if (!root.contains("ptp")) {
        return refuse("Not found key: ptp\n", "no key 'ptp'");
    }
    const ordered_json& ptp = objectAt(root, "ptp", path);
    if (ptp.contains("domainNumber")) {
        templ.domainNumber = readField<std::uint8_t>(ptp, "domainNumber", "8-bit unsigned integer", path);
    }
    if (ptp.contains("logAnnounceInterval")) {
        templ.logAnnounceInterval = readField<std::int8_t>(ptp, "logAnnounceInterval", "8-bit signed integer", path);
    }
    if (ptp.contains("announceReceiptTimeout")) {
        templ.announceReceiptTimeout =
            readField<std::uint8_t>(ptp, "announceReceiptTimeout", "8-bit unsigned integer", path);
    }
    if (ptp.contains("unicast_delay_req")) {
        templ.unicast_delay_req = readField<std::int8_t>(ptp, "unicast_delay_req", "8-bit signed integer", path);
    }
    if (ptp.contains("logDelayReqInterval")) {
        templ.logDelayReqInterval = readField<std::int8_t>(ptp, "logDelayReqInterval", "8-bit signed integer", path);
    }
    if (root.contains("version")) {
        // Not used here, but a file the SDK cannot read is no boot configuration either.
        readField<std::int32_t>(root, "version", "32-bit signed integer", path);
    }
    if (!root.contains("devices")) {
        return refuse("Not found key: devices\n", "no key 'devices'");
    }
    const ordered_json& devices = root.at("devices");
    // null, [] and {} all count as an empty list and are refused with -1. Any other value that is
    // not an array throws.
    if (devices.is_null() || ((devices.is_array() || devices.is_object()) && devices.empty())) {
        return refuse("Devices data is empty\n", "key 'devices' is empty");
    }
    if (!devices.is_array()) {
        throw BootConfigError(kDeserializeError + "key 'devices' in " + path + ": type must be array, but is "
                              + devices.type_name());
    }
    // The last octet is 4 * i + 2, so the 64th card (i = 63) gets 254, and one more would need
    // 258.
    if (devices.size() > 64) {
        // Each card's HPS takes a /30 of the tunnel network's last octet.
        throw BootConfigError(kDeserializeError + "key 'devices' in " + path + ": " + std::to_string(devices.size())
                              + " devices, at most 64");
    }
    int i = 0;
    for (const auto& element : devices) {
        if (!element.is_object()) {
            throw BootConfigError(kDeserializeError + "element " + std::to_string(i) + " of key 'devices' in " + path
                                  + ": type must be object, but is " + element.type_name());
        }
        device_config record;
        for (const char* port : {"maceth0", "maceth1"}) {
            // json_parse_if would skip a port that is not an object and leave its defaults in
            // place. Here such a port is an error, while a port that is absent is not.
            if (element.contains(port)) {
                objectAt(element, port, path);
            }
        }
        json_parse_if(element, "maceth0", record.maceth0, path);
        json_parse_if(element, "maceth1", record.maceth1, path);
        if (element.contains("device_id")) {
            // The card index the driver keeps is 8 bits; -1 stands for none.
            record.device_id =
                static_cast<std::int32_t>(readBootNumber(element, "device_id", -1, 255, "card index (-1 to 255)", path));
        }
        if (element.contains("chip_id")) {
            record.chip_id = readText(element, "chip_id", path);
        }
        if (element.contains("rp_filter")) {
            record.rp_filter = readField<std::int32_t>(element, "rp_filter", "32-bit signed integer", path);
        }
        if (element.contains("force_igmp_version")) {
            record.igmp_version = readField<std::int32_t>(element, "force_igmp_version", "32-bit signed integer", path);
        }
        record.domainNumber = templ.domainNumber;
        record.logAnnounceInterval = templ.logAnnounceInterval;
        record.announceReceiptTimeout = templ.announceReceiptTimeout;
        record.unicast_delay_req = templ.unicast_delay_req;
        record.logDelayReqInterval = templ.logDelayReqInterval;
        // Copies the whole tunnel block, so it must come before the address for this card is set;
        // in the other order each card would keep the address of the template.
        record.mactun = templ.mactun;
        // The HPS of element i lives at .4i+2 of its own /30 network.
        record.mactun.ip_addr = replaceFourthOctet(templ.mactun.ip_addr, 4 * i + 2);
        // Comes last because the text is made from the fields above. A field changed later does
        // not reach the card until the text is built again.
        dma_config_create(record);
        configs_.push_back(std::move(record));
        ++i;
    }
    if (firmware_.is_open()) {
        try {
            // Finds where the image starts and how long it is. Errors of the parser do not name
            // the file, so they are rethrown with its path in front.
            itbSize_ = parse_firmware_file_header();
        } catch (const std::exception& e) {
            throw BootConfigError("firmware image " + firmwarePath_ + ": " + e.what());
        }
    }
    return 0;
}

// Makes the record of this chip current. If none bears the id, the first record without one is
// claimed for it; if there is none of those either, -1 is returned and the current record stays as
// it was. The argument text does not contain the chip id, so it need not be rebuilt.
int copyEngine::set_config_chip_id(std::uint64_t chip_id)
{
    const std::string text = formatChipId(chip_id);
    for (std::size_t i = 0; i < configs_.size(); ++i) {
        if (configs_[i].chip_id == text) {
            current_ = i;
            hasCurrent_ = true;
            ZIRLOG_INFO("Load config({:016X})", chip_id);
            return 0;
        }
    }
    // A second pass, so that a match anywhere in the list wins over a blank record that stands
    // before it. With one merged loop a known chip could claim an entry meant for another card.
    for (std::size_t i = 0; i < configs_.size(); ++i) {
        if (configs_[i].chip_id.empty()) {
            configs_[i].chip_id = text;
            current_ = i;
            hasCurrent_ = true;
            ZIRLOG_INFO("Set config({:016X})", chip_id);
            return 0;
        }
    }
    return -1;
}

// Derives a record for a card the configuration does not list: port addresses one above those of
// `base`, the next tunnel address and a free device id. It throws std::invalid_argument when an
// address cannot be raised, for example at .255, and nothing has been appended by then.
int copyEngine::add_config_chip_id(std::uint64_t chip_id, const device_config& base)
{
    // `base` may be an element of configs_, so it is copied here and not used after push_back,
    // which may move the elements.
    device_config record = base;
    record.chip_id = formatChipId(chip_id);
    record.maceth0.ip_addr = incrementLastOctet(base.maceth0.ip_addr);
    record.maceth1.ip_addr = incrementLastOctet(base.maceth1.ip_addr);
    // The address, the register mapping and the boot state belong to the card of `base` and must
    // not pass to the new one.
    record.pci_address = 0;
    record.regs.reset();
    record.boot_done = false;
    std::set<std::int32_t> used;
    for (const device_config& other : configs_) {
        used.insert(other.device_id);
    }
    // The id of `base` is counted as taken even if `base` is not in configs_. The loop below then
    // finds the lowest free id from 0 up: with 0, 1 and 3 in use it gives 2.
    used.insert(record.device_id);
    std::int32_t id = 0;
    while (used.count(id) != 0) {
        ++id;
    }
    record.device_id = id;
    // Follows the numbering of readJson: with three records present the new one has index 3 and
    // the tunnel address ends in 14. At index 64 the octet would be 258, and replaceFourthOctet
    // throws.
    const int index = static_cast<int>(configs_.size());  // its index once appended
    record.mactun.ip_addr = replaceFourthOctet(record.mactun.ip_addr, 4 * index + 2);
    dma_config_create(record);
    configs_.push_back(std::move(record));
    current_ = configs_.size() - 1;
    hasCurrent_ = true;
    ZIRLOG_INFO("Add config({:016X})", chip_id);
    return 0;
}

// Appends a record with default values and makes it current, so that registers can be mapped
// without a configuration. No argument text is built for it here.
int copyEngine::set_empty_config()
{
    configs_.emplace_back();
    current_ = configs_.size() - 1;
    hasCurrent_ = true;
    return 0;
}

// Stores the address in the current record and maps the registers, so a record must have been
// chosen before. An address of 0 counts as not set, and cpeng_init refuses it.
ofs_cpeng_t* copyEngine::set_pci_address(std::uint64_t address)
{
    if (!hasCurrent_) {
        ZIRLOG_ERROR("Mapping is required first using set_pci_address()");
        return nullptr;
    }
    current().pci_address = address;
    return cpeng_init();
}

ofs_cpeng_t* copyEngine::cpeng_init()
{
    if (!hasCurrent_ || current().pci_address == 0) {
        ZIRLOG_ERROR("Mapping is required first using set_pci_address()");
        return nullptr;
    }
    current().regs = ofs_cpeng_init(current().pci_address);
    return current().regs.get();
}

// The gate to the registers: returns null, with a log line, unless a record is current and mapped.
// readReg, writeReg and the helpers on them use the mapping without a check, so a method that
// calls them has to pass through here first.
ofs_cpeng_t* copyEngine::table()
{
    if (!hasCurrent_ || !current().regs) {
        ZIRLOG_ERROR("Mapping is required first using set_pci_address()");
        return nullptr;
    }
    return current().regs.get();
}

std::uint64_t copyEngine::readReg(std::uint64_t offset)
{
    const ofs_cpeng_t& t = *current().regs;
    return t.port->read64(t.at(offset));
}

void copyEngine::writeReg(std::uint64_t offset, std::uint64_t value)
{
    const ofs_cpeng_t& t = *current().regs;
    t.port->write64(t.at(offset), value);
}

// Replaces the low 32 bits and writes the upper half back as it was read: 0xAAAAAAAA00000000 with
// a value of 0x10 becomes 0xAAAAAAAA00000010. Bits of `value` above 32 are dropped.
void copyEngine::writeLow32(std::uint64_t offset, std::uint64_t value)
{
    const std::uint64_t old = readReg(offset);
    writeReg(offset, (old & 0xFFFFFFFF00000000ull) | (value & 0xFFFFFFFFull));
}

void copyEngine::setBit0(std::uint64_t offset)
{
    writeReg(offset, readReg(offset) | 1u);
}

std::uint32_t copyEngine::cpeng_get_transfer_size()
{
    if (table() == nullptr) {
        return 0;
    }
    static constexpr std::uint32_t kChunk[4] = {64, 128, 512, 1024};
    // The two low bits of the register pick the size, so 2 means 512 bytes. The sizes are all
    // powers of two, which the remainder mask in dma_execute depends on. The 0 returned when
    // nothing is mapped is never a valid size.
    return kChunk[readReg(cpeng::CE_DATA_REQ_LIMIT) & 0x3];
}

// Tells the caller how large the two buffers must be. An output is left untouched when its part is
// not ready, so callers should set both to 0 beforehand. Sizes are rounded up to whole transfers:
// arguments of 200 bytes need a block of 288, which becomes 384 with transfers of 128.
void copyEngine::get_memory_size(std::uint64_t& image_size, std::uint64_t& config_size)
{
    const std::uint32_t chunk = cpeng_get_transfer_size();
    if (chunk == 0) {
        return;
    }
    if (firmware_.is_open()) {
        image_size = roundUp(itbSize_, chunk);
    }
    if (hasCurrent_ && !current().bootarg.empty()) {
        config_size = roundUp(bootArgBlockSize(current().bootarg.size()), chunk);
    }
}

// Needed before copy_start and dma_start. Within a block, host_address is where copy_start writes
// and device_address is where the DMA reads, so both must refer to the same memory.
void copyEngine::set_memory_info(write_block_t& image, write_block_t& config)
{
    image_ = image;
    config_ = config;
}

bool copyEngine::is_already_run()
{
    if (table() == nullptr) {
        // Without a mapping the state is unknown, and the answer is "running", so a caller that
        // boots only idle cards leaves this one alone.
        return true;
    }
    return cpeng::rspAlreadyRunning(readReg(cpeng::HPS2HOST_RSP));
}

std::uint64_t copyEngine::bootArgBlockSize(std::uint64_t length)
{
    // The text rounded up to 32 bytes, plus a frame of 32 bytes before and after it: 33 bytes give
    // 128 / 32 * 32 = 128, that is 32 + 64 + 32.
    return (length + 95) / 32 * 32;
}

// Lays out an opening frame, the text from byte 32 and a closing frame at blockEnd. Both frames
// carry blockEnd as their length word: for 33 bytes of text it is 64 + 32 = 96, and the block ends
// at 128. `out` must have room for bootArgBlockSize(length) bytes. Padding after the text is not
// written.
void copyEngine::write_bootarg_block(const std::string& text, std::uint8_t* out)
{
    const std::uint64_t length = text.size();
    const std::uint32_t blockEnd = static_cast<std::uint32_t>(roundUp(length, 32) + 32);  // L
    std::memcpy(out, kBootArgMagicBegin, kBootArgMagicLength);
    putLe32(out + 28, blockEnd);
    std::memcpy(out + 32, text.data(), length);
    std::memcpy(out + blockEnd, kBootArgMagicEnd, kBootArgMagicLength);
    putLe32(out + blockEnd + 28, blockEnd);
}

// Fills the two host buffers and does not touch the card. It needs an open image whose header was
// parsed, a current record with argument text, and the blocks given to set_memory_info.
int copyEngine::copy_start()
{
    if (image_.size == 0 || !firmware_.is_open() || !hasCurrent_ || current().bootarg.empty()) {
        return -1;
    }
    const std::string& text = current().bootarg;
    // The buffers were sized by get_memory_size; refuse anything that would
    // not fit rather than write past them.
    if (itbSize_ > image_.size || bootArgBlockSize(text.size()) > config_.size || image_.host_address == 0
        || config_.host_address == 0) {
        ZIRLOG_ERROR("Fail copy: buffers too small (image={} itb={} config={} block={})", image_.size, itbSize_,
                     config_.size, bootArgBlockSize(text.size()));
        return -1;
    }
    // An earlier read that reached the end of the file leaves error flags behind, and seeking
    // would fail with them set. The seek then skips the version header, if the file has one.
    firmware_.clear();
    firmware_.seekg(static_cast<std::streamoff>(itbOffset_), std::ios::beg);
    firmware_.read(reinterpret_cast<char*>(image_.host_address), static_cast<std::streamsize>(itbSize_));
    // A file that became shorter after it was parsed is noticed here, before a partial image can
    // be sent.
    if (static_cast<std::uint64_t>(firmware_.gcount()) != itbSize_) {
        ZIRLOG_ERROR("Fail read ITB: {} of {} bytes", firmware_.gcount(), itbSize_);
        return -1;
    }
    write_bootarg_block(text, reinterpret_cast<std::uint8_t*>(config_.host_address));
    return 0;
}

// Runs a single transfer and waits for its end. Source, destination and size have to be in the
// registers before the start bit is set, since that sets the engine going with whatever they hold.
int copyEngine::dma_reg_ctrl(std::uint64_t destination, std::uint64_t source, std::uint64_t size)
{
    if (table() == nullptr) {
        return -1;
    }
    // The whole 64-bit source: DMA buffers may lie above 4 GiB.
    writeReg(cpeng::CE_SRC_ADDR, source);
    writeLow32(cpeng::CE_DST_ADDR, destination);
    writeLow32(cpeng::CE_XFER_SIZE, size);
    setBit0(cpeng::CE_START);
    std::uint64_t status = 0;
    do {
        ::usleep(10);
        status = readReg(cpeng::CE_DMA_STS) & 0x3;
    } while (status == cpeng::kDmaBusy && !mg_int_signal.load());
    // Read again after the loop: if the signal came during the transfer, it counts as failed even
    // when the engine finished, so dma_execute stops before the next piece.
    const bool interrupted = mg_int_signal.load();
    if (interrupted || status == cpeng::kDmaError) {
        noteInterrupt();
        ZIRLOG_ERROR("SIGINT={} CE_DMA_STS={}", interrupted ? 1 : 0, status);
        return -1;
    }
    return 0;
}

// Copies a block to the card in pieces of the size the engine is set to, moving both addresses on
// together and stopping at the first piece that fails. What was copied before a failure stays on
// the card.
int copyEngine::dma_execute(std::uint64_t card_address, const write_block_t& block)
{
    if (table() == nullptr) {
        ZIRLOG_ERROR("DMA transfer size is zero");
        return -1;
    }
    if (block.size == 0) {
        ZIRLOG_ERROR("Block size is zero");
        return -1;
    }
    const std::uint64_t response = readReg(cpeng::HPS2HOST_RSP);
    // Looked at before each block, so bit 2 must still be clear when dma_start comes here a second
    // time for the boot arguments. If it is set, nothing is copied.
    if ((response & (1u << 2)) != 0) {
        if (cpeng::rspAlreadyRunning(response)) {
            std::printf("Already run\n");
            std::fflush(stdout);
            ZIRLOG_ERROR("Already run");
        } else {
            std::printf("Fail status=0x%llx\n", static_cast<unsigned long long>(response));
            std::fflush(stdout);
            ZIRLOG_ERROR("Fail status=0x{:016X}", response);
        }
        return -1;
    }
    const std::uint64_t chunk = cpeng_get_transfer_size();
    // With pieces of 512 bytes, a block of 1300 gives two whole pieces and a remainder of 1300 &
    // 511 = 276, sent from offset 1024. Sizes from get_memory_size are multiples of the piece and
    // leave none.
    const std::uint64_t count = block.size / chunk;
    ZIRLOG_INFO("DMA Execute size={} count={}", block.size, count);
    for (std::uint64_t k = 0; k < count; ++k) {
        if (dma_reg_ctrl(card_address + k * chunk, block.device_address + k * chunk, chunk) != 0) {
            return -1;
        }
    }
    const std::uint64_t remainder = block.size & (chunk - 1);
    ZIRLOG_INFO("DMA Execute remainder={}", remainder);
    if (remainder != 0) {
        return dma_reg_ctrl(card_address + count * chunk, block.device_address + count * chunk, remainder);
    }
    return 0;
}

copyEngine::Answer copyEngine::imageAnswer(std::uint64_t response)
{
    // The two low bits answer for the image, and the value 2 means refused; 0x6 counts as refused
    // as well, because the higher bits are masked out.
    if ((response & 0x3) == 0x2) {
        return Answer::Rejected;
    }
    return cpeng::rspImageAccepted(response) ? Answer::Accepted : Answer::Pending;
}

copyEngine::Answer copyEngine::configAnswer(std::uint64_t response, bool ready)
{
    // Bits 2 and 3 answer for the boot arguments: 0x8 is a refusal, while 0xC, with both bits set,
    // is not. `ready` selects the test for a ready HPS in place of the one for accepted arguments.
    if ((response & 0xC) == 0x8) {
        return Answer::Rejected;
    }
    const bool accepted = ready ? cpeng::rspHpsReady(response) : cpeng::rspConfigAccepted(response);
    return accepted ? Answer::Accepted : Answer::Pending;
}

// Repeats the bit tests of imageAnswer and configAnswer, so a change there has to be made here
// too. The image is tested first and is the one named if both were refused.
std::string copyEngine::refusalText(std::uint64_t response)
{
    const std::string value = fmt::format(" (HPS2HOST_RSP=0x{:x})", response);
    if ((response & 0x3) == 0x2) {
        return "the HPS boot loader rejected the firmware image" + value;
    }
    if ((response & 0xC) == 0x8) {
        return "the HPS boot loader rejected the boot arguments" + value;
    }
    return "the HPS boot loader answered 0x" + fmt::format("{:x}", response);
}

// Polls the response register every 100 ms until `answer` calls the value accepted or rejected,
// the time runs out or a signal arrives. `step` names what is being waited for in the messages.
// The registers must be mapped, since readReg does not check.
template <class AnswerOf>
int copyEngine::waitResponse(AnswerOf answer, const char* step)
{
    const auto deadline = std::chrono::steady_clock::now() + responseTimeout_;
    for (;;) {
        if (mg_int_signal.load()) {
            noteInterrupt();
            lastError_ = std::string("interrupted while waiting for ") + step;
            return -1;
        }
        const std::uint64_t response = readReg(cpeng::HPS2HOST_RSP);
        switch (answer(response)) {
        case Answer::Accepted:
            return 0;
        case Answer::Rejected:
            return fail(refusalText(response));
        case Answer::Pending:
            // Leaves the switch only; the loop goes on to the deadline.
            break;
        }
        // Checked after the register was read, so there is at least one look even with a timeout
        // of zero, and an answer that arrives during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("no answer of the HPS boot loader to {} within {} ms (HPS2HOST_RSP=0x{:x})", step,
                                    responseTimeout_.count(), response));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Sends the image, announces it through IMG_XFR and waits for the verdict, then does the same with
// the boot arguments. The second part must not start before the image was accepted. copy_start has
// to have filled both buffers.
int copyEngine::dma_start()
{
    if (table() == nullptr) {
        return -1;
    }
    ZIRLOG_INFO("DMA boot image");
    const int imageResult = dma_execute(cpeng::kBootImageAddress, image_);
    if (imageResult != 0) {
        lastError_ = "copying the firmware image to the card failed";
        return imageResult;
    }
    ZIRLOG_INFO("DMA IMG_XFR to 1");
    writeReg(cpeng::IMG_XFR, cpeng::kImgXfrImageComplete);
    if (waitResponse([](std::uint64_t v) { return imageAnswer(v); }, "the firmware image") != 0) {
        // The loader acts on the edge of IMG_XFR: leave it cleared so that
        // the next boot's "image complete" is seen. Nothing was booted.
        writeReg(cpeng::IMG_XFR, cpeng::kImgXfrCleared);
        return -1;
    }
    // Cleared between the two announcements, so that the next value written is again a change the
    // loader can see.
    writeReg(cpeng::IMG_XFR, cpeng::kImgXfrCleared);
    ZIRLOG_INFO("DMA boot config");
    int configResult = dma_execute(cpeng::kBootConfigAddress, config_);
    if (configResult == 0) {
        ZIRLOG_INFO("DMA IMG_XFR to 7");
        writeReg(cpeng::IMG_XFR, cpeng::kImgXfrConfigComplete);
        // Waits until the arguments are accepted, not until the HPS is ready; that is what the
        // `false` selects. After success IMG_XFR keeps its last value, while a refusal or timeout
        // clears it for the next attempt.
        configResult = waitResponse([](std::uint64_t v) { return configAnswer(v, false); }, "the boot arguments");
        if (configResult != 0) {
            writeReg(cpeng::IMG_XFR, cpeng::kImgXfrCleared);
            return configResult;
        }
    } else {
        lastError_ = "copying the boot arguments to the card failed";
    }
    current().boot_done = true;
    return configResult;
}

std::uint64_t copyEngine::cpeng_get_rsp_shdw()
{
    // The 0 for an unmapped card looks the same as a register that reads 0, so callers that need
    // to tell them apart must check the mapping themselves.
    if (table() == nullptr) {
        return 0;
    }
    return readReg(cpeng::HPS2HOST_RSP);
}

// Reads from the mapping passed in, so it works without a current record and for cards other than
// the current one.
std::uint64_t copyEngine::cpeng_get_rsp_shdw(const ofs_cpeng_t* t)
{
    if (t == nullptr || !t->port) {
        ZIRLOG_ERROR("Mapping is required first using set_pci_address()");
        return 0;
    }
    return t->port->read64(t->at(cpeng::HPS2HOST_RSP));
}

void copyEngine::cpeng_set_img_xfr(const std::uint8_t& value)
{
    if (table() == nullptr) {
        return;
    }
    writeReg(cpeng::IMG_XFR, value);
}

void copyEngine::cpeng_soft_reset()
{
    if (table() == nullptr) {
        return;
    }
    setBit0(cpeng::CE_SOFT_RESET);
}

void copyEngine::dma_config_create(device_config& config)
{
    auto port = [](const char* name, const hps_if_t& item) {
        return fmt::format("{}={}/{},{},{},{} ", name, item.ip_addr, unsigned{item.netmask}, unsigned{item.vlan_id},
                           unsigned{item.ttl}, unsigned{item.tos});
    };
    std::string text = port("macethP", config.maceth0);
    text += port("macethS", config.maceth1);
    text += fmt::format("macptp={},{},{},{},{} ", unsigned{config.domainNumber}, int{config.logAnnounceInterval},
                        unsigned{config.announceReceiptTimeout}, int{config.unicast_delay_req},
                        int{config.logDelayReqInterval});
    // tunnelZero_ changes the text only. The record keeps its tunnel address, and update_config
    // writes that one to the JSON file.
    text += fmt::format("mactun={}/{},0,100us ", tunnelZero_ ? std::string("0.0.0.0") : config.mactun.ip_addr,
                        unsigned{config.mactun.netmask});
    // -1 stands for "not given": the item is then left out and the card is told nothing about it.
    if (config.rp_filter != -1) {
        text += fmt::format("rp_filter={} ", config.rp_filter);
    }
    if (config.igmp_version != -1) {
        text += fmt::format("igmp_version={} ", config.igmp_version);
    }
    // The terminating zero is made part of the string, so bootarg.size() counts it and it is
    // copied to the card with the text.
    text.push_back('\0');
    config.bootarg = std::move(text);
}

// Finds where the image begins and how long it is. The version header is optional: three lines,
// the first being the magic, a format version, a colon and an exponent n, and the header takes 2^n
// bytes. With "HPSFirmwareHeader1:12" and a file of 10000 bytes, the image starts at 4096 and has
// 5904 bytes. Without a header the whole file is the image. Errors are thrown as
// std::runtime_error.
std::uint64_t copyEngine::parse_firmware_file_header()
{
    std::string info = "HPS firmware\n";
    firmware_.clear();
    const std::streampos start = firmware_.tellg();
    firmware_.seekg(0, std::ios::end);
    const std::streampos end = firmware_.tellg();
    firmware_.seekg(start);
    if (end <= 0 || start < 0) {
        throw std::runtime_error("firmware file is empty");
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(end);

    std::uint64_t itbSize = fileSize;
    itbOffset_ = 0;
    char magic[kMagicLength] = {};
    firmware_.read(magic, kMagicLength);
    // A file shorter than the magic counts as one without a header, not as an error.
    const bool hasHeader = static_cast<std::size_t>(firmware_.gcount()) == kMagicLength
                           && std::memcmp(magic, m_MagicStr, kMagicLength) == 0;
    // A short read sets the end and failure flags, and the seeks below would do nothing until they
    // are cleared.
    firmware_.clear();
    if (hasHeader) {
        firmware_.seekg(0, std::ios::beg);
        std::string line1;
        std::string line2;
        std::string line3;
        if (!std::getline(firmware_, line1)) {
            throw std::runtime_error("HPS firmware version header: no header");
        }
        const std::size_t colon = line1.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("HPS firmware version header: no magic string");
        }
        if (colon + 1 == line1.size()) {
            throw std::runtime_error("HPS firmware version header: no header size");
        }
        const std::string before = line1.substr(0, colon);
        if (before.compare(0, kMagicLength, m_MagicStr) != 0 || before.size() < kMagicLength) {
            throw std::runtime_error("HPS firmware version header: invalid magic string(= \"" + before + "\")");
        }
        const std::string version = before.substr(kMagicLength);
        if (version.empty()) {
            throw std::runtime_error("HPS firmware version header: no header format version");
        }
        if (!std::getline(firmware_, line2)) {
            throw std::runtime_error("HPS firmware version header: no ITB version string");
        }
        if (!std::getline(firmware_, line3)) {
            throw std::runtime_error("HPS firmware version header: no ITB extra version/note string");
        }
        const std::string sizeText = line1.substr(colon + 1);
        // Automatic base: "0x" hexadecimal, a leading 0 octal, else decimal.
        std::size_t used = 0;
        unsigned long long exponent = 0;
        try {
            exponent = std::stoull(sizeText, &used, 0);
        } catch (const std::logic_error&) {
            used = 0;  // not a number, or beyond 64 bits
        }
        // std::stoull takes a minus sign and wraps the value around, so the sign has to be looked
        // for in the text. Characters after the number, such as a carriage return, are let
        // through, since `used` is only compared with 0.
        if (used == 0 || sizeText.find('-') != std::string::npos) {
            throw std::runtime_error("HPS firmware version header: invalid header size(= \"" + sizeText
                                     + "\"): not a number");
        }
        // The three lines and their newlines must fit in the header. Lines of 21, 10 and 5
        // characters need 39 bytes, so the exponent must be at least 6.
        const std::uint64_t minimum = line1.size() + line2.size() + line3.size() + 3;
        const std::string prefix = "HPS firmware version header: invalid header size(= \"" + sizeText + "\"(";
        if (exponent >= 64) {
            // 2^n does not fit 64 bits: larger than any file.
            throw std::runtime_error(prefix + "1 << " + std::to_string(exponent) + ")), < " + std::to_string(fileSize));
        }
        const std::uint64_t headerSize = std::uint64_t{1} << exponent;
        if (headerSize < minimum) {
            throw std::runtime_error(prefix + std::to_string(headerSize) + ")), < " + std::to_string(minimum));
        }
        // Equality is refused as well, since no byte would be left for the image.
        if (headerSize >= fileSize) {
            throw std::runtime_error(prefix + std::to_string(headerSize) + ")), < " + std::to_string(fileSize));
        }
        itbOffset_ = headerSize;
        firmware_.clear();
        firmware_.seekg(static_cast<std::streamoff>(headerSize), std::ios::beg);
        itbSize = fileSize - headerSize;
        info += "        header format version        : \"" + version + "\"\n";
        info += "        header size                  : " + std::to_string(headerSize) + plural(headerSize)
                + " (1 << \"" + sizeText + "\")\n";
        info += "        ITB version string           : \"" + line2 + "\"\n";
        info += "        ITB extra version/note string: \"" + line3 + "\"\n";
    } else {
        firmware_.seekg(start);
    }
    if (itbSize > kMaxItbSize) {
        // The buffer, the copy and the card's memory all end there; refuse
        // rather than cut the size or overwrite the boot arguments.
        throw std::runtime_error("ITB of " + std::to_string(itbSize) + plural(itbSize)
                                 + " is larger than the card takes (" + std::to_string(kMaxItbSize) + " bytes)");
    }
    info += "        ITB size                     : " + std::to_string(itbSize) + plural(itbSize) + "\n";
    std::fputs(info.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    itbSize_ = itbSize;
    return itbSize;
}

// Writes what was booted back to the configuration. The file is read afresh and only the entries
// of booted cards are changed, so other keys keep their values and their order. Work is done on
// the document in memory, and a failure before the final write leaves the file as it was.
int copyEngine::update_config(const std::string& json_path)
{
    if (json_path.empty()) {
        ZIRLOG_ERROR("Input JSON File Length={}", 0);
        return -1;
    }
    ordered_json root;
    {
        platform::base::InputFile in(json_path, std::ios::in | std::ios::binary);
        if (!in.is_open()) {
            lastError_ = "cannot write back " + json_path + ": " + std::strerror(errno);
            ZIRLOG_ERROR("Fail open JSON={}", json_path);
            return -1;
        }
        try {
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            root = platform::base::parseBoundedJson<ordered_json>(text);
        } catch (const std::exception& e) {
            lastError_ = "cannot write back " + json_path + ": " + e.what();
            ZIRLOG_ERROR("Fail parse JSON={}: {}", json_path, e.what());
            return -1;
        }
    }
    if (!root.is_object() || !root.contains("devices") || !root.at("devices").is_array()) {
        lastError_ = "cannot write back " + json_path + ": no array 'devices'";
        ZIRLOG_ERROR("Not found key: devices\n");
        return -1;
    }
    ordered_json& devices = root["devices"];
    try {
        // Numbers the network interfaces over the booted cards only: the first gets maceth0 and
        // maceth1, the second maceth2 and maceth3. A record that was skipped uses up no numbers.
        unsigned k = 0;
        for (const device_config& record : configs_) {
            if (!record.boot_done) {
                continue;
            }
            ordered_json* entry = nullptr;
            for (auto& element : devices) {
                if (!element.is_object()) {
                    continue;
                }
                auto matches = [&](const char* key, const std::string& address) {
                    // Checks each level before reading it, so an entry without the port or its
                    // address simply does not match. Addresses are compared as text, and one
                    // matching port is enough.
                    return element.contains(key) && element.at(key).is_object() && element.at(key).contains("ip_addr")
                           && element.at(key).at("ip_addr") == address;
                };
                if (matches("maceth0", record.maceth0.ip_addr) || matches("maceth1", record.maceth1.ip_addr)) {
                    entry = &element;
                    break;
                }
            }
            if (entry == nullptr) {
                // A card without an entry starts from a copy of the last one, so it takes over
                // settings not written below. The conditional expression makes that copy before
                // the array grows.
                devices.push_back(devices.empty() ? ordered_json::object() : devices.back());
                // Taken after push_back, which may move the elements and would leave an older
                // pointer dangling.
                entry = &devices.back();
                (*entry)["maceth0"]["ip_addr"] = record.maceth0.ip_addr;
                (*entry)["maceth1"]["ip_addr"] = record.maceth1.ip_addr;
            }
            (*entry)["chip_id"] = record.chip_id;
            (*entry)["device_id"] = record.device_id;
            // Created if absent; in an entry that has it, keys other than the three set here are
            // kept.
            ordered_json& access = (*entry)["hps_access"];
            access["ip_addr"] = record.mactun.ip_addr;
            access["port"] = static_cast<unsigned>(record.mactun.server_port);
            access["ifnames"] = ordered_json::array({"maceth" + std::to_string(k), "maceth" + std::to_string(k + 1)});
            k += 2;
        }
    } catch (const std::exception& e) {
        lastError_ = "cannot write back " + json_path + ": " + e.what();
        ZIRLOG_ERROR("Fail update JSON={}: {}", json_path, e.what());
        return -1;
    }
    try {
        // The text is produced in full before the file is replaced, so an error in dump() is
        // caught here with the old file still in place.
        zir::config::writeFileAtomically(json_path, root.dump(4));
    } catch (const std::exception& e) {
        lastError_ = e.what();
        ZIRLOG_ERROR("Fail open JSON={}", json_path);
        return -1;
    }
    return 0;
}
