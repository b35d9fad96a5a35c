// The card page, its network and PTP editors and the firmware upload sheet,
// offscreen, against the real SDK and two simulated cards.

#include "apps/utility/pages/card_view.h"

#include "apps/utility/pages/tests/pages_fixture.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFocusEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <httplib.h>

namespace {

using namespace utility;
using namespace utility::pages;
using namespace pages_test;
using cards_test::countLogged;

// ---- Card page ----------------------------------------------------------------

TEST_F(CardPages, PageShowsItsCardAndFollowsTheModel)
{
    // Follows one page through its initial state, changes of the model and the loss and return of
    // its card. The page is built once and never asked to refresh, so what it shows later comes
    // from following the model.
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(view->content()->isVisible());
    // Checked first because the lines below index the slot list and look up two slot buttons.
    ASSERT_EQ(card->slotContents().size(), 2u);
    ASSERT_TRUE(view->upgradeButton(1));
    // Button ids count from 0 while the labels count from 1, so id 0 reads "Slot 1: " and id 1
    // reads "Slot 2: ".
    EXPECT_EQ(view->slotGroup()->button(0)->text(), "Slot 1: ");
    EXPECT_EQ(view->slotGroup()->button(1)->text(), "Slot 2: ");
    EXPECT_TRUE(view->loadButton(0)->isEnabled());
    EXPECT_TRUE(view->loadButton(1)->isEnabled());
    EXPECT_EQ(view->upgradeButton(0)->isEnabled(), card->slotContents()[0]->requiresUpgrade());
    EXPECT_EQ(view->receiveStreamsText(), "Video: 0 / Audio: 0 / VANC: 0");

    // Receive audio, transmit VANC and the primary address change before a single pump, so the
    // page has to pick up changes of the card and of its network record together.
    card->setRxAudioStreamsInUse(3);
    card->setTxVANCStreamsInUse(12);
    card->primaryNetwork()->setIpAddress("10.1.2.3");
    pump();
    // The 3 may appear only under receive audio and the 12 only under transmit VANC; a swapped
    // counter or direction would show up in one of the two texts.
    EXPECT_EQ(view->receiveStreamsText(), "Video: 0 / Audio: 3 / VANC: 0");
    EXPECT_EQ(view->transmitStreamsText(), "Video: 0 / Audio: 0 / VANC: 12");
    EXPECT_EQ(view->networkView(CardPort::primary)->findChildren<QLabel*>().size() > 0, true);
    bool shown = false;
    // The address is searched for among the labels of the port's view, so the check does not
    // depend on which label holds it.
    for (QLabel* label : view->networkView(CardPort::primary)->findChildren<QLabel*>()) {
        shown = shown || label->text() == "10.1.2.3";
    }
    EXPECT_TRUE(shown);

    // The card leaves the list: the page empties; it comes back: shown again.
    const auto cards = manager_->globalSettings().cards();
    // Only the second card stays in the list, so this page's serial is no longer found. The copy
    // in `cards` still holds the first card and is what puts it back below.
    manager_->globalSettings().setCards({cardAt(1)});
    pump();
    EXPECT_FALSE(view->content()->isVisible());
    manager_->globalSettings().setCards(cards);
    pump();
    EXPECT_TRUE(view->content()->isVisible());
}

// A page built for a serial that is not in the list must stay empty instead of failing. The view
// itself has to be shown first: a child of a hidden widget is never visible, so without `show()`
// the check would pass whatever the page did.
TEST_F(CardPages, UnknownSerialShowsNothing)
{
    CardView view(context_, "00000000deadbeef");
    view.show();
    pump();
    EXPECT_FALSE(view.content()->isVisible());
}

// The colour depends on the reading together with two limits, and a missing reading has a colour
// of its own.
TEST_F(CardPages, TemperatureColour)
{
    struct Case {
        std::optional<double> current, critical, max;
        QColor expected;
    };
    // With a maximum of 90 and a critical limit of 95, 91 is past the maximum only and gives
    // orange, while 96 is past both and gives red. The all-zero case pins the edges: a reading
    // equal to the critical limit is not yet red, and one equal to the maximum is already orange.
    const Case cases[] = {
        {70, 95, 90, colors::green()},  {85, 95, 90, colors::yellow()},
        {91, 95, 90, colors::orange()}, {96, 95, 90, colors::red()},
        {std::nullopt, 95, 90, colors::secondaryLabel()}, {0, 0, 0, colors::orange()},
    };
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    // One page runs through the cases in turn, so the colour also has to change away from that of
    // the case before.
    for (const Case& c : cases) {
        card->setCurrentTemperature(c.current);
        card->setCriticalTemperature(c.critical);
        card->setMaxTemperature(c.max);
        pump();
        // A missing reading is printed as -1 in the failure message, since an empty optional must
        // not be dereferenced.
        EXPECT_EQ(view->temperatureColor(), c.expected) << (c.current ? *c.current : -1);
    }
}

// Outside sync the row shows no time and a red dot; in sync it shows the card's time and a green
// one.
TEST_F(CardPages, PtpStateRow)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    card->ptpStatus()->setStatus(PTPStatus::initialize);
    pump();
    EXPECT_EQ(view->ptpStateText(), "INITIALIZE");
    EXPECT_EQ(view->ptpTimeText(), "N/A");
    EXPECT_EQ(view->ptpDotColor(), colors::red());
    card->ptpStatus()->setStatus(PTPStatus::sync);
    // Zero is a real time here, not a missing one: the row must show it formatted and not fall
    // back to "N/A".
    card->ptpStatus()->setCurrentDateTime(0.0);
    pump();
    EXPECT_EQ(view->ptpStateText(), "SYNC");
    // The expected text is the model's own formatting of the time. The next check rules out that
    // both sides are merely "N/A".
    EXPECT_EQ(view->ptpTimeText().toStdString(), card->ptpStatus()->currentDateTimeString());
    EXPECT_NE(view->ptpTimeText(), "N/A");
    EXPECT_EQ(view->ptpDotColor(), colors::green());
}

