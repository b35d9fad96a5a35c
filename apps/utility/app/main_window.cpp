/*
 * Joins a route-driven sidebar to a single page slot: selection_ names the route, the sidebar
 * highlights it and makePage() turns it into a widget. A click is decoded by routeOfItem() and
 * goes to select(), which commits the page being left, stores the route, syncs the sidebar and
 * calls showPage(). Pages reach the same select() through their PageContext. syncingSidebar_ is
 * the shared guard that keeps the window's own changes to the tree from coming back as clicks.
 */
#include "apps/utility/app/main_window.h"

#include "apps/utility/qt/draft_editor.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace utility::app {

namespace {

// Both values live in column 0 of a sidebar item. makeItem() writes them and routeOfItem() reads
// them back, so the two must agree on role and type.
constexpr int kRouteRole = Qt::UserRole;
constexpr int kSerialRole = Qt::UserRole + 1;

QTreeWidgetItem* makeItem(const QString& title, const Route& route, const QString& id) {
    auto* item = new QTreeWidgetItem(QStringList{title});
    item->setData(0, kRouteRole, static_cast<int>(route.kind));
    item->setData(0, kSerialRole, QString::fromStdString(route.serial));
    item->setData(0, Qt::AccessibleDescriptionRole, id);
    return item;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* centredText(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

std::optional<Route> routeOfItem(const QTreeWidgetItem* item) {
    // The "Cards" heading is built without makeItem() and so has no route. The validity check
    // matters because toInt() on an unset value gives 0, which is Kind::overview, and the heading
    // would then act as the Overview entry.
    if (!item || !item->data(0, kRouteRole).isValid()) {
        return std::nullopt;
    }
    return Route{static_cast<Route::Kind>(item->data(0, kRouteRole).toInt()),
                 item->data(0, kSerialRole).toString().toStdString()};
}

MainWindow::MainWindow(std::shared_ptr<CardManager> cardManager,
                       std::function<std::shared_ptr<brimlow::Configuration>()> configuration,
                       std::function<void()> apply)
    : cardManager_(std::move(cardManager)), configuration_(std::move(configuration)), apply_(std::move(apply)) {
    setWindowTitle(QStringLiteral("Brimlow Utility"));
    setMinimumSize(800, 550);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);

    auto* side = new QWidget;
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    auto* logo = new QLabel(QStringLiteral("BRIMLOW"));
    logo->setObjectName("logo");
    logo->setFixedSize(200, 62);
    logo->setAlignment(Qt::AlignCenter);
    QFont logoFont = logo->font();
    logoFont.setPointSize(22);
    logoFont.setBold(true);
    logo->setFont(logoFont);
    logo->setAttribute(Qt::WA_TransparentForMouseEvents);
    sideLayout->addWidget(logo, 0, Qt::AlignHCenter);
    sidebar_ = new QTreeWidget;
    sidebar_->setObjectName("sidebar");
    sidebar_->setHeaderHidden(true);
    sidebar_->setColumnCount(2);
    sidebar_->header()->setStretchLastSection(false);
    // The badge column takes no room on rows without a badge.
    sidebar_->header()->setMinimumSectionSize(0);
    sidebar_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    sidebar_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    sidebar_->setAnimated(false);
    // Card names end in their serial numbers, which tell cards apart only
    // at their ends: a name too long for the column loses its middle.
    sidebar_->setTextElideMode(Qt::ElideMiddle);
    sideLayout->addWidget(sidebar_);
    side->setMinimumWidth(200);
    // The detail column gets the room beyond the sidebar's ideal width.
    splitter->addWidget(side);

    auto* detail = new QWidget;
    detail_ = new QVBoxLayout(detail);
    detail_->setContentsMargins(0, 0, 0, 0);
    detail_->setSpacing(0);
    title_ = new QLabel;
    title_->setObjectName("navigationTitle");
    QFont titleFont = title_->font();
    titleFont.setPointSize(15);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    title_->setContentsMargins(12, 8, 12, 8);
    detail_->addWidget(title_);
    detail_->addWidget(divider());
    // An empty widget holds the place until the first showPage(), which swaps page_ for the new
    // page and needs one already in the layout.
    page_ = new QWidget;
    detail_->addWidget(page_, 1);

    applyBar_ = new QWidget;
    applyBar_->setObjectName("applyBar");
    auto* barLayout = new QVBoxLayout(applyBar_);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    barLayout->addWidget(divider());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 12, 9);
    row->addStretch(1);
    auto* applyButton = new QPushButton(QStringLiteral("Apply"));
    applyButton->setObjectName("applyButton");
    applyButton->setMinimumWidth(80);
    applyButton->setDefault(true);
    QObject::connect(applyButton, &QPushButton::clicked, this, [this] { applyConfiguration(); });
    row->addWidget(applyButton);
    barLayout->addLayout(row);
    applyBar_->setFixedHeight(38);
    detail_->addWidget(applyBar_);
    // At the window's minimum size the sidebar gives way (down to its own
    // minimum) before a page has to scroll sideways.
    detail->setMinimumWidth(580);
    splitter->addWidget(detail);
    splitter->setStretchFactor(1, 1);
    // 280 + 720 matches the starting width of 1000. At the minimum window width of 800, the detail
    // column's 580 and the sidebar's 200 leave 20 for the splitter handle.
    splitter->setSizes({280, 720});
    setCentralWidget(splitter);
    resize(1000, 650);

    // This signal also fires when the code itself clears the tree or moves the current item;
    // without the guard, a rebuild could change the route. An item without a route leaves the
    // selection as it is.
    QObject::connect(sidebar_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (syncingSidebar_) {
            return;
        }
        if (auto route = routeOfItem(item)) {
            select(*route);
        }
    });

