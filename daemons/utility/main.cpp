// BrimlowUtilityDaemon: the configuration daemon of the desktop
// application, started by the service manager.

#include "daemons/utility/brimlow_utility_service.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // The descriptor limit is raised and shared out by the skeleton.
    daemons::DaemonOptions options;
    std::string error;
    if (!daemons::parseDaemonOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "BrimlowUtilityDaemon: %s\n", error.c_str());
        return 2;
    }
    return daemons::runDaemon(options, [] { return brimlow::BrimlowUtilityService::create(); });
}
