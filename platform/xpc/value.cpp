/*
 * Implements the parts of Value and Endpoint that are not inline. kind() turns the active
 * alternative of a Value's variant into a Kind, and describe() switches on that to pick the
 * matching accessor, recursing into arrays and dictionaries. An Endpoint reaches its descriptor
 * through a shared, mutex-guarded block, so taking it from one copy empties the other copies too.
 */
#include "platform/xpc/value.h"

#include <cstdio>

namespace platform::xpc {

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "boolean";
    case Kind::Integer:
        return "integer";
    case Kind::Real:
        return "real";
    case Kind::String:
        return "string";
    case Kind::Data:
        return "data";
    case Kind::Date:
        return "date";
    case Kind::Array:
        return "array";
    case Kind::Dictionary:
        return "dictionary";
    case Kind::Endpoint:
        return "endpoint";
    }
    return "unknown";
}

Endpoint::Endpoint(base::UniqueFd fd) : shared_(std::make_shared<Shared>())
{
    shared_->fd = std::move(fd);
}

bool Endpoint::valid() const
{
    if (!shared_) {
        return false;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->fd.valid();
}

base::UniqueFd Endpoint::take()
{
    if (!shared_) {
        return {};
    }
    // Two threads may hold copies of this endpoint; the lock keeps both from moving out the same
    // descriptor.
    std::lock_guard lock(shared_->mutex);
    return std::move(shared_->fd);
}

int Endpoint::peek() const
{
    if (!shared_) {
        return -1;
    }
    // The lock covers the read alone. The number returned is borrowed, and a later take() on a
    // copy hands its descriptor away.
    std::lock_guard lock(shared_->mutex);
    return shared_->fd.get();
}

Kind Value::kind() const
{
    // The order must follow the alternatives of v_: index 2 there is std::int64_t, so entry 2 here
    // is Kind::Integer.
    static constexpr Kind byIndex[] = {Kind::Null,   Kind::Bool, Kind::Integer, Kind::Real,       Kind::String,
                                       Kind::Data,   Kind::Date, Kind::Array,   Kind::Dictionary, Kind::Endpoint};
    return byIndex[v_.index()];
}

const Value* Value::find(const std::string& key) const
{
    const auto* dict = std::get_if<Dictionary>(&v_);
    if (dict == nullptr) {
        return nullptr;
    }
    const auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

std::string Value::describe() const
{
    switch (kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return asBool() ? "true" : "false";
    case Kind::Integer:
        return std::to_string(asInteger());
    case Kind::Real: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", asReal());
        return buffer;
    }
    case Kind::String:
        return "\"" + asString() + "\"";
    case Kind::Data:
        return "<data " + std::to_string(asData().size()) + " bytes>";
    case Kind::Date: {
        char buffer[48];
        // A huge double prints hundreds of digits with %.3f; snprintf cuts the text to fit the
        // buffer.
        std::snprintf(buffer, sizeof buffer, "<date %.3f>", asDate().secondsSince1970);
        return buffer;
    }
    case Kind::Array: {
        std::string out = "[";
        for (const Value& v : asArray()) {
            // A size above 1 means that a member already follows the bracket, so a separator is
            // due.
            out += (out.size() > 1 ? ", " : "") + v.describe();
        }
        return out + "]";
    }
    case Kind::Dictionary: {
        std::string out = "{";
        for (const auto& [k, v] : asDictionary()) {
            out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + v.describe();
        }
        return out + "}";
    }
    case Kind::Endpoint:
        return "<endpoint>";
    }
    return "?";
}

}  // namespace platform::xpc
