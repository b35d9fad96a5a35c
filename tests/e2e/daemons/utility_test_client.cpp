// A client of the configuration daemon in a process of its own, for the
// end-to-end tests: one command, its outcome on standard output.
//
//   utility_test_client ping          "ping true" or "error <text>"
//   utility_test_client terminate     "terminated" or "error <text>"
//   utility_test_client register      "registered <client ID>", then waits
//                                     for events ("event <bytes>") until killed

#include "daemons/utility/protocol.h"
#include "platform/xpc/xpc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: utility_test_client ping|terminate|register\n");
        return 2;
    }
    const std::string command = argv[1];
    auto connection = xpc::Connection::toService(brimlow::kUtilityMachServiceName);
    connection->setRemoteInterface(brimlow::BrimlowUtilityServiceProtocol());
    connection->resume();
    if (command == "ping" || command == "terminate") {
        const auto r = xpc::callAndWait(connection, command == "ping" ? "ping:" : "terminateDaemonWithReply:", {}, 20s);
        if (r.values) {
            say(command == "ping" ? std::string("ping ") + (r.values->at(0).asBool() ? "true" : "false")
                                  : "terminated");
            return 0;
        }
        say("error " + (r.error ? r.error->describe() : std::string("timed out")));
        return 1;
    }
    if (command == "register") {
        auto listener = xpc::Listener::anonymous();
        auto object = std::make_shared<xpc::ExportedObject>();
        object->handle("configurationDidChange:", [](const xpc::CallContext&, xpc::Array args, xpc::Reply) {
            const xpc::Value* data = args.at(0).find("configurationData");
            say("event " + (data && data->is(xpc::Kind::Data) ? xpc::textOf(data->asData()) : std::string("?")));
        });
        listener->setDelegate([&](const std::shared_ptr<xpc::Connection>& c) {
            c->setExportedInterface(brimlow::BrimlowDaemonClientListener());
            c->setExportedObject(object);
            c->resume();
            return true;
        });
        listener->resume();
        const auto r = xpc::callAndWait(connection, "registerClient:reply:", {xpc::Value(listener->endpoint())}, 20s);
        if (!r.values) {
            say("error " + (r.error ? r.error->describe() : std::string("timed out")));
            return 1;
        }
        say("registered " + r.values->at(0).asString());
        for (;;) {
            ::pause();
        }
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
