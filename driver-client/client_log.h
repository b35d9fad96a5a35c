#pragma once
// Error messages of the driver client: every one goes to the unified system
// log as an error, prefixed "[com.brimlow.zirtal::<line>]LIBZIRTALDEV: "
// where <line> is the source line that reports it.
//
// Thread-safe.

namespace zir::driver_client {

// Subsystem and category of the client's messages.
inline constexpr const char* kLogSubsystem = "com.brimlow.zirtal";
inline constexpr const char* kLogCategory = "LIBZIRTALDEV";

// printf-style; `format` is always a literal of this library; outside text
// travels only as an argument.
void logError(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zir::driver_client

#define ZDC_LOG(...) ::zir::driver_client::logError(__LINE__, __VA_ARGS__)