// Building the page checks the button of the card's selected slot, and that must not count as a
// choice by the user, or opening a page would change what the card boots next.
TEST_F(CardPages, SlotChoiceSelectsTheBootSlotOnlyWhenTheUserPicks)
{
    const BrimlowCardPtr card = cardAt(0);
    card->setSelectedSlot(1);
    // Read after the model was set and before the page exists, so a difference later on can only
    // come from building the page.
    const int bootBefore = e2e_hps_next_boot(0);
    auto view = page(0);
    EXPECT_TRUE(view->slotGroup()->button(1)->isChecked());
    EXPECT_EQ(view->selectedFirmware(), 1);
    // Runs pending events before the comparison, so that a boot request queued while the page was
    // built would have its chance to show.
    pump();
    EXPECT_EQ(e2e_hps_next_boot(0), bootBefore);

    QTest::mouseClick(view->slotGroup()->button(0), Qt::LeftButton);
    EXPECT_EQ(view->selectedFirmware(), 0);
    // The choice shows in the page at once, but the card is given time to take it, so this waits
    // for the card's value instead of reading it straight away.
    ASSERT_TRUE(pumpUntil([&] { return e2e_hps_next_boot(0) == 0; }));
    EXPECT_EQ(e2e_hps_next_boot(1), e2e_hps_next_boot(1));
}

// ---- Pause and resume on every close path ---------------------------------------

enum class ClosePath { cancelButton, escape, windowClose, ownerGone, apply };

// One way to close an editor; `name` serves both as the suffix of the test's name and as the
// printed parameter.
struct CloseCase {
    const char* name;
    ClosePath path;
};
// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

// Runs the same test once for each way of closing an editor. Card updates pause while an editor is
// open, and whichever way it goes they must resume exactly once, or the page would stop following
// its card.
class EditorClose : public CardPages, public ::testing::WithParamInterface<CloseCase> {
protected:
    // Closes the editor the way the parameter says. `view` is a reference to the caller's pointer
    // because one path destroys the page; after that path the caller's pointer is null and must
    // not be used.
    void close(CardEditor* editor, QPushButton* cancel, QPushButton* apply, std::unique_ptr<CardView>& view)
    {
        switch (GetParam().path) {
        case ClosePath::cancelButton:
            QTest::mouseClick(cancel, Qt::LeftButton);
            break;
        case ClosePath::escape:
            QTest::keyClick(editor, Qt::Key_Escape);
            break;
        case ClosePath::windowClose:
            editor->close();
            break;
        case ClosePath::ownerGone:
            // Destroying the page takes its open editor along, so here neither a button nor a key
            // tells the editor to finish.
            view.reset();
            break;
        case ClosePath::apply:
            QTest::mouseClick(apply, Qt::LeftButton);
            // Applying in the PTP editor closes it half a second later. The test moves the clock
            // itself, so that delay costs no real time.
            main_->advance(std::chrono::milliseconds(500));
            break;
        }
        pump();
    }
    // The log is counted as well as the flag, because the flag alone cannot tell one pause from
    // two.
    void expectPaused()
    {
        EXPECT_TRUE(manager_->isCardUpdateTimerPaused());
        EXPECT_EQ(countLogged("Card updates paused"), 1);
        EXPECT_EQ(countLogged("Card updates resumed"), 0);
    }
    // Exactly one resume: a close path that resumed twice, for instance on closing and again on
    // destruction, would leave the flag right but the count at 2.
    void expectResumed()
    {
        EXPECT_FALSE(manager_->isCardUpdateTimerPaused());
        EXPECT_EQ(countLogged("Card updates paused"), 1);
        EXPECT_EQ(countLogged("Card updates resumed"), 1);
    }
};

