/*
 * Cleans and checks IPv4 text while it is typed, and parses finished addresses and netmasks. An
 * edit goes through setDraft to draftChanged, which sanitises it, then either stores it through
 * the binding or restores the last good draft. A change from the page goes through setText to
 * textChanged, which updates the draft unless the input has focus. The two directions call each
 * other, and the equality tests at the top of both setters end the recursion.
 */
#include "apps/utility/model/ip_address_field.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace brimlow {

namespace {

// Code points counted as numbers: ASCII digits, the decimal digits of the
// other scripts (each block ten long, given by its first code point), and
// the common number forms (superscripts, fractions, Roman numerals, circled
// and full-width digits).
constexpr char32_t kDigitBlocks[] = {
    0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0DE6,
    0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0,
    0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6,
};
// Both ends of each range are included, unlike the blocks above, which give just their first code
// point.
constexpr std::pair<char32_t, char32_t> kNumberRanges[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x09F4, 0x09F9}, {0x0BF0, 0x0BF2}, {0x0F2A, 0x0F33},
    {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2189},
    {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A},
    {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF},
};

bool isNumberCharacter(char32_t c)
{
    if (c >= U'0' && c <= U'9') {
        return true;
    }
    for (char32_t start : kDigitBlocks) {
        if (c >= start && c < start + 10) {
            return true;
        }
    }
    return std::any_of(std::begin(kNumberRanges), std::end(kNumberRanges),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Decodes one UTF-8 sequence at `i`; nothing (and one byte consumed) for a
// byte that does not start a valid sequence.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    int length = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        c = b0 & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // does not read past it.
    if (i + static_cast<std::size_t>(length) > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            // Just the lead byte is consumed, so the next call starts at the byte that broke the
            // sequence and a valid character there is kept.
            ++i;
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by that length. It refuses overlong
    // forms: C0 AE would decode to 0x2E, a ".", but two bytes need at least 0x80. Surrogates and
    // values above 0x10FFFF are refused too.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += static_cast<std::size_t>(length);
    return c;
}

// An invalid byte counts as one, because decodeUtf8 moves forward by at least one byte on every
// path.
std::size_t codePointCount(std::string_view s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        decodeUtf8(s, i);
        ++n;
    }
    return n;
}

// Returns at least one piece: "" gives one empty piece, and "10." gives "10" and an empty one. The
// callers rely on this to notice a trailing dot.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// An optional sign and one or more ASCII digits; its value when 0 to 255
// (so "-0" counts as 0), nothing otherwise.
std::optional<int> octetOf(std::string_view piece)
{
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    long value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // Testing after each digit keeps value below 2560, so a long run of digits cannot overflow
        // it.
        if (value > 255) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool pieceAcceptable(std::string_view piece)
{
    // The length limit counts signs and leading zeros: "+25" passes, while "0010" is refused
    // although its value is 10.
    return codePointCount(piece) <= 3 && octetOf(piece).has_value();
}

// More lenient than pieceAcceptable: surrounding white space and pieces of any length are
// accepted, so "0010" is 10 here.
std::optional<std::uint32_t> parseDotted(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    const auto pieces = splitKeepingEmpty(text);
    if (pieces.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::string_view piece : pieces) {
        // An unsigned decimal of any length ("010" is 10); a minus sign
        // followed only by zeros reads as 0.
        bool negative = false;
        if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
            negative = piece.front() == '-';
            piece.remove_prefix(1);
        }
        if (piece.empty()) {
            return std::nullopt;
        }
        std::uint64_t octet = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            octet = octet * 10 + static_cast<std::uint64_t>(c - '0');
            // Stops before the 64-bit value can overflow; the 0 to 255 range is tested after the
            // loop.
            if (octet > 0xFFFFFFFFu) {
                return std::nullopt;
            }
        }
        if ((negative && octet != 0) || octet > 255) {
            return std::nullopt;
        }
        value = (value << 8) | static_cast<std::uint32_t>(octet);
    }
    return value;
}

}  // namespace

