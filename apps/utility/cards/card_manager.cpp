/*
 * Drives the ZIR SDK and mirrors what it reports into the card objects held by GlobalSettings.
 * create publishes an event route, then start opens the library, scans, and starts the timer that
 * refreshes the cards. Scans match cards by serial number, and a detection timer repeats them
 * while no card is listed or after one is lost. SDK events are posted to the main thread before
 * the model is touched. A firmware write is started here and then followed by polling. shutdown
 * sets a shared flag first, which scans, refreshes and timer ticks test.
 */
#include "apps/utility/cards/card_manager.h"
#include "platform/base/file_stream.h"

#include "apps/utility/cards/zir_return_code.h"
#include "driver-client/ziruio.h"
#include "platform/iokit/iokit.h"
#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "sdk/config/CardConfig.h"
#include "streaming/core/api/qvn_api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace utility {

namespace {

using Level = LogEntry::LogLevel;
namespace fs = std::filesystem;

constexpr const char* kDriverIdentifier = "com.brimlow.zir.driver.pci";
constexpr const char* kFirmwareFolder = "/Library/Application Support/Brimlow/firmware";

// The event callback uses this from the SDK's thread, so the message is posted and LoggerManager
// is reached on the main thread. The lambda is mutable so that it can move the message on.
void postLog(MainThread& main, std::string message, Level level)
{
    main.post([message = std::move(message), level]() mutable { LoggerManager::shared().log(std::move(message), level); });
}

// The parts 1, 4 and 0 give "1.4.0".
std::string versionText(unsigned major, unsigned minor, unsigned patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Padded with zeros to 16 digits, so that texts of the same case sort like the numbers they show:
// 0x2a gives "000000000000002a". The buffer holds the digits and the terminator.
std::string hex16(std::uint64_t value, bool upper)
{
    char text[17];
    std::snprintf(text, sizeof text, upper ? "%016llX" : "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Slots count from 0 in the code and from 1 in the file names.
std::string slotSuffix(int slot)
{
    return slot == 0 ? "user1" : "user2";
}

// Lowercase, because buildTextFor compares it character by character with the start of a file
// name.
std::string slotIdText(int slot)
{
    return hex16(slot == 0 ? CardFirmwareType::kCompressedProRes : CardFirmwareType::kUncompressed, false);
}

// The build text of a firmware name that matches `slot`; nothing otherwise.
std::optional<std::string> buildTextFor(const std::string& name, int slot)
{
    // A name has to begin with the slot's 16-digit id and end with its suffix, both compared with
    // case. The length is tested first, since the subtraction would wrap around for a name shorter
    // than the suffix.
    const std::string suffix = slotSuffix(slot);
    const std::string id = slotIdText(slot);
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        name.compare(0, id.size(), id) != 0) {
        return std::nullopt;
    }
    const std::string rest = name.size() > id.size() ? name.substr(id.size()) : std::string();
    // Returns the first piece between underscores that is not empty. For "_0000000020240115_user1"
    // the first pass finds an empty piece at position 0 and moves on, and the second returns
    // "0000000020240115".
    std::size_t start = 0;
    while (start <= rest.size()) {
        // Without a further underscore find gives npos, which min turns into the end of the text.
        // The next start then lies past the end and the loop stops.
        const std::size_t end = std::min(rest.find('_', start), rest.size());
        if (end > start) {
            return rest.substr(start, end - start);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The version a driver host answering on the root's socket reports for
// itself; nothing when no host answers.
std::optional<std::string> answeringDriverVersion()
{
    namespace iokit = platform::iokit;
    std::vector<iokit::ServiceInfo> services;
    if (iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &services) != kIOReturnSuccess || services.empty()) {
        return std::nullopt;
    }
    for (const auto& service : services) {
        // The second id is tried only when the first does not open, so at most one connection per
        // service has to be closed.
        iokit::ConnectionHandle connection = 0;
        if (iokit::serviceOpen(service, pf0_st2110_id, &connection) != kIOReturnSuccess &&
            iokit::serviceOpen(service, pf1_cpeng_id, &connection) != kIOReturnSuccess) {
            continue;
        }
        ziruio_driver_info info{};
        // The size goes in as the room available and comes back as the length of the reply. A
        // reply of another length is not used as a version.
        std::size_t size = sizeof info;
        const IOReturn called = iokit::connectCallStructMethod(connection, ExternalMethodType_GetDriverInfo, nullptr,
                                                               0, &info, &size);
        // Closed before the result is looked at, so that the connection is released whether the
        // call worked or not.
        iokit::serviceClose(connection);
        if (called == kIOReturnSuccess && size == sizeof info) {
            return versionText(info.major, info.minor, info.patch);
        }
    }
    return std::nullopt;
}

}  // namespace

// What the SDK's event thread may touch: the shutdown flag, the manager
// (weakly; only the main thread turns it into a strong reference) and the
// main thread to post to.
struct CardManager::EventRoute {
    // Shared with the manager, so that the SDK's thread can read the flag without holding the
    // manager itself.
    std::shared_ptr<std::atomic<bool>> shutDown;
    // The manager keeps this route in route_. A strong pointer here would close a cycle, and the
    // manager would not be destroyed.
    std::weak_ptr<CardManager> manager;
    std::shared_ptr<MainThread> main;
};

namespace {

// Guards the two pointers below, which create and shutdown change while the SDK's thread may be
// reading them.
std::mutex g_routeMutex;
// Belongs to the manager created last. It is empty before the first create and again after that
// manager's shutdown.
std::shared_ptr<CardManager::EventRoute> g_route;
// Kept for the process's life so that a late event can still be logged.
std::shared_ptr<MainThread> g_logMain;

void handleEvent(const CardManager::EventRoute& route, std::uint8_t deviceId, zir_event_type_t eventType)
{
    // A first test that spares the posting. processEvent tests the flag again, because shutdown
    // can run between the post and the task.
    if (route.shutDown->load()) {
        return;
    }
    postLog(*route.main,
            "Received event " + eventKindText(eventType) + " from device " + std::to_string(deviceId), Level::info);
    // Hop to the main thread; the strong reference is taken there, so the
    // manager is never released on this thread.
    route.main->post([manager = route.manager, main = route.main, deviceId, eventType] {
        if (auto strong = manager.lock()) {
            strong->processEvent(deviceId, eventType);
        } else {
            postLog(*main, "WARNING: CardManager was deallocated before event could be processed", Level::error);
        }
    });
}

// One function serves the registered devices. It finds the manager through g_route, not through
// the user pointer, which registerCallback passes as null.
extern "C" void cardEventCallback(std::uint8_t deviceId, zir_event_type_t eventType, const void*, void*)
{
    try {
        std::shared_ptr<CardManager::EventRoute> route;
        std::shared_ptr<MainThread> logMain;
        {
            // Copies both pointers and lets go of the lock before posting. The copy keeps the
            // route alive even if shutdown clears g_route in the meantime.
            std::lock_guard lock(g_routeMutex);
            route = g_route;
            logMain = g_logMain;
        }
        if (!route) {
            if (logMain) {
                postLog(*logMain, "WARNING: CardManager reference is nil", Level::error);
            }
            return;
        }
        postLog(*route->main,
                "Callback invoked: device=" + std::to_string(deviceId) + ", event=" + eventKindText(eventType),
                Level::info);
        handleEvent(*route, deviceId, eventType);
    } catch (...) {
        // Nothing may cross back into the SDK's thread.
    }
}

}  // namespace

double celsiusFromMillidegrees(std::int32_t millidegrees)
{
    return millidegrees / 1000.0;
}

// Turns nanoseconds since 1970 into seconds from the reference date. TAI runs ahead of UTC, so a
// valid offset is subtracted: 1000000037 s with an offset of 37 becomes 1000000000 s less
// kReferenceDateFrom1970, marked as UTC. With a valid flag other than 1 the offset is ignored and
// the result is marked as not UTC.
PtpDate ptpDateFromTai(std::uint64_t taiNanoseconds, std::uint8_t utcOffsetValid, std::int32_t utcOffset)
{
    const double seconds = static_cast<double>(taiNanoseconds) / 1000000000.0;
    if (utcOffsetValid == 1) {
        return {seconds - utcOffset - kReferenceDateFrom1970, true};
    }
    return {seconds - kReferenceDateFrom1970, false};
}

// Prints the raw number, so an event kind that processEvent does not handle still shows up in the
// log: 2 gives "zir_event_type_t(rawValue: 2)".
std::string eventKindText(zir_event_type_t kind)
{
    return "zir_event_type_t(rawValue: " + std::to_string(static_cast<std::uint32_t>(kind)) + ")";
}

// Gives the MD5 of a file as two 64-bit words, the form in which uploadTick compares it with the
// card's flash record. Returns nothing when the file cannot be opened, read or hashed.
std::optional<std::array<std::uint64_t, 2>> fileMd5Words(const fs::path& file)
{
    platform::base::InputFile in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The deleter frees the context on each of the returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read is usually short and puts the stream into a failed state, but gcount still
        // tells how many bytes arrived. They are hashed before the loop condition ends the loop.
        if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount())) != 1) {
            return std::nullopt;
        }
    }
    // The loop also ends at the normal end of the file. bad() marks a real read error, and then
    // the digest of a partial file must not be returned.
    if (in.bad()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 16) {
        return std::nullopt;
    }
    std::array<std::uint64_t, 2> words{};
    for (int i = 0; i < 16; ++i) {
        // The first byte becomes the highest: bytes 01 to 08 give the word 0x0102030405060708. i /
        // 8 sends the first eight bytes to word 0 and the rest to word 1.
        words[static_cast<std::size_t>(i / 8)] = (words[static_cast<std::size_t>(i / 8)] << 8) | digest[i];
    }
    return words;
}

