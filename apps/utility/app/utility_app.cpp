/*
 * Ties the card manager, web server, main window and configuration daemon together and holds the
 * configuration in use. The constructor builds them in order of need; showMainWindow then switches
 * on pushed configurations, the upload question and termination. A configuration from a file, a
 * push or the first daemon sync goes through replaceConfiguration, which reloads the page, and
 * edits go back to the daemon through applyConfiguration. Without a daemon client its pointer
 * stays null, and the methods that use it check for that. Quitting asks shouldTerminate first, and
 * willTerminate stops the services once.
 */
#include "apps/utility/app/utility_app.h"
#include "platform/base/file_stream.h"

#include "apps/common/qt/readable_colors.h"
#include "apps/utility/app/overview_page.h"
#include "apps/utility/app/user_defaults.h"
#include "apps/utility/config_pages/config_page_factories.h"
#include "apps/utility/cards/logger_manager.h"
#include "apps/utility/pages/card_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>

#include <sstream>

namespace utility::app {

namespace {

QIcon statusDot(bool connected) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected ? QColor(52, 199, 89) : QColor(255, 59, 48));
    painter.drawEllipse(QRectF(1, 1, 10, 10));
    return QIcon(pixmap);
}

}  // namespace

UtilityApp::UtilityApp(UtilityAppOptions options) : options_(std::move(options)) {
    apps::common::qt::useReadablePalette();
    cardManager_ = CardManager::create({options_.mainThread, options_.alerts, options_.filePicker});
    configuration_ = brimlow::Configuration::init();

    std::string portProblem;
    const std::uint16_t port = UserDefaults::httpServerPort(&portProblem);
    if (!portProblem.empty()) {
        LoggerManager::shared().log(portProblem, LogEntry::LogLevel::warning);
    }
    httpServer_ = std::make_unique<utility::web::KDVHTTPServer>(UserDefaults::httpServerFolder(), port,
                                                                 *options_.mainThread);
    requestsHandler_ = std::make_unique<utility::web::HTTPRequestsHandler>(*httpServer_, cardManager_);

    // The window gets functions instead of a configuration, so whenever it asks it receives the
    // one in use now, even after replaceConfiguration has swapped it.
    window_ = std::make_unique<MainWindow>(cardManager_, [this] { return configuration_; },
                                           [this] { applyConfiguration(); });
    window_->setPageFactory(Route::Kind::overview, [](const Route&, const PageContext& context) -> QWidget* {
        return new OverviewPage(context);
    });
    window_->setPageFactory(Route::Kind::card, [this](const Route& route, const PageContext& context) -> QWidget* {
        return new pages::CardView(pages::PageContext{context.cardManager, options_.mainThread, options_.alerts}, route.serial);
    });
    utility::pages::registerConfigPages(*window_);
    window_->setNmosManager(options_.nmosManager);
    // Checked only after the window is built, because the window also has to show the problem.
    if (const std::error_code error = requestsHandler_->startError()) {
        // Standard error alone is not where a person using the window looks.
        const std::string text =
            "The web server could not listen on port " + std::to_string(port) + ": " + error.message();
        LoggerManager::shared().log(text, LogEntry::LogLevel::error);
        window_->showProblem(QString::fromStdString(text));
    }
    window_->canApply = [this] { return canSaveConfiguration(); };
    window_->shouldClose = [this] {
        if (!shouldTerminate()) {
            return false;
        }
        // Closing the main window ends the application even while another
        // of its windows (the upload sheet) is still up.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return true;
    };
    // Installed on the application, because keys pressed in a modal sheet go to the sheet and not
    // to the main window.
    qApp->installEventFilter(this);
    // Needed before the first connectionWatch_ refresh, which sets the text and icon of the status
    // entry made here.
    buildMenus();

    if (options_.connectToDaemon) {
        auto access = options_.daemonAccess;
        access.mainThread = options_.mainThread;
        access.print = options_.print;
        daemonClient_ = brimlow::BrimlowDaemonClientModel::create(access);
        installer_ = std::make_unique<brimlow::BrimlowDaemonInstaller>(access);
        // Each time the connection comes up the initial sync is tried
        // (until it has once delivered a configuration).
        connectionWatch_ = std::make_unique<utility::qt::TrackedRefresh>(this, [this] {
            const bool connected = daemonClient_->isConnected();
            (void)daemonClient_->daemonVersion();
            updateDaemonStatus();
            // Only the change from down to up posts a sync; a run while the connection stays up
            // just updates the menu entry.
            if (connected && !lastConnected_) {
                options_.mainThread->post([this] { runInitialDaemonSync(); });
            }
            lastConnected_ = connected;
        });
        connectionWatch_->refresh();
    }
    // willTerminate may run from here and again from the destructor; its flag makes the second run
    // do nothing.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { willTerminate(); });
}

