/*
 * Drives a StreamPage through its widgets and compares three places where a value can be: the text
 * of a field, the page's draft and the card's settings inside `configuration`. Typing and clicking
 * change the draft alone; apply() carries the draft into the settings, and the cancel button
 * brings the fields back to what the settings hold. SetUp gives each test a new Configuration. A
 * test that depends on a card's maxima calls addCard before makePage, and widgets are then looked
 * up by object names ending in zero-based positions, so "streamName1" belongs to the second group.
 */
#include "apps/utility/config_pages/stream_page.h"
#include "page_test_support.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace utility::pages::test {
namespace {

using brimlow::CardInputSettings;
using brimlow::CardOutputSettings;
using brimlow::Configuration;

// Joins the two halves of the fixture: the card gets this serial, and the page and the model
// helpers look up settings under it. With two different values the page would edit settings that
// have no matching card.
const std::string kSerial = "00000000000000AB";

class StreamPageTest : public ::testing::Test {
protected:
    void SetUp() override { configuration = Configuration::init(); }

    // Hands `cards` a list with this single card. The three maxima can be set apart so that a test
    // can tell which of them took effect.
    void addCard(int video = 8, int audio = 8, int ancillary = 8)
    {
        auto card = std::make_shared<BrimlowCard>();
        card->setSerialNumber(kSerial);
        card->setMaximumNumberOfVideoOutputs(video);
        card->setMaximumNumberOfAudioOutputs(audio);
        card->setMaximumNumberOfAncillaryOutputs(ancillary);
        cards.setCards({card});
    }

    std::unique_ptr<StreamPage> makePage(StreamSide side)
    {
        // The page is shown before it is returned because the tests ask for isVisible() and
        // hasFocus(), which Qt answers with false for widgets in a window that was never shown.
        auto page = std::make_unique<StreamPage>(side, kSerial, cards, configuration);
        showPage(*page);
        return page;
    }

    // Looks the settings up at each call, so the result is still right after a test has replaced
    // `configuration` or loaded another one into it. Don't keep the reference across such a step.
    CardOutputSettings& modelOutputs() { return *configuration->settingsForCardSerial(kSerial)->cardOutputSettings(); }
    CardInputSettings& modelInputs() { return *configuration->settingsForCardSerial(kSerial)->cardInputSettings(); }
    static const CardOutputSettings& outputsDraft(const StreamPage& page)
    {
        // The cast holds only for a page made with StreamSide::outputs; on an input page it would
        // be undefined behaviour.
        return static_cast<const CardOutputSettings&>(page.draft());
    }

    // Both members outlive the pages, which are locals of the test bodies.
    GlobalSettings cards;
    std::shared_ptr<Configuration> configuration;
};

TEST_F(StreamPageTest, NewCardOutputsShowOneDefaultGroupAndTheDefaultPorts)
{
    auto page = makePage(StreamSide::outputs);
    // The test itself has not asked for this serial's settings, so building the page must be
    // enough to leave an entry for them.
    EXPECT_EQ(configuration->cardSettings().count(kSerial), 1u);
    EXPECT_EQ(child<QLineEdit>(*page, "streamName0")->text(), "Output 1");
    EXPECT_EQ(page->findChild<QGroupBox*>("streamBox1"), nullptr);
    EXPECT_EQ(child<QLineEdit>(*page, "address_0_p_video_0")->text(), "0.0.0.0");
    EXPECT_EQ(child<QLineEdit>(*page, "address_0_s_video_0")->text(), "0.0.0.0");
    // Audio fields are absent while the advanced settings are off, which is how new settings
    // start.
    EXPECT_EQ(page->findChild<QLineEdit*>("audioCount0"), nullptr);
    EXPECT_EQ(page->findChild<QLineEdit*>("address_0_p_audio_0"), nullptr);
    // One row per kind of stream. Column 0 is the payload and column 1 the primary port: later
    // tests reach the audio payload (97 here) as port_2_0 and the video primary port (50020) as
    // port_0_1.
    const char* expected[4][3] = {
        {"96", "50020", "50120"}, {"124", "50022", "50122"}, {"97", "50030", "50130"}, {"100", "50040", "50140"}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(child<QLineEdit>(*page, QString("port_%1_%2").arg(r).arg(c))->text(), expected[r][c]);
        }
    }
    EXPECT_FALSE(child<QPushButton>(*page, "pageCancelButton")->isEnabled());
    EXPECT_EQ(page->findChild<QPushButton*>("pageApplyButton"), nullptr) << "the window's Apply bar commits";
}