// ---- Construction, state and logging --------------------------------------

CardManager::CardManager(CardManagerEnvironment environment)
    : env_(std::move(environment)), globalSettings_(std::make_shared<GlobalSettings>()),
      shutDown_(std::make_shared<std::atomic<bool>>(false))
{
}

// start runs here and not in the constructor, because its timers use weak_from_this, which yields
// nothing until a shared_ptr owns the manager.
std::shared_ptr<CardManager> CardManager::create(CardManagerEnvironment environment)
{
    std::shared_ptr<CardManager> manager(new CardManager(std::move(environment)));
    manager->route_ = std::make_shared<EventRoute>(EventRoute{manager->shutDown_, manager, manager->env_.mainThread});
    {
        // The route is published before start, since the scan in start registers callbacks and an
        // event may arrive right after that.
        std::lock_guard lock(g_routeMutex);
        g_route = manager->route_;
        g_logMain = manager->env_.mainThread;
    }
    manager->start();
    return manager;
}

// Does nothing more when shutdown has already run. Otherwise it unregisters the callbacks and
// closes the library.
CardManager::~CardManager()
{
    shutdown(false);
}

// Null before the first create, after the current manager's shutdown, and once the manager is
// being destroyed.
std::shared_ptr<CardManager> CardManager::currentInstance()
{
    std::lock_guard lock(g_routeMutex);
    return g_route ? g_route->manager.lock() : nullptr;
}

void CardManager::log(std::string message, LogEntry::LogLevel level) const
{
    postLog(*env_.mainThread, std::move(message), level);
}

std::optional<std::string> CardManager::readDriverKitPCIVersion()
{
    // This platform keeps no extension database: the service layer records
    // the version of the driver extension it activated.
    if (auto recorded = platform::service::AppService::systemExtension(kDriverIdentifier).recordedShortVersion()) {
        return recorded;
    }
    // Reached when no version is recorded. start and scanCards show an empty text when no host
    // answers either.
    return answeringDriverVersion();
}

// Sets the version texts first, so that they are present even when one of the early returns below
// is taken. After such a return no card is listed and neither timer runs.
void CardManager::start()
{
    zir_version_t zir{};
    zir_get_sw_version(&zir);
    globalSettings_->setZirAPIVersion(versionText(zir.major, zir.minor, zir.patch));
    qvn_version_t qvn{};
    qvn_get_version(&qvn);
    globalSettings_->setQvnAPIVersion(versionText(qvn.major, qvn.minor, qvn.patch));
    globalSettings_->setZirDriverKitPCIVersion(readDriverKitPCIVersion().value_or(std::string()));

    const fs::path boot = platform::paths::fixed(platform::paths::kHpsBootConfig);
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined counts as a missing
    // file.
    if (!fs::is_regular_file(boot, ec)) {
        log("HPS Boot File not found", Level::error);
        return;
    }
    ::setenv("ZIRTAL_HPS_BOOTCONF", boot.c_str(), 1);
    zir_log_config_t config{};
    config.level = ZIR_LOG_INFO;
    const ZirResult opened{zir_open(&config)};
    if (!opened.ok()) {
        // Every failing code, listed or not, leaves the SDK unusable.
        showAlert(AlertStyle::Warning, "ZIR Library Could not be opened", "Make sure it is properly installed.");
        return;
    }
    // shutdown calls zir_close only when this is set, so it must follow a successful zir_open.
    setZirLibOpened(true);
    // The scan comes before the values timer, so that the refresh made when that timer starts
    // already has cards to work on.
    scanCards();
    startCardValuesUpdateTimer();
}

// Without an alert presenter in the environment the alert is dropped.
void CardManager::showAlert(AlertStyle style, std::string message, std::string informative)
{
    if (env_.alerts) {
        env_.alerts->runModal(Alert{style, std::move(message), std::move(informative), {"OK"}});
    }
}

// Device ids are those of the latest scan. The shared pointer returned keeps the card alive even
// if a scan drops it from the list; callers must check for null.
BrimlowCardPtr CardManager::cardWithId(std::uint8_t id) const
{
    for (const auto& card : globalSettings_->cards()) {
        if (card->id() == id) {
            return card;
        }
    }
    return nullptr;
}

