// The node configuration the daemon sends, as the configuration sheet loads
// it: any JSON document is turned into a property-list dictionary (so that
// every key may hold a value of any kind), loaded into the sheet's fields,
// validated and turned back into a change dictionary. The same bytes are
// also trimmed and parsed as a port, as typed text would be.

#include "apps/nmos-utility/model/form_rules.h"
#include "platform/base/bounded_json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

namespace xpc = platform::xpc;

xpc::Value toValue(const nlohmann::json& j, int depth)
{
    if (depth > 8) {
        return {};
    }
    if (j.is_boolean()) {
        return xpc::Value(j.get<bool>());
    }
    if (j.is_number_integer()) {
        return j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                   ? xpc::Value(j.get<double>())
                   : xpc::Value(j.get<std::int64_t>());
    }
    if (j.is_number_float()) {
        return xpc::Value(j.get<double>());
    }
    if (j.is_string()) {
        return xpc::Value(j.get<std::string>());
    }
    if (j.is_array()) {
        xpc::Array a;
        for (const auto& e : j) {
            a.push_back(toValue(e, depth + 1));
        }
        return xpc::Value(std::move(a));
    }
    if (j.is_object()) {
        xpc::Dictionary d;
        for (const auto& [k, v] : j.items()) {
            d[k] = toValue(v, depth + 1);
        }
        return xpc::Value(std::move(d));
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = pellory::trimmed(text);
    if (pellory::trimmed(once) != once || once.size() > text.size()) {
        __builtin_trap();  // trimming is idempotent and only removes
    }
    if (pellory::parseInteger(text) && (text.empty() || text.find(' ') != std::string_view::npos)) {
        __builtin_trap();  // a port is digits with one optional sign only
    }

    const auto document = platform::base::parseBoundedJsonOrDiscarded(text);
    if (document.is_discarded() || !document.is_object()) {
        return 0;
    }
    const xpc::Value configuration = toValue(document, 0);
    pellory::NodeConfigurationForm form;
    form.load(configuration.asDictionary(), "host", {"192.0.2.1"});
    if (form.nodeLabel.empty()) {
        __builtin_trap();  // loading never leaves the label empty
    }
    if (!form.advertisedIP.empty() &&
        std::find(form.availableIPs.begin(), form.availableIPs.end(), form.advertisedIP) == form.availableIPs.end()) {
        __builtin_trap();  // the chosen address is always offered
    }
    const auto changes = form.changeDictionary();
    if (form.isValid() && !changes) {
        __builtin_trap();
    }
    if (changes && changes->size() != 6) {
        __builtin_trap();
    }
    return 0;
}