UtilityApp::~UtilityApp() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
    // Services stop and callbacks into this object are cut before the members go. The window is
    // released next, since its functions use this object, and then the handler ahead of the server
    // it was built on.
    willTerminate();
    connectionWatch_.reset();
    if (daemonClient_) {
        daemonClient_->onConfigurationChanged = nullptr;
    }
    window_.reset();
    requestsHandler_.reset();
    httpServer_.reset();
}

void UtilityApp::showMainWindow() {
    window_->show();
    // From here on shouldTerminate asks about uploads and willTerminate has an effect; until now
    // both returned early.
    windowShown_ = true;
    if (daemonClient_) {
        daemonClient_->onConfigurationChanged = [this](std::shared_ptr<brimlow::Configuration> pushed) {
            if (pushed) {
                replaceConfiguration(std::move(pushed));
            }
        };
    }
    // A connection that came up earlier may have started this already; didRunInitialDaemonSync_
    // lets only the first delivered configuration in.
    runInitialDaemonSync();
}

void UtilityApp::replaceConfiguration(std::shared_ptr<brimlow::Configuration> configuration) {
    // Must not be null, as applyConfiguration and exportConfigurationTo dereference it. It is set
    // before the reload, so the reloaded page reads the new one.
    configuration_ = std::move(configuration);
    window_->reloadPage();
}

void UtilityApp::buildMenus() {
    auto* bar = window_->menuBar();
    auto* file = bar->addMenu("File");
    importAction_ = file->addAction("Import Configuration...");
    importAction_->setShortcut(QKeySequence::Open);
    QObject::connect(importAction_, &QAction::triggered, this, [this] { importConfiguration(); });
    exportAction_ = file->addAction("Export Configuration As...");
    exportAction_->setShortcut(QKeySequence::SaveAs);
    QObject::connect(exportAction_, &QAction::triggered, this, [this] { exportConfiguration(); });
    file->addSeparator();
    auto* quit = file->addAction("Quit");
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, this, [this] { requestQuit(); });

    auto* background = bar->addMenu("Background Process");
    // The daemon client does not exist yet when the constructor gets here, so the entry starts as
    // disconnected. It is disabled because it only displays.
    statusAction_ = background->addAction(daemonStatusText());
    statusAction_->setEnabled(false);
    statusAction_->setIcon(statusDot(false));
    background->addSeparator();
    auto* install = background->addAction("Install Daemon");
    QObject::connect(install, &QAction::triggered, this, [this] { installDaemon(); });
    auto* uninstall = background->addAction("Uninstall Daemon");
    QObject::connect(uninstall, &QAction::triggered, this, [this] {
        // installer_ and daemonClient_ are created together, so this one check covers both.
        if (installer_) {
            installer_->uninstall();
            daemonClient_->refreshDaemonStatus();
        }
    });
}

void UtilityApp::installDaemon() {
    if (installer_) {
        installer_->install();
        daemonClient_->refreshDaemonStatus();
    }
}

QString UtilityApp::daemonStatusText() const {
    if (daemonClient_ && daemonClient_->isConnected()) {
        return "Status: Connected (" + QString::fromStdString(daemonClient_->daemonVersion()) + ")";
    }
    return "Status: Disconnected";
}

