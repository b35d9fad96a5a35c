/*
 * Ties the options, the single daemon model and the two windows together. The constructor
 * completes the access options before anything reads them; both windows then take their model from
 * client(), so whichever is asked for first creates it. The main view reaches the builder through
 * a callback into openWindow(). QPointer members read as null once their widget is destroyed, so
 * the next request builds a new one.
 */
#include "apps/nmos-utility/app/nmos_app.h"

#include "apps/common/qt/readable_colors.h"
#include "apps/nmos-utility/app/builder_view.h"
#include "apps/nmos-utility/app/content_view.h"

#include <QVBoxLayout>

namespace pellory::ui {

namespace {

// A top-level window holding one content view.
QWidget* windowWith(QWidget* content, const QString& title, QSize size)
{
    auto* window = new QWidget;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout belongs to window, so this reparents content to it: deleting the window deletes
    // the view.
    layout->addWidget(content);
    window->setWindowTitle(title);
    // Takes the larger value in each direction: 400 × 360 with a minimum hint of 430 × 300 gives
    // 430 × 360.
    window->resize(size.expandedTo(window->minimumSizeHint()));
    return window;
}

}  // namespace

Pellory_NMOS_ControllerApp::Pellory_NMOS_ControllerApp(NMOSAppOptions options) : options_(std::move(options))
{
    apps::common::qt::useReadablePalette();
    // An alert function already set wins. Otherwise the presenter's result is shifted to count
    // from zero: 1000 becomes 0, 1001 becomes 1.
    if (!options_.access.alert && options_.alerts) {
        auto alerts = options_.alerts;
        options_.access.alert = [alerts](const std::string& message, const std::string& informative,
                                         const std::vector<std::string>& buttons) {
            return alerts->runModal(apps::common::Alert{apps::common::AlertStyle::Warning, message, informative,
                                                        buttons}) -
                   1000;
        };
    }
}

Pellory_NMOS_ControllerApp::~Pellory_NMOS_ControllerApp()
{
    // Neither window has a parent, so both are deleted here, while the model and options still
    // exist. A builder window already closed reads as null, and deleting null does nothing.
    delete builderWindow_.data();
    delete mainWindow_.data();
}

ContentView* Pellory_NMOS_ControllerApp::contentView() const
{
    return contentView_;
}

NMOSBuilderView* Pellory_NMOS_ControllerApp::builderView() const
{
    return builderView_;
}

const std::shared_ptr<PelloryNMOSDaemonClientModel>& Pellory_NMOS_ControllerApp::client()
{
    if (!client_) {
        client_ = PelloryNMOSDaemonClientModel::create(options_.access);
    }
    return client_;
}

void Pellory_NMOS_ControllerApp::showMainWindow()
{
    if (!mainWindow_) {
        ContentViewContext context;
        context.daemonClient = client();
        context.access = options_.access;
        context.filePicker = options_.filePicker;
        context.openWindow = [this](const std::string& id) { openWindow(id); };
        context.hostAddresses = options_.hostAddresses;
        contentView_ = new ContentView(std::move(context));
        // The main window carries no title of its own.
        mainWindow_ = windowWith(contentView_, QString(), QSize(400, 360));
        mainWindow_->setObjectName("mainWindow");
    }
    mainWindow_->show();
    mainWindow_->raise();
}

void Pellory_NMOS_ControllerApp::openWindow(const std::string& identifier)
{
    if (identifier != kBuilderWindowID) {
        return;
    }
    if (!builderWindow_) {
        builderView_ = new NMOSBuilderView(client());
        builderWindow_ = windowWith(builderView_, tr("NMOS Builder"), QSize(480, 520));
        builderWindow_->setObjectName(kBuilderWindowID);
        // Destruction on close clears both builder pointers, which makes the test above true
        // again.
        builderWindow_->setAttribute(Qt::WA_DeleteOnClose);
    }
    builderWindow_->show();
    builderWindow_->raise();
    builderWindow_->activateWindow();
}

}  // namespace pellory::ui
