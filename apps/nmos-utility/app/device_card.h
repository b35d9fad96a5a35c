#pragma once
// DeviceCardView: one device of the builder window: its label, description
// and ID, a button that removes the device, its senders and receivers, and
// the two forms that add senders and receivers on the daemon. Each card
// keeps its own form state for as long as it exists.
//
// The card reads and writes its device in the builder's list by the
// device's ID; a completion that arrives after the device left the list
// changes nothing, and never lands in another device.
//
// Threads: main thread only.

#include "apps/common/qt/tracked_refresh.h"
#include "apps/nmos-utility/model/builder_devices.h"

#include <QGroupBox>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QVBoxLayout;

namespace pellory::ui {

class DeviceCardView : public QGroupBox {
public:
    DeviceCardView(std::shared_ptr<BuilderDeviceList> devices, std::string deviceID,
                   std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient, std::function<void()> onRemoveDevice,
                   QWidget* parent = nullptr);
    ~DeviceCardView() override;

    const std::string& deviceID() const { return deviceID_; }

    void addSender();
    void addReceiver();
    void removeSender(const std::string& id);
    void removeReceiver(const std::string& id);

private:
    struct EndpointForm {
        QLineEdit* label = nullptr;
        QComboBox* format = nullptr;
        QSpinBox* channels = nullptr;  // senders only
        QPushButton* add = nullptr;
        QLineEdit* description = nullptr;
        QLineEdit* group = nullptr;
    };
    EndpointForm makeForm(QVBoxLayout* into, bool sender);
    void updateForm(const EndpointForm& form);
    void draw();
    void drawList(QVBoxLayout* list, const std::vector<BuilderEndpoint>& endpoints, bool senders);
    QWidget* endpointRow(const BuilderEndpoint& endpoint, std::function<void(const std::string&)> onRemove);

    std::shared_ptr<BuilderDeviceList> devices_;
    std::string deviceID_;
    std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient_;
    std::function<void()> onRemoveDevice_;

    QLabel* label_ = nullptr;
    QLabel* description_ = nullptr;
    QLabel* id_ = nullptr;
    QVBoxLayout* senders_ = nullptr;
    QVBoxLayout* receivers_ = nullptr;
    EndpointForm senderForm_;
    EndpointForm receiverForm_;
    std::vector<BuilderEndpoint> shownSenders_;
    std::vector<BuilderEndpoint> shownReceivers_;
    bool drawn_ = false;
    std::unique_ptr<apps::common::qt::TrackedRefresh> refresh_;
};

}  // namespace pellory::ui
