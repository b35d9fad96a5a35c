#pragma once
// What every class of the configuration model shares: UUIDs, hash
// combination, and the JSON reading rules (required and optional members,
// strict types, a failure that names where in the document it happened).
//
// Thread model: pure functions and values.

#include "apps/common/main_thread_owned.h"
#include "apps/common/observable.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A stored observable property of a model class: a getter that records the
// read and a setter that notifies only on a change (apps/common/observable.h).
#define BRIMLOW_MODEL_PROPERTY(Type, name, Setter) \
    const Type& name() const                       \
    {                                              \
        access(#name);                             \
        return name##_;                            \
    }                                              \
    void Setter(Type value)                        \
    {                                              \
        assign(name##_, std::move(value), #name);  \
    }

namespace brimlow {

// Written in class order; the file export sorts afterwards.
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// A UUID; its text form is 36 upper-case characters with hyphens.
class Uuid {
public:
    // A new random (version 4) UUID.
    static Uuid random();
    // Reads the 8-4-4-4-12 hexadecimal form, either case; nothing otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;
    bool operator==(const Uuid&) const = default;
    std::size_t hash() const;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Hash combination in a fixed order (values only need to agree with
// equality within one run).
inline void hashCombine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename T>
void hashValue(std::size_t& seed, const T& value)
{
    hashCombine(seed, std::hash<T>{}(value));
}

// A document that does not read. `what()` names the member's path.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reading one JSON object of the model: every accessor throws ReadError
// for a missing required member, a null where a value is required, or a
// value of another type.
class ObjectReader {
public:
    ObjectReader(const Json& value, std::string path);

    const std::string& path() const { return path_; }

    // Present and not null.
    bool has(std::string_view key) const;

    std::string requiredString(std::string_view key) const;
    std::int64_t requiredInteger(std::string_view key) const;
    bool requiredBool(std::string_view key) const;
    const Json& requiredObject(std::string_view key) const;
    const Json& requiredArray(std::string_view key) const;

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;

    // A count of the model (streams per group, groups per card): never
    // negative, and bounded so that an edited document cannot make the
    // model allocate without limit.
    std::int64_t requiredCount(std::string_view key) const;
    std::optional<std::int64_t> optionalCount(std::string_view key) const;

    std::string member(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

private:
    const Json& value_;
    std::string path_;
};

// The largest count a document may carry (far above what a card handles).
inline constexpr std::int64_t kMaxDocumentCount = 256;

// Counts written by a caller: a negative count is outside the model's range
// and is taken as 0, so it never reaches the resizing of a list.
inline std::int64_t clampCount(std::int64_t count)
{
    return count < 0 ? 0 : count;
}

// Every model object is made through this, so that its last release on
// another thread destroys it on the main thread.
template <typename T, typename... Args>
std::shared_ptr<T> makeModel(Args&&... args)
{
    return apps::common::makeMainThreadOwned<T>(std::forward<Args>(args)...);
}

}  // namespace brimlow
