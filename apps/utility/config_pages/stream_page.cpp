/*
 * Runs the form for one card's input or output streams, as `side_` says, on a private copy of that
 * side's settings. Handlers write into `draft_` and call `drafts_.edited()`; `refresh` brings the
 * draft back to the screen. It compares `structureKey` with the key last built, rebuilds the
 * content if they differ, and then runs the closures in `updaters_`, which fill in the values.
 * Handlers and updaters look streams up by position in the current draft, since `refresh` may
 * replace the draft under them. `apply` writes the draft into the configuration and `cancel` drops
 * it.
 */
#include "apps/utility/config_pages/stream_page.h"

#include "apps/utility/config_pages/ip_address_line_edit.h"
#include "apps/utility/config_pages/page_widgets.h"
#include "apps/utility/pages/page_support.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace utility::pages {

using brimlow::CardInputSettings;
using brimlow::CardOutputSettings;
using brimlow::CardStream;
using brimlow::CardStreamListSettings;
using brimlow::CardStreams;
using brimlow::EndPoint;
using brimlow::PortSettings;
using brimlow::StreamSettings;

namespace {

// Upper bound for the count fields while no card in `cards_` has this page's serial number. No
// limit message is shown in that case.
constexpr std::int64_t kLimitWithoutCard = 32;

// Adds without wrapping round. A sum can overflow only when both numbers have the same sign, so
// the sign of `b` tells which end to stop at: the largest value plus 1 stays the largest value,
// the smallest plus -1 stays the smallest. This keeps huge stored counts from turning into a
// negative total that would pass the limit check.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Selects which endpoints of a stream group an address row in `buildPanel` reads and writes.
enum class EndPointKind { video, audio, ancillary };

}  // namespace

// The serial number and side are fixed here and decide which settings object the page works on.
// The draft is copied before any widget is built, because `refresh` at the end builds the content
// from it.
StreamPage::StreamPage(StreamSide side, std::string cardSerialNumber, const GlobalSettings& cards,
                       std::shared_ptr<brimlow::Configuration> configuration, QWidget* parent)
    : QWidget(parent),
      side_(side),
      serial_(std::move(cardSerialNumber)),
      cards_(cards),
      configuration_(std::move(configuration))
{
    setObjectName(side_ == StreamSide::outputs ? "CardOutputsView" : "CardInputsView");
    draft_ = copyOf(*modelSide());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    if (side_ == StreamSide::inputs) {
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    auto* column = new QWidget(scroll);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(16, 6, 16, 12);
    columnLayout->setSpacing(14);

    banner_ = makeBanner(column);
    banner_->setObjectName("limitBanner");
    columnLayout->addWidget(banner_);

    // Holds everything that `rebuild` deletes and makes again. The banner and the Cancel button
    // stay outside it, so the pointers to them remain valid across rebuilds.
    content_ = new QWidget(column);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(14);
    columnLayout->addWidget(content_);
    columnLayout->addStretch(1);
    scroll->setWidget(column);
    outer->addWidget(scroll, 1);

    cancelButton_ = addCancelBar(outer, this);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });

    watchModel();
    watchCards();
    refresh();
}

StreamPage::~StreamPage()
{
    // The entries are deleted with this widget's children, after this part
    // of the page is gone; one that has the focus then finishes its editing,
    // which must not reach the page's handlers or its bound values.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        edit->disconnect(this);
        // Address fields are line edits too, so the search finds them, but they reach the draft
        // through their bound callbacks and not only through connections; disconnecting alone
        // would leave those callbacks in place.
        if (auto* address = dynamic_cast<IpAddressLineEdit*>(edit)) {
            address->unbind();
        }
    }
}

// ---- Model access ----------------------------------------------------------

std::shared_ptr<CardStreamListSettings> StreamPage::modelSide() const
{
    // Looks the settings up anew at each call instead of keeping a pointer, so a replaced settings
    // object is picked up. Callers use the result unchecked, so the configuration must yield
    // settings for this serial number as long as the page lives.
    auto settings = configuration_->settingsForCardSerial(serial_);
    if (side_ == StreamSide::outputs) {
        return settings->cardOutputSettings();
    }
    return settings->cardInputSettings();
}