// The serial number stays with the card when a scan gives it another device id, so this is the
// lookup to use across scans. The text must be 16 lowercase hex digits, as scanCards makes it.
BrimlowCardPtr CardManager::cardWithSerial(const std::string& serial) const
{
    for (const auto& card : globalSettings_->cards()) {
        if (card->serialNumber() == serial) {
            return card;
        }
    }
    return nullptr;
}

// ---- Scan and detection ----------------------------------------------------

void CardManager::scanCards()
{
    if (hasShutDown()) {
        return;
    }
    // A driver host may have come or gone since the last look.
    globalSettings_->setZirDriverKitPCIVersion(readDriverKitPCIVersion().value_or(std::string()));
    // Cleared so that nothing of the previous scan remains if the call fails.
    zirScan_ = zir_scan_t{};
    const ZirResult scanned{zir_scan(&zirScan_)};
    // zir_scan replaced the SDK's card objects, and their callbacks with
    // them: every card found has to be registered again.
    setRegisteredDeviceIds({});
    if (!scanned.ok()) {
        log("zir_scan error: " + scanned.text(), Level::warning);
        setConsecutiveScanErrors(consecutiveScanErrors() + 1);
        // A single failure is not shown: the error text is set once scanErrorThreshold scans in a
        // row have failed, and one good scan clears both the text and the count.
        if (consecutiveScanErrors() >= scanErrorThreshold) {
            setLastScanError(scanned.text());
        }
        // The card list is left as it was. The detection timer takes care of the next attempt.
        startCardDetectionTimer();
        return;
    }
    setConsecutiveScanErrors(0);
    setLastScanError(std::nullopt);

    std::set<std::string> found;
    // Without a card array the count is taken as 0, and the cards listed so far are dropped below.
    const std::size_t count = zirScan_.p_card != nullptr ? zirScan_.device_count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t id = zirScan_.p_card[i].device_id;
        zir_card_info_t info{};
        const ZirResult read{zir_get_card_info(id, &info)};
        // A card whose info cannot be read does not enter `found`. If it was listed before, the
        // loop below drops it, and a later scan has to add it again.
        if (!read.ok()) {
            log("zir_get_card_info error: " + read.text(), Level::error);
            continue;
        }
        const std::string serial = hex16(info.chip_id, false);
        found.insert(serial);
        log("Found card with ID: " + serial, Level::info);
        // The fan word is the word after the design id.
        const bool fan = info.reserved == 1;
        // A known card keeps its object and gets new values, so that holders of the pointer see
        // the update. The match is by serial number, since the device id may have changed.
        if (BrimlowCardPtr card = cardWithSerial(serial)) {
            log("Card " + serial + " already exists, updating...", Level::info);
            card->setId(id);
            card->setIsConnected(true);
            card->setHasFan(fan);
            readFlashSlots(*card, id, info, true);
            // Has to stand before the two checkSlotFirmware calls, which raise the warning but do
            // not clear it. Otherwise a warning would remain after the firmware was upgraded.
            card->setHasWarning(false);
            readStreamCapacities(*card, id);
            checkSlotFirmware(*card, 0);
            checkSlotFirmware(*card, 1);
            registerCallback(id);
        } else {
            log("Card " + serial + " is new, adding...", Level::info);
            auto fresh = std::make_shared<BrimlowCard>();
            fresh->setId(id);
            fresh->setSerialNumber(serial);
            fresh->setHasWarning(false);
            fresh->setIsConnected(true);
            fresh->setHasFan(fan);
            readFlashSlots(*fresh, id, info, false);
            readStreamCapacities(*fresh, id);
            checkSlotFirmware(*fresh, 0);
            checkSlotFirmware(*fresh, 1);
            registerCallback(id);
            // The card must be in the list before the three refreshes, because they look it up by
            // id and return without doing anything when it is not there.
            addCard(fresh);
            refreshCardStatus(id);
            refreshMediaNetwork(id);
            refreshPTPConfiguration(id);
        }
    }

    // Collects the cards that this scan found, in their present order.
    std::vector<BrimlowCardPtr> kept;
    for (const auto& card : globalSettings_->cards()) {
        if (found.count(card->serialNumber()) != 0) {
            kept.push_back(card);
            continue;
        }
        log("Removing card with serial number " + card->serialNumber() + " - no longer detected", Level::info);
        if (registeredDeviceIds().count(card->id()) != 0) {
            zir_unregister_callback_func(card->id());
            auto ids = registeredDeviceIds();
            ids.erase(card->id());
            setRegisteredDeviceIds(std::move(ids));
        }
    }
    // `kept` is taken from the list itself, so equal sizes mean that nothing was dropped and the
    // list need not be replaced.
    if (kept.size() != globalSettings_->cards().size()) {
        globalSettings_->setCards(std::move(kept));
    }
    // Scanning is repeated while the list is empty. As soon as a card is listed, a timer started
    // by a failed scan or by cardLost is stopped as well.
    if (globalSettings_->cards().empty()) {
        startCardDetectionTimer();
    } else {
        stopCardDetectionTimer();
    }
}

// Of the two words per slot, the first gives the firmware type and the id, the second the build
// date. `replace` is true for a card already listed: if the read fails, it keeps its old slots,
// while a new card gets an empty list.
void CardManager::readFlashSlots(BrimlowCard& card, std::uint8_t id, const zir_card_info_t& info, bool replace)
{
    zir_flash_config_t flash{};
    if (ZirResult{zir_get_flash_config(id, &flash)}.ok()) {
        std::vector<CardSlotFirmwarePtr> slots;
        // The order matters: user1 becomes index 0 and user2 index 1, the slot numbers used
        // throughout.
        for (const std::uint64_t* words : {flash.user1_md5, flash.user2_md5}) {
            auto slot = std::make_shared<CardSlotFirmware>();
            slot->setFirmwareType(CardFirmwareType(words[0]));
            slot->setId(hex16(words[0], false));
            slot->setBuildDate(hex16(words[1], true));
            slot->setRequiresUpgrade(false);
            slots.push_back(slot);
        }
        card.setSlotContents(std::move(slots));
    } else if (!replace) {
        card.setSlotContents({});
    }
    // The slot whose id equals the design now running counts as selected. Both texts must be
    // lowercase to match. When none matches, slot 0 is taken.
    const std::string running = hex16(info.design_id, false);
    int selected = 0;
    for (std::size_t i = 0; i < card.slotContents().size(); ++i) {
        if (card.slotContents()[i]->id() == running) {
            selected = static_cast<int>(i);
            break;
        }
    }
    card.setSelectedSlot(selected);
}

