#pragma once
// The session versions (RFC 4566 5.2, <sess-version> of the o= line) under
// which the node serves its senders' transport files. Controllers compare
// versions to learn whether a file changed, so a changed file must never
// come back under a version at or below one already served for it: not
// within a node, not after the daemon builds its node again, not after the
// daemon restarts.
//
// A file gets a new version the first time it is served changed: the wall
// clock as NTP time (RFC 5905: UTC since 1900-01-01, not wrapped at the end
// of an era) in microseconds, as RFC 4566 recommends an NTP timestamp;
// or one above the last version this process gave out where the clock has
// not passed it (two changes within a microsecond, a clock stepped back),
// so that within a process the versions only go up. Across a restart the
// clock alone keeps the order, as nothing is written to disk: only a clock
// stepped back across the restart by more than the restart took can still
// give a changed file a lower version. A file served again unchanged keeps
// its version, whichever node of the process serves it.
//
// Microseconds of NTP time stay below 2^53 until the year 2185, so the
// version is a decimal that 64-bit readers, and readers that hold numbers
// as doubles, take exactly.
//
// Thread model: any thread. One internal lock, taken after the node's
// model lock and never before it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace nmos::detail {

// The system clock as NTP time in microseconds.
std::uint64_t ntpMicrosecondsNow();

class TransportFileVersions {
public:
    using Clock = std::function<std::uint64_t()>;
    // Files remembered by default: the transport files of every sender a
    // card's node has, many times over.
    static constexpr std::size_t kCapacity = 1024;

    // `clock`: NTP time in microseconds. `capacity` (at least 1): the
    // senders whose last served file is remembered; beyond it the least
    // recently served is forgotten, and its file gets a new version when
    // it is served again.
    explicit TransportFileVersions(Clock clock = ntpMicrosecondsNow, std::size_t capacity = kCapacity);

    // The register every node of the process serves its files under. It
    // is never destroyed, so that a request still on a node's thread at
    // exit finds it.
    static TransportFileVersions& ofThisProcess();

    // The version to serve `file` of the sender `senderID` under: the one
    // it had when `file` is what was last served for that sender, else a
    // new one. `file` carries a fixed version of its own, so that only a
    // change of its content counts.
    std::uint64_t versionOf(const std::string& senderID, const std::string& file);

private:
    struct Served {
        std::string file;
        std::uint64_t version = 0;
        std::uint64_t lastUse = 0;  // of useCount_
    };

    const Clock clock_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::map<std::string, Served> served_;  // by sender ID
    std::uint64_t lastVersion_ = 0;         // the highest given out
    std::uint64_t useCount_ = 0;
};

}  // namespace nmos::detail
