// Fuzz target of the NMOS daemon client's cache of what its program wants
// published: any bytes as JSON, a list of calls (["device", id, label,
// description], ["sender", dictionary, deviceID], ["receiver", dictionary,
// deviceID], ["removeSender", id, deviceID], ["removeReceiver", id,
// deviceID], ["removeDevice", id], ["transport", legs, senderID],
// ["activate", senderID, on]) made on a client without a daemon. The cache
// that results holds each sender and receiver of a device once, and keeps
// transport changes and activations only of senders its device holds, as
// the replay after a registration expects.
#include "daemons/nmos/client/pellory_nmos_daemon_client.h"
#include "daemons/nmos/service/node_configuration.h"
#include "platform/base/bounded_json.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace xpc = platform::xpc;
using pellory::PelloryNMOSDaemonClient;

// Holds the one client that serves each input of the run, with its own queue and a scratch folder.
// The client works on the queue it was given by pointer, so the queue is declared before the
// client and the destructor drops the client first.
struct Rig {
    std::filesystem::path folder;
    platform::dispatch::SerialQueue queue{"fuzz.nmos.client"};
    std::shared_ptr<PelloryNMOSDaemonClient> client;
    Rig()
    {
        // mkdtemp writes the random part over the six X in place, so the name has to be a writable
        // array and not a literal.
        char name[] = "/tmp/zir-nmos-client-cache-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        // The folder becomes the root before create() runs, because create() queues the first
        // connection attempt at once.
        folder = name;
        ::setenv("ZIR_ROOT", name, 1);  // no daemon there
        PelloryNMOSDaemonClient::Options options;
        options.queue = &queue;
        // The long interval keeps timer ticks, each of which would try to connect again, rare.
        // With an identity given below, the client neither reads nor writes a defaults file.
        options.retryInterval = std::chrono::hours(1);
        options.identity = "com.example.fuzz";
        client = PelloryNMOSDaemonClient::create(options);
    }
    ~Rig()
    {
        client.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// A missing or wrongly typed argument becomes the empty text instead of ending the input, so
// ["device"] alone still creates a device whose ID is empty.
std::string textAt(const xpc::Array& call, std::size_t i)
{
    return i < call.size() && call[i].is(xpc::Kind::String) ? call[i].asString() : std::string();
}

xpc::Dictionary dictionaryAt(const xpc::Array& call, std::size_t i)
{
    return i < call.size() && call[i].is(xpc::Kind::Dictionary) ? call[i].asDictionary() : xpc::Dictionary();
}

// An entry without an ID reads as empty here, so two such entries in one list trap as duplicates.
std::string idOf(const xpc::Dictionary& d, const char* key)
{
    const auto it = d.find(key);
    return it != d.end() && it->second.is(xpc::Kind::String) ? it->second.asString() : std::string();
}

// insert() reports false for an ID already in the set, which is how a duplicate shows. The sender
// set is filled before the last two loops because they look each key up in it: if sender s1 was
// removed but a transport change or activation stayed under s1, the lookup fails and traps.
void checkCache(const std::map<std::string, PelloryNMOSDaemonClient::CachedDevice>& cache)
{
    for (const auto& [deviceID, device] : cache) {
        std::set<std::string> senders;
        for (const auto& s : device.senders) {
            if (!senders.insert(idOf(s, "senderID")).second) {
                __builtin_trap();
            }
        }
        std::set<std::string> receivers;
        for (const auto& r : device.receivers) {
            if (!receivers.insert(idOf(r, "receiverID")).second) {
                __builtin_trap();
            }
        }
        for (const auto& [id, legs] : device.transportParams) {
            if (!senders.contains(id)) {
                __builtin_trap();
            }
        }
        for (const auto& [id, on] : device.activations) {
            if (!senders.contains(id)) {
                __builtin_trap();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Made on the first input and kept for the later ones, so each input has to leave the cache
    // empty behind it.
    static Rig rig;
    const nlohmann::json json =
        platform::base::parseBoundedJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (json.is_discarded()) {
        return 0;
    }
    const xpc::Value calls = pellory::fromJSON(json);
    if (!calls.is(xpc::Kind::Array)) {
        return 0;
    }
    PelloryNMOSDaemonClient& client = *rig.client;
    std::set<std::string> devices;
    for (const xpc::Value& value : calls.asArray()) {
        // An element that is no call is passed over, and the calls after it still run.
        if (!value.is(xpc::Kind::Array) || value.asArray().empty()) {
            continue;
        }
        const xpc::Array& call = value.asArray();
        const std::string name = textAt(call, 0);
        if (name == "device") {
            const std::string id = textAt(call, 1);
            client.createDeviceWithID(id, textAt(call, 2),
                                      call.size() > 3 && call[3].is(xpc::Kind::String)
                                          ? std::optional<std::string>(call[3].asString())
                                          : std::nullopt);
            devices.insert(id);
        } else if (name == "sender") {
            client.addSenderFromDictionary(dictionaryAt(call, 1), textAt(call, 2));
        } else if (name == "receiver") {
            client.addReceiverFromDictionary(dictionaryAt(call, 1), textAt(call, 2));
        } else if (name == "removeSender") {
            client.removeSenderID(textAt(call, 1), textAt(call, 2));
        } else if (name == "removeReceiver") {
            client.removeReceiverID(textAt(call, 1), textAt(call, 2));
        } else if (name == "removeDevice") {
            client.removeDeviceID(textAt(call, 1));
        } else if (name == "transport") {
            client.updateSenderTransportParams(
                call.size() > 1 && call[1].is(xpc::Kind::Array) ? call[1].asArray() : xpc::Array(), textAt(call, 2));
        } else if (name == "activate") {
            // Anything but a Bool that is true counts as off.
            client.activateSenderID(textAt(call, 1), call.size() > 2 && call[2].is(xpc::Kind::Bool) && call[2].asBool());
        }
    }
    // The calls above only queue their work. desiredDevices() waits its turn on the same serial
    // queue, so the copy checked here has all of them applied.
    checkCache(client.desiredDevices());
    // The next input starts from an empty cache.
    for (const auto& [id, device] : client.desiredDevices()) {
        // The loop walks a copy, so the removals do not disturb it. A device takes its senders,
        // receivers, transport changes and activations with it, and these removals are queued
        // ahead of the next input's calls.
        client.removeDeviceID(id);
    }
    return 0;
}
