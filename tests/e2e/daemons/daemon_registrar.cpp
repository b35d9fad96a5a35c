// A program that registers clients with a daemon, for the end-to-end tests
// of the daemons' client tables: COUNT registrations, one after the other
// over one connection, each with an endpoint of its own listener, with
// IDENTITY when one is given (NMOS daemon only). SERVICE is "nmos" or
// "utility". It prints one line an answer, "registered <client ID>",
// "refused <code> <text>" (an error of the daemon's) or "failed <what>",
// then "done", and holds what it registered until standard input ends.
//
//   daemon_registrar SERVICE COUNT [IDENTITY]

#include "daemons/nmos/service/protocol.h"
#include "daemons/utility/protocol.h"
#include "platform/xpc/xpc.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace xpc = platform::xpc;

int main(int argc, char** argv)
{
    const std::string service = argc > 1 ? argv[1] : "";
    if ((argc != 3 && argc != 4) || (service != "nmos" && service != "utility") ||
        (argc == 4 && service != "nmos")) {
        std::fprintf(stderr, "usage: daemon_registrar nmos|utility COUNT [IDENTITY (nmos)]\n");
        return 2;
    }
    const bool nmos = service == "nmos";
    const int count = std::stoi(argv[2]);
    const std::optional<std::string> identity = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;

    // The callbacks are taken and dropped: the tests count registrations.
    auto callbacks = xpc::Listener::anonymous();
    callbacks->setDelegate([nmos](const std::shared_ptr<xpc::Connection>& c) {
        c->setExportedInterface(nmos ? pellory::PelloryNMOSDaemonClientListener()
                                     : brimlow::BrimlowDaemonClientListener());
        c->setExportedObject(std::make_shared<xpc::ExportedObject>());
        c->resume();
        return true;
    });
    callbacks->resume();
    auto connection = xpc::Connection::toService(nmos ? pellory::kNMOSMachServiceName
                                                      : brimlow::kUtilityMachServiceName);
    connection->setRemoteInterface(nmos ? pellory::PelloryNMOSDaemonServiceProtocol()
                                        : brimlow::BrimlowUtilityServiceProtocol());
    connection->resume();
    for (int i = 0; i < count; ++i) {
        const auto r = identity ? xpc::callAndWait(connection, "registerClient:identity:reply:",
                                                   {xpc::Value(callbacks->endpoint()), xpc::Value(*identity)},
                                                   std::chrono::seconds(30))
                                : xpc::callAndWait(connection, "registerClient:reply:",
                                                   {xpc::Value(callbacks->endpoint())}, std::chrono::seconds(30));
        std::string line;
        if (r.values && r.values->size() == 1 && r.values->at(0).is(xpc::Kind::String) &&
            !r.values->at(0).asString().empty()) {
            line = "registered " + r.values->at(0).asString();
        } else if (r.values) {
            line = "refused 0 (an empty client ID)";
        } else if (r.error) {
            line = "refused " + std::to_string(static_cast<int>(r.error->code)) + " " + r.error->text;
        } else {
            line = "failed timed out";
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    std::printf("done\n");
    std::fflush(stdout);
    for (std::string ignored; std::getline(std::cin, ignored);) {
    }
    connection->invalidate();
    callbacks->invalidate();
    return 0;
}