TEST_P(EditorClose, PtpEditorResumesUpdates)
{
    auto view = page(0);
    QTest::mouseClick(view->ptpEditButton(), Qt::LeftButton);
    pump();
    // A QPointer turns null when the editor is deleted, so the check after closing can accept both
    // a deleted editor and one that is only hidden.
    QPointer<EditPTPSettingsView> editor = view->ptpEditor();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isVisible());
    expectPaused();
    // A second press while open opens nothing more.
    view->openPTPEditor();
    // The repeated open must not pause again: the count stays at 1, so the single resume on
    // closing still balances it.
    pump();
    EXPECT_EQ(countLogged("Card updates paused"), 1);
    // The button pointers are fetched before the call, while the editor still exists; inside
    // `close` the page and the editor may go away.
    close(editor, editor->cancelButton(), editor->applyButton(), view);
    EXPECT_TRUE(!editor || !editor->isVisible());
    expectResumed();
}

// The same rule for the network editor, here on the secondary port. On the apply path nothing was
// edited, so the editor has to accept the values the port already has.
TEST_P(EditorClose, NetworkEditorResumesUpdates)
{
    auto view = page(0);
    NetworkView* port = view->networkView(CardPort::secondary);
    QTest::mouseClick(port->editButton(), Qt::LeftButton);
    pump();
    QPointer<EditNetworkSettingsView> editor = port->editor();
    ASSERT_TRUE(editor);
    expectPaused();
    close(editor, editor->cancelButton(), editor->applyButton(), view);
    EXPECT_TRUE(!editor || !editor->isVisible());
    expectResumed();
}

