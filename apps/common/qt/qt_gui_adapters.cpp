/*
 * Turns the alert and file requests of the GUI seams into Qt dialogs. An alert runs a nested event
 * loop and returns its answer as a number. The file pickers set up a dialog, show it and return at
 * once; the answer reaches the completion later, through the dialog's finished signal, in a step
 * both pickers share. The parent function is asked for a window at the moment of each call, so the
 * parent may change between calls.
 */
#include "apps/common/qt/qt_gui_adapters.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>

#include <memory>

namespace apps::common::qt {

namespace {

// Answers count up from here by position in the alert's list: of two buttons the second answers
// 1001.
constexpr int kFirstButton = 1000;

QWidget* parentOf(const std::function<QWidget*()>& parent) {
    return parent ? parent() : nullptr;
}

QString toQ(const std::string& s) {
    return QString::fromStdString(s);
}

std::filesystem::path toPath(const QString& s) {
    return std::filesystem::path(s.toStdString());
}

// Hides the entries the caller's filter refuses.
class EnableFilter : public QSortFilterProxyModel {
public:
    explicit EnableFilter(std::function<bool(const std::filesystem::path&, bool)> shouldEnable, QObject* parent)
        : QSortFilterProxyModel(parent), shouldEnable_(std::move(shouldEnable)) {}

protected:
    // The row and its parent belong to the source model, not to this proxy, so path and kind are
    // looked up there. Without a file system model or a filter function nothing is hidden.
    bool filterAcceptsRow(int row, const QModelIndex& parentIndex) const override {
        auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!fs || !shouldEnable_) {
            return true;
        }
        const QModelIndex index = fs->index(row, 0, parentIndex);
        return shouldEnable_(toPath(fs->filePath(index)), fs->isDir(index));
    }

private:
    std::function<bool(const std::filesystem::path&, bool)> shouldEnable_;
};

// Opens `dialog` and answers `completion` once, with the chosen path or
// nothing when the dialog was cancelled.
void openAndAnswer(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> completion) {
    // Shared, because the connected lambda is const and could not empty a completion it held
    // directly.
    auto done = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(completion));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
        std::optional<std::filesystem::path> chosen;
        const auto files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            chosen = toPath(files.front());
        }
        if (*done) {
            // Moved out and cleared before the call, so that a second finished signal, even one
            // raised from inside the completion, finds nothing to answer.
            auto call = std::move(*done);
            *done = nullptr;
            call(chosen);
        }
    });
    dialog->open();
}

}  // namespace

int QtAlertPresenter::runModal(const Alert& alert) {
    QMessageBox box(parentOf(parent_));
    box.setIcon(alert.style == AlertStyle::Critical ? QMessageBox::Critical : QMessageBox::Warning);
    box.setText(toQ(alert.message));
    box.setInformativeText(toQ(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    // An alert without buttons gets one, so `buttons.front()` below has something to return.
    const auto names = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    // As the system's alerts behave: Return answers the first button (the
    // safe "Cancel" of every confirmation), Escape and the close box answer
    // "Cancel", or the first button where there is none.
    QAbstractButton* escape = nullptr;
    for (const std::string& name : names) {
        const bool cancel = name == "Cancel";
        buttons.push_back(box.addButton(toQ(name), cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        if (cancel && escape == nullptr) {
            escape = buttons.back();
        }
    }
    // For "Open Settings", "Cancel" Escape presses the second button and the answer is 1001; for a
    // lone "OK" it presses that one and the answer is 1000.
    box.setEscapeButton(escape != nullptr ? escape : buttons.front());
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box.exec();
    // QMessageBox arranges its buttons by role and platform, so the answer comes from the order
    // they were added in, not from their place on the screen.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return kFirstButton + static_cast<int>(i);
        }
    }
    return kFirstButton;
}

void QtFilePicker::open(const OpenPanelRequest& request,
                        std::function<bool(const std::filesystem::path&, bool isFolder)> shouldEnable,
                        std::function<void(std::optional<std::filesystem::path>)> completion) {
    auto* dialog = new QFileDialog(parentOf(parent_), toQ(request.title));
    // Nobody keeps the pointer after this call returns: the dialog deletes itself once it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The proxy filter works on Qt's own dialog only.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(request.canChooseDirectories ? QFileDialog::Directory : QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.message.empty()) {
        dialog->setLabelText(QFileDialog::LookIn, toQ(request.message));
    }
    if (!request.allowedExtension.empty()) {
        dialog->setNameFilter(QStringLiteral("*.") + toQ(request.allowedExtension));
    }
    if (request.directory) {
        dialog->setDirectory(QString::fromStdString(request.directory->string()));
    }
    if (shouldEnable) {
        // The dialog is the filter's parent, so the filter and the function it holds live as long
        // as the dialog does.
        dialog->setProxyModel(new EnableFilter(std::move(shouldEnable), dialog));
    }
    openAndAnswer(dialog, std::move(completion));
}

void QtSavePicker::save(const SavePanelRequest& request,
                        std::function<void(std::optional<std::filesystem::path>)> completion) {
    auto* dialog = new QFileDialog(parentOf(parent_), toQ(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!request.allowedExtension.empty()) {
        // With "json" as the suffix, a typed "exported" comes back as "exported.json". The name
        // filter alone only narrows what is listed.
        dialog->setDefaultSuffix(toQ(request.allowedExtension));
        dialog->setNameFilter(QStringLiteral("*.") + toQ(request.allowedExtension));
    }
    if (request.directory) {
        dialog->setDirectory(QString::fromStdString(request.directory->string()));
    }
    dialog->selectFile(toQ(request.suggestedName));
    openAndAnswer(dialog, std::move(completion));
}

}  // namespace apps::common::qt
