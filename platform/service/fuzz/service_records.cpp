// Fuzz target of the service manager's files, which other processes write:
// the registration record and the supervisor's state file. Input: the
// record's bytes, a NUL, the state file's bytes. Both are read as the
// service object reads them for its status, pid, restart count, log path
// and recorded version. (A record naming the systemd backend would have
// systemctl asked; those are read for their version and log path only.)
#include "platform/service/service.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using platform::service::AppService;

struct Root {
    fs::path folder;
    fs::path bundle;
    Root()
    {
        char name[] = "/tmp/zir-service-records-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        folder = name;
        ::setenv("ZIR_ROOT", name, 1);
        bundle = folder / "bundle";
        fs::create_directories(bundle / "LaunchDaemons");
        std::ofstream(bundle / "LaunchDaemons" / "com.example.fuzz.plist") << "{}";
    }
    ~Root()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void write(const fs::path& file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Root root;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view record = input.substr(0, split);
    const std::string_view state = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const AppService service = AppService::daemonService("com.example.fuzz.plist", root.bundle,
                                                         platform::service::Backend::Supervisor);
    write(service.recordPath(), record);
    write(service.statePath(), state);
    (void)platform::service::parseSupervisorRecord(record);
    (void)service.recordedShortVersion();
    (void)service.logPath();
    (void)service.restartCount();
    (void)platform::service::readSupervisorState(service.statePath());
    if (record.find("systemd") == std::string_view::npos) {
        (void)service.status();
        (void)service.daemonPid();
    }
    return 0;
}