// Receive streams are the inputs and transmit streams the outputs. The two reads are independent,
// and one that fails leaves its old capacities in place.
void CardManager::readStreamCapacities(BrimlowCard& card, std::uint8_t id)
{
    zir_rx_stream_status_t rx{};
    if (ZirResult{zir_get_rx_stream_status(id, &rx)}.ok()) {
        card.setMaximumNumberOfVideoInputs(rx.video_max);
        card.setMaximumNumberOfAudioInputs(rx.audio_max);
        card.setMaximumNumberOfAncillaryInputs(rx.anc_max);
    }
    zir_tx_stream_status_t tx{};
    if (ZirResult{zir_get_tx_stream_status(id, &tx)}.ok()) {
        card.setMaximumNumberOfVideoOutputs(tx.video_max);
        card.setMaximumNumberOfAudioOutputs(tx.audio_max);
        card.setMaximumNumberOfAncillaryOutputs(tx.anc_max);
    }
}

void CardManager::startCardDetectionTimer()
{
    // A timer that is running is left alone, so repeated failures neither restart its interval nor
    // add log lines.
    if (cardDetectionTimer_) {
        return;
    }
    log("Starting card detection timer - checking every 10 seconds for new cards", Level::info);
    cardDetectionTimer_ = repeat(kDetectionInterval, [](CardManager& manager) { manager.scanCards(); });
}

void CardManager::stopCardDetectionTimer()
{
    // scanCards calls this after each scan that leaves cards listed. The test keeps the log line
    // for the case where a timer was running.
    if (!cardDetectionTimer_) {
        return;
    }
    log("Stopping card detection timer - cards found", Level::info);
    cardDetectionTimer_.reset();
}

// Works on a copy and sets it twice, first with the card at the end, then in order of serial
// number. Serial numbers have a fixed width, so their text order is also their numeric order.
void CardManager::addCard(BrimlowCardPtr card)
{
    auto cards = globalSettings_->cards();
    cards.push_back(std::move(card));
    globalSettings_->setCards(cards);
    std::stable_sort(cards.begin(), cards.end(),
                     [](const auto& a, const auto& b) { return a->serialNumber() < b->serialNumber(); });
    globalSettings_->setCards(std::move(cards));
}

// Sorts a copy by device id; the stored list keeps its order by serial number.
std::vector<BrimlowCardPtr> CardManager::sortedCards() const
{
    auto cards = globalSettings_->cards();
    std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
    return cards;
}

// ---- Refresh and the values timer ----------------------------------------

void CardManager::refreshCardStatus(std::uint8_t cardId)
{
    if (hasShutDown()) {
        return;
    }
    // The pointer keeps the card alive for the whole refresh. The reads below stand on their own:
    // one that fails does not stop the others.
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        return;
    }
    const std::string id = std::to_string(cardId);
    zir_card_status_t status{};
    if (const ZirResult r{zir_get_card_status(cardId, &status)}; r.ok()) {
        // Millidegrees, signed: a card below 0 °C reads below 0.
        card->setCurrentTemperature(celsiusFromMillidegrees(status.temperature[0].input));
        card->setCriticalTemperature(celsiusFromMillidegrees(status.temperature[0].critical));
        card->setMaxTemperature(celsiusFromMillidegrees(status.temperature[0].max));
        card->setPciLinkSpeed(pciLinkSpeedFromRaw(status.pci_link_speed));
        card->setPciLinkLanes(static_cast<int>(status.pci_link_width));
    } else {
        log("ERROR: Failed to get card status for card " + id + ": " + r.text(), Level::error);
        // Only this code counts as a lost card. After other errors the card stays connected and
        // the next refresh tries again.
        if (r.raw == ZIR_ERR_NO_DEVICE) {
            cardLost(*card);
        }
    }
    zir_net_status_t net{};
    if (const ZirResult r{zir_get_net_status(cardId, &net)}; r.ok()) {
        // Port 0 is the primary network and port 1 the secondary. refreshMediaNetwork and
        // applyNetworkAndPTPSettings rely on the same order.
        NetworkSettings* ports[2] = {card->primaryNetwork().get(), card->secondaryNetwork().get()};
        for (int i = 0; i < 2; ++i) {
            ports[i]->setOnline(net.port[i].link_up != 0);
            ports[i]->setRxSpeed(net.port[i].rx_usage);
            ports[i]->setTxSpeed(net.port[i].tx_usage);
        }
    } else {
        log("ERROR: Failed to get network status for card " + id + ": " + r.text(), Level::error);
    }
    refreshMediaNetwork(cardId);
    refreshPTPConfiguration(cardId);
    zir_ptp_status_t ptp{};
    if (const ZirResult r{zir_get_ptp_status(cardId, &ptp)}; r.ok()) {
        // A state number that is not known gives nothing, and the status shown before remains.
        if (const auto state = ptpStatusFromRaw(ptp.state)) {
            card->ptpStatus()->setStatus(*state);
        }
        // The date and the flag come from one call and are set together, because the flag tells
        // whether the date was corrected to UTC.
        const PtpDate date = ptpDateFromTai(ptp.ptp_time, ptp.utc_offset_valid, ptp.utc_offset);
        card->ptpStatus()->setCurrentDateTime(date.date);
        card->ptpStatus()->setIsUtcTime(date.isUtc);
        card->ptpStatus()->setGrandMasterId(ptp.grandmaster_id);
    } else {
        // The state is read before the parts that can fail.
        if (const auto state = ptpStatusFromRaw(ptp.state)) {
            card->ptpStatus()->setStatus(*state);
            log("PTP not fully synced (error: " + r.text() + "), but state is: " + std::string(caseName(*state)),
                Level::info);
        }
    }
    zir_tx_stream_status_t tx{};
    if (const ZirResult r{zir_get_tx_stream_status(cardId, &tx)}; r.ok()) {
        card->setTxVideoStreamsInUse(tx.video_in_use);
        card->setTxAudioStreamsInUse(tx.audio_in_use);
        card->setTxVANCStreamsInUse(tx.anc_in_use);
    } else {
        log("ERROR: Failed to get TX stream status for card " + id + ": " + r.text(), Level::error);
    }
    zir_rx_stream_status_t rx{};
    if (const ZirResult r{zir_get_rx_stream_status(cardId, &rx)}; r.ok()) {
        card->setRxVideoStreamsInUse(rx.video_in_use);
        card->setRxAudioStreamsInUse(rx.audio_in_use);
        card->setRxVANCStreamsInUse(rx.anc_in_use);
    } else {
        log("ERROR: Failed to get RX stream status for card " + id + ": " + r.text(), Level::error);
    }
}

void CardManager::cardLost(BrimlowCard& card)
{
    // The SDK no longer has the card: its driver host went away (it stays
    // gone until a scan finds the card on a host that is back), or a scan
    // left it out. It shows as not connected until the detection timer's
    // scans drop it or find it again.
    if (card.isConnected()) {
        // Logged once per loss: the flag is cleared below, so later refreshes of the same card
        // skip this until a scan finds it again.
        log("WARNING: Card " + card.serialNumber() + " is no longer reachable - looking for cards again",
            Level::warning);
    }
    card.setIsConnected(false);
    // Has no effect when the timer already runs, so it may be called on each failed refresh.
    startCardDetectionTimer();
}

