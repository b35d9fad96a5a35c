#pragma once
// Transitional: the descriptor owner lives in platform/base. Only the driver
// host and its test still spell it in this namespace (through transport.h);
// remove this header, and its include in transport.h, once they include
// platform/base/unique_fd.h themselves.

#include "platform/base/unique_fd.h"

namespace platform::iokit {
using platform::base::UniqueFd;
}  // namespace platform::iokit
