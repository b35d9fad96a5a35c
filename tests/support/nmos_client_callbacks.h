#pragma once
// The listener whose endpoint a client of the NMOS daemon registers for the
// daemon's callbacks: it takes them and does nothing with them, for tests
// that need a registration to count and not what it is told.

#include "daemons/nmos/service/protocol.h"
#include "platform/xpc/xpc.h"

#include <memory>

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

}  // namespace test
