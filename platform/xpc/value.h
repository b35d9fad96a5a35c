#pragma once
// Property-list values as the daemons' protocol carries them: strings,
// integers, reals, booleans, data, dates, arrays, dictionaries, null, and
// listener endpoints (descriptors that travel beside the bytes). Null is a
// value of its own: a dictionary without a key and a dictionary whose key
// maps to null are different values.
//
// Thread model: a Value is a plain value type; distinct objects may be used
// from distinct threads. Copies of an Endpoint share one descriptor.

#include "platform/base/unique_fd.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace platform::xpc {

// One bit per kind, so that a method table can accept several kinds at one
// argument position (e.g. an endpoint or null).
enum class Kind : std::uint16_t {
    Null = 1u << 0,
    Bool = 1u << 1,
    Integer = 1u << 2,
    Real = 1u << 3,
    String = 1u << 4,
    Data = 1u << 5,
    Date = 1u << 6,
    Array = 1u << 7,
    Dictionary = 1u << 8,
    Endpoint = 1u << 9,
};

using KindSet = std::uint16_t;
constexpr KindSet kinds(Kind k) { return static_cast<KindSet>(k); }
constexpr KindSet operator|(Kind a, Kind b) { return static_cast<KindSet>(kinds(a) | kinds(b)); }
constexpr KindSet kAnyKind = 0x3ff;

const char* kindName(Kind kind);

// Seconds since 1970-01-01 00:00 UTC.
struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
};

using Data = std::vector<std::uint8_t>;

// An anonymous listener's endpoint: one end of a socket pair. A connection
// made from it takes the descriptor; an endpoint makes one connection.
class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(base::UniqueFd fd);

    bool valid() const;
    // Gives the descriptor to the caller; invalid once taken.
    base::UniqueFd take();
    // The descriptor, still owned here (for sending); -1 when none.
    int peek() const;
    // Copies of one endpoint compare equal.
    bool operator==(const Endpoint& other) const { return shared_ == other.shared_; }

private:
    struct Shared {
        std::mutex mutex;
        base::UniqueFd fd;
    };
    std::shared_ptr<Shared> shared_;
};

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}
    Value(Endpoint e) : v_(std::move(e)) {}

    Kind kind() const;
    bool is(Kind k) const { return kind() == k; }
    bool isNull() const { return is(Kind::Null); }

    // Accessors; each throws std::bad_variant_access on another kind.
    bool asBool() const { return std::get<bool>(v_); }
    std::int64_t asInteger() const { return std::get<std::int64_t>(v_); }
    double asReal() const { return std::get<double>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const Data& asData() const { return std::get<Data>(v_); }
    Date asDate() const { return std::get<Date>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Dictionary& asDictionary() const { return std::get<Dictionary>(v_); }
    Dictionary& asDictionary() { return std::get<Dictionary>(v_); }
    const Endpoint& asEndpoint() const { return std::get<Endpoint>(v_); }

    // A dictionary member, or nullptr when this is no dictionary or the key
    // is absent (a present null gives a pointer to a null value).
    const Value* find(const std::string& key) const;

    // A short human-readable form for logs (data shown by length only).
    std::string describe() const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary,
                 Endpoint>
        v_{nullptr};
};

// Data from text, as tests and callers that store documents need it.
inline Data dataOf(std::string_view text)
{
    return Data(text.begin(), text.end());
}
inline std::string textOf(const Data& data)
{
    return std::string(data.begin(), data.end());
}

}  // namespace platform::xpc
