#include "apps/install-driver/driver_loading_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include "apps/common/qt/qt_main_thread.h"

namespace zir {

namespace {
// Guards the pointer that the queue's change callbacks use to reach the
// widget, against the widget going away on the GUI thread.
std::mutex selfMutex;
}  // namespace

DriverLoadingView::DriverLoadingView(std::shared_ptr<DriverLoadingViewModel> viewModel,
                                     platform::dispatch::SerialQueue& queue, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)), queue_(queue), self_(std::make_shared<QWidget*>(this))
{
    setObjectName("DriverLoadingView");
    setFixedSize(500, 200);

    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(tr("ZIRTAL Driver Manager"), this);
    title->setObjectName("title");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    title->setContentsMargins(16, 16, 16, 16);
    column->addWidget(title);

    state_ = new QLabel(this);
    state_->setObjectName("stateText");
    state_->setTextFormat(Qt::PlainText);
    state_->setAlignment(Qt::AlignCenter);
    column->addWidget(state_);

    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignCenter);
    install_ = new QPushButton("Install Dext", this);
    install_->setObjectName("installButton");
    uninstall_ = new QPushButton("Uninstall Dext", this);
    uninstall_->setObjectName("uninstallButton");
    row->addWidget(install_);
    row->addWidget(uninstall_);
    column->addLayout(row);

    // A press always submits its request, whatever the state: the state
    // machine records a conflict but withholds nothing.
    connect(install_, &QPushButton::clicked, this, [this] {
        queue_.async([model = viewModel_] { model->activate(model->dextIdentifier()); });
    });
    connect(uninstall_, &QPushButton::clicked, this, [this] {
        queue_.async([model = viewModel_] { model->deactivate(model->dextIdentifier()); });
    });
    refresh();
}

DriverLoadingView::~DriverLoadingView()
{
    {
        std::lock_guard lock(selfMutex);
        *self_ = nullptr;
    }
    // The watch belongs to the queue; drop it there.
    queue_.sync([this] { watch_.clear(); });
}

void DriverLoadingView::refresh()
{
    std::string text;
    queue_.sync([&] {
        const std::weak_ptr<QWidget*> self = self_;
        watch_ = apps::common::withObservationTracking([&] { text = viewModel_->stateText(); }, [self] {
            // Told before the state is stored: the redraw reads it on a
            // later turn, once the queue's current work has finished.
            std::lock_guard lock(selfMutex);
            auto widget = self.lock();
            if (widget && *widget) {
                auto* view = static_cast<DriverLoadingView*>(*widget);
                apps::common::qt::postTo(view, [view] { view->refresh(); });
            }
        });
    });
    state_->setText(QString::fromStdString(text));
}

}  // namespace zir
