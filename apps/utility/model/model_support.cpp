/*
 * Makes, parses and prints UUIDs, and reads typed members out of JSON objects for the model
 * classes. The required readers share one lookup that refuses missing and null members, then check
 * the type; the optional ones test for presence first and hand over to the required ones. Failures
 * are thrown as ReadError with the document path, so callers need no checks of their own after a
 * read.
 */
#include "apps/utility/model/model_support.h"

#include <cstdio>
#include <random>

namespace brimlow {

Uuid Uuid::random()
{
    // One engine per thread, seeded on first use, so concurrent calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    Uuid id;
    // Two 64-bit words fill the 16 bytes, lowest byte first.
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t word = engine();
        for (int b = 0; b < 8; ++b) {
            id.bytes_[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    // Bytes 6 and 8 carry the version and variant bits of a version 4 UUID: 0xFF becomes 0x4F in
    // byte 6 and 0xBF in byte 8.
    id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0F) | 0x40);
    id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    // 36 characters less four hyphens leave 32 digits, which keeps the byte index below within the
    // 16 bytes.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid id;
    int nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        auto& byte = id.bytes_[static_cast<std::size_t>(nibble / 2)];
        // The first digit of a pair sets the whole byte and the second fills the low half: "A7"
        // gives 0xA0, then 0xA7.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return id;
}

std::string Uuid::text() const
{
    // 36 characters and the terminating null.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes_[0],
                  bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7], bytes_[8], bytes_[9],
                  bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return out;
}

std::size_t Uuid::hash() const
{
    std::size_t seed = 0;
    for (auto b : bytes_) {
        hashCombine(seed, b);
    }
    return seed;
}

// value_ is a reference, so the JSON value must outlive the reader.
ObjectReader::ObjectReader(const Json& value, std::string path) : value_(value), path_(std::move(path))
{
    if (!value_.is_object()) {
        throw ReadError(path_ + ": expected an object");
    }
}

std::string ObjectReader::member(std::string_view key) const
{
    return path_ + "." + std::string(key);
}

void ObjectReader::fail(std::string_view key, std::string_view problem) const
{
    throw ReadError(member(key) + ": " + std::string(problem));
}

bool ObjectReader::has(std::string_view key) const
{
    auto it = value_.find(key);
    return it != value_.end() && !it->is_null();
}

namespace {
// Returns a reference into the object, so the result is valid no longer than the document it came
// from.
const Json& present(const Json& object, const ObjectReader& reader, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end()) {
        reader.fail(key, "missing");
    }
    if (it->is_null()) {
        reader.fail(key, "null");
    }
    return *it;
}

std::int64_t integerOf(const Json& v, const ObjectReader& reader, std::string_view key)
{
    if (v.is_number_integer()) {
        // A larger unsigned value, such as 9223372036854775808, does not fit the signed result and
        // would come out negative.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            reader.fail(key, "integer out of range");
        }
        return v.get<std::int64_t>();
    }
    // Floating-point numbers end here too, even whole ones such as 5.0. fail() does not return, so
    // no value is needed after it.
    reader.fail(key, "expected an integer");
}
}  // namespace

std::string ObjectReader::requiredString(std::string_view key) const
{
    const Json& v = present(value_, *this, key);
    if (!v.is_string()) {
        fail(key, "expected a string");
    }
    return v.get<std::string>();
}

std::int64_t ObjectReader::requiredInteger(std::string_view key) const
{
    return integerOf(present(value_, *this, key), *this, key);
}

bool ObjectReader::requiredBool(std::string_view key) const
{
    const Json& v = present(value_, *this, key);
    if (!v.is_boolean()) {
        fail(key, "expected true or false");
    }
    return v.get<bool>();
}

const Json& ObjectReader::requiredObject(std::string_view key) const
{
    const Json& v = present(value_, *this, key);
    if (!v.is_object()) {
        fail(key, "expected an object");
    }
    return v;
}

const Json& ObjectReader::requiredArray(std::string_view key) const
{
    const Json& v = present(value_, *this, key);
    if (!v.is_array()) {
        fail(key, "expected an array");
    }
    return v;
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const
{
    // Missing and null both give nothing, but a member of the wrong type still throws from
    // requiredString.
    if (!has(key)) {
        return std::nullopt;
    }
    return requiredString(key);
}

std::optional<std::int64_t> ObjectReader::optionalInteger(std::string_view key) const
{
    if (!has(key)) {
        return std::nullopt;
    }
    return requiredInteger(key);
}

std::int64_t ObjectReader::requiredCount(std::string_view key) const
{
    const std::int64_t n = requiredInteger(key);
    // Both limits are allowed: 0 and 256 pass, -1 and 257 throw.
    if (n < 0 || n > kMaxDocumentCount) {
        fail(key, "count out of range 0 to " + std::to_string(kMaxDocumentCount));
    }
    return n;
}

std::optional<std::int64_t> ObjectReader::optionalCount(std::string_view key) const
{
    if (!has(key)) {
        return std::nullopt;
    }
    return requiredCount(key);
}

}  // namespace brimlow