// Makes a deep copy by writing the settings to JSON text and reading them back, so the copy shares
// no stream or endpoint with its source. The type read back follows `side_`, which the casts in
// `streamsOf`, `nmosFlagOf` and `apply` rely on.
std::shared_ptr<CardStreamListSettings> StreamPage::copyOf(const CardStreamListSettings& side) const
{
    const brimlow::Json document = brimlow::Json::parse(side.write().dump());
    if (side_ == StreamSide::outputs) {
        return CardOutputSettings::read(document, "card_output_settings");
    }
    return CardInputSettings::read(document, "card_input_settings");
}

// The static casts hold only for settings that come from `modelSide` or `copyOf`, as both choose
// the concrete type by the same `side_`. Passing the other side's settings would be undefined
// behaviour.
const CardStreams& StreamPage::streamsOf(const CardStreamListSettings& side) const
{
    if (side_ == StreamSide::outputs) {
        return static_cast<const CardOutputSettings&>(side).outputStreams();
    }
    return static_cast<const CardInputSettings&>(side).inputStreams();
}

bool StreamPage::nmosFlagOf(const CardStreamListSettings& side) const
{
    if (side_ == StreamSide::outputs) {
        return static_cast<const CardOutputSettings&>(side).publishOnNMOS();
    }
    return static_cast<const CardInputSettings&>(side).useNMOS();
}

// Returns null for a position past the end. Widgets outlive a shrinking draft until the next
// rebuild, so a handler can still ask for a stream that is gone and must check the result.
std::shared_ptr<CardStream> StreamPage::streamAt(std::size_t position) const
{
    const auto& streams = streamsOf(*draft_);
    return position < streams.size() ? streams[position] : nullptr;
}

// Uses the first card with this serial number and passes over null entries. No match gives
// nullopt, which is different from a card whose maximum is 0.
std::optional<StreamPage::Limits> StreamPage::cardLimits() const
{
    for (const auto& card : cards_.cards()) {
        if (card && card->serialNumber() == serial_) {
            if (side_ == StreamSide::outputs) {
                return Limits{card->maximumNumberOfVideoOutputs(), card->maximumNumberOfAudioOutputs(),
                              card->maximumNumberOfAncillaryOutputs()};
            }
            return Limits{card->maximumNumberOfVideoInputs(), card->maximumNumberOfAudioInputs(),
                          card->maximumNumberOfAncillaryInputs()};
        }
    }
    return std::nullopt;
}

// Reports the first limit that is broken, in the order video, audio, ancillary, and nothing
// without a card. Audio and ancillary counts are summed over all streams: three streams with 4
// audio streams each make 12, which is too many for a maximum of 8. Reaching the maximum exactly
// is allowed.
std::optional<std::string> StreamPage::streamLimitMessage() const
{
    const auto limits = cardLimits();
    if (!limits) {
        return std::nullopt;
    }
    std::int64_t audio = 0;
    std::int64_t ancillary = 0;
    for (const auto& stream : streamsOf(*draft_)) {
        audio = saturatingAdd(audio, stream->numberOfAudioStreams());
        ancillary = saturatingAdd(ancillary, stream->numberOfAncillaryStreams());
    }
    if (draft_->numberOfStreams() > limits->video) {
        return "Too many video channels for this card (maximum = " + std::to_string(limits->video) + ")";
    }
    if (audio > limits->audio) {
        return "Too many audio channels for this card (maximum = " + std::to_string(limits->audio) + ")";
    }
    if (ancillary > limits->ancillary) {
        return "Too many ancillary channels for this card (maximum = " + std::to_string(limits->ancillary) + ")";
    }
    return std::nullopt;
}

// With a maximum of 4, an entry of 9 becomes 4 and -2 becomes 0. The inner max keeps the upper
// bound from falling below 0, since std::clamp is undefined when its bounds are reversed.
std::int64_t StreamPage::clampStreamCount(std::int64_t entered) const
{
    const auto limits = cardLimits();
    return std::clamp<std::int64_t>(entered, 0, std::max<std::int64_t>(0, limits ? limits->video : kLimitWithoutCard));
}

// Bounds one stream by the maximum of the whole card, not by what the other streams leave over.
// With a maximum of 8, two streams may each be given 8; the total of 16 is then reported by
// `streamLimitMessage`.
std::int64_t StreamPage::clampAudioCount(std::int64_t entered) const
{
    const auto limits = cardLimits();
    return std::clamp<std::int64_t>(entered, 0, std::max<std::int64_t>(0, limits ? limits->audio : kLimitWithoutCard));
}

