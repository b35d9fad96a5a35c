#pragma once
// The shared Qt test application of apps/common/qt under the utility's
// test names.

#include "apps/common/qt/qt_test_app.h"

namespace utility::qt::testing {

using apps::common::qt::testing::pumpUntil;
using apps::common::qt::testing::testApplication;

}  // namespace utility::qt::testing
