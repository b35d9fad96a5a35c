#pragma once
// The GUI seams of the card manager: the shared ones of apps/common, under
// the names the utility's code uses.

#include "apps/common/gui_seams.h"
#include "apps/common/main_thread.h"

namespace utility {

using apps::common::Alert;
using apps::common::AlertPresenter;
using apps::common::AlertStyle;
using apps::common::FilePicker;
using apps::common::MainThread;
using apps::common::OpenPanelRequest;

}  // namespace utility
