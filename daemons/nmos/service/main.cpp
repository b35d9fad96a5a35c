// PelloryNMOSDaemon: the NMOS daemon, started by the service manager.

#include "daemons/nmos/service/pellory_nmos_daemon_service.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // The descriptor limit is raised and shared out by the skeleton: the
    // IPC listener's and the client table's parts there, the node's HTTP
    // part from the same limit when it starts.
    daemons::DaemonOptions options;
    std::string error;
    if (!daemons::parseDaemonOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "PelloryNMOSDaemon: %s\n", error.c_str());
        return 2;
    }
    return daemons::runDaemon(options, [] { return pellory::PelloryNMOSDaemonService::create(); });
}