// Updates just the addresses and netmasks, which is what a link event asks for. When the read
// fails, the old texts stay and nothing is logged.
void CardManager::refreshMediaNetwork(std::uint8_t cardId)
{
    if (hasShutDown()) {
        return;
    }
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        return;
    }
    zir_net_config_t net{};
    if (!ZirResult{zir_get_media_net_config(cardId, &net)}.ok()) {
        return;
    }
    NetworkSettings* ports[2] = {card->primaryNetwork().get(), card->secondaryNetwork().get()};
    for (int i = 0; i < 2; ++i) {
        ports[i]->setIpAddress(ipv4String(net.port[i].ip, false));
        ports[i]->setNetmask(netmaskText(net.port[i].prefix));
    }
}

// Overwrites the PTP values in the model with those of the card. Values set in the model but not
// yet applied are lost when this runs.
void CardManager::refreshPTPConfiguration(std::uint8_t cardId)
{
    if (hasShutDown()) {
        return;
    }
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        return;
    }
    zir_ptp_config_t ptp{};
    if (!ZirResult{zir_get_ptp_config(cardId, &ptp)}.ok()) {
        return;
    }
    CardPTPConfiguration& c = *card->ptpConfiguration();
    c.setAnnounceReceiptTimeout(ptp.announce_receipt_timeout);
    c.setDomainNumber(ptp.domain_number);
    c.setLogAnnounceInterval(ptp.log_announce_interval);
    c.setLogDelayReqInterval(ptp.log_delay_req_interval);
    c.setUnicastDelayRequest(ptp.unicast_delay_req != 0);
    c.setIpTOSAt(0, ptp.tos[0]);
    c.setIpTTLAt(0, ptp.ttl[0]);
    c.setIpTOSAt(1, ptp.tos[1]);
    c.setIpTTLAt(1, ptp.ttl[1]);
}

// Collects the ids first, so that the loop does not walk the card list while the refreshes work on
// the cards.
void CardManager::refreshAll()
{
    std::vector<std::uint8_t> ids;
    for (const auto& card : globalSettings_->cards()) {
        ids.push_back(card->id());
    }
    for (std::uint8_t id : ids) {
        refreshCardStatus(id);
    }
}

void CardManager::startCardValuesUpdateTimer()
{
    log("Starting card values update timer", Level::info);
    cardsUpdateTimer_ = repeat(kValuesInterval, [](CardManager& manager) {
        // The timer keeps running during a pause. A skipped tick is not made up for later unless
        // resumeCardUpdates is asked to refresh.
        if (manager.isCardUpdateTimerPaused()) {
            return;
        }
        // One task per card, so that the GUI runs between two cards.
        for (const auto& card : manager.globalSettings().cards()) {
            // The task holds the card strongly and the manager weakly, so a queued task does not
            // prolong the manager's life. The id is read when the task runs, so a new id from a
            // scan in between is used.
            manager.env_.mainThread->post([weak = manager.weak_from_this(), card] {
                if (auto m = weak.lock()) {
                    m->refreshCardStatus(card->id());
                }
            });
        }
    });
    // Refreshes at once, so that the values do not have to wait for a tick.
    refreshAll();
}

// Returns a timer that is already started. Whoever holds it stops it by destroying it, as the stop
// methods and shutdown do with reset. The manager must already be owned by a shared_ptr.
std::unique_ptr<apps::common::RepeatingTimer> CardManager::repeat(std::chrono::milliseconds interval,
                                                                  std::function<void(CardManager&)> tick)
{
    // The timer holds the manager weakly; a manager that is gone or shut
    // down has destroyed its timers already, the checks are for the tick
    // that may be running then.
    auto timer = std::make_unique<apps::common::RepeatingTimer>(
        *env_.mainThread, interval, [weak = weak_from_this(), tick = std::move(tick)] {
            // This strong pointer lasts until the tick returns, so the reference passed to it
            // stays valid throughout.
            auto manager = weak.lock();
            if (manager && !manager->hasShutDown()) {
                tick(*manager);
            }
        });
    timer->start();
    return timer;
}

// Holds back just the periodic refresh. SDK events, detection scans and direct calls of the
// refresh methods still change the cards.
void CardManager::pauseCardUpdates()
{
    setIsCardUpdateTimerPaused(true);
    log("Card updates paused", Level::info);
}

// The flag is cleared before the refresh. Without refreshNow the cards keep their values until the
// next tick or event.
void CardManager::resumeCardUpdates(bool refreshNow)
{
    setIsCardUpdateTimerPaused(false);
    log("Card updates resumed", Level::info);
    if (refreshNow) {
        refreshAll();
    }
}

// ---- Network and PTP apply ------------------------------------------------

