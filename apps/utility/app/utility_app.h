#pragma once
// The application object: creates the long-lived models (card manager,
// configuration, configuration-daemon client), the embedded web server with
// its routes, the main window and its menus; keeps the configuration in
// line with the daemon; guards quitting during a firmware upload and stops
// the web server and the card manager's timers on termination.
// Main thread only.

#include "apps/utility/app/main_window.h"
#include "apps/utility/cards/card_manager.h"
#include "apps/utility/model/configuration.h"
#include "apps/utility/model/daemon_client_model.h"
#include "apps/utility/qt/qt_gui_adapters.h"
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/kdv_http_server.h"

#include <QAction>
#include <QObject>

#include <memory>
#include <optional>

namespace utility::app {

struct UtilityAppOptions {
    std::shared_ptr<apps::common::MainThread> mainThread;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<FilePicker> filePicker;
    std::shared_ptr<utility::qt::SavePicker> savePicker;
    // Always absent in the application; the NMOS route then shows that
    // NMOS is disabled.
    std::shared_ptr<NMOSManager> nmosManager;
    // Whether to follow the configuration daemon (off in tests that do
    // without one).
    bool connectToDaemon = true;
    brimlow::DaemonAccessOptions daemonAccess;
    brimlow::PrintLine print = brimlow::printToStandardOutput;
};

class UtilityApp : public QObject {
public:
    explicit UtilityApp(UtilityAppOptions options);
    ~UtilityApp() override;

    // Shows the main window and hands the objects to the quit guard.
    void showMainWindow();

    MainWindow& window() { return *window_; }
    const std::shared_ptr<CardManager>& cardManager() const { return cardManager_; }
    const std::shared_ptr<brimlow::Configuration>& configuration() const { return configuration_; }
    brimlow::BrimlowDaemonClientModel* daemonClient() const { return daemonClient_.get(); }
    utility::web::KDVHTTPServer* httpServer() const { return httpServer_.get(); }

    // Replaces the configuration whole and rebuilds the page shown.
    void replaceConfiguration(std::shared_ptr<brimlow::Configuration> configuration);

    // Menu commands.
    void importConfiguration();
    void exportConfiguration();
    // Reads `file` into a new configuration; keeps the current one and
    // shows the error when the file does not read. True when replaced.
    bool importConfigurationFrom(const std::filesystem::path& file);
    // Writes the configuration to `file`; shows the error when it fails.
    bool exportConfigurationTo(const std::filesystem::path& file);

    void runInitialDaemonSync();
    void checkConfigurationSchema(const brimlow::Configuration& loaded);
    bool didRunInitialDaemonSync() const { return didRunInitialDaemonSync_; }

    // The quit guard: false when the user keeps the application running.
    bool shouldTerminate();
    // Termination: stops the web server and the card manager's timers.
    void willTerminate();
    // The "Install Daemon" menu entry.
    void installDaemon();
    // Quit through the guard (the Quit menu entry).
    void requestQuit();

    // The status line of the "Background Process" menu.
    QString daemonStatusText() const;
    QAction* daemonStatusAction() const { return statusAction_; }
    QAction* importAction() const { return importAction_; }
    QAction* exportAction() const { return exportAction_; }

protected:
    // The Quit shortcut while a window-modal sheet (the firmware upload
    // sheet) blocks the main window and with it the menu.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void applyConfiguration();
    // Whether Apply can save now; says so, in an alert and the log, when not.
    bool canSaveConfiguration();
    void showError(const std::string& message, const std::string& informative);
    void updateDaemonStatus();

    UtilityAppOptions options_;
    std::shared_ptr<CardManager> cardManager_;
    std::shared_ptr<brimlow::Configuration> configuration_;
    std::shared_ptr<brimlow::BrimlowDaemonClientModel> daemonClient_;
    std::unique_ptr<brimlow::BrimlowDaemonInstaller> installer_;
    std::unique_ptr<utility::web::KDVHTTPServer> httpServer_;
    std::unique_ptr<utility::web::HTTPRequestsHandler> requestsHandler_;
    std::unique_ptr<MainWindow> window_;
    bool didRunInitialDaemonSync_ = false;
    bool windowShown_ = false;
    bool terminated_ = false;
    bool lastConnected_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<utility::qt::TrackedRefresh> connectionWatch_;
    QAction* statusAction_ = nullptr;
    QAction* importAction_ = nullptr;
    QAction* exportAction_ = nullptr;
};

}  // namespace utility::app
