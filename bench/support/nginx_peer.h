#pragma once
// nginx as the baseline of an HTTP bench: it serves the static files of a
// fresh temporary folder on a free loopback port, in the foreground, with
// its own configuration, logs and temporary folders there. Stopped and the
// folder removed on destruction (kept when nginx failed, for its log). Thread model: one owner.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace bench {

struct NginxSettings {
    std::string binary = "/usr/sbin/nginx";
    unsigned workers = 1;
    // One process, no master: the simplest server to compare with.
    bool singleProcess = false;
    // Tuned for many long-lived kept-alive connections: unbounded requests
    // per connection, a long idle timeout, a deep accept backlog and enough
    // descriptors per worker for thousands of idle clients.
    bool manyKeptAlive = false;
};

class NginxPeer {
public:
    // A fresh temporary folder named after `name` with an empty www/ to fill
    // before start(); null (reason printed) when it cannot be made.
    static std::unique_ptr<NginxPeer> create(const std::string& name, NginxSettings settings);
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // The folder nginx serves.
    const std::filesystem::path& www() const { return www_; }
    std::uint16_t port() const { return port_; }
    // The nginx process while it runs (its only process when
    // `singleProcess`), else -1.
    pid_t pid() const { return pid_; }

    // Writes the configuration, starts nginx and waits until GET `target`
    // answers 200 with a body of `bodySize` bytes. False (reason printed)
    // when it does not start or does not answer within about 10 s; the
    // folder is then kept for its error log.
    bool start(const std::string& target, std::size_t bodySize);

private:
    NginxPeer(std::filesystem::path scratch, NginxSettings settings);
    void writeConfiguration() const;
    void stop();

    std::filesystem::path scratch_;
    std::filesystem::path www_;
    NginxSettings settings_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool keepScratch_ = false;
};

}  // namespace bench
