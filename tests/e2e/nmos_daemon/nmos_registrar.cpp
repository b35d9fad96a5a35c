// A program that registers clients with the NMOS daemon, for the
// end-to-end tests of its client table: COUNT registrations, one after the
// other over one connection, each with an endpoint of its own listener. It
// prints one line an answer, "registered <client ID>", "refused <code>
// <text>" (an error of the daemon's) or "failed <what>", then "done", and
// holds what it registered until standard input ends.
//
//   nmos_registrar COUNT

#include "daemons/nmos/service/protocol.h"
#include "platform/xpc/xpc.h"
#include "tests/support/nmos_client_callbacks.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace xpc = platform::xpc;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: nmos_registrar COUNT\n");
        return 2;
    }
    const int count = std::stoi(argv[1]);
    auto callbacks = test::nmosClientCallbacks();
    auto service = xpc::Connection::toService(pellory::kNMOSMachServiceName);
    service->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
    service->resume();
    for (int i = 0; i < count; ++i) {
        const auto r = xpc::callAndWait(service, "registerClient:reply:", {xpc::Value(callbacks->endpoint())},
                                        std::chrono::seconds(30));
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
    service->invalidate();
    callbacks->invalidate();
    return 0;
}