void UtilityApp::updateDaemonStatus() {
    if (statusAction_) {
        const bool connected = daemonClient_ && daemonClient_->isConnected();
        statusAction_->setText(daemonStatusText());
        statusAction_->setIcon(statusDot(connected));
    }
}

void UtilityApp::applyConfiguration() {
    // Does nothing without a connection; telling the user is left to canSaveConfiguration, which
    // the window gets as canApply.
    if (daemonClient_ && daemonClient_->isConnected()) {
        daemonClient_->saveConfiguration(*configuration_);
    }
}

bool UtilityApp::canSaveConfiguration() {
    if (daemonClient_ && daemonClient_->isConnected()) {
        return true;
    }
    // Saying nothing here would let the user believe the edit was stored.
    LoggerManager::shared().log("Configuration not saved: the configuration daemon is not running",
                                LogEntry::LogLevel::error);
    showError("Configuration Not Saved",
              "The configuration daemon is not running, so the changes were not saved. They are kept on the "
              "page: start the daemon (Background Process \xE2\x86\x92 Install Daemon) and press Apply again.");
    return false;
}

void UtilityApp::showError(const std::string& message, const std::string& informative) {
    if (options_.alerts) {
        options_.alerts->runModal(Alert{AlertStyle::Warning, message, informative, {"OK"}});
    }
}

void UtilityApp::importConfiguration() {
    if (!options_.filePicker) {
        return;
    }
    OpenPanelRequest request{"Import Configuration", "", "json", false, std::nullopt};
    options_.filePicker->open(request, {}, [this](std::optional<std::filesystem::path> file) {
        // A cancelled picker hands over no file, and nothing changes.
        if (file) {
            importConfigurationFrom(*file);
        }
    });
}

// Reads into a separate configuration and swaps it in only when every step worked. error doubles
// as the state: while it is empty, no step has failed.
bool UtilityApp::importConfigurationFrom(const std::filesystem::path& file) {
    std::string bytes;
    std::string error;
    {
        platform::base::InputFile in(file, std::ios::binary);
        if (!in) {
            error = "The file could not be opened.";
        } else {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            // An empty file is no read error: it yields empty bytes and is left for load to
            // refuse.
            if (in.bad()) {
                error = "The file could not be read.";
            }
            bytes = buffer.str();
        }
    }
    auto loaded = brimlow::Configuration::init();
    // Skips the load after a read error, keeps the reason load gives, and fills in a general one
    // when load fails without giving any.
    if (error.empty() && !loaded->load(bytes, &error) && error.empty()) {
        error = "The file is not a configuration document.";
    }
    if (!error.empty()) {
        // The configuration in use stays: a file that did not read must not
        // wipe the user's settings.
        options_.print("Failed to load configuration from URL: " + file.string());
        showError("The configuration could not be imported.", file.string() + ": " + error);
        return false;
    }
    replaceConfiguration(std::move(loaded));
    return true;
}

void UtilityApp::exportConfiguration() {
    if (!options_.savePicker) {
        return;
    }
    options_.savePicker->save({"Export Configuration", "Configuration.json", "json", std::nullopt},
                              [this](std::optional<std::filesystem::path> file) {
                                  if (file) {
                                      exportConfigurationTo(*file);
                                  }
                              });
}

bool UtilityApp::exportConfigurationTo(const std::filesystem::path& file) {
    std::string error;
    if (!configuration_->save(file, &error)) {
        showError("The configuration could not be exported.",
                  file.string() + ": " + (error.empty() ? std::string("write failed") : error));
        return false;
    }
    return true;
}

void UtilityApp::runInitialDaemonSync() {
    if (!daemonClient_ || !daemonClient_->isConnected() || didRunInitialDaemonSync_ ||
        !daemonClient_->serviceConnection()) {
        return;
    }
    // The answer may arrive after this object is gone; the weak pointer has then expired and
    // nothing is touched.
    std::weak_ptr<bool> alive = alive_;
    daemonClient_->reloadConfigurationFromDisk([this, alive](std::shared_ptr<brimlow::Configuration> loaded) {
        // A failed load leaves the flag unset, so a later connection tries again. When two
        // requests overlap, only the first configuration delivered counts.
        if (alive.expired() || !loaded || didRunInitialDaemonSync_) {
            return;
        }
        replaceConfiguration(loaded);
        didRunInitialDaemonSync_ = true;
        checkConfigurationSchema(*loaded);
    });
}