std::int64_t StreamPage::clampAncillaryCount(std::int64_t entered) const
{
    // A group carries no ancillary stream or exactly one.
    const auto limits = cardLimits();
    // A card maximum of 4 gives 1 here and a maximum of 0 gives 0. An entry of 5 thus becomes 1 on
    // the first card and 0 on the second.
    const std::int64_t most = std::clamp<std::int64_t>(limits ? limits->ancillary : kLimitWithoutCard, 0, 1);
    return entered > 0 ? most : 0;
}

bool StreamPage::hasUnappliedChanges() const
{
    // Compares the written form, not whether something was touched, so a value set back to what
    // the configuration holds counts as no change.
    return draft_->write().dump() != modelSide()->write().dump();
}

// ---- Apply and cancel -------------------------------------------------------

void StreamPage::apply()
{
    auto side = modelSide();
    // The configuration gets streams and port settings from a second copy, not the draft's own
    // objects. If both shared them, typing after Apply would change the configuration directly.
    auto fresh = copyOf(*draft_);
    side->setShowAdvancedSettings(fresh->showAdvancedSettings());
    side->setDefaultPortSettings(fresh->defaultPortSettings());
    if (side_ == StreamSide::outputs) {
        auto& out = static_cast<CardOutputSettings&>(*side);
        auto& from = static_cast<CardOutputSettings&>(*fresh);
        out.setPublishOnNMOS(from.publishOnNMOS());
        out.setOutputStreams(from.outputStreams());
    } else {
        auto& in = static_cast<CardInputSettings&>(*side);
        auto& from = static_cast<CardInputSettings&>(*fresh);
        in.setUseNMOS(from.useNMOS());
        in.setInputStreams(from.inputStreams());
    }
    side->setNumberOfStreams(fresh->numberOfStreams());
    // Ends the edit only after the last value is written, so that the draft counts as edited while
    // the configuration is half updated. The redraw is then scheduled rather than run here.
    drafts_.endEdit();
    drafts_.schedule();
}

void StreamPage::cancel()
{
    // Without ending the edit first, `drafts_.begin()` in `refresh` would have no reason to let
    // the configuration replace the draft.
    drafts_.endEdit();
    refresh();
}

// ---- Watching ----------------------------------------------------------------

void StreamPage::watchModel()
{
    // The results are thrown away because the reads themselves are what is tracked. Besides the
    // values of this side, the calls read the card settings and both side objects, so that
    // exchanging one of these objects is covered too.
    modelWatch_ = apps::common::withObservationTracking(
        [this] {
            (void)configuration_->cardSettings();
            auto settings = configuration_->settingsForCardSerial(serial_);
            (void)settings->cardOutputSettings();
            (void)settings->cardInputSettings();
            (void)modelSide()->write();
        },
        [this] { drafts_.modelChanged(); });
}

void StreamPage::watchCards()
{
    // Card limits affect the banner and the bounds of the count fields but are no part of the
    // draft. A change therefore only schedules a redraw and is not reported as a model change.
    cardWatch_ = apps::common::withObservationTracking(
        [this] { (void)cardLimits(); }, [this] { drafts_.schedule(); });
}

void StreamPage::refresh()
{
    if (drafts_.begin()) {
        draft_ = copyOf(*modelSide());
    }
    watchModel();
    watchCards();

    const std::string key = structureKey();
    // Rebuilding deletes the fields, including one the user may be typing in, so it is done only
    // when the rows themselves differ. A changed name, port or address leaves the key as it is.
    if (key != shownStructure_) {
        rebuild();
        shownStructure_ = key;
    }
    // Runs after a possible rebuild, because new fields are created without their values and the
    // old updaters are gone by then.
    for (const auto& update : updaters_) {
        update();
    }
    setBannerText(banner_, streamLimitMessage());
    const bool changed = hasUnappliedChanges();
    cancelButton_->setEnabled(changed);
}