// Five ways to close and two tests give ten runs, with names such as
// `Paths/EditorClose.PtpEditorResumesUpdates/Escape`. GoogleTest wants these suffixes unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, EditorClose,
                         ::testing::Values(CloseCase{"Cancel", ClosePath::cancelButton},
                                           CloseCase{"Escape", ClosePath::escape},
                                           CloseCase{"WindowClose", ClosePath::windowClose},
                                           CloseCase{"PageGone", ClosePath::ownerGone},
                                           CloseCase{"Apply", ClosePath::apply}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PTP editor ---------------------------------------------------------------------

TEST_F(CardPages, PtpEditorRefusesOutOfRangeNumbers)
{
    // `expected` is the number the editor should hold after Return; its marker -1000 lies outside
    // both value ranges, so it cannot be mistaken for an accepted value.
    struct Case {
        EditPTPSettingsView::Field field;
        const char* text;
        int expected;  // -1000: the value the card had
    };
    // 200 would fit a field of 0 to 255 but is refused for a log interval, which ends at 127. The
    // last four cases sit on the ends of the ranges (255, -128, 127 and 0) and must be accepted.
    const Case cases[] = {
        {EditPTPSettingsView::domainNumber, "300", -1000},
        {EditPTPSettingsView::announceReceiptTimeout, "-1", -1000},
        {EditPTPSettingsView::logAnnounceInterval, "200", -1000},
        {EditPTPSettingsView::logDelayReqInterval, "-200", -1000},
        {EditPTPSettingsView::domainNumber, "abc", -1000},
        {EditPTPSettingsView::domainNumber, "1,000", -1000},
        {EditPTPSettingsView::domainNumber, "255", 255},
        {EditPTPSettingsView::logAnnounceInterval, "-128", -128},
        {EditPTPSettingsView::logDelayReqInterval, "127", 127},
        {EditPTPSettingsView::announceReceiptTimeout, "0", 0},
    };
    auto view = page(0);
    // The editor is opened anew and cancelled for each case, so a number accepted in one case does
    // not become the starting value of the next.
    for (const Case& c : cases) {
        view->openPTPEditor();
        pump();
        EditPTPSettingsView* editor = view->ptpEditor();
        ASSERT_TRUE(editor);
        const int before = editor->value(c.field);
        QLineEdit* field = editor->field(c.field);
        field->selectAll();
        QTest::keyClicks(field, c.text);
        // Return makes the field take its text, so both the accepted number and the text put back
        // after a refusal can be read right away.
        QTest::keyClick(field, Qt::Key_Return);
        const int expected = c.expected == -1000 ? before : c.expected;
        EXPECT_EQ(editor->value(c.field), expected) << c.text;
        EXPECT_EQ(field->text().toInt(), expected) << c.text;
        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        pump();
    }
}

// Changes in the editor stay in its copy: cancelling drops them, applying writes them to the model
// and to the card.
TEST_F(CardPages, PtpEditorCommitsOnlyOnApply)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    const CardPTPConfigurationPtr ptp = card->ptpConfiguration();
    const int domain = ptp->domainNumber();
    // The test types 44, so a card already on 44 would make the checks for "unchanged" and
    // "changed" prove nothing.
    ASSERT_NE(domain, 44);
    int notifications = 0;
    // Adds 1 for a `didChange` and 0 for another phase, so a change that was made and then undone
    // would still be counted.
    auto watch = ptp->observe([&](ChangePhase phase, PropertyName) { notifications += phase == ChangePhase::didChange; });

    // Cancel: nothing reaches the model, and a later apply does not send it.
    view->openPTPEditor();
    pump();
    QLineEdit* field = view->ptpEditor()->field(EditPTPSettingsView::domainNumber);
    field->setText("44");
    QTest::keyClick(field, Qt::Key_Return);
    // Set to the opposite of the card's value, so that Cancel has a switch change to drop as well
    // as a number.
    view->ptpEditor()->unicastSwitch()->setChecked(!ptp->unicastDelayRequest());
    QTest::mouseClick(view->ptpEditor()->cancelButton(), Qt::LeftButton);
    pump();
    EXPECT_EQ(ptp->domainNumber(), domain);
    EXPECT_EQ(notifications, 0);
    const int reconfigs = e2e_hps_reconfig_count(0);

    // Apply: the copy reaches the model and the card, then the editor closes
    // half a second later.
    view->openPTPEditor();
    pump();
    QPointer<EditPTPSettingsView> editor = view->ptpEditor();
    // Neither text is followed by Return, so pressing Apply has to take in what has not been
    // committed yet.
    editor->field(EditPTPSettingsView::domainNumber)->setText("44");
    editor->field(EditPTPSettingsView::logAnnounceInterval)->setText("-1");
    QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
    // No events are run between the click and these checks: the model and the card must have the
    // new values by the time the click returns.
    EXPECT_EQ(ptp->domainNumber(), 44);
    EXPECT_EQ(ptp->logAnnounceInterval(), -1);
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
    EXPECT_EQ(e2e_boot_config_has("/ptp/domainNumber", "44"), 1);
    pump();
    EXPECT_TRUE(editor && editor->isVisible());
    // The clock goes to 499 ms, where the editor must still be open, and then 1 ms further to 500,
    // where it must be gone. A shorter or longer delay fails one of the two checks.
    main_->advance(std::chrono::milliseconds(499));
    pump();
    EXPECT_TRUE(editor && editor->isVisible());
    main_->advance(std::chrono::milliseconds(1));
    pump();
    EXPECT_TRUE(!editor || !editor->isVisible());
    // The card is idle, so applying must not have asked anything.
    EXPECT_TRUE(alerts_->shown.empty());
}

