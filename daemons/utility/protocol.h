#pragma once
// The XPC protocol between the desktop application and its configuration
// daemon, declared once for both sides.

#include "platform/xpc/xpc.h"

namespace brimlow {

inline constexpr const char* kUtilityMachServiceName = "com.pelloryworks.BrimlowUtilityService";
inline constexpr const char* kUtilityDaemonPlistName = "com.pelloryworks.BrimlowUtilityDaemon.plist";
inline constexpr const char* kUtilityDaemonVersion = "1.0b34";

// BrimlowUtilityServiceProtocol: the daemon's exported interface.
const platform::xpc::Interface& BrimlowUtilityServiceProtocol();
// BrimlowDaemonClientListener: the clients' callback interface.
const platform::xpc::Interface& BrimlowDaemonClientListener();

}  // namespace brimlow