// Describes all that decides which widgets exist: the advanced switch, the NMOS switch, and the
// endpoint counts of each stream's two groups. Advanced on, NMOS off and one stream with 2 audio
// and 1 ancillary endpoints in its primary group only give "An|2,1|0,0". Anything new that adds or
// removes widgets in the build methods must go into this key, or the page will keep its old
// layout.
std::string StreamPage::structureKey() const
{
    std::string key = draft_->showAdvancedSettings() ? "A" : "a";
    key += nmosFlagOf(*draft_) ? "N" : "n";
    for (const auto& stream : streamsOf(*draft_)) {
        for (const auto& settings : {stream->primaryStreamSettings(), stream->secondaryStreamSettings()}) {
            key += "|" + std::to_string(settings ? settings->audioEndPoints().size() : 0) + "," +
                   std::to_string(settings ? settings->ancillaryEndPoints().size() : 0);
        }
    }
    return key;
}

// ---- Building ----------------------------------------------------------------

void StreamPage::rebuild()
{
    // The updaters hold bare pointers to the widgets deleted below, so they have to go with them;
    // the build methods add new ones.
    updaters_.clear();
    while (auto* item = contentLayout_->takeAt(0)) {
        // Never runs inside a signal of these widgets (redraws are posted,
        // and the buttons that redraw at once live outside the content).
        delete item->widget();
        delete item;
    }
    contentLayout_->addWidget(buildSideBox());
    // With NMOS in use on the input side the ports box is left out, and `buildStreamBox` puts a
    // note in place of the address panels.
    const bool nmosInputs = side_ == StreamSide::inputs && nmosFlagOf(*draft_);
    if (!nmosInputs) {
        contentLayout_->addWidget(buildPortsBox());
    }
    auto* streamColumn = new QVBoxLayout;
    streamColumn->setSpacing(12);
    const std::size_t count = streamsOf(*draft_).size();
    for (std::size_t position = 0; position < count; ++position) {
        streamColumn->addWidget(buildStreamBox(position));
    }
    auto* holder = new QWidget(content_);
    holder->setObjectName("streamList");
    holder->setLayout(streamColumn);
    streamColumn->setContentsMargins(0, 0, 0, 0);
    contentLayout_->addWidget(holder);
}

// Builds the box with the switches and the stream count. Each control gets a handler that writes
// to the draft and an updater that reads from it; the updaters write quietly, so a redraw does not
// come back as an edit.
QWidget* StreamPage::buildSideBox()
{
    const bool outputs = side_ == StreamSide::outputs;
    auto* box = new QGroupBox(outputs ? "Outputs" : "Inputs", content_);
    box->setObjectName("sideBox");
    QWidget* inner = titledBoxContent(box, QFont::DemiBold);
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(8, 4, 8, 4);

    auto* advanced = new QCheckBox(inner);
    advanced->setObjectName("advancedSwitch");
    connect(advanced, &QCheckBox::toggled, this, [this](bool on) {
        draft_->setShowAdvancedSettings(on);
        drafts_.edited();
    });
    updaters_.push_back([this, advanced] { setCheckedQuietly(advanced, draft_->showAdvancedSettings()); });
    rows->addLayout(labelledRow("Advanced Settings", advanced));
    rows->addWidget(makeDivider(inner));

    auto* count = new QLineEdit(inner);
    count->setObjectName("streamCountField");
    count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    count->setMaximumWidth(60);
    count->setMinimumHeight(20);
    // Text that is no number leaves the draft alone, and a number is clamped first. Either way the
    // field then shows the stored count, so 9 turns into 4 where 4 is the maximum. The plain
    // setText is needed because after Return the field still has the focus, and `setTextQuietly`
    // would skip it.
    connect(count, &QLineEdit::editingFinished, this, [this, count] {
        if (auto value = parseLocaleInteger(count->text(), true)) {
            draft_->setNumberOfStreams(clampStreamCount(*value));
            drafts_.edited();
        }
        count->setText(formatLocaleInteger(draft_->numberOfStreams(), true));
    });
    updaters_.push_back([this, count] { setTextQuietly(count, formatLocaleInteger(draft_->numberOfStreams(), true)); });
    rows->addLayout(labelledRow(outputs ? "Number of Outputs" : "Number of Inputs", count));
    rows->addWidget(makeDivider(inner));

    auto* nmos = new QCheckBox(inner);
    nmos->setObjectName("nmosSwitch");
    connect(nmos, &QCheckBox::toggled, this, [this](bool on) {
        if (side_ == StreamSide::outputs) {
            static_cast<CardOutputSettings&>(*draft_).setPublishOnNMOS(on);
        } else {
            static_cast<CardInputSettings&>(*draft_).setUseNMOS(on);
        }
        drafts_.edited();
    });
    updaters_.push_back([this, nmos] { setCheckedQuietly(nmos, nmosFlagOf(*draft_)); });
    rows->addLayout(labelledRow(outputs ? "Publish on NMOS" : "Use NMOS", nmos));
    return box;
}

