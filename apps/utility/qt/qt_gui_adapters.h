#pragma once
// The shared Qt adapters of apps/common/qt under the names the utility's
// code uses.

#include "apps/common/qt/qt_gui_adapters.h"
#include "apps/utility/cards/gui_seams.h"

namespace utility::qt {

using apps::common::qt::QtAlertPresenter;
using apps::common::qt::QtFilePicker;
using apps::common::qt::QtSavePicker;
using apps::common::qt::SavePanelRequest;
using apps::common::qt::SavePicker;

}  // namespace utility::qt
