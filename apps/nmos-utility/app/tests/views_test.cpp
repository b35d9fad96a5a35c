// The NMOS application's windows without a daemon, on Qt's offscreen
// platform: texts, enabled states, the rules of the forms, and what a
// press changes while the model cannot reach the daemon.

#include "apps/nmos-utility/app/tests/app_fixture.h"

#include <QComboBox>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace nmos_app_test;
using namespace pellory;
using namespace pellory::ui;
using Format = PelloryNMOSDaemonClientModel::MediaFormat;

// Fixture for the window tests. A test calls start() first, because main(), builder() and
// listDevice() all go through app. State is then read back through widgets looked up by object
// name, so renaming a widget in a view breaks the lookups here.
class NMOSWindows : public ::testing::Test, public AppFixture {
protected:
    // Fixed host addresses, set before start() runs, keep the advertised address picker
    // independent of the machine's real interfaces. Two addresses plus the automatic entry give
    // the three items that the sheet test expects.
    NMOSWindows() { options.hostAddresses = [] { return std::vector<std::string>{"192.0.2.10", "198.51.100.4"}; }; }

    QWidget* main() { return app->mainWindow(); }

    // Opens the window on every call, which is harmless because opening it again keeps the
    // existing window. Tests can therefore call builder() repeatedly and still reach the same view
    // and device list.
    NMOSBuilderView& builder()
    {
        app->openWindow("nmos-builder");
        return *app->builderView();
    }
    // A device listed as if the daemon had created it.
    DeviceCardView* listDevice(const std::string& id, const std::string& label, const std::string& description = {})
    {
        // Goes straight into the shared list, since no creation can succeed without a daemon. The
        // ID passed in is also the key by which the card is found.
        builder().devices().append(BuilderDevice{id, label, description, {}, {}});
        DeviceCardView* card = nullptr;
        // The card is built only once events have run, so the condition looks it up again on each
        // pass and stores the result. If the wait runs out, card is still nullptr and that is what
        // the caller gets.
        pumpUntil([&] { return (card = builder().card(id)) != nullptr; });
        return card;
    }
    std::vector<QWidget*> visibleTopLevels() const
    {
        std::vector<QWidget*> out;
        // Qt may hold hidden or unnamed top-level widgets of its own; the filter leaves the
        // visible ones that carry an object name. Qt promises no order here, so tests compare
        // either a single window or just the size.
        for (auto* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && !w->objectName().isEmpty()) {
                out.push_back(w);
            }
        }
        return out;
    }
};