QWidget* StreamPage::buildPortsBox()
{
    // The doubled ampersand shows as a single one; alone it would mark a shortcut letter in the
    // title.
    auto* box = new QGroupBox("Ports && Payload", content_);
    box->setObjectName("portsBox");
    QWidget* inner = titledBoxContent(box, QFont::Bold);
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setVerticalSpacing(6);
    const char* headers[] = {"Service", "Payload", "Primary Port", "Secondary Port"};
    for (int column = 0; column < 4; ++column) {
        auto* header = new QLabel(headers[column], inner);
        QFont font = header->font();
        font.setBold(true);
        header->setFont(font);
        makeSecondary(header);
        grid->addWidget(header, 0, column, column == 0 ? Qt::AlignLeft : Qt::AlignHCenter);
    }
    using Row = std::shared_ptr<PortSettings> (*)(const brimlow::DefaultPortSettings&);
    // Ties a row's label to the function that picks its settings. The lambdas capture nothing, so
    // they convert to plain function pointers, which the cell closures can copy and keep after
    // this array is gone.
    struct RowInfo {
        const char* label;
        Row row;
    };
    const RowInfo rowsInfo[] = {
        {"Uncomp. Video", [](const brimlow::DefaultPortSettings& d) { return d.video(); }},
        {"Comp. Video", [](const brimlow::DefaultPortSettings& d) { return d.compressedVideo(); }},
        {"Audio", [](const brimlow::DefaultPortSettings& d) { return d.audio(); }},
        {"Ancillary", [](const brimlow::DefaultPortSettings& d) { return d.ancillary(); }},
    };
    // Row 0 holds the headers. Dividers take grid rows of their own, so the four services land in
    // rows 1, 3, 5 and 7.
    int gridRow = 1;
    for (int r = 0; r < 4; ++r) {
        if (r > 0) {
            grid->addWidget(makeDivider(inner), gridRow++, 0, 1, 4);
        }
        auto* label = new QLabel(rowsInfo[r].label, inner);
        QFont font = label->font();
        font.setWeight(QFont::DemiBold);
        label->setFont(font);
        grid->addWidget(label, gridRow, 0, Qt::AlignLeft);
        for (int column = 0; column < 3; ++column) {
            auto* cell = new QLineEdit(inner);
            cell->setObjectName(QString("port_%1_%2").arg(r).arg(column));
            cell->setAlignment(Qt::AlignCenter);
            cell->setFrame(false);
            cell->setMinimumWidth(70);
            const Row rowOf = rowsInfo[r].row;
            // Goes through `draft_` at each call, so a cell follows a replaced draft. It gives
            // null when the draft has no default port settings; the cell is then shown blank and
            // entries are not stored.
            auto portSettings = [this, rowOf]() -> std::shared_ptr<PortSettings> {
                auto defaults = draft_->defaultPortSettings();
                return defaults ? rowOf(*defaults) : nullptr;
            };
            auto read = [portSettings, column]() -> std::optional<std::int64_t> {
                auto p = portSettings();
                if (!p) {
                    return std::nullopt;
                }
                return column == 0 ? p->payload() : column == 1 ? p->primaryPort() : p->secondaryPort();
            };
            auto show = [cell, read] {
                const auto value = read();
                setTextQuietly(cell, value ? formatLocaleInteger(*value, false) : QString());
            };
            connect(cell, &QLineEdit::editingFinished, this, [this, cell, portSettings, column, show] {
                auto p = portSettings();
                auto value = parseLocaleInteger(cell->text(), false);
                if (p && value) {
                    if (column == 0) {
                        p->setPayload(*value);
                    } else if (column == 1) {
                        p->setPrimaryPort(*value);
                    } else {
                        p->setSecondaryPort(*value);
                    }
                    drafts_.edited();
                }
                // The focus must go before `show` runs, because `show` leaves a focused field
                // alone. Otherwise refused text such as "abc" would stay in the cell after Return
                // instead of giving way to the stored number.
                cell->clearFocus();
                show();
            });
            updaters_.push_back(show);
            grid->addWidget(cell, gridRow, column + 1);
        }
        ++gridRow;
    }
    return box;
}