void CardManager::applyNetworkAndPTPSettings(std::uint8_t cardId)
{
    // Takes the values from the card's model and works in a fixed order: convert both ports, read
    // the boot configuration, write to the card, save, then pass the PTP values on to the other
    // cards. A failure up to and including the save returns before the other cards are touched.
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        return;
    }
    struct Port {
        const NetworkSettings& network;
        const char* name;
    };
    const Port ports[2] = {{*card->primaryNetwork(), "Port 1"}, {*card->secondaryNetwork(), "Port 2"}};
    std::uint32_t address[2] = {};
    std::uint32_t prefix[2] = {};
    for (int i = 0; i < 2; ++i) {
        // Both ports are converted before anything is sent, so an address in port 2 that does not
        // parse leaves the card as it was.
        const auto ip = parseIPv4(ports[i].network.ipAddress(), false);
        if (!ip) {
            log(std::string("ERROR: Failed to convert ") + ports[i].name + " IP address!", Level::error);
            return;
        }
        // A netmask that has no prefix length stops the whole apply, like a bad address.
        const auto length = netmaskPrefixLength(ports[i].network.netmask());
        if (!length) {
            log(std::string("ERROR: Failed to convert ") + ports[i].name + " netmask!", Level::error);
            return;
        }
        address[i] = *ip;
        prefix[i] = static_cast<std::uint32_t>(*length);
    }
    // The card reports no VLANs and the editors show none: each card's go
    // out as its boot configuration holds them, or the record would switch
    // them off. Unreadable, nothing is sent.
    zir::config::CardConfig boot;
    try {
        boot = zir::config::CardConfig::load_from_file(zir::config::CardConfig::getPath());
    } catch (const zir::config::ConfigError& e) {
        log(std::string("Failed to change the network settings ") + e.what(), Level::error);
        return;
    }
    const auto withBootVlans = [&boot](std::uint8_t id, zir_net_config_t& record) {
        // Looks the card up by device id. A card that the boot configuration does not list is sent
        // with VLANs off.
        const auto device = std::find_if(boot.devices.begin(), boot.devices.end(),
                                         [id](const zir::config::DeviceConfig& d) { return d.device_id == id; });
        for (int i = 0; i < 2; ++i) {
            const std::int32_t vlan =
                device == boot.devices.end() ? 0 : (i == 0 ? device->maceth0 : device->maceth1).vlan_id;
            // The VLAN id serves as the switch too: 100 gives enable 1 and id 100, while 0 gives
            // enable 0 and id 0. The mask keeps the 12 bits that a VLAN id has.
            record.port[i].vlan_enable = vlan != 0 ? 1 : 0;
            record.port[i].vlan_id = static_cast<std::uint16_t>(vlan & 0xFFF);
        }
    };
    // Starts from the record the card holds now, so that fields not set below go back unchanged.
    zir_net_config_t net{};
    if (const ZirResult r{zir_get_media_net_config(cardId, &net)}; !r.ok()) {
        log("Failed to change the network settings " + r.text(), Level::error);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        net.port[i].ip = address[i];
        net.port[i].prefix = prefix[i];
    }
    // Has to follow the read, which would otherwise overwrite the VLAN fields.
    withBootVlans(cardId, net);
    const CardPTPConfiguration& c = *card->ptpConfiguration();
    zir_ptp_config_t ptp{};
    ptp.announce_receipt_timeout = c.announceReceiptTimeout();
    ptp.domain_number = c.domainNumber();
    ptp.log_announce_interval = c.logAnnounceInterval();
    ptp.log_delay_req_interval = c.logDelayReqInterval();
    ptp.unicast_delay_req = c.unicastDelayRequest() ? 1 : 0;
    // The lists in the model may have fewer than two entries, for example after
    // ptpConfigurationFromJson read a short array. Missing entries go out as 0.
    for (std::size_t i = 0; i < 2; ++i) {
        ptp.tos[i] = i < c.ipTOS().size() ? c.ipTOS()[i] : 0;
        ptp.ttl[i] = i < c.ipTTL().size() ? c.ipTTL()[i] : 0;
    }
    if (const ZirResult r{zir_set_ptp_config(cardId, &net, &ptp)}; !r.ok()) {
        log("Failed to change the network settings " + r.text(), Level::error);
        return;
    }
    if (const ZirResult r{zir_configure_save()}; !r.ok()) {
        log("Failed to save the network settings " + r.text(), Level::error);
        return;
    }
    log("Network and PTP configuration applied successfully for card " + std::to_string(cardId), Level::info);
    // A copy of the list, so that the loop does not depend on the stored one while it calls the
    // SDK.
    const auto others = globalSettings_->cards();
    for (const auto& other : others) {
        if (other->id() == cardId) {
            continue;
        }
        const std::string id = std::to_string(other->id());
        log("Applying global PTP settings to card " + id, Level::info);
        // zir_set_ptp_config takes network and PTP values together. The other card's own record is
        // read and sent back, since sending the first card's would give it that card's addresses.
        zir_net_config_t own{};
        // Without the card's own record nothing can be sent to it, and the loop goes on with the
        // next card.
        if (!ZirResult{zir_get_media_net_config(other->id(), &own)}.ok()) {
            continue;
        }
        withBootVlans(other->id(), own);
        // The model of the other card follows after the SDK has accepted the values. A failure is
        // logged and does not keep the remaining cards from being tried.
        if (const ZirResult r{zir_set_ptp_config(other->id(), &own, &ptp)}; r.ok()) {
            log("PTP configuration applied to card " + id, Level::info);
            CardPTPConfiguration& o = *other->ptpConfiguration();
            o.setAnnounceReceiptTimeout(c.announceReceiptTimeout());
            o.setDomainNumber(c.domainNumber());
            o.setLogAnnounceInterval(c.logAnnounceInterval());
            o.setLogDelayReqInterval(c.logDelayReqInterval());
            o.setUnicastDelayRequest(c.unicastDelayRequest());
        } else {
            log("WARNING: Failed to apply PTP config to card " + id + ": " + r.text(), Level::error);
        }
    }
}

// Judges by the audio and video counters of the last refresh and asks the SDK nothing, so the
// answer is as old as that refresh. An id that is not listed gives false.
bool CardManager::hasActiveStreams(std::uint8_t cardId) const
{
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        return false;
    }
    return card->txAudioStreamsInUse() > 0 || card->txVideoStreamsInUse() > 0 || card->rxAudioStreamsInUse() > 0 ||
           card->rxVideoStreamsInUse() > 0;
}

// ---- Firmware ---------------------------------------------------------------

void CardManager::upgradeFirmware(std::uint8_t cardId, int slot)
{
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card) {
        log("Card not found", Level::info);
        return;
    }
    // Returns quietly when the firmware folder has no newer image for this slot.
    const auto file = localFirmwareFile(*card, slot);
    if (!file) {
        return;
    }
    // One upload at a time, because the serial number, the digest, the poll count and the timer
    // exist once per manager.
    if (isUploadingFirmware()) {
        log("A firmware upload is already in progress", Level::error);
        return;
    }
    log("Downloading firmware: " + file->filename().string(), Level::info);
    if (!writeFirmware(cardId, *file, slot)) {
        scanCards();
    }
}

// True means that the write has started; uploadTick finds out how it ends. The SDK call takes no
// slot, so the caller has to select the slot beforehand.
bool CardManager::writeImage(std::uint8_t cardId, const fs::path& file)
{
    const BrimlowCardPtr card = cardWithId(cardId);
    // The image's digest tells, once the card is idle again, whether it
    // landed in a slot.
    const auto md5 = fileMd5Words(file);
    if (!card || !md5) {
        log("Cannot read the firmware file " + file.string(), Level::error);
        return false;
    }
    // Set before the SDK call and taken back when the write does not start. After a successful
    // start it stays set until stopUploadStatusTimer.
    setIsUploadingFirmware(true);
    const ZirResult written{zir_write_flash_image(cardId, file.c_str())};
    if (!written.ok()) {
        setIsUploadingFirmware(false);
        return false;
    }
    // The serial number is kept, not the id, because a scan during the upload can give the card
    // another id.
    uploadingSerial_ = card->serialNumber();
    uploadMd5_ = *md5;
    // Must be reset here, or the polls of an earlier upload would count towards the limit of this
    // one.
    uploadPolls_ = 0;
    startUploadStatusTimer(cardId);
    return true;
}

bool CardManager::writeFirmware(std::uint8_t cardId, const fs::path& file, int slot)
{
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card || slot < 0 || static_cast<std::size_t>(slot) >= card->slotContents().size()) {
        return false;
    }
    if (isUploadingFirmware()) {
        log("A firmware upload is already in progress", Level::error);
        return false;
    }
    const int previous = card->selectedSlot();
    // A slot that is already selected is not selected again. If the selection fails, nothing is
    // written, since the image would then be meant for another slot.
    if (previous != slot && !selectFlashSlot(cardId, slot)) {
        return false;
    }
    writeImage(cardId, file);
    if (previous != slot) {
        selectFlashSlot(cardId, previous);
    }
    return true;
}

