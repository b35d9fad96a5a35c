#pragma once
// CardManager: the utility's one user of the card SDK (zirCore). It opens
// the SDK when the card boot configuration exists, keeps one BrimlowCard
// per card in `globalSettings().cards()` up to date on timers and on the
// SDK's events, applies the cards' network and PTP settings, writes
// firmware images into the cards' flash slots and selects the boot slot,
// and reports to the in-app log.
//
// Thread model: everything runs on the main thread (the injected
// MainThread), except the SDK's event callback, which runs on an SDK worker
// thread, reads only a thread-safe route (shutdown flag, weak manager,
// main thread), never holds a strong reference to the manager and posts the
// event to the main thread. `log` may be called from any thread.
//
// Timers (main thread, holding the manager weakly): card detection every
// 10 s while no card is listed, after a failed scan or after a listed card
// was lost (its driver host went away), card values every 5 s, firmware
// write status every 0.5 s during an upload.

#include "apps/utility/cards/card_model.h"
#include "apps/utility/cards/logger_manager.h"
#include "apps/utility/cards/gui_seams.h"
#include "apps/utility/cards/observable.h"

#include "sdk/api/zir_api.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace utility {

struct CardManagerEnvironment {
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<FilePicker> filePicker;
};

class CardManager : public Observable, public std::enable_shared_from_this<CardManager> {
public:
    static constexpr std::int64_t scanErrorThreshold = 3;
    static constexpr std::chrono::milliseconds kDetectionInterval{10000};
    static constexpr std::chrono::milliseconds kValuesInterval{5000};
    static constexpr std::chrono::milliseconds kUploadInterval{500};
    // Status polls after which a write that still reports busy counts as
    // failed (10 minutes).
    static constexpr int kUploadPollLimit = 1200;

    // Construction and start-up (main thread): versions, then, when the
    // boot configuration exists, the SDK is opened, the cards scanned and
    // the values timer started.
    static std::shared_ptr<CardManager> create(CardManagerEnvironment environment);
    ~CardManager() override;

    // The manager the SDK's events reach; empty after shutdown.
    static std::shared_ptr<CardManager> currentInstance();

    GlobalSettings& globalSettings() { return *globalSettings_; }
    const GlobalSettings& globalSettings() const { return *globalSettings_; }

    UTILITY_FIELD(bool, zirLibOpened, ZirLibOpened) = false;
    UTILITY_FIELD(std::optional<std::string>, lastScanError, LastScanError);
    UTILITY_FIELD(std::int64_t, consecutiveScanErrors, ConsecutiveScanErrors) = 0;
    UTILITY_FIELD(bool, isUploadingFirmware, IsUploadingFirmware) = false;
    UTILITY_FIELD(std::optional<std::uint8_t>, uploadingCardId, UploadingCardId);
    UTILITY_FIELD(bool, isCardUpdateTimerPaused, IsCardUpdateTimerPaused) = false;
    UTILITY_FIELD(std::optional<std::filesystem::path>, firmwareFileURL, FirmwareFileURL);
    UTILITY_FIELD(std::set<std::uint8_t>, registeredDeviceIds, RegisteredDeviceIds);
    UTILITY_FIELD(std::optional<std::string>, openPanelFilterString, OpenPanelFilterString);

public:
    bool hasShutDown() const { return shutDown_->load(); }
    bool hasCardDetectionTimer() const { return cardDetectionTimer_ != nullptr; }
    bool hasCardsUpdateTimer() const { return cardsUpdateTimer_ != nullptr; }
    bool hasUploadTimer() const { return uploadTimer_ != nullptr; }

    // Any thread: the message reaches LoggerManager::shared() as a task on
    // the main thread, after the current work.
    void log(std::string message, LogEntry::LogLevel level) const;

    // The short version of the activated PCI driver extension; when none
    // was activated but a driver host answers on the root's socket (started
    // by hand, by a script), the version that driver reports: what counts is
    // that a driver serves the cards, not who started it.
    static std::optional<std::string> readDriverKitPCIVersion();

    // ---- Scan and detection
    void scanCards();
    void startCardDetectionTimer();
    void stopCardDetectionTimer();
    void addCard(BrimlowCardPtr card);
    std::vector<BrimlowCardPtr> sortedCards() const;

