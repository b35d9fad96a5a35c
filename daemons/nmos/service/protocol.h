#pragma once
// The XPC protocol between the NMOS daemon and its clients, declared once
// for both sides: the daemon's exported interface and the callback
// interface a client exports on its anonymous listener.

#include "platform/xpc/xpc.h"

namespace pellory {

inline constexpr const char* kNMOSMachServiceName = "com.pelloryworks.NMOSService";
inline constexpr const char* kNMOSDaemonPlistName = "com.pelloryworks.PelloryNMOSDaemon.plist";
inline constexpr const char* kNMOSDaemonVersion = "1.0b15";

// PelloryNMOSDaemonServiceProtocol, in its declared order.
const platform::xpc::Interface& PelloryNMOSDaemonServiceProtocol();
// PelloryNMOSDaemonClientListener: one-way callbacks to a client.
const platform::xpc::Interface& PelloryNMOSDaemonClientListener();

}  // namespace pellory
