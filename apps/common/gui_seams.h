#pragma once
// The seams through which the desktop applications' models reach the GUI:
// modal alerts and the file open panel. The main thread itself (posted
// work, timers) is the shared `apps::common::MainThread`. An application
// gives adapters onto its toolkit (apps/common/qt); tests give recording
// doubles.

#include "apps/common/main_thread.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace apps::common {

enum class AlertStyle { Warning, Critical };

struct Alert {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first button returns 1000, the second 1001
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Main thread: shows `alert` modally; the return code of the button.
    virtual int runModal(const Alert& alert) = 0;
};

struct OpenPanelRequest {
    std::string title;
    std::string message;
    std::string allowedExtension;  // files of other extensions cannot be chosen
    bool canChooseDirectories = false;
    std::optional<std::filesystem::path> directory;  // start folder
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Main thread: shows an open panel without blocking. `shouldEnable` is
    // asked for each shown entry (and whether it is a folder); `completion`
    // runs on the main thread with the chosen file, or nothing when the
    // user cancelled.
    virtual void open(const OpenPanelRequest& request,
                      std::function<bool(const std::filesystem::path&, bool isFolder)> shouldEnable,
                      std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

}  // namespace apps::common
