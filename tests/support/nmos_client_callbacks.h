#pragma once
// The listener whose endpoint a client of the NMOS daemon registers for the
// daemon's callbacks: it takes them and does nothing with them, for tests
// that need a registration to count and not what it is told.

#include "daemons/nmos/service/protocol.h"
#include "platform/xpc/xpc.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace test {

inline std::unique_ptr<platform::xpc::Listener> nmosClientCallbacks()
{
    namespace xpc = platform::xpc;
    auto callbacks = xpc::Listener::anonymous();
    callbacks->setDelegate([](const std::shared_ptr<xpc::Connection>& c) {
        c->setExportedInterface(pellory::PelloryNMOSDaemonClientListener());
        c->setExportedObject(std::make_shared<xpc::ExportedObject>());
        c->resume();
        return true;
    });
    callbacks->resume();
    return callbacks;
}

// A connection to the NMOS daemon that holds every client place this
// process may take: it registers until the daemon refuses (at most 1,000
// times). `ids` are its clients, to unregister one and make room.
struct HeldClientPlaces {
    std::unique_ptr<platform::xpc::Listener> callbacks;
    std::shared_ptr<platform::xpc::Connection> connection;
    std::vector<std::string> ids;

    HeldClientPlaces()
        : callbacks(nmosClientCallbacks()),
          connection(platform::xpc::Connection::toService(pellory::kNMOSMachServiceName))
    {
        namespace xpc = platform::xpc;
        connection->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
        connection->resume();
        for (int i = 0; i < 1000; ++i) {
            const auto r = xpc::callAndWait(connection, "registerClient:reply:",
                                            {xpc::Value(callbacks->endpoint())}, std::chrono::seconds(30));
            if (!r.values || r.values->size() != 1 || r.values->at(0).asString().empty()) {
                break;
            }
            ids.push_back(r.values->at(0).asString());
        }
    }
    HeldClientPlaces(const HeldClientPlaces&) = delete;
    HeldClientPlaces& operator=(const HeldClientPlaces&) = delete;
    ~HeldClientPlaces()
    {
        connection->invalidate();
        callbacks->invalidate();
    }

    // Gives the last place back; true once the daemon answered.
    bool freeOne()
    {
        namespace xpc = platform::xpc;
        if (ids.empty()) {
            return false;
        }
        const bool answered = xpc::callAndWait(connection, "unregisterClient:reply:", {xpc::Value(ids.back())},
                                               std::chrono::seconds(30))
                                  .values.has_value();
        ids.pop_back();
        return answered;
    }
};

}  // namespace test