std::string IPAddressTextField::sanitizeIPv4Input(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto c = decodeUtf8(text, i);
        if (!c) {
            continue;
        }
        if (*c == U'.') {
            // Compares with the output, not the input, so dots that become neighbours once
            // characters are removed also merge: "1.a.2" gives "1.2".
            if (out.empty() || out.back() != '.') {
                out.push_back('.');
            }
        } else if (isNumberCharacter(*c)) {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

bool IPAddressTextField::isAcceptableIPv4Prefix(std::string_view text)
{
    if (text.empty()) {
        return true;
    }
    // 15 is the longest full address: four pieces of three characters and three dots.
    if (codePointCount(text) > 15) {
        return false;
    }
    const auto pieces = splitKeepingEmpty(text);
    if (pieces.size() > 4) {
        return false;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) {
            // An empty piece is allowed just at the end, where typing continues: "10." passes,
            // ".1" and "1..2" do not.
            return i + 1 == pieces.size();
        }
        if (!pieceAcceptable(pieces[i])) {
            return false;
        }
    }
    return true;
}

bool IPAddressTextField::isValidIPv4(std::string_view text)
{
    const auto pieces = splitKeepingEmpty(text);
    return pieces.size() == 4 && std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
               return !p.empty() && pieceAcceptable(p);
           });
}

IPAddressTextField::IPAddressTextField(std::string title, Binding text)
    : title_(std::move(title)), binding_(std::move(text)), draft_(binding_.get()), lastGoodDraft_(draft_)
{
}

void IPAddressTextField::editDraft(std::string draft)
{
    setDraft(std::move(draft));
}

void IPAddressTextField::pageSetsText(std::string text)
{
    setText(std::move(text));
}

void IPAddressTextField::setDraft(std::string value)
{
    if (value == draft_) {
        return;
    }
    // Stored before the handler runs, because draftChanged reads draft_ and may call setDraft
    // again.
    draft_ = std::move(value);
    draftChanged();
}

void IPAddressTextField::setText(std::string value)
{
    if (value == binding_.get()) {
        return;
    }
    binding_.set(value);
    textChanged(value);
}

void IPAddressTextField::draftChanged()
{
    const std::string sanitized = sanitizeIPv4Input(draft_);
    if (sanitized != draft_) {
        // The nested call handles the cleaned text completely, so this one must stop here.
        setDraft(sanitized);
        return;
    }
    if (isAcceptableIPv4Prefix(draft_)) {
        lastGoodDraft_ = draft_;
        setText(draft_);
    } else {
        // With "30" as the last good draft, typing "300" is refused and the nested setDraft puts
        // "30" back.
        setDraft(lastGoodDraft_);
    }
}

void IPAddressTextField::textChanged(const std::string& value)
{
    // While the input has focus the user's draft wins; a page change is stored but not shown.
    // Equality means the change came from the draft itself.
    if (focused_ || value == draft_) {
        return;
    }
    // Recorded before setDraft, whose handler falls back to this value if it refuses the draft.
    if (isValidIPv4(value)) {
        lastGoodDraft_ = value;
    }
    setDraft(value);
}

void IPAddressTextField::setFocused(bool focused)
{
    if (focused == focused_) {
        return;
    }
    // Cleared before settling, so that textChanged no longer ignores changes made below.
    focused_ = focused;
    if (focused) {
        return;
    }
    if (isValidIPv4(draft_)) {
        lastGoodDraft_ = draft_;
        // An acceptable draft such as "10." has normally been stored already, so this branch
        // matters mainly when the page set a complete address during the edit.
        setText(draft_);
    } else if (const std::string current = binding_.get(); isValidIPv4(current)) {
        lastGoodDraft_ = current;
        setDraft(current);
    } else {
        lastGoodDraft_ = "0.0.0.0";
        setDraft("0.0.0.0");
        setText("0.0.0.0");
    }
}

std::optional<std::uint32_t> parseIPv4(std::string_view text, bool networkByteOrder)
{
    auto value = parseDotted(text);
    if (value && networkByteOrder) {
        *value = __builtin_bswap32(*value);
    }
    return value;
}

std::optional<int> netmaskPrefixLength(std::string_view text)
{
    const auto mask = parseDotted(text);
    if (!mask) {
        return std::nullopt;
    }
    const std::uint32_t m = *mask;
    if (((m - 1u) | m) != 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return std::countl_one(m);
}

}  // namespace brimlow
