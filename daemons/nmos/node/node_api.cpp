/*
 * Answers requests for the node's own resource and for its devices, sources, flows, senders and
 * receivers, as whole collections or one by ID. nodeApi narrows the path step by step, refusing
 * wrong versions, kinds and methods, then serves a collection from cache_ while its generation is
 * current, and otherwise builds the answer with the resource builders under mutex_. Sources and
 * flows have no store of their own: both are made from the entries of senders_. Where the two
 * locks nest, mutex_ is taken first and cacheMutex_ inside it.
 */
#include "daemons/nmos/node/node_impl.h"

#include "platform/base/bounded_json.h"

namespace nmos::detail {

namespace {

const char* const kReadOnly = "GET, HEAD, OPTIONS";

ApiResponse methodNotAllowed(const char* allowed)
{
    ApiResponse r = errorResponse(405, "method not allowed");
    r.headers.emplace_back("Allow", allowed);
    return r;
}

}  // namespace

ApiResponse NodeImpl::nodeApi(const std::vector<std::string_view>& path, const ApiRequest& request)
{
    // path: x-nmos node v1.3 ...
    const std::size_t n = path.size();
    const bool read = request.method == "GET" || request.method == "HEAD";
    // The caller must pass at least two segments: path[2] is read as soon as n is not 2.
    if (n == 2) {
        return read ? jsonResponse(json::array({"v1.3/"})) : methodNotAllowed(kReadOnly);
    }
    if (path[2] != "v1.3") {
        return errorResponse(404, "no such API version");
    }
    if (n == 3) {
        return read ? jsonResponse(json::array({"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"}))
                    : methodNotAllowed(kReadOnly);
    }
    const std::string_view kind = path[3];
    if (kind == "self" && n == 4) {
        if (!read) {
            return methodNotAllowed(kReadOnly);
        }
        std::lock_guard lock(mutex_);
        return jsonResponse(nodeResource());
    }
    if (kind != "devices" && kind != "sources" && kind != "flows" && kind != "senders" && kind != "receivers") {
        return errorResponse(404, "no such path");
    }
    // The deprecated receiver target: connections are made through the
    // Connection API, which this answer points to.
    if (kind == "receivers" && n == 6 && path[5] == "target") {
        if (request.method != "PUT") {
            return methodNotAllowed("PUT, OPTIONS");
        }
        const std::string id = canonicalUUID(path[4]);
        {
            // The lock covers just the lookup, so the body is parsed without holding up other
            // users of the model.
            std::lock_guard lock(mutex_);
            if (!receivers_.contains(id)) {
                return errorResponse(404, "receiver not found");
            }
        }
        const json body = platform::base::parseBoundedJsonOrDiscarded(request.body);
        if (!body.is_object()) {
            return errorResponse(400, "body must be a sender object or {}");
        }
        return errorResponse(501, "receiver target is deprecated; use the Connection API");
    }
    if (n > 5) {
        return errorResponse(404, "no such path");
    }
    if (!read) {
        return methodNotAllowed(kReadOnly);
    }
    // An empty ID stands for the whole collection. pathSegments drops empty segments, so a path it
    // split cannot give an empty fifth one.
    const std::string wanted = n == 5 ? canonicalUUID(path[4]) : std::string();
    // Controllers poll the collections: each is built once per change.
    if (wanted.empty()) {
        std::lock_guard lock(cacheMutex_);
        const auto it = cache_.find(kind);
        if (it != cache_.end() && it->second.generation == generation_.load()) {
            ApiResponse r;
            r.contentType = "application/json";
            r.body = *it->second.body;
            return r;
        }
    }
    std::lock_guard lock(mutex_);
    // Read under mutex_, which is also held where nextVersion and withdraw raise the counter, so
    // the number stored with the cached body belongs to exactly the contents built here.
    const std::uint64_t generation = generation_.load();
    json out = json::array();
    // The builder runs only for entries that are wanted, so a request for one ID makes one
    // resource. Source and flow IDs are not map keys, which is why a single lookup walks the
    // entries too.
    const auto add = [&](const std::string& id, auto&& build) {
        if (wanted.empty()) {
            out.push_back(build());
        } else if (id == wanted) {
            out = build();
        }
    };
    // Entries by name, not by structured binding: clang 14 cannot capture
    // a structured binding in a lambda.
    if (kind == "devices") {
        for (const auto& device : devices_) {
            add(device.first, [&] { return deviceResource(device.first, device.second); });
        }
    } else if (kind == "sources") {
        for (const auto& sender : senders_) {
            add(derivedUUID(sender.first, "source"), [&] { return sourceResource(sender.first, sender.second); });
        }
    } else if (kind == "flows") {
        for (const auto& sender : senders_) {
            add(derivedUUID(sender.first, "flow"), [&] { return flowResource(sender.first, sender.second); });
        }
    } else if (kind == "senders") {
        for (const auto& sender : senders_) {
            add(sender.first, [&] { return senderResource(sender.first, sender.second); });
        }
    } else {
        for (const auto& receiver : receivers_) {
            add(receiver.first, [&] { return receiverResource(receiver.first, receiver.second); });
        }
    }
    // A match replaces the array with a resource object, so an array here means that no ID
    // matched.
    if (!wanted.empty() && out.is_array()) {
        return errorResponse(404, "resource not found");
    }
    ApiResponse r = jsonResponse(out);
    if (wanted.empty()) {
        std::lock_guard cacheLock(cacheMutex_);
        cache_[std::string(kind)] = {generation, std::make_shared<const std::string>(r.body)};
    }
    return r;
}

}  // namespace nmos::detail
