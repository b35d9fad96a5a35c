#pragma once
// Leveled messages of the PCI driver.
//
// Every message carries a level: 1 (errors), 2 (progress and information)
// or 3 (details). It reaches the system log only when the exported
// `gCurrentLogLevel` is at least its level. The level picks the log type by
// meaning (1 error, 2 info, 3 debug), so that this platform's log keeps
// errors at error priority.
//
// Thread-safe: may be called from any thread.

#include <cstdint>

extern "C" {
// Current verbosity of the driver's messages; 2 when the driver loads.
extern std::uint8_t gCurrentLogLevel;
}

namespace zir::driver {

// Subsystem and category under which the driver's messages are written.
inline constexpr const char* kLogSubsystem = "com.brimlow.zir.driver.pci";
inline constexpr const char* kLogCategory = "driver";

// printf-style; `level` 1 to 3.
void logMessage(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace zir::driver

#define ZIR_LOG(level, ...) ::zir::driver::logMessage((level), __VA_ARGS__)