// Accepts slots 0 and 1, provided the card has them. The model's selectedSlot is not changed here:
// readFlashSlots sets it from the running design at the next scan.
bool CardManager::selectFlashSlot(std::uint8_t cardId, int slot)
{
    log("Selecting new slot for card: " + std::to_string(cardId) + ", slot: " + std::to_string(slot), Level::info);
    const BrimlowCardPtr card = cardWithId(cardId);
    if (!card || slot < 0 || static_cast<std::size_t>(slot) >= card->slotContents().size() || slot > 1) {
        return false;
    }
    const zir_flash_slot_t number = slot;
    return ZirResult{zir_select_flash_slot(cardId, &number)}.ok();
}

// The alert appears only after the SDK has accepted the selection. A refused one ends without an
// alert.
void CardManager::selectSlotAndNotify(std::uint8_t cardId, int slot)
{
    log("Selecting new slot for card: " + std::to_string(cardId) + ", slot: " + std::to_string(slot), Level::info);
    if (!selectFlashSlot(cardId, slot)) {
        return;
    }
    log("Slot successfully selected", Level::info);
    showAlert(AlertStyle::Warning, "Restart Required", "Please restart your Mac for the change to take effect.");
}

void CardManager::loadNewFirmware(std::uint8_t cardId, int slot)
{
    log("Uploading new firmware for card: " + std::to_string(cardId) + ", slot: " + std::to_string(slot), Level::info);
    const BrimlowCardPtr card = cardWithId(cardId);
    // The slot is checked before the panel opens, and selectFlashSlot checks it again afterwards,
    // when the card may have other slots.
    if (!card || slot < 0 || static_cast<std::size_t>(slot) >= card->slotContents().size() || !env_.filePicker) {
        return;
    }
    OpenPanelRequest request;
    request.title = "Select Firmware File";
    request.message = "Choose a .bin firmware file to upload";
    request.allowedExtension = "bin";
    request.canChooseDirectories = false;
    request.directory = platform::paths::fixed(kFirmwareFolder);
    // shouldEnableFirmwareURL reads this while the panel is open, so it must be set before the
    // panel is opened. The completion below clears it on each way out that still has a manager.
    setOpenPanelFilterString("slot_" + std::to_string(slot));
    // Both callbacks hold the manager weakly, so an open panel does not keep it alive.
    std::weak_ptr<CardManager> weak = weak_from_this();
    const std::string serial = card->serialNumber();
    env_.filePicker->open(
        request,
        [weak](const fs::path& entry, bool isFolder) {
            auto manager = weak.lock();
            return manager && manager->shouldEnableFirmwareURL(entry, isFolder);
        },
        [weak, serial, slot](std::optional<fs::path> chosen) {
            auto manager = weak.lock();
            if (!manager) {
                return;
            }
            if (!chosen) {
                manager->log("Firmware file selection cancelled", Level::info);
                manager->setOpenPanelFilterString(std::nullopt);
                return;
            }
            manager->log("Selected firmware file: " + chosen->string(), Level::info);
            // The list may have changed while the panel was open: the card
            // is looked up again, by its serial number.
            const BrimlowCardPtr card = manager->cardWithSerial(serial);
            if (!card) {
                manager->log("Card not found", Level::info);
                manager->setOpenPanelFilterString(std::nullopt);
                return;
            }
            const std::uint8_t id = card->id();
            const int previous = card->selectedSlot();
            manager->setFirmwareFileURL(*chosen);
            // Tested after the choice and not before the panel, because an upload may have started
            // while the panel was open.
            if (manager->isUploadingFirmware()) {
                manager->log("A firmware upload is already in progress", Level::error);
            } else if (manager->selectFlashSlot(id, slot)) {
                if (manager->writeImage(id, *chosen)) {
                    manager->log("Firmware upload started...", Level::info);
                }
                // Runs whether or not the write started, so that the card goes back to the slot
                // selected before.
                manager->selectFlashSlot(id, previous);
                manager->scanCards();
            }
            manager->setOpenPanelFilterString(std::nullopt);
        });
}

bool CardManager::shouldEnableFirmwareURL(const fs::path& entry, bool isFolder) const
{
    // Folders stay enabled so that the user can move through them.
    if (isFolder) {
        return true;
    }
    const auto& filter = openPanelFilterString();
    if (!filter || filter->rfind("slot_", 0) != 0) {
        return false;
    }
    // The text after the five characters of "slot_": "0" asks for user1, other texts for user2.
    const std::string rest = filter->substr(5);
    char* end = nullptr;
    const long number = std::strtol(rest.c_str(), &end, 10);
    // strtol also returns 0 for a text without digits. The whole text must have been used, and it
    // must not be empty, before the result counts as slot 0.
    const bool zero = !rest.empty() && end != nullptr && *end == '\0' && number == 0;
    const std::string suffix = zero ? "user1" : "user2";
    const std::string name = entry.stem().string();
    // With the filter "slot_0" a file "image_user1.bin" is enabled, while "image_user2.bin" and
    // "image_user1.BIN" are not, since both comparisons respect case.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           entry.extension() == ".bin";
}

void CardManager::startUploadStatusTimer(std::uint8_t cardId)
{
    setUploadingCardId(cardId);
    uploadTimer_ = repeat(kUploadInterval, [](CardManager& manager) { manager.uploadTick(); });
}

// Makes one poll of a running upload. It ends the upload with a result through finishUpload, or
// leaves the timer running while the card is still busy.
void CardManager::uploadTick()
{
    const BrimlowCardPtr card = cardWithSerial(uploadingSerial_);
    if (!card) {
        finishUpload(false, "The card is no longer detected");
        return;
    }
    const std::uint8_t id = card->id();
    // Follows the card if a scan has given it another id since the last poll.
    setUploadingCardId(id);
    zir_flash_status_t status = 0;
    const ZirResult r{zir_get_flash_write_status(id, &status)};
    if (!r.ok()) {
        log("Error checking upload status: " + r.text(), Level::error);
        finishUpload(false, r.text());
        return;
    }
    if (status == ZIR_FLASH_IDLE) {
        // Idle also follows a write that was abandoned: only the image
        // landing in a slot counts as success.
        zir_flash_config_t flash{};
        const ZirResult read{zir_get_flash_config(id, &flash)};
        // Both words must match within the same slot. Either slot will do, because the slot
        // written to is not remembered.
        const bool landed = read.ok() && ((flash.user1_md5[0] == uploadMd5_[0] && flash.user1_md5[1] == uploadMd5_[1]) ||
                                          (flash.user2_md5[0] == uploadMd5_[0] && flash.user2_md5[1] == uploadMd5_[1]));
        if (landed) {
            finishUpload(true, {});
        } else {
            const std::string problem = read.ok() ? "The card did not keep the written image" : read.text();
            log("Error checking upload status: " + problem, Level::error);
            finishUpload(false, problem);
        }
        return;
    }
    // A status that is neither idle nor busy ends the upload at once and does not wait for the
    // poll limit.
    if (status != ZIR_FLASH_BUSY) {
        char text[64];
        std::snprintf(text, sizeof text, "Unknown write status %u", status);
        log(std::string("Error checking upload status: ") + text, Level::error);
        finishUpload(false, text);
        return;
    }
    // Counts busy answers only, since the other outcomes have returned above. With a limit of 3
    // the third busy answer would end the upload.
    if (++uploadPolls_ >= kUploadPollLimit) {
        log("Error checking upload status: Timeout", Level::error);
        finishUpload(false, "Timeout");
    }
}