// Builds the box of one stream. The closures keep the position and not the stream, because the
// stream object belongs to a draft that `refresh` may replace.
QWidget* StreamPage::buildStreamBox(std::size_t position)
{
    auto stream = streamAt(position);
    auto* box = new QGroupBox(content_);
    box->setObjectName(QString("streamBox%1").arg(position));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 6, 8, 6);

    auto* header = new QHBoxLayout;
    auto* name = new QLineEdit(box);
    name->setObjectName(QString("streamName%1").arg(position));
    name->setFrame(false);
    QFont semibold = name->font();
    semibold.setPointSize(13);
    semibold.setWeight(QFont::DemiBold);
    name->setFont(semibold);
    // Names are stored with each keystroke, not when editing ends. `textEdited` is not sent for
    // setText, so the updater and the line that refills an emptied field do not come back here.
    connect(name, &QLineEdit::textEdited, this, [this, position, name](const QString& text) {
        auto target = streamAt(position);
        if (!target) {
            return;
        }
        target->setCustomName(text.toStdString());
        // Once the custom name is emptied, the field shows what `name()` then returns. The field
        // has the focus at this point, so it must be written directly.
        if (text.isEmpty()) {
            name->setText(QString::fromStdString(target->name()));
        }
        drafts_.edited();
    });
    updaters_.push_back([this, position, name] {
        if (auto s = streamAt(position)) {
            setTextQuietly(name, QString::fromStdString(s->name()));
        }
    });
    header->addWidget(name, 1);
    if (draft_->showAdvancedSettings()) {
        // Captures by reference, which is fine only because it is called within this method. The
        // closures it connects or stores run later and capture by value.
        auto countField = [&](const char* title, const QString& objectName, bool audio) {
            auto* label = new QLabel(title, box);
            label->setFont(semibold);
            header->addWidget(label);
            auto* field = new QLineEdit(box);
            field->setObjectName(objectName);
            field->setFrame(false);
            field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            field->setMaximumWidth(40);
            header->addWidget(field);
            header->addSpacing(8);
            auto read = [this, position, audio]() -> QString {
                auto s = streamAt(position);
                if (!s) {
                    return {};
                }
                return formatLocaleInteger(audio ? s->numberOfAudioStreams() : s->numberOfAncillaryStreams(), true);
            };
            connect(field, &QLineEdit::editingFinished, this, [this, position, audio, field, read] {
                auto target = streamAt(position);
                auto value = parseLocaleInteger(field->text(), true);
                if (target && value) {
                    if (audio) {
                        target->setNumberOfAudioStreams(clampAudioCount(*value));
                    } else {
                        target->setNumberOfAncillaryStreams(clampAncillaryCount(*value));
                    }
                    drafts_.edited();
                }
                // Shows the stored count after clamping or after a refused entry, even if the
                // field still has the focus.
                field->setText(read());
            });
            updaters_.push_back([field, read] { setTextQuietly(field, read()); });
        };
        countField("Audio Streams:", QString("audioCount%1").arg(position), true);
        countField("Ancillary Streams:", QString("ancillaryCount%1").arg(position), false);
    }
    layout->addLayout(header);

    if (side_ == StreamSide::inputs && nmosFlagOf(*draft_)) {
        auto* note = new QLabel("Stream endpoints are assigned automatically via NMOS.", box);
        note->setObjectName(QString("nmosNote%1").arg(position));
        makeSecondary(note);
        note->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(note);
    } else {
        auto* panels = new QHBoxLayout;
        panels->addWidget(buildPanel(position, true), 1);
        panels->addWidget(buildPanel(position, false), 1);
        layout->addLayout(panels);
    }
    (void)stream;
    return box;
}

