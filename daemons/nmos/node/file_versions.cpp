#include "daemons/nmos/node/file_versions.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace nmos::detail {

std::uint64_t ntpMicrosecondsNow()
{
    // 70 years with 17 leap days lie between the NTP epoch and the Unix one.
    constexpr std::uint64_t kNtpToUnixSeconds = 2'208'988'800ULL;
    const auto sinceUnix = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::int64_t micros = std::max<std::int64_t>(sinceUnix.count(), 0);
    return kNtpToUnixSeconds * 1'000'000ULL + static_cast<std::uint64_t>(micros);
}

TransportFileVersions::TransportFileVersions(Clock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1))
{
}

TransportFileVersions& TransportFileVersions::ofThisProcess()
{
    static auto* const versions = new TransportFileVersions();
    return *versions;
}

std::uint64_t TransportFileVersions::versionOf(const std::string& senderID, const std::string& file)
{
    std::lock_guard lock(mutex_);
    ++useCount_;
    auto it = served_.find(senderID);
    if (it != served_.end() && it->second.file == file) {
        it->second.lastUse = useCount_;
        return it->second.version;
    }
    lastVersion_ = std::max(clock_(), lastVersion_ + 1);
    if (it == served_.end()) {
        if (served_.size() >= capacity_) {
            // A linear search, but only when a new sender comes to a full
            // register: rare, and the register is small.
            served_.erase(std::min_element(served_.begin(), served_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            }));
        }
        it = served_.emplace(senderID, Served{}).first;
    }
    it->second = Served{file, lastVersion_, useCount_};
    return lastVersion_;
}

}  // namespace nmos::detail