void UtilityApp::checkConfigurationSchema(const brimlow::Configuration& loaded) {
    const auto current = brimlow::Configuration::currentSchemaVersion;
    const auto stored = loaded.version();
    // If the current version were 3, a stored 4 would only log a warning here, a stored 2 would be
    // logged and sent back to the daemon, and a stored 3 would do neither.
    if (stored > current) {
        LoggerManager::shared().log(
            "Configuration schema on disk is v" + std::to_string(stored) +
                ", which is newer than this build understands (v" + std::to_string(current) +
                "). Loaded read-only; it will not be overwritten automatically to avoid discarding newer settings.",
            LogEntry::LogLevel::warning);
    } else if (stored < current) {
        LoggerManager::shared().log("Configuration schema on disk is v" + std::to_string(stored) + "; current is v" +
                                        std::to_string(current) + ". Migrating and saving the upgraded configuration.",
                                    LogEntry::LogLevel::info);
        if (daemonClient_) {
            daemonClient_->saveConfiguration(loaded);
        }
    }
}

bool UtilityApp::shouldTerminate() {
    if (!windowShown_ || !cardManager_ || !cardManager_->isUploadingFirmware()) {
        return true;
    }
    // With no means of asking, quitting goes ahead.
    if (!options_.alerts) {
        return true;
    }
    const int answer = options_.alerts->runModal(Alert{
        AlertStyle::Critical, "Firmware Upload In Progress",
        "Quitting now may corrupt the firmware on your card. Are you sure you want to quit?",
        {"Cancel", "Quit Anyway"}});
    // The first button answers 1000, so only Cancel keeps the application running; any other
    // answer quits.
    return answer != 1000;
}

void UtilityApp::requestQuit() {
    if (shouldTerminate()) {
        // The user has already agreed, so a close of the window on the way out must not ask again.
        window_->shouldClose = nullptr;
        // Not quit(): that asks every window to close first, and the upload
        // sheet refuses, which would keep running what the user chose to end.
        QCoreApplication::exit(0);
    }
}

// Makes the Quit key work while a modal sheet of the main window is up, when the File menu's own
// shortcut does not fire.
bool UtilityApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && window_ && window_->isVisible()) {
        auto* key = static_cast<QKeyEvent*>(event);
        QWidget* modal = QApplication::activeModalWidget();
        // Some platforms bind no key to the standard Quit sequence, so Ctrl+Q is accepted as well,
        // with exactly that modifier.
        const bool quitKey = key->matches(QKeySequence::Quit) ||
                             (key->key() == Qt::Key_Q && key->modifiers() == Qt::ControlModifier);
        // The filter also sees events of objects that are not widgets; target is then null and the
        // event passes on.
        auto* target = qobject_cast<QWidget*>(watched);
        bool overMainWindow = false;
        // Walks up from the modal's parent, so only a modal with the main window among its
        // ancestors counts. The main window itself does not, and without a modal the loop does not
        // run.
        for (QWidget* w = modal; w && !overMainWindow; w = w->parentWidget()) {
            overMainWindow = w != modal && w == window_.get();
        }
        // Taken by the first widget of the sheet that sees it, so a press
        // asks once.
        if (quitKey && overMainWindow && target && target->window() == modal) {
            event->accept();
            requestQuit();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void UtilityApp::willTerminate() {
    // The early return before the window is shown leaves terminated_ unset, so a later call still
    // stops everything.
    if (terminated_ || !windowShown_) {
        return;
    }
    terminated_ = true;
    // The server stops first, since its request handler works with the card manager.
    if (httpServer_) {
        httpServer_->stop();
    }
    if (cardManager_) {
        cardManager_->shutdown(true);
    }
}

}  // namespace utility::app
