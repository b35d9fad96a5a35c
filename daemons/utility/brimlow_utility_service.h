#pragma once
// BrimlowUtilityService: the configuration daemon's service object. It
// keeps the desktop application's configuration document (bytes it never
// interprets, apart from reading "version" for log lines) in memory and in
// Configuration.json, hands it to clients, and tells every registered
// client when it changes.
//
// Threads: the cached document and the file are touched only on the
// configuration queue; change broadcasts go out from the notify queue.

#include "daemons/common/daemon_service.h"

#include <cstdint>
#include <optional>

namespace brimlow {

class BrimlowUtilityService : public daemons::DaemonService {
public:
    // The schema version this build understands (used in log lines only).
    static constexpr int kSchemaVersion = 3;

    // The initialiser: the launch line and the first read of the file.
    static std::shared_ptr<BrimlowUtilityService> create();

    void getConfigurationData(const platform::xpc::CallContext& context, platform::xpc::Array arguments,
                              platform::xpc::Reply reply);
    void setConfigurationData(const platform::xpc::CallContext& context, platform::xpc::Array arguments,
                              platform::xpc::Reply reply);
    void reloadConfigurationFromDiskForClientID(const platform::xpc::CallContext& context,
                                                platform::xpc::Array arguments, platform::xpc::Reply reply);

    // 0 for empty or non-JSON data or a non-object top level, 1 without a
    // numeric "version", else the number (truncated; true counts as 1).
    static std::int64_t configurationVersionFromData(const platform::xpc::Data& data);

    void broadcastConfigurationChangeEvent(const platform::xpc::Dictionary& event);
    void broadcastConfigurationChangeEvent(const platform::xpc::Dictionary& event,
                                           const std::optional<std::string>& excludingClientID);

private:
    BrimlowUtilityService();
    void addOwnMethods(platform::xpc::ExportedObject& object) override;
    std::optional<platform::xpc::Data> bytesToWrite() override { return configurationData_; }
    void loadAtLaunch();

    platform::dispatch::SerialQueue notifyQueue_{"com.pelloryworks.brimlow.notify"};
    // Only on the configuration queue.
    std::optional<platform::xpc::Data> configurationData_;
};

platform::xpc::Dictionary configurationChangeEvent(const platform::xpc::Data& document);

}  // namespace brimlow
