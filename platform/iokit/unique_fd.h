#pragma once
// The descriptor owner lives in platform/base; this name stays for the
// transport code that spells it in its own namespace.

#include "platform/base/unique_fd.h"

namespace platform::iokit {
using platform::base::UniqueFd;
}  // namespace platform::iokit
