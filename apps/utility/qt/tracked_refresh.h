#pragma once
// The shared redraw helper of apps/common/qt under the utility's name.

#include "apps/common/qt/tracked_refresh.h"

namespace utility::qt {

using apps::common::qt::TrackedRefresh;

}  // namespace utility::qt