void CardManager::finishUpload(bool success, const std::string& problem)
{
    // Clears the upload state before the alert is posted, so that a new upload is possible by the
    // time the user sees it.
    stopUploadStatusTimer();
    std::weak_ptr<CardManager> weak = weak_from_this();
    // Posted so that the alert opens after the tick has returned. The problem text is copied,
    // because the reference may not outlive this call.
    env_.mainThread->post([weak, success, problem] {
        auto manager = weak.lock();
        if (!manager) {
            return;
        }
        if (success) {
            manager->showAlert(AlertStyle::Warning, "Restart Required",
                               "The firmware has been successfully installed.\nPlease restart your Mac for the change "
                               "to take effect.");
        } else {
            manager->showAlert(AlertStyle::Critical, "Upload Error", "An error occurred while uploading: " + problem);
        }
    });
}

// Common end of an upload, good or bad. It must clear the uploading flag, or later uploads would
// be refused.
void CardManager::stopUploadStatusTimer()
{
    uploadTimer_.reset();
    uploadingSerial_.clear();
    setIsUploadingFirmware(false);
    setUploadingCardId(std::nullopt);
}

// ---- Local firmware images ---------------------------------------------------

std::vector<std::string> CardManager::firmwareFolderContents() const
{
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be listed counts as empty.
    for (fs::directory_iterator it(platform::paths::fixed(kFirmwareFolder), ec), end; !ec && it != end;
         it.increment(ec)) {
        // The stem drops the extension. Other files and folders are listed too, and buildTextFor
        // sorts out the names that do not fit.
        names.push_back(it->path().stem().string());
    }
    return names;
}

// Returns the first image in listing order whose build text is greater than the slot's build date,
// or nothing when there is none or the slot does not exist.
std::optional<fs::path> CardManager::localFirmwareFile(const BrimlowCard& card, int slot) const
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= card.slotContents().size()) {
        return std::nullopt;
    }
    const std::string& buildDate = card.slotContents()[static_cast<std::size_t>(slot)]->buildDate();
    for (const std::string& name : firmwareFolderContents()) {
        const auto build = buildTextFor(name, slot);
        // A text comparison: "0000000020240201" is greater than "0000000020240115". It agrees with
        // the numeric order when both have the same width and uppercase digits, as hex16 writes
        // the build date.
        if (build && *build > buildDate) {
            // The extension is added again because the listed names have none.
            return platform::paths::fixed(std::string(kFirmwareFolder) + "/" + name + ".bin");
        }
    }
    return std::nullopt;
}

// Raises the two flags and does not clear them, so the caller resets them first: readFlashSlots
// makes slots with the flag off, and scanCards clears the card's warning. A slot the card does not
// have is skipped.
void CardManager::checkSlotFirmware(BrimlowCard& card, int slot)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= card.slotContents().size()) {
        return;
    }
    CardSlotFirmware& content = *card.slotContents()[static_cast<std::size_t>(slot)];
    for (const std::string& name : firmwareFolderContents()) {
        const auto build = buildTextFor(name, slot);
        if (build && *build > content.buildDate()) {
            content.setRequiresUpgrade(true);
            card.setHasWarning(true);
        }
    }
}

// ---- Events ---------------------------------------------------------------

void CardManager::registerCallback(std::uint8_t deviceId)
{
    // registeredDeviceIds is the record of what the SDK knows. scanCards empties it after each
    // zir_scan, so that this test does not stop the new registration.
    if (registeredDeviceIds().count(deviceId) != 0) {
        log("Callback already registered for device " + std::to_string(deviceId), Level::info);
        return;
    }
    const ZirResult r{zir_register_callback_func(deviceId, &cardEventCallback, nullptr)};
    if (!r.ok()) {
        log("Failed to register callback: " + r.text(), Level::error);
        return;
    }
    log("Successfully registered callback for device " + std::to_string(deviceId), Level::info);
    // Recorded only after the SDK has accepted the callback, so that shutdown unregisters exactly
    // the ids in this set.
    auto ids = registeredDeviceIds();
    ids.insert(deviceId);
    setRegisteredDeviceIds(std::move(ids));
    // The events are enabled after the callback is in place. These three are the kinds that
    // processEvent handles.
    zir_enable_event(deviceId, ZIR_EVENT_PTP_STATE);
    zir_enable_event(deviceId, ZIR_EVENT_LINK);
    zir_enable_event(deviceId, ZIR_EVENT_TEMPERATURE);
}

void CardManager::processEvent(std::uint8_t deviceId, zir_event_type_t eventType)
{
    // The task may have been posted before shutdown and run after it.
    if (hasShutDown()) {
        return;
    }
    log("Processing event " + eventKindText(eventType) + " for device " + std::to_string(deviceId) +
            " on main thread",
        Level::info);
    // Compared as plain numbers, so a kind without a case falls to the default and is ignored
    // after being logged.
    switch (static_cast<std::uint32_t>(eventType)) {
    case ZIR_EVENT_LINK:
        log("Received Link event", Level::info);
        refreshMediaNetwork(deviceId);
        break;
    case ZIR_EVENT_TEMPERATURE:
        log("Received Temperature event", Level::info);
        // The one event that triggers a full refresh; the other two read just their own part.
        refreshCardStatus(deviceId);
        break;
    case ZIR_EVENT_PTP_STATE:
        log("Received PTP event", Level::info);
        refreshPTPConfiguration(deviceId);
        break;
    default:
        break;
    }
}

// ---- Shutdown ---------------------------------------------------------------

void CardManager::shutdown(bool skipUnregister)
{
    if (hasShutDown()) {
        return;
    }
    // Set first, so that events, scans and refreshes that come up during the rest of the shutdown
    // return at once.
    change("hasShutDown", [&] { shutDown_->store(true); });
    stopCardDetectionTimer();
    cardsUpdateTimer_.reset();
    cardDetectionTimer_.reset();
    uploadTimer_.reset();
    {
        std::lock_guard lock(g_routeMutex);
        // Another manager may have been created since and put its own route here. That one must
        // stay.
        if (g_route == route_) {
            g_route.reset();
        }
    }
    if (skipUnregister) {
        return;
    }
    // The callbacks are unregistered while the library is still open, and zir_close follows.
    for (std::uint8_t id : registeredDeviceIds()) {
        zir_unregister_callback_func(id);
    }
    setRegisteredDeviceIds({});
    // The library is closed only if start opened it. Clearing the flag records that it is closed.
    if (zirLibOpened()) {
        zir_close();
        setZirLibOpened(false);
    }
}

}  // namespace utility
