// PelloryNMOSDaemon: the NMOS daemon, started by the service manager.

#include "daemons/nmos/node/descriptor_budget.h"
#include "daemons/nmos/service/pellory_nmos_daemon_service.h"
#include "platform/base/descriptor_limit.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold,
    // shared out once: the IPC listener's part here, the node's HTTP part
    // from the same limit when it starts.
    const nmos::DescriptorBudget budget = nmos::descriptorBudget(platform::base::raiseDescriptorLimit());
    daemons::DaemonOptions options;
    std::string error;
    if (!daemons::parseDaemonOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "PelloryNMOSDaemon: %s\n", error.c_str());
        return 2;
    }
    options.connectionLimit = budget.ipcConnections;
    options.peerConnectionLimit = budget.ipcPerProcess;
    return daemons::runDaemon(options, [&budget] {
        auto service = pellory::PelloryNMOSDaemonService::create();
        service->setClientLimit(budget.ipcClients, budget.ipcClientsPerProcess);
        return service;
    });
}