TEST_F(NMOSWindows, AFreshStartShowsOnlyTheMainWindowConnectingThenDisconnected)
{
    start();
    // Comparing whole vectors checks two things at once: there is exactly one window, and it is
    // the main one.
    ASSERT_EQ(visibleTopLevels(), std::vector<QWidget*>{main()});
    EXPECT_GE(main()->width(), 400);
    EXPECT_EQ(main()->height(), 360);
    EXPECT_TRUE(main()->windowTitle().isEmpty());
    // These checks come before any event is pumped, while the model is still in its startup grace
    // period. Both rows must then read as undecided, not as failed.
    EXPECT_EQ(text(main(), "daemonStatusText"), "Connecting\u2026");
    EXPECT_EQ(text(main(), "nodeStatusText"), "Connecting\u2026");
    EXPECT_EQ(child(main(), "daemonStatusSymbol")->property("symbol").toString(), "questionmark.square.fill");
    EXPECT_EQ(text(main(), "daemonVersionText"), "?");

    // Two waits, because the model ends its grace period first and the label follows when the view
    // handles the change. The generous first limit only matters on failure, as pumpUntil returns
    // once the condition holds.
    ASSERT_TRUE(pumpUntil([&] { return app->client()->startupGraceElapsed(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(pumpUntil([&] { return text(main(), "daemonStatusText") == "Disconnected"; }));
    EXPECT_EQ(text(main(), "nodeStatusText"), "Not connected");
    EXPECT_EQ(child(main(), "daemonStatusSymbol")->property("symbol").toString(), "xmark.square.fill");
    EXPECT_EQ(child(main(), "nodeStatusSymbol")->property("symbol").toString(), "xmark.square.fill");
    // Installing and uninstalling must be possible without a daemon, so those two stay on. The
    // other three need a connected one and are off.
    const std::pair<const char*, bool> buttons[] = {{"installButton", true},    {"uninstallButton", true},
                                                    {"configureButton", false}, {"builderButton", false},
                                                    {"importSDPButton", false}};
    for (const auto& [name, on] : buttons) {
        EXPECT_EQ(enabled(main(), name), on) << name;
    }
}

TEST_F(NMOSWindows, TheBuilderIsOneWindowAndUnknownIdentifiersOpenNothing)
{
    start();
    // An identifier that matches no window is ignored: the builder is not created as a side
    // effect.
    app->openWindow("elsewhere");
    EXPECT_EQ(app->builderWindow(), nullptr);
    app->openWindow("nmos-builder");
    QWidget* first = app->builderWindow();
    ASSERT_NE(first, nullptr);
    app->openWindow("nmos-builder");
    // The same pointer shows that the second request reused the window. A rebuilt one would lose
    // what was typed into its forms.
    EXPECT_EQ(app->builderWindow(), first);
    EXPECT_EQ(first->windowTitle(), "NMOS Builder");
    EXPECT_EQ(first->size(), QSize(480, 520));
    // The main window and one builder; the second request and the unknown identifier added
    // nothing.
    EXPECT_EQ(visibleTopLevels().size(), 2u);
}

TEST_F(NMOSWindows, TheBuilderWarnsAndRefusesNewDevicesWhileNotReady)
{
    start();
    auto& view = builder();
    EXPECT_TRUE(child(&view, "notReadyWarning")->isVisible());
    EXPECT_EQ(text(&view, "notReadyText"), "Not connected to a configured daemon. Install and configure the node first.");
    // The label field comes prefilled with a numbered name, so it is the missing connection that
    // disables the button here, not an empty label.
    EXPECT_EQ(child<QLineEdit>(&view, "deviceLabelField")->text(), "Device 1");
    EXPECT_FALSE(enabled(&view, "addDeviceButton"));
    EXPECT_TRUE(child(&view, "noDevices")->isVisible());
    EXPECT_FALSE(child(&view, "deviceScroll")->isVisible());

    // Called all the same, the creation fails at once and says so.
    type(&view, "deviceLabelField", "  Camera \t");
    // Called directly, because a click on the disabled button would never reach it.
    view.createDevice();
    ASSERT_TRUE(view.lastError());
    // The message quotes the trimmed label, while the field below keeps the raw text with its
    // blanks, so the user can try again without retyping.
    EXPECT_EQ(*view.lastError(), "Failed to create device \u201CCamera\u201D.");
    EXPECT_EQ(text(&view, "lastError"), QString::fromUtf8("Failed to create device \u201CCamera\u201D."));
    EXPECT_EQ(child<QLineEdit>(&view, "deviceLabelField")->text(), "  Camera \t");
    EXPECT_TRUE(view.devices().devices().empty());
}

TEST_F(NMOSWindows, ADeviceCardShowsItsDeviceAndEmptyLists)
{
    start();
    const std::string id = PelloryNMOSDaemonClientModel::newIdentifier();
    auto* card = listDevice(id, "Camera");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(text(card, "deviceLabel"), "Camera");
    EXPECT_FALSE(child(card, "deviceDescription")->isVisible());  // two header lines only
    EXPECT_EQ(text(card, "deviceID"), QString::fromStdString(id));
    // Identifiers are expected in upper case: converting one to upper case must not change it.
    EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
    EXPECT_EQ(child(card, "removeDeviceButton")->toolTip(), "Remove device");
    for (const char* list : {"senders", "receivers"}) {
        // Both lists name their placeholder "none", so the lookup has to start from the list and
        // not from the card.
        auto* none = child<QLabel>(child(card, list), "none");
        ASSERT_NE(none, nullptr) << list;
        EXPECT_EQ(none->text(), "None");
    }
    // find() returns a pointer into the list, which is not null here because listDevice() has just
    // appended this ID.
    EXPECT_FALSE(builder().devices().find(id)->senders.size());
    // The list and its placeholder are shown and hidden as events come.
    EXPECT_TRUE(pumpUntil([&] { return !child(&builder(), "noDevices")->isVisible(); }));

    auto* described = listDevice(PelloryNMOSDaemonClientModel::newIdentifier(), "Mic", "Stage left");
    ASSERT_NE(described, nullptr);
    // A description that is given shows the same label that stayed hidden on the first card.
    EXPECT_TRUE(pumpUntil([&] { return child(described, "deviceDescription")->isVisible(); }));
    EXPECT_EQ(text(described, "deviceDescription"), "Stage left");
}

TEST_F(NMOSWindows, EndpointRowsShowFormatGroupAndDescriptionOnlyWhenGiven)
{
    start();
    const std::string id = PelloryNMOSDaemonClientModel::newIdentifier();
    auto* card = listDevice(id, "Camera");
    // The endpoint IDs become part of the row names, "endpoint:S1" and "endpoint:R1". The wait
    // covers both, since rows are added only when the card handles the list's change.
    builder().devices().addSender(id, BuilderEndpoint{"S1", "Meta", "Timing data", "Group A", Format::data});
    builder().devices().addReceiver(id, BuilderEndpoint{"R1", "Program", "", "", Format::audio});
    ASSERT_TRUE(pumpUntil([&] { return child(card, "endpoint:S1") && child(card, "endpoint:R1"); }));
    auto* sender = child(card, "endpoint:S1");
    EXPECT_EQ(text(sender, "endpointLabel"), "Meta");
    EXPECT_EQ(text(sender, "endpointFormat"), "Data (-41)");
    EXPECT_EQ(text(sender, "endpointGroup"), QString::fromUtf8("\u00B7 group: Group A"));
    EXPECT_EQ(text(sender, "endpointDescription"), "Timing data");
    auto* receiver = child(card, "endpoint:R1");
    EXPECT_EQ(text(receiver, "endpointFormat"), "Audio (-30)");
    // An empty group or description produces no widget at all in a row, unlike the device header,
    // where the label exists but is hidden. Hence nullptr here and isVisible() there.
    EXPECT_EQ(child(receiver, "endpointGroup"), nullptr);
    EXPECT_EQ(child(receiver, "endpointDescription"), nullptr);
    // The placeholder goes at once from view; the widget itself only once
    // Qt runs its deferred deletions, whose turn a loaded machine delays.
    const auto* none = child(child(card, "senders"), "none");
    EXPECT_TRUE(none == nullptr || none->isHidden());

    // Without a connection a removal changes nothing and shows nothing.
    click(receiver, "removeEndpointButton");
    QApplication::processEvents();
    EXPECT_EQ(builder().devices().find(id)->receivers.size(), 1u);
    // A failed endpoint removal stays silent, whereas a failed device removal sets lastError.
    EXPECT_FALSE(builder().lastError());
}

TEST_F(NMOSWindows, TheAddButtonsFollowTheTrimmedLabel)
{
    start();
    auto* card = listDevice(PelloryNMOSDaemonClientModel::newIdentifier(), "Camera");
    // Blank labels made of spaces, tabs or both count as empty. Blanks around real text do not
    // matter, so " Out " enables the button just as "Out" does.
    const struct {
        const char* label;
        bool enabled;
    } cases[] = {{"", false}, {"   ", false}, {"\t \t", false}, {" Out ", true}, {"Out", true}};
    for (const char* kind : {"sender", "receiver"}) {
        // Both forms use the same naming scheme, so "sender" leads to "senderLabel" and
        // "senderAddButton", and one loop covers the two.
        const std::string field = std::string(kind) + "Label";
        const std::string button = std::string(kind) + "AddButton";
        for (const auto& c : cases) {
            type(card, field.c_str(), QString::fromUtf8(c.label));
            EXPECT_EQ(enabled(card, button.c_str()), c.enabled) << kind << " [" << c.label << "]";
        }
    }
    // Pressed while the model cannot send: nothing listed, the text stays.
    type(card, "senderLabel", "Out");
    type(card, "senderDescription", "Main feed");
    click(card, "senderAddButton");
    QApplication::processEvents();
    EXPECT_EQ(child<QLineEdit>(card, "senderLabel")->text(), "Out");
    EXPECT_EQ(child<QLineEdit>(card, "senderDescription")->text(), "Main feed");
    // The only device listed is the one made above, so front() is the card's device.
    EXPECT_TRUE(builder().devices().devices().front().senders.empty());
    EXPECT_TRUE(child(child(card, "senders"), "none"));
}

TEST_F(NMOSWindows, TheChannelStepperShowsForAudioOnlyAndKeepsItsValue)
{
    start();
    auto* card = listDevice(PelloryNMOSDaemonClientModel::newIdentifier(), "Camera");
    auto* format = child<QComboBox>(card, "senderFormat");
    auto* channels = child<QSpinBox>(card, "senderAudioChannels");
    ASSERT_TRUE(format && channels);
    ASSERT_EQ(format->count(), 4);
    const char* labels[] = {"Video (-20/22)", "Audio (-30)", "ANC (-40)", "Data (-41)"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(format->itemText(i), labels[i]);
        // The item data equals the index and stands for the format, so reordering the items
        // without their data would make the form send the wrong one.
        EXPECT_EQ(format->itemData(i).toInt(), i);
    }
    EXPECT_EQ(format->width(), 150);
    EXPECT_EQ(child(card, "senderGroup")->width(), 160);
    EXPECT_EQ(child<QComboBox>(card, "receiverFormat")->count(), 4);
    // Only the sender form has a channel count; the receiver form has no such widget, not merely a
    // hidden one.
    EXPECT_EQ(child<QSpinBox>(card, "receiverAudioChannels"), nullptr);

    // Video is selected at the start, so the stepper is hidden although it already holds its
    // default of 2.
    EXPECT_FALSE(channels->isVisible());
    EXPECT_EQ(channels->value(), 2);
    EXPECT_EQ(channels->minimum(), 1);
    EXPECT_EQ(channels->maximum(), 64);
    EXPECT_EQ(channels->text(), "Ch: 2");
    // Index 1 is audio. Visibility changes within the call itself, so no events are pumped before
    // the check.
    format->setCurrentIndex(1);
    EXPECT_TRUE(channels->isVisible());
    channels->setValue(8);
    // A detour through video hides the stepper but must not reset it: the 8 set above is still
    // there when audio returns.
    format->setCurrentIndex(0);
    EXPECT_FALSE(channels->isVisible());
    format->setCurrentIndex(1);
    EXPECT_EQ(channels->value(), 8);
    // Values outside the range are clamped to the nearer end, not refused: 100 becomes 64 and 0
    // becomes 1.
    channels->setValue(100);
    EXPECT_EQ(channels->value(), 64);
    channels->setValue(0);
    EXPECT_EQ(channels->value(), 1);
}

TEST_F(NMOSWindows, CardsKeepTheirOwnFormStateAndTheTrashFailsWithoutAConnection)
{
    start();
    const std::string first = PelloryNMOSDaemonClientModel::newIdentifier();
    auto* one = listDevice(first, "One");
    auto* two = listDevice(PelloryNMOSDaemonClientModel::newIdentifier(), "Two");
    type(one, "senderLabel", "Typed in one");
    // Cards must not share form fields; text typed into one leaves the other empty.
    EXPECT_EQ(child<QLineEdit>(two, "senderLabel")->text(), "");

    click(one, "removeDeviceButton");
    // The error is there right after the click, without pumping, because the request fails at once
    // when there is no connection.
    ASSERT_TRUE(builder().lastError());
    EXPECT_EQ(*builder().lastError(), "Failed to remove device.");
    EXPECT_TRUE(builder().devices().find(first));
    // The card survived with its text.
    EXPECT_EQ(builder().card(first), one);
    EXPECT_EQ(child<QLineEdit>(one, "senderLabel")->text(), "Typed in one");
}

TEST_F(NMOSWindows, TheSheetStartsWithTheInitialValuesAndEnablesApplyByItsRules)
{
    start();
    app->contentView()->showConfiguration();
    auto* sheet = app->contentView()->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(app->contentView()->showingConfig());
    EXPECT_EQ(sheet->size(), QSize(400, 400));
    EXPECT_EQ(text(sheet, "title"), "Initial Configuration");
    EXPECT_EQ(text(sheet, "explanation"), "Enter the node settings and tap Apply to start the NMOS node.");
    // The host's name differs between machines, so the expected text comes from the function that
    // supplies it.
    EXPECT_EQ(child<QLineEdit>(sheet, "nodeLabel")->text().toStdString(), hostLocalizedName());
    EXPECT_EQ(child<QLineEdit>(sheet, "nodeDescription")->text(), "Pellory NMOS Node");
    EXPECT_EQ(child<QLineEdit>(sheet, "httpPort")->text(), "8000");
    EXPECT_EQ(child<QLineEdit>(sheet, "registryIP")->text(), "");
    EXPECT_EQ(child<QLineEdit>(sheet, "registryPort")->text(), "");
    auto* picker = child<QComboBox>(sheet, "advertisedIP");
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentText(), "Default (automatic)");
    EXPECT_EQ(picker->itemText(2), "198.51.100.4");
    // Apply is on from the start although the registry port is empty, because that field is
    // optional.
    EXPECT_TRUE(enabled(sheet, "applyButton"));

    // The HTTP port is checked untrimmed, so " 80" fails, while a leading plus sign is accepted. 0
    // and 65536 lie just outside the range. The last case must be a valid one: it leaves 65535 in
    // the field, so the label checks that follow depend on the label alone.
    const struct {
        const char* port;
        bool enabled;
    } cases[] = {{"0", false}, {"65536", false}, {"80a", false}, {" 80", false}, {"", false},
                 {"+80", true}, {"65535", true}};
    for (const auto& c : cases) {
        type(sheet, "httpPort", c.port);
        EXPECT_EQ(enabled(sheet, "applyButton"), c.enabled) << "[" << c.port << "]";
    }
    type(sheet, "nodeLabel", "   ");
    EXPECT_FALSE(enabled(sheet, "applyButton"));
    // The blanks count only for the check. The field keeps them, as the comparison after Apply
    // shows.
    type(sheet, "nodeLabel", " Studio ");
    EXPECT_TRUE(enabled(sheet, "applyButton"));

    // Without a connection the model answers false at once: the sheet stays
    // open with the entries and Apply enabled again.
    click(sheet, "applyButton");
    EXPECT_FALSE(sheet->applying());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(enabled(sheet, "applyButton"));
    EXPECT_EQ(child<QLineEdit>(sheet, "nodeLabel")->text(), " Studio ");

    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return !app->contentView()->showingConfig(); }));
}

