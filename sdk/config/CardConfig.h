#pragma once
// The card SDK's copy of hps_boot.json: the PTP settings shared by all
// cards, each card's HPS interfaces and the host tunnel network.
//
// Thread model: plain values with no internal locking. A CardConfig may be
// read from several threads at once; whoever changes one must keep readers
// away (the C API does so by not letting its open/save calls overlap any
// other call). load_from_file and save_to_file touch only their own file and
// are reentrant.
//
// Errors: load_from_file and save_to_file throw ConfigError carrying the
// complete message text ("Error: Could not open JSON file for reading: ...",
// ...). Nothing else escapes them. The C boundary catches ConfigError and
// turns it into ZIR_ERR_INTERNAL; a failed load never touches the caller's
// previous configuration, and a failed save leaves the file as it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zir::config {

// A failure of the reader or the writer. what() is the full message, ready
// to be logged as it stands.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PtpConfig {
    int32_t announceReceiptTimeout = 0;  // 0..255
    int32_t domainNumber = 0;            // 0..255
    int32_t logAnnounceInterval = 0;     // log2 of seconds, -128..127
    int32_t logDelayReqInterval = 0;     // log2 of seconds, -128..127
    int32_t unicast_delay_req = 0;       // 0 or 1

    bool operator==(const PtpConfig&) const = default;
};

// One HPS interface ("maceth0" primary port, "maceth1" secondary port).
struct MacEthConfig {
    std::string ip_addr;  // dotted-decimal IPv4
    std::string netmask;  // dotted-decimal, e.g. "255.255.255.0"
    int32_t tos = 0;      // IP type of service of PTP packets, 0..255
    int32_t ttl = 0;      // IP time to live of PTP packets, 0..255
    int32_t vlan_id = 0;  // 0..4095, 0 for none

    bool operator==(const MacEthConfig&) const = default;
};

// One card.
struct DeviceConfig {
    int32_t device_id = 0;  // card index given to the card's PCI functions
    std::string chip_id;    // "0x" + lower-case hex, empty until the card booted
    MacEthConfig maceth0;
    MacEthConfig maceth1;

    bool operator==(const DeviceConfig&) const = default;
};

// The host tunnel network: card i's HPS gets ip_addr with its last octet
// replaced by 4 * i + 2.
struct MactunConfig {
    std::string ip_addr;
    int32_t server_port = 0;  // HPS REST port

    bool operator==(const MactunConfig&) const = default;
};

class CardConfig {
public:
    int32_t version = 0;
    PtpConfig ptp;
    std::vector<DeviceConfig> devices;
    MactunConfig mactun;

    // The fixed location of hps_boot.json below the installation root.
    static std::string getPath();

    // Reads and checks `path`. Throws ConfigError with the message text on a
    // missing/unreadable file, a JSON syntax error, or a required key that is
    // missing or of the wrong type. Keys it does not know are ignored here
    // but kept in sourceDocument().
    static CardConfig load_from_file(const std::filesystem::path& path);

    // Replaces `path` with this configuration: exactly the keys above, in
    // their fixed order, pretty-printed with 4 spaces and one line end. The
    // file is replaced atomically (temporary file in the same folder, fsync,
    // rename), so a failure leaves the previous file intact. Throws
    // ConfigError on failure.
    void save_to_file(const std::filesystem::path& path) const;

    // The document this configuration writes (the keys the SDK holds, in
    // file order).
    nlohmann::ordered_json toJson() const;

    // The whole document as it was read by load_from_file, unknown keys
    // included ("itb_path", "rp_filter", "hps_access", ...); null for a
    // configuration that was not loaded from a file. It is not updated when
    // the fields above change: it is there so that a writer that must keep
    // keys the SDK does not hold can start from it.
    const nlohmann::ordered_json& sourceDocument() const { return source_; }

    // Equality over the SDK's values; the source document is not compared.
    bool operator==(const CardConfig& other) const
    {
        return version == other.version && ptp == other.ptp && devices == other.devices &&
               mactun == other.mactun;
    }

private:
    nlohmann::ordered_json source_;
};

// Prefix length of a dotted-decimal IPv4 netmask: its number of set bits
// ("255.255.254.0" -> 23). A mask with holes is counted the same way.
// nullopt when `netmask` is not a dotted-decimal IPv4 address.
std::optional<int> netmaskPrefixLength(std::string_view netmask);

// Writes `content` to `path` through a temporary file in the same folder,
// fsync and rename, so that readers see either the old or the new file,
// never a part. An existing file keeps its permission bits (a new one gets
// 0666 less the umask). A symbolic link at `path` is followed and its target
// replaced. Throws ConfigError: "Error: Could not open JSON file for
// writing: <path>" when the temporary file cannot be made (missing or
// read-only folder, `path` a folder), "Error: Could not write JSON file:
// <path>" when writing, syncing or renaming fails.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace zir::config
