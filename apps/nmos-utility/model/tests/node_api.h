#pragma once
// What the tests read of the NMOS node: its IS-04 Node API on loopback.

#include "platform/base/bounded_json.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace nmos_app_test {

inline std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct NodeAPI {
    int port = 0;

    std::optional<nlohmann::json> get(const std::string& path) const
    {
        httplib::Client http("127.0.0.1", port);
        http.set_connection_timeout(5);
        http.set_read_timeout(5);
        auto res = http.Get(path);
        if (!res || res->status != 200) {
            return std::nullopt;
        }
        auto body = platform::base::parseBoundedJsonOrDiscarded(res->body);
        if (body.is_discarded()) {
            return std::nullopt;
        }
        return body;
    }
    // The IDs of a resource list ("devices", "senders", "receivers").
    std::optional<std::vector<std::string>> listed(const std::string& kind) const
    {
        const auto list = get("/x-nmos/node/v1.3/" + kind + "/");
        if (!list || !list->is_array()) {
            return std::nullopt;
        }
        std::vector<std::string> ids;
        for (const auto& item : *list) {
            ids.push_back(item.value("id", ""));
        }
        return ids;
    }
    // Whether the list holds `id` (compared in the node's lower case).
    bool lists(const std::string& kind, const std::string& id) const
    {
        const auto ids = listed(kind);
        return ids && std::find(ids->begin(), ids->end(), lower(id)) != ids->end();
    }
    bool answersWithout(const std::string& kind, const std::string& id) const
    {
        const auto ids = listed(kind);
        return ids && std::find(ids->begin(), ids->end(), lower(id)) == ids->end();
    }
};

}  // namespace nmos_app_test
