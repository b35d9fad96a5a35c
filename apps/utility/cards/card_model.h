#pragma once
// The card model: one observable `BrimlowCard` per card, its PTP status and
// configuration, flash-slot contents and network port records, and the
// `GlobalSettings` that hold the card list and the software versions.
// Display texts are computed on every read.
//
// Thread model: every object here is created, read, changed and released
// on the main thread.

#include "apps/utility/cards/observable.h"
#include "apps/utility/model/ip_address_field.h"
#include "apps/utility/model/network_settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace utility {

// ---- Network port records and the address texts -------------------------

// A card's network port is the configuration model's record: equal when
// address, netmask and enabled flag are.
using brimlow::NetworkSettings;
using brimlow::netmaskPrefixLength;
using brimlow::parseIPv4;

// The dotted text of `value` (bytes reversed first when `byteSwapped`).
std::string ipv4String(std::uint32_t value, bool byteSwapped);
// The netmask text of the prefix field of the SDK's port record: 0 to 32
// a prefix length; above 32 the netmask itself in network byte order.
std::string netmaskText(std::uint32_t prefix);

// ---- Enumerations --------------------------------------------------------

enum class PTPStatus : std::uint32_t { initialize = 0, async = 1, adjust = 2, sync = 3, holdover = 4 };
std::optional<PTPStatus> ptpStatusFromRaw(std::uint32_t raw);
std::string_view caseName(PTPStatus status);

enum class PCILinkSpeed : std::uint32_t {
    speedUnknown = 0,
    speed2_5GTs = 1,
    speed5GTs = 2,
    speed8GTs = 3,
    speed16GTs = 4,
    speed32GTs = 5,
    speed64GTs = 6,
    speed128GTs = 7,
};
std::optional<PCILinkSpeed> pciLinkSpeedFromRaw(std::uint32_t raw);

// A 64-bit firmware identifier; two of them have names.
class CardFirmwareType {
public:
    static constexpr std::uint64_t kCompressedProRes = 0xEFCC9DE83B60453FULL;
    static constexpr std::uint64_t kUncompressed = 0xD94784BF93F6859AULL;

    enum class Kind { unknown, compressedProRes, uncompressed };

    explicit CardFirmwareType(std::uint64_t identifier = kCompressedProRes) : identifier_(identifier) {}
    static CardFirmwareType compressedProRes() { return CardFirmwareType(kCompressedProRes); }
    static CardFirmwareType uncompressed() { return CardFirmwareType(kUncompressed); }

    std::uint64_t identifier() const { return identifier_; }
    Kind kind() const;
    // "Compressed ProRes", "Uncompressed" or "Unknown (0x%016llx)".
    std::string description() const;
    bool operator==(const CardFirmwareType&) const = default;

private:
    std::uint64_t identifier_;
};

// ---- Parts of a card ------------------------------------------------------

// Seconds since 2001-01-01 00:00:00 UTC.
using ReferenceDate = double;
inline constexpr ReferenceDate kDistantPast = -63114076800.0;
inline constexpr double kReferenceDateFrom1970 = 978307200.0;

// Model objects held by a card compare by identity.
class CardPTPStatus : public Observable {
public:
    bool isEqual(const CardPTPStatus& other) const { return this == &other; }

    UTILITY_FIELD(PTPStatus, status, Status) = PTPStatus::initialize;
    UTILITY_FIELD(ReferenceDate, currentDateTime, CurrentDateTime) = kDistantPast;
    UTILITY_FIELD(bool, isUtcTime, IsUtcTime) = false;
    UTILITY_FIELD(std::uint64_t, grandMasterId, GrandMasterId) = 0;

public:
    // "yyyy-MM-dd HH:mm:ss" in UTC, then " (UTC)" or " (TAI)".
    std::string currentDateTimeString() const;
    // "N/A" for 0; else "%016llX" in eight pairs joined by ":".
    std::string grandMasterIdString() const;
};