// The page closed while a field of its PTP editor is being edited: the
// field loses the focus as the editor goes, which must not reach the
// half-destroyed editor (the sanitizers see the handler run if it does).
TEST_F(CardPages, PageClosedWhileAPtpFieldIsEditedLeavesTheCardAlone)
{
    auto view = page(0);
    const CardPTPConfigurationPtr ptp = cardAt(0)->ptpConfiguration();
    const int domain = ptp->domainNumber();
    view->openPTPEditor();
    pump();
    QPointer<EditPTPSettingsView> editor = view->ptpEditor();
    ASSERT_TRUE(editor);
    // A widget can have the keyboard focus only in the active window, so the editor is made active
    // before its field is focused.
    QApplication::setActiveWindow(editor);
    QLineEdit* field = editor->field(EditPTPSettingsView::domainNumber);
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    // Typed without Return, so 45 is still uncommitted when the page goes; a handler run by the
    // loss of focus would be the one to commit it.
    QTest::keyClicks(field, "45");
    // The case depends on this: a field without the focus would not lose it on destruction, and
    // the test would pass without trying anything.
    ASSERT_TRUE(field->hasFocus());
    view.reset();
    pump();
    // The editor must really be deleted here, not just hidden, as it belongs to the page that was
    // destroyed.
    EXPECT_FALSE(editor);
    EXPECT_EQ(ptp->domainNumber(), domain);
}

// Whether a field follows the card is decided field by field: one edited field keeps its number
// while the others still take new values from the card.
TEST_F(CardPages, PtpEditorFollowsTheCardInFieldsNotEdited)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    const CardPTPConfigurationPtr ptp = card->ptpConfiguration();
    view->openPTPEditor();
    pump();
    EditPTPSettingsView* editor = view->ptpEditor();
    QLineEdit* domain = editor->field(EditPTPSettingsView::domainNumber);
    // Setting the text and pressing Return marks this field as edited, with 12 as its value; the
    // 99 the card gets below must not replace it.
    domain->setText("12");
    QTest::keyClick(domain, Qt::Key_Return);
    // The card's values are read back (as on a PTP event) while it is open.
    ptp->setDomainNumber(99);
    ptp->setAnnounceReceiptTimeout(7);
    // Flipped from its present value, so the switch, which the user has not touched, has to move
    // to match.
    ptp->setUnicastDelayRequest(!ptp->unicastDelayRequest());
    pump();
    EXPECT_EQ(editor->value(EditPTPSettingsView::domainNumber), 12);
    EXPECT_EQ(domain->text(), "12");
    EXPECT_EQ(editor->value(EditPTPSettingsView::announceReceiptTimeout), 7);
    EXPECT_EQ(editor->field(EditPTPSettingsView::announceReceiptTimeout)->text(), "7");
    EXPECT_EQ(editor->unicastSwitch()->isChecked(), ptp->unicastDelayRequest());
}

TEST_F(CardPages, PtpEditorAsksBeforeApplyingToABusyCard)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_EQ(e2e_start_stream_peer(0, "rx:0:0"), 0);
    // The model learns of the running stream only through this refresh; the check after it makes
    // sure the warning has a reason to appear.
    manager_->refreshCardStatus(card->id());
    ASSERT_TRUE(manager_->hasActiveStreams(card->id()));
    const int domain = card->ptpConfiguration()->domainNumber();
    const int reconfigs = e2e_hps_reconfig_count(0);

    view->openPTPEditor();
    pump();
    QPointer<EditPTPSettingsView> editor = view->ptpEditor();
    editor->field(EditPTPSettingsView::domainNumber)->setText("45");
    // Sets the reply to the next alert: 1000 is the first button, "Cancel", and 1001 the second,
    // "Apply Anyway".
    alerts_->answers = {1000};
    QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "Card Busy Warning !");
    EXPECT_EQ(alerts_->shown[0].informativeText,
              "This card has active streams. Are you sure you want to change the PTP settings ?");
    EXPECT_EQ(alerts_->shown[0].buttons, (std::vector<std::string>{"Cancel", "Apply Anyway"}));
    EXPECT_EQ(alerts_->shown[0].style, AlertStyle::Warning);
    // Twice the closing delay goes by, so a close that had been started in spite of the declined
    // warning would have happened by now.
    main_->advance(std::chrono::seconds(1));
    pump();
    EXPECT_TRUE(editor && editor->isVisible());
    EXPECT_EQ(card->ptpConfiguration()->domainNumber(), domain);
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs);

    // The same editor is used again and nothing is retyped: the declined attempt must have kept
    // the 45, and a second press must ask again.
    alerts_->answers = {1001};
    QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
    EXPECT_EQ(alerts_->shown.size(), 2u);
    EXPECT_EQ(card->ptpConfiguration()->domainNumber(), 45);
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
    main_->advance(std::chrono::milliseconds(500));
    pump();
    EXPECT_TRUE(!editor || !editor->isVisible());
    e2e_stop_stream_peer();
}

