#pragma once
// ConfigurationSheet: the sheet over the main window in which the user
// enters the NMOS node's settings. It loads its fields from the model's
// last node configuration each time it is shown, enables Apply while the
// fields are valid, and sends one change dictionary to the daemon through
// the model; it closes itself when the daemon accepts.
//
// Threads: main thread only. A reply that comes after the sheet closed
// finds it gone and does nothing.

#include "apps/common/qt/tracked_refresh.h"
#include "apps/nmos-utility/model/form_rules.h"

#include <QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace pellory::ui {

class ConfigurationSheet : public QDialog {
public:
    // `hostAddresses` lists the host's IPv4 addresses (default:
    // hostIPv4Addresses()).
    ConfigurationSheet(std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient,
                       std::function<std::vector<std::string>()> hostAddresses, QWidget* parent = nullptr);
    ~ConfigurationSheet() override;

    const NodeConfigurationForm& form() const { return form_; }
    bool applying() const { return applying_; }
    bool isValid() const { return form_.isValid(); }

    void loadFromConfiguration();
    void apply();

private:
    void draw();
    void showForm();
    void updateButtons();

    std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient_;
    std::function<std::vector<std::string>()> hostAddresses_;
    NodeConfigurationForm form_;
    bool applying_ = false;
    bool filling_ = false;  // the picker is being refilled from the form

    QLabel* title_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLineEdit* nodeLabel_ = nullptr;
    QLineEdit* nodeDescription_ = nullptr;
    QLineEdit* httpPort_ = nullptr;
    QLineEdit* registryIP_ = nullptr;
    QLineEdit* registryPort_ = nullptr;
    QComboBox* advertisedIP_ = nullptr;
    QPushButton* apply_ = nullptr;
    QProgressBar* progress_ = nullptr;
    std::unique_ptr<apps::common::qt::TrackedRefresh> refresh_;
};

}  // namespace pellory::ui
