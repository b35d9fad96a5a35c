// zirSimCtl: sends one command to the simulated cards of a running driver
// host through its control socket and prints the reply.
//
//   zirSimCtl [--socket PATH] COMMAND [NAME=VALUE ...]
//   zirSimCtl [--socket PATH] --json '{"cmd": ..., ...}'
//
// A VALUE that reads as JSON (numbers, true, false, arrays, objects) is taken as
// such, anything else as text; "0x..." texts are numbers to the simulator.
// Exit status: 0 the command succeeded, 1 the simulator refused it, 2 bad
// usage or no connection.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/base/bounded_json.h"
#include "sim/control/client.h"
#include "sim/control/server.h"

namespace {

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: zirSimCtl [--socket PATH] COMMAND [NAME=VALUE ...]\n"
                 "       zirSimCtl [--socket PATH] --json 'REQUEST'\n"
                 "Commands include: help, list, link card=0 port=1 up=false, ptp card=0 offset_ns=1000,\n"
                 "framepulse card=0 bit=10, read card=0 bar=1 offset=0x10044, iommu card=0.\n"
                 "Run 'zirSimCtl help' for the full list.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    using sim::control::Json;
    std::filesystem::path socket = sim::control::defaultSocketPath();
    Json request = Json::object();
    bool haveCommand = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "--socket") {
            if (i + 1 >= argc) {
                usage(stderr);
                return 2;
            }
            socket = argv[++i];
            continue;
        }
        if (arg == "--json") {
            if (i + 1 >= argc) {
                usage(stderr);
                return 2;
            }
            request = platform::base::parseBoundedJsonOrDiscarded(argv[++i]);
            if (request.is_discarded() || !request.is_object()) {
                std::fprintf(stderr, "zirSimCtl: --json needs a JSON object\n");
                return 2;
            }
            haveCommand = true;
            continue;
        }
        if (!haveCommand) {
            request["cmd"] = arg;
            haveCommand = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "zirSimCtl: expected NAME=VALUE, got \"%s\"\n", arg.c_str());
            return 2;
        }
        const std::string name = arg.substr(0, equals);
        const std::string text = arg.substr(equals + 1);
        Json value = platform::base::parseBoundedJsonOrDiscarded(text);
        request[name] = value.is_discarded() ? Json(text) : value;
    }
    if (!haveCommand) {
        usage(stderr);
        return 2;
    }

    std::string error;
    auto reply = sim::control::callOnce(socket, request, &error);
    if (!reply) {
        std::fprintf(stderr, "zirSimCtl: %s\n", error.c_str());
        return 2;
    }
    std::cout << reply->dump(2) << std::endl;
    if (!reply->value("ok", false)) {
        std::fprintf(stderr, "zirSimCtl: %s\n", reply->value("error", std::string("failed")).c_str());
        return 1;
    }
    return 0;
}