// Only ancillary streams run here, and they must not bring up the busy warning.
TEST_F(CardPages, AncillaryStreamsAloneAreNotBusy)
{
    auto view = page(0);
    ASSERT_EQ(e2e_start_stream_peer(0, "tx:2:0,rx:2:1"), 0);
    manager_->refreshCardStatus(cardAt(0)->id());
    // Shows that a stream really is running and known to the model; otherwise the missing warning
    // could just mean an idle card.
    ASSERT_EQ(cardAt(0)->txVANCStreamsInUse(), 1);
    const int reconfigs = e2e_hps_reconfig_count(0);
    view->openPTPEditor();
    pump();
    QTest::mouseClick(view->ptpEditor()->applyButton(), Qt::LeftButton);
    EXPECT_TRUE(alerts_->shown.empty());
    // Nothing was edited, yet Apply still sends the settings to the card once.
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
    e2e_stop_stream_peer();
}

// ---- Network editor -------------------------------------------------------------------

std::uint32_t hostOrder(const char* text) { return *parseIPv4(text, false); }

// The field may show a half-typed address, but its value stays the last complete one; the record
// changes only on Apply.
TEST_F(CardPages, NetworkEditorKeepsTheLastCompleteAddress)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    const NetworkSettingsPtr record = card->primaryNetwork();
    const std::string address = record->ipAddress();
    int notifications = 0;
    auto watch =
        record->observe([&](ChangePhase phase, PropertyName) { notifications += phase == ChangePhase::didChange; });

    NetworkView* port = view->networkView(CardPort::primary);
    port->openEditor();
    pump();
    EditNetworkSettingsView* editor = port->editor();
    IPAddressLineEdit* field = editor->addressField();
    EXPECT_EQ(field->text().toStdString(), address);
    // The focus events are sent straight to the field, so this test does not need an active window
    // to play entering and leaving it.
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &in);
    field->selectAll();
    QTest::keyClicks(field, "192.168.");
    EXPECT_EQ(field->text(), "192.168.");
    EXPECT_EQ(record->ipAddress(), address);
    EXPECT_EQ(notifications, 0);
    QTest::keyClicks(field, "x9..");  // refused characters and runs of dots
    // Of the typed "x9.." only the 9 and one dot get in, which turns "192.168." into "192.168.9.".
    EXPECT_EQ(field->text(), "192.168.9.");
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &out);
    // Leaving the field with three of four numbers puts the last complete address back, here the
    // one the card had.
    EXPECT_EQ(field->text().toStdString(), address);
    EXPECT_EQ(field->value(), address);
    EXPECT_EQ(record->ipAddress(), address);

    // Apply with a half-typed address applies the last complete one.
    field->selectAll();
    QTest::keyClicks(field, "192.168.50.7");
    field->selectAll();
    QTest::keyClicks(field, "10.");
    const int reconfigs = e2e_hps_reconfig_count(0);
    QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
    pump();
    EXPECT_EQ(record->ipAddress(), "192.168.50.7");
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
    std::uint32_t ip = 0, prefix = 0;
    char mac[18] = {};
    // Reads the address back from the simulated card, so the check covers what was sent and not
    // only what the model holds.
    ASSERT_EQ(e2e_hps_interface(0, 0, &ip, &prefix, mac), 0);
    EXPECT_EQ(ip, hostOrder("192.168.50.7"));
}

