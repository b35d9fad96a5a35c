#pragma once
// Pellory_NMOS_ControllerApp: the NMOS application object. It owns the one
// daemon client model (made on first use and kept for the life of the
// application) and its two windows: the main window (ContentView, first
// size 400 × 360) and the single "NMOS Builder" window (identifier
// "nmos-builder", first size 480 × 520), made when first asked for and
// shown again on every further request; closing it ends its view and the
// devices it listed (they stay on the daemon under the client ID).
//
// Threads: main thread only.

#include "apps/common/gui_seams.h"
#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellory::ui {

class ContentView;
class NMOSBuilderView;

struct NMOSAppOptions {
    // The daemon's access (main thread, service backend, folders, lines).
    // Its `alert` is filled from `alerts` when empty.
    NMOSDaemonAccessOptions access;
    std::shared_ptr<apps::common::AlertPresenter> alerts;
    std::shared_ptr<apps::common::FilePicker> filePicker;
    // The host's IPv4 addresses for the configuration sheet (default: the
    // system's list).
    std::function<std::vector<std::string>()> hostAddresses;
};

class Pellory_NMOS_ControllerApp : public QObject {
public:
    static constexpr const char* kBuilderWindowID = "nmos-builder";

    explicit Pellory_NMOS_ControllerApp(NMOSAppOptions options);
    ~Pellory_NMOS_ControllerApp() override;

    // The application's model, made on first use.
    const std::shared_ptr<PelloryNMOSDaemonClientModel>& client();

    // Builds the main window (and with it the model) and shows it.
    void showMainWindow();
    // Opens the window with `identifier`; unknown identifiers open nothing.
    void openWindow(const std::string& identifier);

    QWidget* mainWindow() const { return mainWindow_; }
    ContentView* contentView() const;
    QWidget* builderWindow() const { return builderWindow_; }
    NMOSBuilderView* builderView() const;

private:
    NMOSAppOptions options_;
    std::shared_ptr<PelloryNMOSDaemonClientModel> client_;
    QPointer<QWidget> mainWindow_;
    QPointer<ContentView> contentView_;
    QPointer<QWidget> builderWindow_;
    QPointer<NMOSBuilderView> builderView_;
};

}  // namespace pellory::ui
