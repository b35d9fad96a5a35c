#pragma once
// The driver installer's window content: a title, the sentence of the view
// model's state and the two buttons that submit an activation or a
// deactivation request for the driver extension.
//
// Threads: the widget lives on the GUI thread. The view model belongs to
// its own queue; the buttons hand their press to that queue, and a change
// of the model's state is read back on the queue and shown on the GUI
// thread (queued to the widget, so a request finishing during a redraw
// waits for the next turn of the event loop).

#include "apps/common/observable.h"
#include "apps/install-driver/driver_loading.h"
#include "platform/dispatch/dispatch.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace zir {

class DriverLoadingView : public QWidget {
public:
    // `queue` is the view model's queue and must outlive the view.
    DriverLoadingView(std::shared_ptr<DriverLoadingViewModel> viewModel, platform::dispatch::SerialQueue& queue,
                      QWidget* parent = nullptr);
    ~DriverLoadingView() override;

    QLabel* stateLabel() const { return state_; }
    QPushButton* installButton() const { return install_; }
    QPushButton* uninstallButton() const { return uninstall_; }

private:
    void refresh();

    std::shared_ptr<DriverLoadingViewModel> viewModel_;
    platform::dispatch::SerialQueue& queue_;
    // Read and replaced on the queue only.
    std::vector<apps::common::Observation> watch_;
    // Cleared by the destructor, so that a change reported after the view
    // is gone posts nothing.
    std::shared_ptr<QWidget*> self_;
    QLabel* state_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* uninstall_ = nullptr;
};

}  // namespace zir