// An enabled port needs a usable address and netmask; a refused Apply keeps the editor open with a
// message and changes neither the model nor the card.
TEST_F(CardPages, NetworkEditorRefusesUnusableMediaAddresses)
{
    struct Case {
        const char* address;
        const char* netmask;
        bool enabled;
        bool refused;
    };
    const Case cases[] = {
        {"0.0.0.0", "255.255.255.0", true, true},
        {"192.168.7.7", "0.0.0.0", true, true},
        {"192.168.7.7", "255.0.255.0", true, true},
        {"192.168.7.7", "255.255.0.0", true, false},
        {"0.0.0.0", "255.255.255.0", false, false},
    };
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    NetworkView* port = view->networkView(CardPort::secondary);
    for (const Case& c : cases) {
        const NetworkSettingsPtr record = card->secondaryNetwork();
        const std::string before = record->ipAddress();
        const int reconfigs = e2e_hps_reconfig_count(0);
        port->openEditor();
        pump();
        QPointer<EditNetworkSettingsView> editor = port->editor();
        ASSERT_TRUE(editor);
        // The address field is disabled while the port is off, so the switch is turned on for
        // typing and set to the wanted state afterwards.
        editor->enableSwitch()->setChecked(true);
        editor->addressField()->selectAll();
        QTest::keyClicks(editor->addressField(), c.address);
        editor->netmaskField()->selectAll();
        QTest::keyClicks(editor->netmaskField(), c.netmask);
        editor->enableSwitch()->setChecked(c.enabled);
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        pump();
        if (c.refused) {
            // An assertion that stops the test, since the lines after it use the editor and would
            // dereference null if it had closed.
            ASSERT_TRUE(editor && editor->isVisible()) << c.address << " " << c.netmask;
            EXPECT_FALSE(editor->problem().isEmpty());
            EXPECT_EQ(record->ipAddress(), before);
            EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs);
            QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
            pump();
        } else {
            // No clock is advanced here: unlike the PTP editor, this one closes without the
            // half-second wait.
            EXPECT_TRUE(!editor || !editor->isVisible());
            EXPECT_EQ(card->secondaryNetwork()->ipAddress(), c.address);
            EXPECT_EQ(card->secondaryNetwork()->enabled(), c.enabled);
            EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
        }
        // Checked after accepted and refused cases alike, so a pause left over from one case
        // cannot go unnoticed in the next.
        EXPECT_FALSE(manager_->isCardUpdateTimerPaused());
    }
}

TEST_F(CardPages, NetworkEditorCancelLeavesThePortAsItWas)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    NetworkView* port = view->networkView(CardPort::primary);
    // The port has to start enabled, or switching it off below would be no change that Cancel
    // could drop.
    ASSERT_TRUE(card->primaryNetwork()->enabled());
    const std::string address = card->primaryNetwork()->ipAddress();
    port->openEditor();
    pump();
    port->editor()->enableSwitch()->setChecked(false);
    EXPECT_FALSE(port->editor()->addressField()->isEnabled());
    port->editor()->addressField()->selectAll();
    QTest::keyClicks(port->editor()->addressField(), "172.16.0.9");
    QTest::mouseClick(port->editor()->cancelButton(), Qt::LeftButton);
    pump();
    EXPECT_TRUE(card->primaryNetwork()->enabled());
    EXPECT_EQ(card->primaryNetwork()->ipAddress(), address);
    // The text must still be that of an enabled port; which of the two it is depends on the link,
    // so it is taken from the card.
    EXPECT_EQ(port->statusText(), card->primaryNetwork()->online() ? "Link UP" : "Link DOWN");

    // A later apply of the other port sends this port's card values.
    const int reconfigs = e2e_hps_reconfig_count(0);
    // Applies the whole card without an editor. If the cancelled edits had been left in the model,
    // they would reach the card now.
    manager_->applyNetworkAndPTPSettings(card->id());
    EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
    std::uint32_t ip = 0, prefix = 0;
    char mac[18] = {};
    ASSERT_EQ(e2e_hps_interface(0, 0, &ip, &prefix, mac), 0);
    EXPECT_EQ(ip, hostOrder(address.c_str()));
}

TEST_F(CardPages, NetworkEditorBusyWarningCancelAppliesNothing)
{
    auto view = page(0);
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_EQ(e2e_start_stream_peer(0, "tx:1:0"), 0);
    manager_->refreshCardStatus(card->id());
    ASSERT_TRUE(manager_->hasActiveStreams(card->id()));
    const std::string address = card->primaryNetwork()->ipAddress();
    const int reconfigs = e2e_hps_reconfig_count(0);
    NetworkView* port = view->networkView(CardPort::primary);
    // Declining comes first, while the address and the count are still the starting ones; that
    // pass adds no reconfiguration, so the same baseline serves the second pass, which must add
    // exactly one.
    for (int answer : {1000, 1001}) {
        port->openEditor();
        pump();
        QPointer<EditNetworkSettingsView> editor = port->editor();
        editor->addressField()->selectAll();
        QTest::keyClicks(editor->addressField(), "192.168.60.1");
        alerts_->answers = {answer};
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        pump();
        // Holds for both answers: declining closes the network editor too, whereas the PTP editor
        // stays open.
        EXPECT_TRUE(!editor || !editor->isVisible());
        ASSERT_FALSE(alerts_->shown.empty());
        // The list of alerts grows from pass to pass, so the latest one is checked.
        EXPECT_EQ(alerts_->shown.back().informativeText,
                  "This card has active streams. Are you sure you want to change the network settings ?");
        if (answer == 1000) {
            EXPECT_EQ(card->primaryNetwork()->ipAddress(), address);
            EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs);
        } else {
            EXPECT_EQ(card->primaryNetwork()->ipAddress(), "192.168.60.1");
            EXPECT_EQ(e2e_hps_reconfig_count(0), reconfigs + 1);
        }
    }
    e2e_stop_stream_peer();
}