class CardPTPConfiguration : public Observable {
public:
    bool isEqual(const CardPTPConfiguration& other) const { return this == &other; }

    UTILITY_FIELD(std::uint8_t, announceReceiptTimeout, AnnounceReceiptTimeout) = 0;
    UTILITY_FIELD(std::uint8_t, domainNumber, DomainNumber) = 0;
    UTILITY_FIELD(std::int8_t, logAnnounceInterval, LogAnnounceInterval) = 0;
    UTILITY_FIELD(std::int8_t, logDelayReqInterval, LogDelayReqInterval) = 0;
    UTILITY_FIELD(bool, unicastDelayRequest, UnicastDelayRequest) = false;
    UTILITY_FIELD(std::vector<std::uint8_t>, ipTOS, IpTOS) = std::vector<std::uint8_t>(2, 0);
    UTILITY_FIELD(std::vector<std::uint8_t>, ipTTL, IpTTL) = std::vector<std::uint8_t>(2, 0);

public:
    // Element writes notify on every write; an index past the end is ignored.
    void setIpTOSAt(std::size_t index, std::uint8_t value);
    void setIpTTLAt(std::size_t index, std::uint8_t value);
};

class CardSlotFirmware : public Observable {
public:
    bool isEqual(const CardSlotFirmware& other) const { return this == &other; }

    const CardFirmwareType& firmwareType() const
    {
        access("firmwareType");
        return firmwareType_;
    }
    // Notifies on every set.
    void setFirmwareType(CardFirmwareType type) { touch(firmwareType_, type, "firmwareType"); }

    UTILITY_FIELD(std::string, id, Id);
    UTILITY_FIELD(std::string, buildDate, BuildDate);
    UTILITY_FIELD(bool, requiresUpgrade, RequiresUpgrade) = false;

public:
    // Empty below 9 characters; else the first 8, ".", the rest.
    std::string version() const;

private:
    CardFirmwareType firmwareType_ = CardFirmwareType::compressedProRes();
};

using NetworkSettingsPtr = std::shared_ptr<NetworkSettings>;
using CardPTPStatusPtr = std::shared_ptr<CardPTPStatus>;
using CardPTPConfigurationPtr = std::shared_ptr<CardPTPConfiguration>;
using CardSlotFirmwarePtr = std::shared_ptr<CardSlotFirmware>;

// ---- The card ----------------------------------------------------------

class BrimlowCard : public Observable {
public:
    UTILITY_FIELD(std::uint8_t, id, Id) = 0;
    UTILITY_FIELD(std::string, serialNumber, SerialNumber);
    UTILITY_FIELD(bool, hasWarning, HasWarning) = false;
    UTILITY_FIELD(bool, isConnected, IsConnected) = false;
    UTILITY_FIELD(bool, hasFan, HasFan) = false;
    // Compared with the network record's equality (address, netmask, enabled).
    UTILITY_FIELD(NetworkSettingsPtr, primaryNetwork, PrimaryNetwork) = NetworkSettings::initWithName("Primary Network");
    UTILITY_FIELD(NetworkSettingsPtr, secondaryNetwork, SecondaryNetwork) =
        NetworkSettings::initWithName("Secondary Network");

public:

    // Degrees Celsius. Each set re-evaluates the over-temperature latch.
    const std::optional<double>& currentTemperature() const
    {
        access("currentTemperature");
        return currentTemperature_;
    }
    const std::optional<double>& criticalTemperature() const
    {
        access("criticalTemperature");
        return criticalTemperature_;
    }
    const std::optional<double>& maxTemperature() const
    {
        access("maxTemperature");
        return maxTemperature_;
    }
    void setCurrentTemperature(std::optional<double> value);
    void setCriticalTemperature(std::optional<double> value);
    void setMaxTemperature(std::optional<double> value);
    // Latches `hasWarning` at 80 °C or more; never clears it.
    void updateWarning();

