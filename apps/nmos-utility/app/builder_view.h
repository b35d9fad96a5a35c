#pragma once
// NMOSBuilderView: the content of the "NMOS Builder" window. The user
// creates devices on the running node and adds senders and receivers to
// them in each device's card; the window keeps what it created in its own
// memory only and never reads devices back from the daemon.
//
// Threads: main thread only. Daemon completions find their device by its
// ID; one that arrives after the window is gone changes nothing visible.

#include "apps/common/qt/tracked_refresh.h"
#include "apps/nmos-utility/model/builder_devices.h"

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace pellory::ui {

class DeviceCardView;

class NMOSBuilderView : public QWidget {
public:
    explicit NMOSBuilderView(std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient, QWidget* parent = nullptr);
    ~NMOSBuilderView() override;

    BuilderDeviceList& devices() { return *devices_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    bool isReady() const;
    DeviceCardView* card(const std::string& deviceID) const;

    void createDevice();
    void removeDevice(const std::string& deviceID);

private:
    void draw();
    void drawCards();
    void updateAddButton();
    void setLastError(std::optional<std::string> text);

    std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient_;
    std::shared_ptr<BuilderDeviceList> devices_ = std::make_shared<BuilderDeviceList>();
    std::optional<std::string> lastError_;

    QWidget* warning_ = nullptr;
    QLineEdit* label_ = nullptr;
    QLineEdit* description_ = nullptr;
    QPushButton* add_ = nullptr;
    QWidget* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    QLabel* error_ = nullptr;
    std::map<std::string, DeviceCardView*> cardByID_;
    std::unique_ptr<apps::common::qt::TrackedRefresh> refresh_;
    std::unique_ptr<apps::common::qt::TrackedRefresh> cardsRefresh_;
};

}  // namespace pellory::ui
