#pragma once
// ContentView: the main window's content. It shows whether the NMOS daemon
// is reachable, its version and the node's state, and offers the buttons
// that install and uninstall the daemon, open the node configuration
// sheet and the builder window, and import an SDP file that the daemon
// parses (the result is written to standard output).
//
// Everything it shows is read from the client model and drawn again when
// something it read changes. Threads: main thread only.

#include "apps/common/gui_seams.h"
#include "apps/common/qt/tracked_refresh.h"
#include "apps/nmos-utility/app/configuration_sheet.h"
#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace pellory::ui {


struct ContentViewContext {
    std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient;
    // The installer's options (service backend, folders, alerts, lines).
    NMOSDaemonAccessOptions access;
    std::shared_ptr<apps::common::FilePicker> filePicker;
    // Opens a window of the application by its identifier.
    std::function<void(const std::string&)> openWindow;
    // The host's IPv4 addresses the sheet's picker offers.
    std::function<std::vector<std::string>()> hostAddresses;
};

class ContentView : public QWidget {
public:
    explicit ContentView(ContentViewContext context, QWidget* parent = nullptr);
    ~ContentView() override;

    bool showingConfig() const { return static_cast<bool>(sheet_); }
    bool showingSDPImporter() const { return showingSDPImporter_; }
    // The sheet while it is shown.
    ConfigurationSheet* sheet() const { return sheet_; }

    // The buttons' actions.
    void installDaemon();
    void uninstallDaemon();
    void showConfiguration();
    void openBuilder();
    void showSDPImporter();
    // Reads the chosen file and sends it to the daemon to parse.
    void importSDP(const std::filesystem::path& file);

private:
    void draw();

    ContentViewContext context_;
    QLabel* daemonSymbol_ = nullptr;
    QLabel* daemonText_ = nullptr;
    QLabel* versionText_ = nullptr;
    QLabel* nodeSymbol_ = nullptr;
    QLabel* nodeText_ = nullptr;
    // Shown while the daemon refuses to register this application.
    QLabel* refusedText_ = nullptr;
    QPushButton* configure_ = nullptr;
    QPushButton* builder_ = nullptr;
    QPushButton* importer_ = nullptr;
    QPointer<ConfigurationSheet> sheet_;
    bool showingSDPImporter_ = false;
    std::unique_ptr<apps::common::qt::TrackedRefresh> refresh_;
};

}  // namespace pellory::ui