TEST_F(StreamPageTest, InputsUnderNmosShowTheNoteUntilTheSwitchIsTurnedOff)
{
    auto page = makePage(StreamSide::inputs);
    EXPECT_EQ(child<QLineEdit>(*page, "streamName0")->text(), "Input 1");
    // Input settings start with the NMOS flag on, and the note then stands in place of the ports
    // and addresses.
    EXPECT_EQ(page->findChild<QGroupBox*>("portsBox"), nullptr);
    EXPECT_EQ(child<QLabel>(*page, "nmosNote0")->text(), "Stream endpoints are assigned automatically via NMOS.");
    child<QCheckBox>(*page, "nmosSwitch")->click();
    settle();
    EXPECT_NE(page->findChild<QGroupBox*>("portsBox"), nullptr);
    EXPECT_EQ(page->findChild<QLabel*>("nmosNote0"), nullptr);
    EXPECT_EQ(child<QLineEdit>(*page, "address_0_p_video_0")->text(), "0.0.0.0");
    EXPECT_TRUE(modelInputs().useNMOS()) << "the switch edits the page's copy only";
}

TEST_F(StreamPageTest, StreamCountIsClampedToTheCardOrTo32WithoutCard)
{
    // With a card the ceiling is its video maximum, so "12" becomes 8; without one it is 32, so
    // "40" becomes 32. The floor is 0 in both cases.
    struct Case {
        bool card;
        const char* typed;
        std::int64_t stored;
    } cases[] = {{true, "12", 8}, {true, "-3", 0}, {true, "8", 8}, {false, "40", 32}, {false, "0", 0}};
    for (const auto& c : cases) {
        // Emptied in each round, so that the card of an earlier round cannot set the limit for a
        // case without one.
        cards.setCards({});
        if (c.card) {
            addCard();
        }
        auto page = makePage(StreamSide::outputs);
        typeInto(child<QLineEdit>(*page, "streamCountField"), c.typed);
        EXPECT_EQ(page->draft().numberOfStreams(), c.stored) << c.typed;
        // The count and the list are separate members of the settings, so both are checked.
        EXPECT_EQ(static_cast<std::int64_t>(outputsDraft(*page).outputStreams().size()), c.stored);
        // Eight groups with one stream of each kind come to 8, which equals the maxima and does
        // not exceed them.
        EXPECT_FALSE(child<QLabel>(*page, "limitBanner")->isVisible()) << c.typed;
    }
}

TEST_F(StreamPageTest, AudioAndAncillaryCountsAreClampedLikeTheStreamCount)
{
    // The audio maximum differs from the other two, so a clamp to the wrong one would give 8
    // instead of 6.
    addCard(8, 6, 8);
    auto page = makePage(StreamSide::outputs);
    child<QCheckBox>(*page, "advancedSwitch")->click();
    settle();
    // The cases share one page and run in order, so each expected pair carries over the count the
    // row did not type: audio stays 3 in the ancillary rows. Ancillary "5" ends as 1 although the
    // card allows 8, so a group takes at most one.
    struct Case {
        const char* field;
        const char* typed;
        std::int64_t audio;
        std::int64_t ancillary;
    } cases[] = {{"audioCount0", "2000000000", 6, 1}, {"audioCount0", "-5", 0, 1}, {"audioCount0", "3", 3, 1},
                 {"ancillaryCount0", "5", 3, 1},      {"ancillaryCount0", "-4", 3, 0}};
    for (const auto& c : cases) {
        typeInto(child<QLineEdit>(*page, c.field), c.typed);
        const auto& stream = *outputsDraft(*page).outputStreams().at(0);
        EXPECT_EQ(stream.numberOfAudioStreams(), c.audio) << c.field << " " << c.typed;
        EXPECT_EQ(stream.numberOfAncillaryStreams(), c.ancillary) << c.field << " " << c.typed;
        // Audio is checked on the primary settings and ancillary on the secondary, which covers
        // the copying of counts to both sides.
        EXPECT_EQ(static_cast<std::int64_t>(stream.primaryStreamSettings()->audioEndPoints().size()), c.audio);
        EXPECT_EQ(static_cast<std::int64_t>(stream.secondaryStreamSettings()->ancillaryEndPoints().size()),
                  c.ancillary);
    }
    // The last case leaves 3 audio and 0 ancillary streams: audio fields run from 0 to 2, and
    // there is no ancillary field at all.
    EXPECT_NE(page->findChild<QLineEdit*>("address_0_s_audio_2"), nullptr);
    EXPECT_EQ(page->findChild<QLineEdit*>("address_0_s_audio_3"), nullptr);
    EXPECT_EQ(page->findChild<QLineEdit*>("address_0_p_anc_0"), nullptr);
}

