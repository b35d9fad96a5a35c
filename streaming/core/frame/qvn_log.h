#pragma once
// Log lines of the streaming library: the unified system log, one category
// per module, printf-style formats whose first "%d" is the source line of
// the logging statement (pass __LINE__). Debug lines are written only while
// the caller's trace flag is on; callers test the flag themselves.
//
// Thread-safe.

#include "platform/log/log.h"

namespace qvn {

using LogType = platform::log::Type;

// `category`: the module tag ("frame", "fifo", "zir", "anc", "flock", ...).
void log(const char* category, LogType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qvn