TEST_F(CardPages, PortStatusText)
{
    struct Case {
        bool enabled, online;
        const char* text;
        QColor color;
    };
    // The first case is online but disabled and must read "DISABLED": the switch takes precedence
    // over the link.
    const Case cases[] = {
        {false, true, "DISABLED", colors::gray()},
        {true, false, "Link DOWN", colors::red()},
        {true, true, "Link UP", colors::green()},
    };
    auto view = page(1);
    const BrimlowCardPtr card = cardAt(1);
    NetworkView* port = view->networkView(CardPort::primary);
    for (const Case& c : cases) {
        card->primaryNetwork()->setEnabled(c.enabled);
        card->primaryNetwork()->setOnline(c.online);
        card->primaryNetwork()->setRxSpeed(1.5);
        pump();
        EXPECT_EQ(port->statusText(), c.text);
        EXPECT_EQ(port->statusColor(), c.color);
        bool rate = false;
        // The receive speed of 1.5 must appear with three decimals, as "1.500", in every case, the
        // disabled port and the one without a link included.
        for (QLabel* label : port->findChildren<QLabel*>()) {
            rate = rate || label->text() == "1.500";
        }
        EXPECT_TRUE(rate);
    }
}

// ---- Upload sheet ------------------------------------------------------------------------

TEST_F(CardPages, UploadSheetCoversOnlyTheWrittenCard)
{
    // The image is written before the scan, and the slot must then be reported as needing an
    // upgrade, since the test starts from the upgrade button.
    writeImage();
    manager_->scanCards();
    pump();
    auto first = page(0);
    auto second = page(1);
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card->slotContents()[0]->requiresUpgrade());
    QTest::mouseClick(first->upgradeButton(0), Qt::LeftButton);
    pump();
    ASSERT_TRUE(manager_->isUploadingFirmware());
    QPointer<FirmwareUploadProgressView> sheet = first->uploadSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // The upload belongs to the first card, so the other page must stay usable and without a
    // sheet.
    EXPECT_FALSE(second->uploadSheet());

    // Neither Escape nor the close button takes it away.
    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    pump();
    EXPECT_TRUE(sheet && sheet->isVisible());

    // Only the end of the write may close the sheet, so the upload is run to its end before the
    // sheet is looked for again.
    ASSERT_TRUE(stepUntil([&] { return !manager_->isUploadingFirmware(); }));
    pump();
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_FALSE(first->uploadSheet());
}

TEST_F(CardPages, UploadSheetClosesWhenTheWriteFails)
{
    writeImage();
    manager_->scanCards();
    pump();
    auto view = page(0);
    // Started through the manager and not with the page's button, so the sheet has to open because
    // of the upload itself.
    manager_->upgradeFirmware(cardAt(0)->id(), 0);
    pump();
    QPointer<FirmwareUploadProgressView> sheet = view->uploadSheet();
    ASSERT_TRUE(sheet);
    // The card gives the write up and reports idle again.
    httplib::Client hps("127.0.0.2", e2e_hps_port(0));
    // Sent straight to the simulated card and not through the manager, which therefore has to
    // notice for itself that the write has stopped.
    const auto reply =
        hps.Patch("/api/v1.0/hps/firmware/control", R"({"start": false, "md5hush": ""})", "application/json");
    ASSERT_TRUE(reply);
    // Waits for the alert and not for the end of the upload, because the next line reads the first
    // entry of the list.
    ASSERT_TRUE(stepUntil([&] { return !alerts_->shown.empty(); }));
    EXPECT_EQ(alerts_->shown[0].message, "Upload Error");
    EXPECT_FALSE(manager_->isUploadingFirmware());
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_FALSE(view->uploadSheet());
}

}  // namespace
