#pragma once
// The overview page: installed components and a table of the detected
// cards with a button per card that opens its page. Redrawn whenever a
// value it shows changes. Main thread only.

#include "apps/utility/app/main_window.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace utility::app {

class OverviewPage : public QWidget {
public:
    explicit OverviewPage(PageContext context, QWidget* parent = nullptr);
    ~OverviewPage() override;

    // The PTP state's text as the page shows it.
    static QString ptpText(PTPStatus status);

private:
    void draw();

    PageContext context_;
    QWidget* content_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    std::unique_ptr<utility::qt::TrackedRefresh> refresh_;
};

}  // namespace utility::app
