#pragma once
// The logic of the IPv4 address input field, apart from any GUI: the input
// sanitiser, the prefix and address checks, the draft/commit state machine
// that keeps the page's value acceptable at every keystroke and settles on
// a complete address or "0.0.0.0" when focus leaves, and the two parsers
// the card management uses when it applies a port's settings.
//
// Thread model: main thread only; the handlers run synchronously, each
// change of `draft` or `text` running its handler before the call returns.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow {

class IPAddressTextField {
public:
    // The page's value: how to read it and how to store it.
    struct Binding {
        std::function<std::string()> get;
        std::function<void(std::string)> set;
    };

    IPAddressTextField(std::string title, Binding text);

    // Removes every character that is neither a number character nor ".",
    // then reduces each run of "." to one. Number characters include the
    // digits of other scripts (refused later by the prefix check). Bytes
    // that are not UTF-8 are removed.
    static std::string sanitizeIPv4Input(std::string_view text);
    // True for anything that can still grow into an address.
    static bool isAcceptableIPv4Prefix(std::string_view text);
    // Exactly four non-empty decimal pieces of at most 3 characters, 0-255.
    static bool isValidIPv4(std::string_view text);

    // The user's edit: the input now holds `draft`.
    void editDraft(std::string draft);
    // Focus moving into (true) or out of (false) the input.
    void setFocused(bool focused);
    // The page replaced its value (stores it and runs the field's handler).
    void pageSetsText(std::string text);

    const std::string& title() const { return title_; }
    const std::string& draft() const { return draft_; }
    const std::string& lastGoodDraft() const { return lastGoodDraft_; }
    bool isFocused() const { return focused_; }
    std::string text() const { return binding_.get(); }

private:
    void setDraft(std::string value);
    void setText(std::string value);
    void draftChanged();
    void textChanged(const std::string& value);

    std::string title_;
    Binding binding_;
    std::string draft_;
    std::string lastGoodDraft_;
    bool focused_ = false;
};

// Dotted IPv4 text to a 32-bit value, first octet most significant (byte
// swapped when `networkByteOrder`). Surrounding white space is ignored.
std::optional<std::uint32_t> parseIPv4(std::string_view text, bool networkByteOrder);
// A contiguous netmask's prefix length (0 to 32); nothing otherwise.
std::optional<int> netmaskPrefixLength(std::string_view text);

}  // namespace brimlow