    UTILITY_FIELD(std::optional<int>, pciLinkLanes, PciLinkLanes);
    UTILITY_FIELD(std::optional<PCILinkSpeed>, pciLinkSpeed, PciLinkSpeed);
    UTILITY_FIELD(CardPTPStatusPtr, ptpStatus, PtpStatus) = std::make_shared<CardPTPStatus>();
    UTILITY_FIELD(CardPTPConfigurationPtr, ptpConfiguration, PtpConfiguration) =
        std::make_shared<CardPTPConfiguration>();

public:
    const std::vector<CardSlotFirmwarePtr>& slotContents() const
    {
        access("slotContents");
        return slotContents_;
    }
    // Notifies on every set.
    void setSlotContents(std::vector<CardSlotFirmwarePtr> value) { touch(slotContents_, std::move(value), "slotContents"); }

    UTILITY_FIELD(int, selectedSlot, SelectedSlot) = 0;
    UTILITY_FIELD(int, maximumNumberOfVideoInputs, MaximumNumberOfVideoInputs) = 8;
    UTILITY_FIELD(int, maximumNumberOfVideoOutputs, MaximumNumberOfVideoOutputs) = 8;
    UTILITY_FIELD(int, maximumNumberOfAudioInputs, MaximumNumberOfAudioInputs) = 8;
    UTILITY_FIELD(int, maximumNumberOfAudioOutputs, MaximumNumberOfAudioOutputs) = 8;
    UTILITY_FIELD(int, maximumNumberOfAncillaryInputs, MaximumNumberOfAncillaryInputs) = 8;
    UTILITY_FIELD(int, maximumNumberOfAncillaryOutputs, MaximumNumberOfAncillaryOutputs) = 8;
    UTILITY_FIELD(int, txVideoStreamsInUse, TxVideoStreamsInUse) = 0;
    UTILITY_FIELD(int, rxVideoStreamsInUse, RxVideoStreamsInUse) = 0;
    UTILITY_FIELD(int, txAudioStreamsInUse, TxAudioStreamsInUse) = 0;
    UTILITY_FIELD(int, rxAudioStreamsInUse, RxAudioStreamsInUse) = 0;
    UTILITY_FIELD(int, txVANCStreamsInUse, TxVANCStreamsInUse) = 0;
    UTILITY_FIELD(int, rxVANCStreamsInUse, RxVANCStreamsInUse) = 0;

public:
    // Display texts and computed values.
    std::string name() const;
    std::string temperatureString() const;
    std::string pciLinkDescription() const;
    enum class LinkColor { secondaryLabel, green, orange, red };
    LinkColor pciLinkColor() const;
    std::string firmwareTypeDescription() const;
    std::string firmwareVersion() const;
    bool requiresFirmwareUpgrade() const;

    // Same id, name and connection state.
    bool operator==(const BrimlowCard& other) const;

private:
    // The firmware of the selected slot, or null; read through the accessors.
    const CardSlotFirmware* selectedSlotFirmware() const;

    std::optional<double> currentTemperature_ = 0.0;
    std::optional<double> criticalTemperature_ = 0.0;
    std::optional<double> maxTemperature_ = 0.0;
    std::vector<CardSlotFirmwarePtr> slotContents_;
};

using BrimlowCardPtr = std::shared_ptr<BrimlowCard>;

class GlobalSettings : public Observable {
public:
    UTILITY_FIELD(std::string, zirAPIVersion, ZirAPIVersion) = "0.0.0";
    UTILITY_FIELD(std::string, qvnAPIVersion, QvnAPIVersion) = "0.0.0";
    UTILITY_FIELD(std::string, zirDriverKitPCIVersion, ZirDriverKitPCIVersion);

public:
    const std::vector<BrimlowCardPtr>& cards() const
    {
        access("cards");
        return cards_;
    }
    // Tells observers only when the lists differ under the card equality.
    void setCards(std::vector<BrimlowCardPtr> cards);

private:
    std::vector<BrimlowCardPtr> cards_;
};

}  // namespace utility