    sidebarRefresh_ = std::make_unique<utility::qt::TrackedRefresh>(this, [this] { rebuildSidebar(); });
    titleRefresh_ = std::make_unique<utility::qt::TrackedRefresh>(this, [this] { title_->setText(titleFor(selection_)); });
    sidebarRefresh_->refresh();
    showPage();
}

MainWindow::~MainWindow() = default;

// A factory for the kind on show takes effect at once. The constructor has already shown the
// overview route without a factory, so registering one for it replaces that placeholder.
void MainWindow::setPageFactory(Route::Kind kind, PageFactory factory) {
    factories_[kind] = std::move(factory);
    if (selection_.kind == kind) {
        showPage();
    }
}

void MainWindow::setNmosManager(std::shared_ptr<NMOSManager> manager) {
    nmosManager_ = std::move(manager);
    if (selection_.kind == Route::Kind::nmos) {
        showPage();
    }
}

void MainWindow::takeTypedText() {
    // A field still being typed in holds text the copy has not taken yet;
    // leaving it hands the text over.
    if (QWidget* focused = QApplication::focusWidget(); focused && page_->isAncestorOf(focused)) {
        focused->clearFocus();
    }
}

// Pages that are not draft editors, placeholders included, have nothing to commit. The focused
// field is left before the check for changes, because its text may be the only change.
void MainWindow::commitShownPage() {
    auto* editor = dynamic_cast<utility::qt::DraftEditor*>(page_);
    if (!editor) {
        return;
    }
    takeTypedText();
    if (editor->hasUnappliedChanges()) {
        editor->commitDraft();
    }
}

void MainWindow::applyConfiguration() {
    // With a check set, typed text is handed over first so that canApply() judges the values as
    // they stand on screen. A refusal returns before the commit, so the draft stays. Otherwise
    // apply_ runs even when the page had nothing to commit.
    if (canApply) {
        takeTypedText();
        if (!canApply()) {
            return;
        }
    }
    commitShownPage();
    if (apply_) {
        apply_();
    }
}

// The order matters: commitShownPage() works on page_, which is still the old page, while
// selectInSidebar() and showPage() read selection_, so it must be set before them. Choosing the
// route already shown neither commits nor rebuilds its page.
void MainWindow::select(const Route& route) {
    if (route == selection_) {
        return;
    }
    commitShownPage();
    selection_ = route;
    selectInSidebar();
    showPage();
}

void MainWindow::showProblem(const QString& text) {
    // The label is made on the first call, so problemLabel() is null until then.
    if (problem_ == nullptr) {
        problem_ = new QLabel;
        problem_->setObjectName("problem");
        QPalette palette = problem_->palette();
        palette.setColor(QPalette::WindowText, QColor(190, 30, 20));
        problem_->setPalette(palette);
        statusBar()->addWidget(problem_, 1);
    }
    problem_->setText(text);
    statusBar()->setVisible(!text.isEmpty());
}

void MainWindow::reloadPage() {
    showPage();
}

BrimlowCardPtr MainWindow::cardWithSerial(const std::string& serial) const {
    for (const auto& card : cardManager_->globalSettings().cards()) {
        if (card->serialNumber() == serial) {
            return card;
        }
    }
    return nullptr;
}

QString MainWindow::titleFor(const Route& route) const {
    auto named = [&](const char* suffix, const char* fallback) {
        if (auto card = cardWithSerial(route.serial)) {
            return QString::fromStdString(card->name()) + suffix;
        }
        return QString(fallback);
    };
    switch (route.kind) {
    case Route::Kind::overview: return "Overview";
    case Route::Kind::nmos: return "NMOS";
    case Route::Kind::logs: return "Logs";
    case Route::Kind::card: return named("", "Card");
    case Route::Kind::cardInputs: return named(" Inputs", "Inputs");
    case Route::Kind::cardOutputs: return named(" Outputs", "Outputs");
    }
    return {};
}

