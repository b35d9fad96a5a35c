/*
 * Builds the main window's widgets once and from then on changes only their texts, symbols,
 * visibility and enabled states. The constructor lays everything out, connects the buttons and
 * then starts the tracked refresh, whose callback draw() copies the client model's state into the
 * rows. The install, uninstall and import actions leave the rows alone: they call the installer,
 * the file picker or the model, and a changed state comes back through the model and draw(). An
 * import runs in two steps, choosing a file and then checking that it is UTF-8 text before the
 * daemon gets it.
 */
#include "apps/nmos-utility/app/content_view.h"
#include "platform/base/file_stream.h"

#include "apps/nmos-utility/app/configuration_sheet.h"
#include "apps/nmos-utility/app/symbols.h"
#include "apps/nmos-utility/app/text_styles.h"
#include "apps/nmos-utility/model/form_rules.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace pellory::ui {

namespace {

// The fixed size matches the 14-pixel symbol that showRow() draws, so the text beside it keeps its
// place whichever symbol is shown.
QLabel* symbolLabel(const char* name)
{
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setFixedSize(14, 14);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void showRow(QLabel* symbol, QLabel* text, const StatusRow& row)
{
    // Rendered for the label's own device pixel ratio, so that the symbol stays sharp on a scaled
    // display.
    symbol->setPixmap(statusSymbol(row.symbol, row.tint, 14, symbol->devicePixelRatioF()));
    // The property keeps the shown symbol readable by name, which the pixmap alone would not
    // allow. Whatever is neither a checkmark nor an xmark counts as the question mark.
    symbol->setProperty("symbol", row.symbol == StatusSymbol::checkmark ? "checkmark.square.fill"
                                  : row.symbol == StatusSymbol::xmark   ? "xmark.square.fill"
                                                                        : "questionmark.square.fill");
    text->setText(QString::fromStdString(row.text));
}

// Whether the file may be chosen in the SDP panel: folders to walk into,
// ".sdp" files and plain-text files.
bool isSDPOrText(const std::filesystem::path& path, bool isFolder)
{
    // The comparison is case-sensitive, so "A.SDP" is decided by its MIME type below. So is a file
    // named just ".sdp", which has no extension for std::filesystem.
    if (isFolder || path.extension() == ".sdp") {
        return true;
    }
    static const QMimeDatabase mimes;
    // inherits() also accepts types derived from text/plain, not only text/plain itself.
    return mimes.mimeTypeForFile(QString::fromStdString(path.string())).inherits(QStringLiteral("text/plain"));
}

}  // namespace

ContentView::ContentView(ContentViewContext context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName("contentView");
    setMinimumWidth(400);
    auto* stack = new QVBoxLayout(this);
    const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    stack->setContentsMargins(side, 6, side, style()->pixelMetric(QStyle::PM_LayoutBottomMargin));

    auto* header = new QHBoxLayout;
    auto* pellory = new QLabel;
    pellory->setObjectName("image:Pellory");
    pellory->setPixmap(imageResource("Pellory", devicePixelRatioF()));
    auto* nmos = new QLabel;
    nmos->setObjectName("image:NMOS");
    nmos->setPixmap(imageResource("NMOS", devicePixelRatioF()));
    header->addWidget(pellory, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(nmos, 0, Qt::AlignVCenter);
    stack->addLayout(header);
    stack->addWidget(divider());

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(8);
    grid->setContentsMargins(0, 8, 0, 8);
    grid->setColumnMinimumWidth(0, 140);
    grid->setColumnStretch(2, 1);
    const char* titles[] = {"Daemon Status:", "Daemon Version:", "NMOS Node Status:"};
    for (int row = 0; row < 3; ++row) {
        auto* title = styledLabel(tr(titles[row]), TextStyle::body, Emphasis::tertiary);
        title->setFixedWidth(140);
        grid->addWidget(title, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    }
    daemonSymbol_ = symbolLabel("daemonStatusSymbol");
    daemonText_ = new QLabel;
    daemonText_->setObjectName("daemonStatusText");
    versionText_ = new QLabel;
    versionText_->setObjectName("daemonVersionText");
    versionText_->setTextFormat(Qt::PlainText);
    nodeSymbol_ = symbolLabel("nodeStatusSymbol");
    nodeText_ = new QLabel;
    nodeText_->setObjectName("nodeStatusText");
    grid->addWidget(daemonSymbol_, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(daemonText_, 0, 2, Qt::AlignLeft | Qt::AlignVCenter);
    // The version row has no symbol, so its text spans the symbol and text columns.
    grid->addWidget(versionText_, 1, 1, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(nodeSymbol_, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(nodeText_, 2, 2, Qt::AlignLeft | Qt::AlignVCenter);
    stack->addLayout(grid);
    refusedText_ = styledLabel(QString(), TextStyle::caption);
    refusedText_->setObjectName("registrationRefusedText");
    // The refusal reason is inserted as it comes; without this the label would guess whether the
    // text is markup.
    refusedText_->setTextFormat(Qt::PlainText);
    refusedText_->setWordWrap(true);
    refusedText_->hide();
    stack->addWidget(refusedText_);
    stack->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    auto* install = new QPushButton(tr("Install Daemon"));
    install->setObjectName("installButton");
    auto* uninstall = new QPushButton(tr("Uninstall Daemon"));
    uninstall->setObjectName("uninstallButton");
    configure_ = new QPushButton(tr("Configure\u2026"));
    configure_->setObjectName("configureButton");
    builder_ = new QPushButton(tr("Builder\u2026"));
    builder_->setObjectName("builderButton");
    importer_ = new QPushButton;
    importer_->setObjectName("importSDPButton");
    importer_->setIcon(systemSymbol("document.badge.plus", palette().color(QPalette::ButtonText)));
    importer_->setToolTip(tr("Import SDP file"));
    for (auto* button : {install, uninstall, configure_, builder_, importer_}) {
        button->setAutoDefault(false);
    }
    buttons->addWidget(install);
    buttons->addWidget(uninstall);
    buttons->addStretch(1);
    buttons->addWidget(configure_);
    buttons->addWidget(builder_);
    buttons->addWidget(importer_);
    stack->addLayout(buttons);

    // At least 400 wide, and wide enough for the longest status text and
    // the whole button row in this platform's fonts.
    int longest = 0;
    // A status text that is missing from this list doesn't count toward the minimum width.
    for (const char* t : {"Connecting\u2026", "Connected", "Disconnected", "Node configured and running",
                          "Daemon installed but not configured", "Not connected"}) {
        longest = std::max(longest, nodeText_->fontMetrics().horizontalAdvance(QString::fromUtf8(t)));
    }
    // Title column, two gaps, symbol, longest text and 2 pixels to spare: with a longest text of
    // 250 this is 140 + 8 + 14 + 250 + 2 = 414. If the button row needs 380 and side is 20, the
    // minimum becomes 414 + 40 = 454 and replaces the 400 set at the top.
    const int gridWidth = 140 + grid->horizontalSpacing() * 2 + 14 + longest + 2;
    const int contentWidth = std::max(gridWidth, buttons->sizeHint().width());
    setMinimumWidth(std::max(400, contentWidth + 2 * side));

    connect(install, &QPushButton::clicked, this, [this] { installDaemon(); });
    connect(uninstall, &QPushButton::clicked, this, [this] { uninstallDaemon(); });
    connect(configure_, &QPushButton::clicked, this, [this] { showConfiguration(); });
    connect(builder_, &QPushButton::clicked, this, [this] { openBuilder(); });
    connect(importer_, &QPushButton::clicked, this, [this] { showSDPImporter(); });

    // Set up last because draw() writes to the labels and buttons created above. As the last
    // member declared, refresh_ is also destroyed first, while the other members still exist.
    refresh_ = std::make_unique<apps::common::qt::TrackedRefresh>(this, [this] { draw(); });
    refresh_->refresh();
}

ContentView::~ContentView() = default;

// Sets the rows and the three state-dependent buttons anew on each pass, so nothing from an
// earlier state has to be undone. Install and Uninstall are left out and stay enabled with or
// without a connection.
void ContentView::draw()
{
    const auto& model = *context_.daemonClient;
    const auto state = model.connectionState();
    const bool connected = model.isConnected();
    showRow(daemonSymbol_, daemonText_, daemonStatusRow(state));
    versionText_->setText(QString::fromStdString(model.daemonVersion()));
    showRow(nodeSymbol_, nodeText_, nodeStatusRow(state, connected, model.isConfigured()));
    configure_->setEnabled(connected);
    // A connection alone is not enough for the builder: the model must also hold a client ID.
    builder_->setEnabled(connected && model.clientID().has_value());
    // Without this the builder stays disabled with no reason given; the
    // model registers again by itself once the daemon has room.
    const auto& refusal = model.registrationRefusal();
    // A refusal that the model still holds while disconnected stays hidden.
    refusedText_->setVisible(connected && refusal.has_value());
    refusedText_->setText(refusal ? tr("The daemon refused to register this application (%1); trying again later.")
                                        .arg(QString::fromStdString(*refusal))
                                  : QString());
    importer_->setEnabled(connected);
}

void ContentView::installDaemon()
{
    PelloryNMOSDaemonInstaller::install(context_.access);
    // Asks for the status again after the installer call, so that the rows follow what the model
    // finds and not what the call was meant to do.
    context_.daemonClient->refreshDaemonStatus();
}

void ContentView::uninstallDaemon()
{
    PelloryNMOSDaemonInstaller::uninstall(context_.access);
    context_.daemonClient->refreshDaemonStatus();
}

void ContentView::showConfiguration()
{
    // sheet_ is a QPointer and turns null when the sheet is deleted, so a non-null value means
    // that a sheet still exists and a second one must not be stacked on it.
    if (sheet_) {
        sheet_->raise();
        return;
    }
    // A new sheet each time, so that it loads the configuration afresh.
    auto* sheet = new ConfigurationSheet(context_.daemonClient, context_.hostAddresses, this);
    // Deletion on close is what clears sheet_ and lets the next click build a new sheet. open()
    // shows it window-modal and returns without waiting for the user.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->open();
}

void ContentView::openBuilder()
{
    if (context_.openWindow) {
        context_.openWindow("nmos-builder");
    }
}

void ContentView::showSDPImporter()
{
    if (!context_.filePicker || showingSDPImporter_) {
        return;
    }
    // Set before open(), so that the completion can clear it whenever it runs. While it is set,
    // further clicks open no second panel.
    showingSDPImporter_ = true;
    apps::common::OpenPanelRequest request;
    request.title = "Import SDP File";
    // The view may be destroyed while the panel is open; the completion then finds a null pointer
    // and drops the choice.
    QPointer<ContentView> self(this);
    context_.filePicker->open(request, isSDPOrText, [self](std::optional<std::filesystem::path> chosen) {
        if (!self) {
            return;
        }
        // Cleared for a cancelled panel too, otherwise the button would do nothing from then on.
        self->showingSDPImporter_ = false;
        if (chosen) {
            self->importSDP(*chosen);
        }
    });
}

void ContentView::importSDP(const std::filesystem::path& file)
{
    // A copy, which the reply handler below captures instead of the view, so the result is still
    // printed when the view is gone by then.
    const auto print = context_.access.print ? context_.access.print : printLineToStandardOutput;
    platform::base::InputFile in(file, std::ios::binary);
    if (!in) {
        print("Failed to read SDP file: The file \xE2\x80\x9C" + file.filename().string() +
              "\xE2\x80\x9D couldn\xE2\x80\x99t be opened: " + std::strerror(errno));
        return;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    // Stateless makes a sequence cut off at the end of the file an error; a stateful decoder would
    // wait for the remaining bytes. The decoded string itself is not used, as the daemon gets the
    // original bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (utf8.hasError() || in.bad()) {
        print("Failed to read SDP file: The file \xE2\x80\x9C" + file.filename().string() +
              "\xE2\x80\x9D couldn\xE2\x80\x99t be read as UTF-8 text.");
        return;
    }
    context_.daemonClient->parseSDP(text, [print](std::optional<platform::xpc::Dictionary> reply) {
        // A missing reply is printed as an empty dictionary.
        print("Parsed SDP dictionary: " + oneLineText(reply.value_or(platform::xpc::Dictionary{})));
    });
}

}  // namespace pellory::ui