TEST_F(StreamPageTest, BannerShowsTheFirstExceededMaximum)
{
    // Totals are groups times streams per group. 10 groups exceed 8 in video and in audio, and
    // video is reported; 3 x 3 = 9 exceeds audio alone; 4 x 2 = 8 is just within.
    struct Case {
        std::int64_t streams;
        std::int64_t audioPerStream;
        const char* text;  // empty: no banner
    } cases[] = {
        {10, 1, "Too many video channels for this card (maximum = 8)"},
        {8, 2, "Too many video channels for this card (maximum = 8)"},
        {3, 3, "Too many audio channels for this card (maximum = 8)"},
        {4, 2, ""},
    };
    for (const auto& c : cases) {
        configuration = Configuration::init();
        addCard(c.streams == 8 ? 7 : 8, 8, 8);
        auto& outputs = modelOutputs();
        // Written straight into the model before the page exists, since a count of 10 typed into
        // the page would be clamped to 8.
        outputs.setNumberOfStreams(c.streams);
        for (const auto& stream : outputs.outputStreams()) {
            stream->setNumberOfAudioStreams(c.audioPerStream);
        }
        auto page = makePage(StreamSide::outputs);
        auto* banner = child<QLabel>(*page, "limitBanner");
        // This round's card allows 7 video outputs, so the message names 7. The 16 audio streams
        // are over their maximum of 8 too, but video comes first.
        if (c.streams == 8) {
            EXPECT_EQ(page->streamLimitMessage().value_or(""), "Too many video channels for this card (maximum = 7)");
            continue;
        }
        EXPECT_EQ(page->streamLimitMessage().value_or(""), c.text);
        EXPECT_EQ(banner->isVisible(), std::string(c.text) != "");
        if (std::string(c.text) != "") {
            EXPECT_EQ(banner->property("plainMessage").toString().toStdString(), c.text);
        }
    }
}

TEST_F(StreamPageTest, CancelLeavesTheModelUntouchedAndApplyWritesIt)
{
    addCard();
    auto page = makePage(StreamSide::outputs);
    // The whole output side as JSON text, so a stray write to any field that is saved shows up in
    // the comparison.
    const std::string before = modelOutputs().write().dump();
    typeInto(child<QLineEdit>(*page, "port_0_1"), "70000");
    typeInto(child<QLineEdit>(*page, "port_2_0"), "-1");
    typeInto(child<QLineEdit>(*page, "address_0_p_video_0"), "239.1.2.3");
    typeInto(child<QLineEdit>(*page, "streamCountField"), "2");
    EXPECT_EQ(modelOutputs().write().dump(), before);
    EXPECT_TRUE(child<QPushButton>(*page, "pageCancelButton")->isEnabled());

    child<QPushButton>(*page, "pageCancelButton")->click();
    settle();
    EXPECT_EQ(modelOutputs().write().dump(), before);
    EXPECT_EQ(child<QLineEdit>(*page, "port_0_1")->text(), "50020");
    EXPECT_EQ(child<QLineEdit>(*page, "address_0_p_video_0")->text(), "0.0.0.0");
    // The typed count of 2 had given the draft a second group; cancelling must take its box away
    // again.
    EXPECT_EQ(page->findChild<QGroupBox*>("streamBox1"), nullptr);

    typeInto(child<QLineEdit>(*page, "port_0_1"), "70000");
    typeInto(child<QLineEdit>(*page, "address_0_s_video_0"), "239.9.9.9");
    page->apply();
    settle();
    // The port is stored as typed, with no clamp to 65535.
    EXPECT_EQ(modelOutputs().defaultPortSettings()->video()->primaryPort(), 70000);
    EXPECT_EQ(modelOutputs().outputStreams().at(0)->secondaryStreamSettings()->videoEndPoint()->ipAddress(),
              "239.9.9.9");
    EXPECT_EQ(modelOutputs().outputStreams().at(0)->primaryStreamSettings()->videoEndPoint()->ipAddress(), "0.0.0.0");
    EXPECT_EQ(modelInputs().defaultPortSettings()->video()->primaryPort(), 50020) << "each side keeps its own";
    EXPECT_FALSE(page->hasUnappliedChanges());
}