// Builds the address rows of one group of a stream. The number of rows is fixed at build time from
// the endpoint counts; `structureKey` carries the same counts, so a change in them leads to a new
// panel.
QWidget* StreamPage::buildPanel(std::size_t position, bool primary)
{
    auto* panel = new QGroupBox(primary ? "Primary" : "Secondary", content_);
    panel->setObjectName(QString("%1Panel%2").arg(primary ? "primary" : "secondary").arg(position));
    QWidget* inner = titledBoxContent(panel, QFont::DemiBold);
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(4, 4, 4, 4);

    auto settingsOf = [this, position, primary]() -> std::shared_ptr<StreamSettings> {
        auto s = streamAt(position);
        if (!s) {
            return nullptr;
        }
        return primary ? s->primaryStreamSettings() : s->secondaryStreamSettings();
    };
    const QString tag = QString("address_%1_%2_").arg(position).arg(primary ? "p" : "s");
    // Adds one row and its updater. It is called only inside this method, while `get` and `set`
    // live on in the field and so capture by value, `settingsOf` included.
    auto addRow = [&](const QString& label, EndPointKind kind, std::size_t index) {
        auto get = [settingsOf, kind, index]() -> std::string {
            auto ss = settingsOf();
            if (!ss) {
                return "0.0.0.0";
            }
            if (kind == EndPointKind::video) {
                return ss->videoEndPoint()->ipAddress();
            }
            const auto& list = kind == EndPointKind::audio ? ss->audioEndPoints() : ss->ancillaryEndPoints();
            // The list may have become shorter since the row was built, so the index is checked at
            // each read; a missing endpoint reads as the all-zero address.
            return index < list.size() ? list[index]->ipAddress() : "0.0.0.0";
        };
        auto set = [this, settingsOf, kind, index](std::string value) {
            auto ss = settingsOf();
            if (!ss) {
                return;
            }
            if (kind == EndPointKind::video) {
                auto endPoint = ss->videoEndPoint();
                // Needed because `videoEndPoint()` is used here even when the list of video
                // endpoints is empty; changing the address alone would not put that endpoint into
                // the list.
                const bool stored = !ss->videoEndPoints().empty();
                endPoint->setIpAddress(std::move(value));
                if (!stored) {
                    // The shown default endpoint becomes the group's video endpoint.
                    ss->setVideoEndPoint(endPoint);
                }
            } else {
                const auto& list = kind == EndPointKind::audio ? ss->audioEndPoints() : ss->ancillaryEndPoints();
                // An address for an endpoint that no longer exists is dropped, and the draft is
                // not marked as edited.
                if (index >= list.size()) {
                    return;
                }
                list[index]->setIpAddress(std::move(value));
            }
            drafts_.edited();
        };
        auto* field = new IpAddressLineEdit(get, set, inner);
        const char* kindText = kind == EndPointKind::video ? "video" : kind == EndPointKind::audio ? "audio" : "anc";
        field->setObjectName(tag + kindText + "_" + QString::number(index));
        field->setFrame(false);
        updaters_.push_back([field] { field->refreshFromValue(); });
        auto* row = labelledRow(label, field, true);
        rows->addLayout(row);
    };

    const bool advanced = draft_->showAdvancedSettings();
    // Without advanced settings this is the group's only row. Its label names all three kinds, but
    // the row reads and writes the video endpoint.
    addRow(advanced ? "Video" : "Video/Audio/ANC", EndPointKind::video, 0);
    if (advanced) {
        auto ss = settingsOf();
        const std::size_t audioCount = ss ? ss->audioEndPoints().size() : 0;
        const std::size_t ancillaryCount = ss ? ss->ancillaryEndPoints().size() : 0;
        for (std::size_t i = 0; i < audioCount; ++i) {
            rows->addWidget(makeDivider(inner));
            addRow(QString("Audio %1").arg(static_cast<long long>(i + 1)), EndPointKind::audio, i);
        }
        for (std::size_t i = 0; i < ancillaryCount; ++i) {
            rows->addWidget(makeDivider(inner));
            // A single ancillary endpoint goes without a number; two are labelled "Ancillary 1"
            // and "Ancillary 2". The count field of this page stores at most one, but the loop
            // shows as many as the settings hold.
            addRow(ancillaryCount < 2 ? QString("Ancillary") : QString("Ancillary %1").arg(static_cast<long long>(i + 1)),
                   EndPointKind::ancillary, i);
        }
    }
    return panel;
}

}  // namespace utility::pages
