// Pictures of the pages on a real X server (the build folder receives one
// PNG per page), with the checks a reader of the pictures would make:
// every entry shows its whole text, no label is cut, and every text reads
// at 4.5:1 or more against what is drawn around it.
#include "apps/common/qt/tests/text_contrast.h"
#include "apps/utility/config_pages/logs_page.h"
#include "apps/utility/config_pages/nmos_page.h"
#include "apps/utility/config_pages/stream_page.h"
#include "page_test_support.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <filesystem>

namespace utility::pages::test {
namespace {

// Used for the settings as well as for the listed card, because the stream page finds its card by
// serial.
const std::string kSerial = "00000000000000AB";

std::filesystem::path picturePath(const std::string& name)
{
    return std::filesystem::path(SCREENSHOT_DIR) / (name + ".png");
}

// Stores the picture of a widget and measures the contrast of its texts. A failed ASSERT leaves
// only this function; the calling test goes on with its next check.
void save(QWidget& widget, const std::string& name)
{
    const auto file = picturePath(name);
    // Removes the picture of an earlier run, so that the size check below can only see a file
    // written now.
    std::filesystem::remove(file);
    ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    int measured = 0;
    EXPECT_EQ(apps::common::qt::testing::faintTexts(&widget, name, 4.5, &measured), std::vector<std::string>{});
    // An empty list of faint texts would also result if no text had been found, so at least one
    // must have been measured.
    EXPECT_GT(measured, 0) << name << ": no text measured";
}

// Every visible entry holds text that fits, every visible label fits.
void expectNothingClipped(QWidget& page)
{
    for (auto* field : page.findChildren<QLineEdit*>()) {
        // The search field is left out because it may rightly be empty, which the check below
        // would report.
        if (!field->isVisibleTo(&page) || field->objectName() == "searchField") {
            continue;
        }
        EXPECT_FALSE(field->text().isEmpty()) << field->objectName().toStdString();
        // Keeps 4 pixels back from the field's inner width: with 100 pixels inside, a text may
        // take up to 96.
        const int room = field->contentsRect().width() - 4;
        EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), room)
            << field->objectName().toStdString() << " '" << field->text().toStdString() << "'";
    }
    for (auto* label : page.findChildren<QLabel*>()) {
        // A wrapping label may be narrower than its text, and one with a picture has no text to
        // cut.
        if (!label->isVisibleTo(&page) || label->wordWrap() || label->text().isEmpty() ||
            label->objectName() == "messageText" || !label->pixmap().isNull()) {
            continue;
        }
        // Without word wrap the minimum size hint is the width of the whole text, so a narrower
        // label would cut it.
        EXPECT_LE(label->minimumSizeHint().width(), label->width()) << label->text().toStdString();
    }
}

TEST(PageScreenshots, StreamPageAndEndpointEditor)
{
    auto configuration = brimlow::Configuration::init();
    auto outputs = configuration->settingsForCardSerial(kSerial)->cardOutputSettings();
    outputs->setShowAdvancedSettings(true);
    // The count is set first, since at(1) below needs a second stream.
    outputs->setNumberOfStreams(2);
    outputs->outputStreams().at(0)->setCustomName("Camera 1");
    outputs->outputStreams().at(0)->setNumberOfAudioStreams(2);
    // Addresses with three digits in every part are among the widest a field must show, which
    // makes the clipping check a strict one.
    outputs->outputStreams().at(0)->primaryStreamSettings()->videoEndPoint()->setIpAddress("239.100.200.101");
    outputs->outputStreams().at(0)->secondaryStreamSettings()->videoEndPoint()->setIpAddress("239.100.201.101");
    outputs->outputStreams().at(1)->setNumberOfAudioStreams(8);
    // Declared before the pages because they keep a reference to it; locals are destroyed in
    // reverse order, so it outlives them.
    GlobalSettings cards;
    auto card = std::make_shared<BrimlowCard>();
    card->setSerialNumber(kSerial);
    cards.setCards({card});

    StreamPage page(StreamSide::outputs, kSerial, cards, configuration);
    showPage(page, QSize(860, 1250));
    // The picture should include the warning, so the test stops here if these settings do not
    // exceed the card's limits.
    ASSERT_TRUE(page.streamLimitMessage().has_value());
    save(page, "stream_page_outputs");
    expectNothingClipped(page);
    auto* editor = child<QGroupBox>(page, "streamBox0");
    save(*editor, "stream_endpoint_editor");

    StreamPage inputs(StreamSide::inputs, kSerial, cards, configuration);
    showPage(inputs, QSize(860, 520));
    save(inputs, "stream_page_inputs");
    expectNothingClipped(inputs);
}

TEST(PageScreenshots, LogsPage)
{
    auto& logger = LoggerManager::shared();
    logger.clear();
    logger.log("Card found: 00000000000000AB", LogEntry::LogLevel::info);
    logger.log("Starting card detection timer", LogEntry::LogLevel::debug);
    logger.log("Card scan failed, retrying in 10 seconds", LogEntry::LogLevel::warning);
    // The 90 added characters bring the message to 124, above the 100 from which a row gets its
    // expand button, so the picture shows that button too.
    logger.log("ERROR: Failed to read PTP status: " + std::string(90, 'x'), LogEntry::LogLevel::error);
    // Nothing is exported here, so the save callback just answers as a cancelled choice would.
    LogsPage page(logger, [](const QString&) { return std::nullopt; });
    showPage(page, QSize(900, 360));
    save(page, "logs_page");
    expectNothingClipped(page);
}

TEST(PageScreenshots, NmosSettingsPage)
{
    auto configuration = brimlow::Configuration::init();
    auto nmos = configuration->nmosSettings();
    nmos->setInterface("eth1");
    // With the registry on and discovery off the manual registry group is shown, so its address
    // and port are part of the picture. Both are filled in because an empty visible field fails
    // the clipping check.
    nmos->setEnableRegistry(true);
    nmos->setAutoRegistryDiscovery(false);
    nmos->manualRegistry()->setIpAddress("192.168.100.200");
    nmos->manualRegistry()->setPortNumber(3210);
    brimlow::NetworkInterface eth;
    // Matches the interface stored above, so the picker has an entry to select.
    eth.id = "eth1";
    eth.name = "Ethernet 1";
    eth.ipAddress = "192.168.100.17";
    NmosPage page(configuration, [eth] { return std::vector<brimlow::NetworkInterface>{eth}; });
    showPage(page, QSize(700, 420));
    save(page, "nmos_settings_page");
    expectNothingClipped(page);
}

}  // namespace
}  // namespace utility::pages::test