TEST_F(StreamPageTest, AddressFieldKeepsTheLastCompleteAddress)
{
    auto page = makePage(StreamSide::outputs);
    auto* field = child<QLineEdit>(*page, "address_0_p_video_0");
    auto address = [&] { return outputsDraft(*page).outputStreams().at(0)->primaryStreamSettings()->videoEndPoint()->ipAddress(); };

    typeInto(field, "10.1.2.300", false);
    EXPECT_EQ(field->text(), "10.1.2.30") << "a fourth part above 255 is refused";
    EXPECT_EQ(address(), "10.1.2.30");
    field->clearFocus();
    settle();

    typeInto(field, "10.1.2.", false);
    EXPECT_EQ(address(), "10.1.2.30") << "a prefix never reaches the settings";
    field->clearFocus();
    settle();
    // On losing the focus, the field goes back from the unfinished text to the stored address.
    EXPECT_EQ(field->text(), "10.1.2.30");
    EXPECT_EQ(address(), "10.1.2.30");
}

// A page closed while one of its fields is being edited: the field loses
// the focus as the page goes, which must not reach the half-destroyed page
// (the sanitizers see the handler run if it does).
TEST_F(StreamPageTest, PageClosedWhileAFieldIsEditedLeavesTheModelAlone)
{
    addCard();
    for (const char* name : {"streamCountField", "port_0_1", "audioCount0", "address_0_p_video_0"}) {
        auto page = makePage(StreamSide::outputs);
        // Taken after makePage, because building the first page adds the serial's entry to the
        // configuration.
        const std::string before = configuration->write().dump();
        // audioCount0 exists only with the advanced settings on. The click turns them on in every
        // round, as the previous page's draft was never applied.
        child<QCheckBox>(*page, "advancedSwitch")->click();
        settle();
        auto* field = child<QLineEdit>(*page, name);
        ASSERT_NE(field, nullptr);
        typeInto(field, "10.1.2.3", false);
        // Without the focus, destroying the page would not exercise the case at all.
        ASSERT_TRUE(field->hasFocus()) << name;
        page.reset();
        EXPECT_EQ(configuration->write().dump(), before) << name;
    }
}

TEST_F(StreamPageTest, AConfigurationLoadedWholeIsShownAndEdited)
{
    auto page = makePage(StreamSide::outputs);
    auto other = Configuration::init();
    auto outputs = other->settingsForCardSerial(kSerial)->cardOutputSettings();
    outputs->setNumberOfStreams(2);
    outputs->outputStreams().at(1)->setCustomName("Camera 2");
    outputs->defaultPortSettings()->audio()->setPayload(111);
    // Loads into the Configuration the page already holds instead of swapping the pointer, so the
    // open page has to pick up the new content.
    ASSERT_TRUE(configuration->load(other->encodeSorted()));
    settle();
    EXPECT_EQ(child<QLineEdit>(*page, "streamName1")->text(), "Camera 2");
    EXPECT_EQ(child<QLineEdit>(*page, "port_2_0")->text(), "111");

    // An edit after the load must land in the settings that modelOutputs() finds now.
    typeInto(child<QLineEdit>(*page, "port_2_0"), "112");
    page->apply();
    settle();
    EXPECT_EQ(modelOutputs().defaultPortSettings()->audio()->payload(), 112);
}

TEST_F(StreamPageTest, NameFieldEditsTheGroupAtItsPositionAndFallsBackToTheDefault)
{
    modelOutputs().setNumberOfStreams(2);
    auto page = makePage(StreamSide::outputs);
    auto* name = child<QLineEdit>(*page, "streamName1");
    typeInto(name, "Studio", false);
    // The "-" tells a missing name from an empty one.
    EXPECT_EQ(outputsDraft(*page).outputStreams().at(1)->customName().value_or("-"), "Studio");
    EXPECT_FALSE(outputsDraft(*page).outputStreams().at(0)->customName().has_value());
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Backspace);
    settle();
    EXPECT_EQ(name->text(), "Output 2");
    // Clearing the field stores an empty string, not a missing name; CardStream::name() falls back
    // to "Output 2" for index 1 either way.
    EXPECT_EQ(outputsDraft(*page).outputStreams().at(1)->customName().value_or("-"), "");
}

}  // namespace
}  // namespace utility::pages::test
