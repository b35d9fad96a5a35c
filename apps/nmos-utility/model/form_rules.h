#pragma once
// The rules behind the NMOS application's forms, kept apart from any
// widget so that they are tested on their own: trimming, integer parsing,
// the node configuration sheet's loading, validation and change
// dictionary, the host's IPv4 addresses, and the texts and symbols of the
// main window's status rows and of the media formats.
//
// Threads: plain functions and values; the views call them on the main
// thread.

#include "apps/nmos-utility/model/nmos_daemon_client_model.h"
#include "platform/xpc/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory {

// `text` without leading and trailing space separators (Unicode general
// category Zs, read as UTF-8) and horizontal tabs; line breaks stay.
std::string trimmed(std::string_view text);

// An optional single sign and one or more ASCII digits, nothing else, that
// fits a signed 64-bit integer.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The text a property-list number shows as: whole numbers in plain decimal
// digits. Nothing for a value that is no number.
std::optional<std::string> numberText(const platform::xpc::Value& value);

// The host's IPv4 addresses: up, not loopback, each listed once at its
// first place, in the order the system lists the interfaces.
std::vector<std::string> hostIPv4Addresses();

// The host's name for the node label, or "Mac Node" when it has none.
std::string hostLocalizedName();

// The fields of the node configuration sheet.
struct NodeConfigurationForm {
    std::string nodeLabel;
    std::string nodeDescription = "Pellory NMOS Node";
    std::string httpPort = "8000";
    std::string registryIP;
    std::string registryPort;
    std::string advertisedIP;  // empty: "Default (automatic)"
    std::vector<std::string> availableIPs;

    // Fills the fields from the daemon's configuration; a missing key or a
    // value of another kind keeps the field, except the label, which then
    // takes `hostName`.
    void load(const platform::xpc::Dictionary& configuration, const std::string& hostName,
              std::vector<std::string> hostAddresses);
    bool isValid() const;
    // The change dictionary Apply sends, or nothing when the HTTP port does
    // not parse. Blank optional fields go as null, which removes the key.
    std::optional<platform::xpc::Dictionary> changeDictionary() const;
};

// The symbol, tint and text of a status row.
enum class StatusSymbol { questionmark, checkmark, xmark };
enum class StatusTint { secondary, green, red };
struct StatusRow {
    StatusSymbol symbol;
    StatusTint tint;
    std::string text;
    bool operator==(const StatusRow&) const = default;
};
StatusRow daemonStatusRow(PelloryNMOSDaemonClientModel::ConnectionState state);
StatusRow nodeStatusRow(PelloryNMOSDaemonClientModel::ConnectionState state, bool isConnected, bool isConfigured);

// A dictionary on one line, each key with its value; line breaks and other
// control characters in keys and texts are written as escapes, so that a
// parsed SDP file's values cannot break the line.
std::string oneLineText(const platform::xpc::Dictionary& dictionary);

// "Video (-20/22)", "Audio (-30)", "ANC (-40)", "Data (-41)".
std::string displayLabel(PelloryNMOSDaemonClientModel::MediaFormat format);

}  // namespace pellory
