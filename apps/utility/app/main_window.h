#pragma once
// The main window: a sidebar (overview, logs, and per card the card with
// its inputs and outputs) and a detail column with the page of the chosen
// route, under the configuration-editing pages an Apply bar.
//
// Pages come from factories, one per route kind, so that each page lives
// in its own module; a kind without a factory shows a placeholder. The
// NMOS route shows its page only while the window has an NMOS manager
// (this application never creates one), else "NMOS is disabled".
//
// Apply commits the working copy of the page shown (a DraftEditor) into
// the configuration and then runs the send action; leaving a page for
// another route commits its copy too, so that an edit is not lost by
// looking at another page before pressing Apply. A page
// is built anew whenever the route changes or the configuration is
// replaced, so no page keeps pointers into a replaced configuration.
// Main thread only.

#include "apps/utility/app/nmos_manager.h"
#include "apps/utility/app/route.h"
#include "apps/utility/cards/card_manager.h"
#include "apps/utility/model/configuration.h"
#include "apps/utility/qt/tracked_refresh.h"

#include <QMainWindow>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

namespace utility::app {

// What a page is given: the card manager, the current configuration (ask
// again on every use: it can be replaced whole) and the selection.
struct PageContext {
    std::shared_ptr<CardManager> cardManager;
    std::function<std::shared_ptr<brimlow::Configuration>()> configuration;
    std::function<void(const Route&)> select;
};

using PageFactory = std::function<QWidget*(const Route&, const PageContext&)>;

class MainWindow : public QMainWindow {
public:
    MainWindow(std::shared_ptr<CardManager> cardManager,
               std::function<std::shared_ptr<brimlow::Configuration>()> configuration,
               std::function<void()> apply);
    ~MainWindow() override;

    void setPageFactory(Route::Kind kind, PageFactory factory);

    const Route& selection() const { return selection_; }
    void select(const Route& route);

    // The NMOS manager (absent in this application).
    void setNmosManager(std::shared_ptr<NMOSManager> manager);
    const std::shared_ptr<NMOSManager>& nmosManager() const { return nmosManager_; }

    // What the Apply button does: commits the shown page's working copy,
    // then sends the configuration. When `canApply` says the configuration
    // cannot be saved, the page keeps its working copy (and its Cancel).
    void applyConfiguration();

    // Asked by Apply before anything is committed; false when the
    // configuration cannot be saved now (it says so itself). Unset: always.
    std::function<bool()> canApply;

    // The navigation title of `route`.
    QString titleFor(const Route& route) const;

    // Rebuilds the page shown (the configuration was replaced).
    void reloadPage();

    // Shows a lasting problem of the application (its web server could not
    // start) in the window's status bar; empty text hides it.
    void showProblem(const QString& text);
    QLabel* problemLabel() const { return problem_; }

    // Called before the window closes; false keeps it open.
    std::function<bool()> shouldClose;

    QTreeWidget* sidebar() const { return sidebar_; }
    QWidget* page() const { return page_; }
    QWidget* applyBar() const { return applyBar_; }
    QLabel* titleLabel() const { return title_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildSidebar();
    void showPage();
    QWidget* makePage(const Route& route);
    BrimlowCardPtr cardWithSerial(const std::string& serial) const;
    void selectInSidebar();
    void commitShownPage();
    // The text of a field still being typed in goes into the page's copy.
    void takeTypedText();

    std::shared_ptr<CardManager> cardManager_;
    std::function<std::shared_ptr<brimlow::Configuration>()> configuration_;
    std::function<void()> apply_;
    std::shared_ptr<NMOSManager> nmosManager_;
    std::map<Route::Kind, PageFactory> factories_;
    Route selection_ = Route::overview();
    QTreeWidget* sidebar_ = nullptr;
    QLabel* title_ = nullptr;
    QVBoxLayout* detail_ = nullptr;
    QWidget* page_ = nullptr;
    QWidget* applyBar_ = nullptr;
    QLabel* problem_ = nullptr;
    bool syncingSidebar_ = false;
    std::unique_ptr<utility::qt::TrackedRefresh> sidebarRefresh_;
    std::unique_ptr<utility::qt::TrackedRefresh> titleRefresh_;
};

// The item's route, as the sidebar stores it.
std::optional<Route> routeOfItem(const QTreeWidgetItem* item);

}  // namespace utility::app
