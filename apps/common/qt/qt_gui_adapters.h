#pragma once
// Qt adapters of the GUI seams the desktop applications were written
// against: modal alerts, the file open panel and the file save panel.
// Main thread only.

#include "apps/common/gui_seams.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace apps::common::qt {

// Shows an `Alert` as a modal QMessageBox over the parent window; the
// first button answers 1000, the second 1001 and so on. Closing the box
// without a button (Escape, the window's close box) answers as the first
// button, which is the "Cancel" of every confirmation.
class QtAlertPresenter : public AlertPresenter {
public:
    explicit QtAlertPresenter(std::function<QWidget*()> parent = {}) : parent_(std::move(parent)) {}
    int runModal(const Alert& alert) override;

private:
    std::function<QWidget*()> parent_;
};

// A QFileDialog for one existing file (or folder), opened window-modal so
// that the event loop keeps running; entries `shouldEnable` refuses are not
// shown, and the dialog takes only files with the allowed extension.
class QtFilePicker : public FilePicker {
public:
    explicit QtFilePicker(std::function<QWidget*()> parent = {}) : parent_(std::move(parent)) {}
    void open(const OpenPanelRequest& request,
              std::function<bool(const std::filesystem::path&, bool isFolder)> shouldEnable,
              std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    std::function<QWidget*()> parent_;
};

struct SavePanelRequest {
    std::string title;
    std::string suggestedName;
    std::string allowedExtension;  // added to a name typed without it
    std::optional<std::filesystem::path> directory;
};

class SavePicker {
public:
    virtual ~SavePicker() = default;
    // Main thread: asks where to save without blocking; `completion` runs
    // on the main thread with the chosen path, or nothing when cancelled.
    virtual void save(const SavePanelRequest& request,
                      std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

class QtSavePicker : public SavePicker {
public:
    explicit QtSavePicker(std::function<QWidget*()> parent = {}) : parent_(std::move(parent)) {}
    void save(const SavePanelRequest& request,
              std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    std::function<QWidget*()> parent_;
};

}  // namespace apps::common::qt
