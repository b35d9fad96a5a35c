// BrimlowUtilityDaemon: the configuration daemon of the desktop
// application, started by the service manager.

#include "daemons/utility/brimlow_utility_service.h"
#include "platform/base/descriptor_limit.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    daemons::DaemonOptions options;
    std::string error;
    if (!daemons::parseDaemonOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "BrimlowUtilityDaemon: %s\n", error.c_str());
        return 2;
    }
    return daemons::runDaemon(options, [] { return brimlow::BrimlowUtilityService::create(); });
}