TEST_F(NMOSWindows, SDPImportReadsUTF8OnlyAndWritesTheReply)
{
    start();
    const auto sdp = root.write("/tmp/cam.sdp", "v=0\r\ns=Cam\r\n");
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this file exists and can be opened but
    // cannot be decoded.
    const auto binary = root.write("/tmp/bad.sdp", std::string("v=0\r\ns=\xff\xfe\r\n"));
    app->contentView()->importSDP(binary);
    EXPECT_TRUE(printed("Failed to read SDP file: ")) << allLines();
    EXPECT_FALSE(printed("Parsed SDP dictionary: "));

    app->contentView()->importSDP(root.fixed("/tmp/missing.sdp"));
    const auto written = lines();
    // Counted rather than searched for, because the first failure has already printed this prefix.
    // A total of 2 proves that the missing file was reported as well.
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [](const std::string& l) { return l.rfind("Failed to read SDP file: ", 0) == 0; }),
              2)
        << allLines();

    // No connection: the reply is an empty dictionary, written at once.
    picker->answer = sdp;
    app->contentView()->showSDPImporter();
    EXPECT_EQ(picker->opened, 1);
    EXPECT_FALSE(app->contentView()->showingSDPImporter());
    EXPECT_TRUE(printed("Parsed SDP dictionary: ")) << allLines();

    // The panel takes folders, ".sdp" files and plain text, nothing else.
    ASSERT_TRUE(picker->filter);
    // From here on this local hides the helper text() for the rest of the test.
    const auto text = root.write("/tmp/notes.txt", "plain words\n");
    // The eight-byte PNG signature. Its first byte, 0x89, cannot start a UTF-8 character, so the
    // content does not pass as plain text either.
    const auto png = root.write("/tmp/picture.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The second argument says whether the path is a folder. Folders must pass, or the user could
    // not browse into them.
    EXPECT_TRUE(picker->filter(root.fixed("/tmp"), true));
    EXPECT_TRUE(picker->filter(sdp, false));
    EXPECT_TRUE(picker->filter(text, false));
    EXPECT_FALSE(picker->filter(png, false));
}

}  // namespace
