#pragma once
// A spdlog sink that writes to the unified system log (platform/log).
//
// Each formatted message goes to one log object named by a subsystem and a
// category, with the spdlog level mapped to a log type: trace and debug to
// debug, info and warning to default, error to error, critical to fault.
// Messages of a type the log object does not keep (debug, unless enabled) are
// dropped before they are written.
//
// Thread model: as every spdlog `_mt` sink, the sink serialises its own output
// with its own mutex; any thread may log through it.

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/log/log.h"

namespace zir::log {

class os_log_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws spdlog::spdlog_ex "os_log_create failed to initialize log
    // object." when no usable log object can be made for the names. The
    // system log here always yields one, except for an empty subsystem or
    // category, which this sink treats as the system's disabled log object
    // (the default object has empty names and is not meant for the SDK).
    os_log_sink(std::string subsystem, std::string category);

    // Log type of the system log for a spdlog level.
    static platform::log::Type typeFor(spdlog::level::level_enum level);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    platform::log::Log log_;
};

} // namespace zir::log