// Tries the cases in order and always yields a widget, which showPage() depends on. Only the
// inputs and outputs pages are checked for a missing card; a card route with an unknown serial
// still goes to its factory. A kind without a factory shows its title as text.
QWidget* MainWindow::makePage(const Route& route) {
    if ((route.kind == Route::Kind::cardInputs || route.kind == Route::Kind::cardOutputs) &&
        !cardWithSerial(route.serial)) {
        return centredText("Card not found");
    }
    if (route.kind == Route::Kind::nmos && !nmosManager_) {
        return centredText("NMOS is disabled");
    }
    auto it = factories_.find(route.kind);
    if (it == factories_.end() || !it->second) {
        return centredText(titleFor(route));
    }
    PageContext context{cardManager_, configuration_, [this](const Route& r) { select(r); }};
    QWidget* page = it->second(route, context);
    return page ? page : centredText("Select an item");
}

void MainWindow::showPage() {
    QWidget* next = makePage(selection_);
    next->setObjectName("page");
    // The layout hands back the item that held the old page; it is ours.
    delete detail_->replaceWidget(page_, next);
    // The old page may be what triggered this call, for example through a button that calls
    // select(). deleteLater() lets that handler return before the page goes, and hide() keeps the
    // page from showing until then.
    page_->deleteLater();
    page_->hide();
    page_ = next;
    applyBar_->setVisible(selection_.hasApplyBar());
    titleRefresh_->refresh();
}

// Builds the whole tree again from the sorted cards. The guard spans clear() up to the final
// highlight, since both move the current item, and selectInSidebar() then restores the highlight
// from selection_.
void MainWindow::rebuildSidebar() {
    const auto cards = cardManager_->sortedCards();
    syncingSidebar_ = true;
    sidebar_->clear();
    sidebar_->addTopLevelItem(makeItem("Overview", Route::overview(), "overview"));
    sidebar_->topLevelItem(0)->setIcon(0, style()->standardIcon(QStyle::SP_DirHomeIcon));
    sidebar_->addTopLevelItem(makeItem("Logs", Route::logs(), "logs"));
    sidebar_->topLevelItem(1)->setIcon(0, style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    auto* section = new QTreeWidgetItem(QStringList{"Cards"});
    section->setFlags(Qt::ItemIsEnabled);
    QFont sectionFont = section->font(0);
    sectionFont.setBold(true);
    section->setFont(0, sectionFont);
    section->setData(0, Qt::AccessibleDescriptionRole, "cards");
    sidebar_->addTopLevelItem(section);
    for (const auto& card : cards) {
        const std::string serial = card->serialNumber();
        const QString id = "card-" + QString::fromStdString(serial);
        auto* row = makeItem(QString::fromStdString(card->name()), Route::card(serial), id);
        row->setIcon(0, style()->standardIcon(QStyle::SP_DriveNetIcon));
        if (card->hasWarning()) {
            row->setIcon(1, style()->standardIcon(QStyle::SP_MessageBoxWarning));
            row->setToolTip(1, "Warning");
        }
        auto* inputs = makeItem("Inputs", Route::cardInputs(serial), id + "-inputs");
        inputs->setIcon(0, style()->standardIcon(QStyle::SP_MediaPlay));
        auto* outputs = makeItem("Outputs", Route::cardOutputs(serial), id + "-outputs");
        outputs->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
        row->addChild(inputs);
        row->addChild(outputs);
        section->addChild(row);
        // Expanding works only for an item already in a tree. The section was added to the sidebar
        // before the loop, so the row is in it by now.
        row->setExpanded(true);
    }
    section->setExpanded(true);
    selectInSidebar();
    syncingSidebar_ = false;
}

void MainWindow::selectInSidebar() {
    // The previous value is put back rather than false, because rebuildSidebar() calls this with
    // the guard already set and needs it to stay set.
    const bool was = syncingSidebar_;
    syncingSidebar_ = true;
    QTreeWidgetItem* match = nullptr;
    for (QTreeWidgetItemIterator it(sidebar_); *it; ++it) {
        if (auto route = routeOfItem(*it); route && *route == selection_) {
            match = *it;
            break;
        }
    }
    // A stale card route stays selected with nothing highlighted.
    sidebar_->setCurrentItem(match);
    if (!match) {
        sidebar_->clearSelection();
    }
    syncingSidebar_ = was;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace utility::app
