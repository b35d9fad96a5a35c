/*
 * Builds the two XPC interface descriptions, one for the daemon's methods and one for the callback
 * to its clients. Both are function-local statics, which C++ initialises once even when threads
 * race for the first call, so callers share one object.
 */
#include "daemons/utility/protocol.h"

#include "daemons/common/daemon_service.h"

namespace brimlow {

using platform::xpc::Interface;
using platform::xpc::Kind;
using platform::xpc::kinds;

const Interface& BrimlowUtilityServiceProtocol()
{
    static const Interface interface = [] {
        std::vector<platform::xpc::MethodSpec> methods = daemons::commonMethods();
        // Null is a valid reply because the daemon may have no document cached.
        methods.push_back({"getConfigurationData:", {}, true, {Kind::Data | Kind::Null}});
        methods.push_back({"setConfigurationData:reply:", {kinds(Kind::Data)}, true, {kinds(Kind::Bool)}});
        methods.push_back(
            {"reloadConfigurationFromDiskForClientID:reply:", {kinds(Kind::String)}, true, {kinds(Kind::Data)}});
        return Interface("BrimlowUtilityServiceProtocol", std::move(methods));
    }();
    return interface;
}

const Interface& BrimlowDaemonClientListener()
{
    static const Interface interface("BrimlowDaemonClientListener",
                                     {{"configurationDidChange:", {kinds(Kind::Dictionary)}, false, {}, true}});
    return interface;
}

}  // namespace brimlow