    // ---- Refresh and the values timer
    void refreshCardStatus(std::uint8_t cardId);
    void refreshMediaNetwork(std::uint8_t cardId);
    void refreshPTPConfiguration(std::uint8_t cardId);
    void startCardValuesUpdateTimer();
    void pauseCardUpdates();
    void resumeCardUpdates(bool refreshNow);

    // ---- Network and PTP apply
    void applyNetworkAndPTPSettings(std::uint8_t cardId);
    bool hasActiveStreams(std::uint8_t cardId) const;

    // ---- Firmware
    void upgradeFirmware(std::uint8_t cardId, int slot);
    void loadNewFirmware(std::uint8_t cardId, int slot);
    bool shouldEnableFirmwareURL(const std::filesystem::path& entry, bool isFolder) const;
    bool writeFirmware(std::uint8_t cardId, const std::filesystem::path& file, int slot);
    bool selectFlashSlot(std::uint8_t cardId, int slot);
    void selectSlotAndNotify(std::uint8_t cardId, int slot);
    void startUploadStatusTimer(std::uint8_t cardId);
    void stopUploadStatusTimer();

    // ---- Local firmware images
    std::vector<std::string> firmwareFolderContents() const;
    std::optional<std::filesystem::path> localFirmwareFile(const BrimlowCard& card, int slot) const;
    void checkSlotFirmware(BrimlowCard& card, int slot);

    // ---- Events
    void registerCallback(std::uint8_t deviceId);
    void processEvent(std::uint8_t deviceId, zir_event_type_t eventType);

    // ---- Shutdown
    void shutdown(bool skipUnregister);

    struct EventRoute;

private:
    explicit CardManager(CardManagerEnvironment environment);
    void start();
    BrimlowCardPtr cardWithId(std::uint8_t id) const;
    BrimlowCardPtr cardWithSerial(const std::string& serial) const;
    // A card the SDK answers "no device" for: shown as not connected, and
    // the detection timer runs until a scan drops it or finds it again.
    void cardLost(BrimlowCard& card);
    void readFlashSlots(BrimlowCard& card, std::uint8_t id, const zir_card_info_t& info, bool replace);
    void readStreamCapacities(BrimlowCard& card, std::uint8_t id);
    void refreshAll();
    void uploadTick();
    void finishUpload(bool success, const std::string& problem);
    bool writeImage(std::uint8_t cardId, const std::filesystem::path& file);
    void showAlert(AlertStyle style, std::string message, std::string informative);
    std::unique_ptr<apps::common::RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                                         std::function<void(CardManager&)> tick);

    CardManagerEnvironment env_;
    std::shared_ptr<GlobalSettings> globalSettings_;
    zir_scan_t zirScan_{};
    std::shared_ptr<std::atomic<bool>> shutDown_;
    std::shared_ptr<EventRoute> route_;
    std::unique_ptr<apps::common::RepeatingTimer> uploadTimer_;
    std::unique_ptr<apps::common::RepeatingTimer> cardsUpdateTimer_;
    std::unique_ptr<apps::common::RepeatingTimer> cardDetectionTimer_;

    // The upload being followed: the card by serial number (its id may
    // change with a rescan), the MD5 of the image, the polls so far.
    std::string uploadingSerial_;
    std::array<std::uint64_t, 2> uploadMd5_{};
    int uploadPolls_ = 0;
};

// Conversions of the SDK's readings into the card model's units.
// Millidegrees Celsius (signed) to degrees.
double celsiusFromMillidegrees(std::int32_t millidegrees);
// The card's PTP time (TAI, ns since 1970) to the shown date: UTC when the
// offset is valid (flag exactly 1), the TAI reading as it is otherwise.
struct PtpDate {
    ReferenceDate date;
    bool isUtc;
};
PtpDate ptpDateFromTai(std::uint64_t taiNanoseconds, std::uint8_t utcOffsetValid, std::int32_t utcOffset);

// The text of an event kind as the log shows it: zir_event_type_t(rawValue: N).
std::string eventKindText(zir_event_type_t kind);

// The MD5 of a file as the SDK's flash configuration carries it: the values
// of hex digits 1-16 and 17-32.
std::optional<std::array<std::uint64_t, 2>> fileMd5Words(const std::filesystem::path& file);

}  // namespace utility
