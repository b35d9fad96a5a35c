// zirWebClient: command-line front end to one card's HPS REST API.
//
// Arguments are read left to right; "-n" and "-N" only store settings, any
// other option is an action that is carried out, after which the program
// ends. The card is reached at the address and port of "-n", or by an
// interface name that zirCardBoot recorded in hps_boot.json ("-N").
//
// Exit status: 0 after an action that succeeded, "-h", or settings only;
// 1, 2 or 3 when the client cannot be opened (bad address, no card with
// that interface name, neither given); 2 for a bad command line (the help
// text is printed, or the invalid value named); 4 when a request failed.
//
// Thread model: the main thread does everything; a firmware update adds a
// progress thread that only prints. They share the running flag (atomic);
// the status text is guarded by a mutex.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/base/file_stream.h"
#include "sdk/rest/hpsClient.h"
#include "tools/copyEngine/tool_support.h"

namespace {

// Turns one command-line action into requests to a card and an exit status. The argument loop in
// run() fills gSettings and hands the action to one function, which gets its client from
// open_client(), sends its requests, prints the answer and returns the status. Failed requests
// come back as return values, while a client that cannot be opened throws ExitRequest, which
// passes through the action and is turned into a status in main(). The settings must therefore be
// complete before the action is reached. Only the firmware update uses the state below gSettings.
constexpr const char* kVersion = "1.0.1";
constexpr int kExitUsage = 2;
constexpr int kExitRequestFailed = 4;

// An empty string means "not given"; open_client() chooses the way to the card by that. A repeated
// option overwrites the earlier value.
struct Settings {
    std::string address;
    std::string port;
    std::string ifname;
};
Settings gSettings;

std::mutex gStatusMutex;
std::string gStatus;  // guarded by gStatusMutex
// Set before the progress thread starts and cleared by the polling loop; both loops end on it.
std::atomic<bool> gRunning{false};

// Ends the program with the client-opening status.
class ExitRequest : public std::exception {
public:
    // Thrown rather than calling exit(), so that the stack unwinds and main() still flushes the
    // output.
    explicit ExitRequest(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

void print_help()
{
    std::printf("Application Version: %s\n", kVersion);
    std::printf("Usage: zirWebClient [options]\n");
    std::printf("Options:\n");
    std::printf("  -n <server_ip> <server_port> : Specify Server information\n");
    std::printf("  -N <ifname>         : Specify Interface name\n");
    std::printf("  -f <file_path>      : Specify the firmware file to update.\n");
    std::printf("  -s <number>         : Switch to a specific image (0: user1, 1: user2, etc.).\n");
    std::printf("  -i                  : Get interface and firmware information.\n");
    std::printf("  -m                  : Get IGMP Join list.\n");
    std::printf("  -v                  : Print software version.\n");
    std::printf("  -t <ifname> <time>  : Start tcpdump with the specified ifname and capture time seconds.\n");
    std::printf("  -g <log_path>       : Get log to temporary path.\n");
    std::printf("  -p                  : Get PTP information.\n");
    std::printf("  -h                  : Display this help message.\n");
    std::printf("\n");
}

void printTitle(const std::string& title)
{
    static const char* kRule = "===============================";
    std::printf("\n%s\n%s\n%s\n", kRule, title.c_str(), kRule);
}

// Flushes stdout first, so that buffered normal output appears before the error when both streams
// go to the same place.
void error(const std::string& text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// A new client opened on the settings, without background threads; ends
// the program (1, 2 or 3) when it cannot be opened.
std::unique_ptr<hpsClient> open_client()
{
    auto client = std::make_unique<hpsClient>();
    // Address and port win over an interface name when both were given. If either of the two is
    // empty, the pair is ignored and the interface name is tried.
    if (!gSettings.address.empty() && !gSettings.port.empty()) {
        int result = -1;
        try {
            result = client->open_config(gSettings.address, gSettings.port, false);
        } catch (const std::exception&) {
            result = -1;  // a port that is not a number
        }
        if (result != 0) {
            error("ERR: open_config invalid option");
            // Thrown outside the try block above: ExitRequest is itself a std::exception, so
            // inside it the handler would swallow it.
            throw ExitRequest(1);
        }
        return client;
    }
    if (gSettings.ifname.empty()) {
        error("ERR: Input option");
        throw ExitRequest(3);
    }
    // Starts as a failure and is set back to one in the handler, so a call that throws and a call
    // that returns an error take the same exit below.
    int result = -1;
    try {
        result = client->open_config_ifname(platform::paths::fixed(platform::paths::kHpsBootConfig).string(), false,
                                            gSettings.ifname);
    } catch (const std::exception&) {
        result = -1;  // the file is not JSON
    }
    if (result != 0) {
        error("ERR: open_config invalid JSON");
        throw ExitRequest(2);
    }
    return client;
}

// Body of the progress thread: redraws the elapsed time about once a second until gRunning is
// cleared. The steady clock keeps the count right when the system time is set during the update.
void show_elapsed_time()
{
    const auto start = std::chrono::steady_clock::now();
    std::printf("Start Update Firmware\n");
    std::fflush(stdout);
    while (gRunning.load()) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The carriage return rewrites the same line, and without a newline the flush is needed to
        // make it show. For example, 3725 seconds print as 01:02:05.
        std::printf("\rElapsed time: %02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                    static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
        std::fflush(stdout);
        // Waits a second in 100 ms slices, so that the thread ends, and join() returns, soon after
        // the flag is cleared.
        for (int step = 0; step < 10 && gRunning.load(); ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::printf("\nCompleted Update process\n");
    std::fflush(stdout);
}

// Uploads the file, starts the update and polls the card until it reports "idle" or a status
// cannot be read. The steps depend on each other, so the first failure before the polling returns
// at once, with no thread started yet.
int updateFirmware(const std::string& path)
{
    {
        std::lock_guard lock(gStatusMutex);
        gStatus = "idle";
    }
    // Must be true before the thread and the polling loop start, as both would otherwise end
    // without a single pass.
    gRunning.store(true);
    auto client = open_client();
    // Checks that the file can be opened before anything is sent to the card; the temporary closes
    // it again at the end of the condition.
    if (!platform::base::InputFile(path, std::ios::binary).is_open()) {
        error("File '" + path + "' does not exist.");
        return kExitRequestFailed;
    }
    if (client->fw_upload(path) != 0) {
        error("ERR: fw_upload");
        return kExitRequestFailed;
    }
    if (client->fw_start(true, "aa") != 0) {
        error("ERR: fw_start");
        return kExitRequestFailed;
    }
    // The first "idle" read ends the polling, so the card gets a second after the start before it
    // is asked.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::thread progress(show_elapsed_time);
    int status = 0;
    while (gRunning.load()) {
        std::string text;
        // An exception must not leave this loop: destroying the progress thread while it is still
        // joinable would terminate the program. It becomes an empty text, which is handled below
        // as a failed read.
        try {
            text = client->get_fw_status();
        } catch (const std::exception&) {
            text.clear();  // a status that is not a text
        }
        {
            std::lock_guard lock(gStatusMutex);
            gStatus = text;
        }
        // Both outcomes clear the flag, which ends this loop and the progress thread alike; only
        // the unreadable status changes the result. Any other text means the update is still going
        // on.
        if (text.empty()) {
            error("ERR: get_fw_status");
            status = kExitRequestFailed;
            gRunning.store(false);
        } else if (text == "idle") {
            gRunning.store(false);
        }
        for (int step = 0; step < 10 && gRunning.load(); ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Waits for the thread's last line, so that the note below is not mixed into its output.
    progress.join();
    std::printf("Note: The OS needs to be restarted.\n");
    return status;
}

int switchImage(const std::string& argument)
{
    const std::optional<long> image = tools::decimal(argument);
    // Checked as a long before the cast to 8 bits, where 256 would wrap to 0 and select the first
    // image. A bad value ends here without a client being opened.
    if (!image || *image < 0 || *image > 2) {
        error("ERR: Invalid Arugment value. Check argument=" + argument);
        return kExitUsage;
    }
    auto client = open_client();
    if (client->fw_switch(static_cast<std::uint8_t>(*image)) != 0) {
        error("ERR: fw_switch");
        return kExitRequestFailed;
    }
    std::printf("Note: The OS needs to be restarted.\n");
    return 0;
}

// Prints three independent sections. A failed request sets the status but the next section is
// still tried, so one failure gives 4 along with whatever could be read. Only a client that cannot
// be opened ends it early.
int information()
{
    int status = 0;
    {
        // Each section has its own block and client, so one client is destroyed before the next is
        // opened.
        auto client = open_client();
        std::vector<inteface_info> interfaces;
        if (client->get_interface_info(interfaces) != 0) {
            error("ERR: get_interface_info");
            status = kExitRequestFailed;
        } else {
            printTitle("HPS Interface");
            for (const inteface_info& info : interfaces) {
                // Lists only interfaces with "maceth" somewhere in their name; the rest are passed
                // over silently.
                if (info.if_name.find("maceth") == std::string::npos) {
                    continue;
                }
                std::printf("interface name: %s\n", info.if_name.c_str());
                std::printf("ip address    : %s\n", info.ip_addr.c_str());
                std::printf("mac address   : %s\n", info.hw_addr.c_str());
                std::printf("net mask      : %s\n", info.netmask.c_str());
            }
        }
    }
    {
        auto client = open_client();
        std::string user1;
        std::string user2;
        if (client->get_firmware_info(user1, user2) != 0) {
            error("ERR: get_firmware_info");
            status = kExitRequestFailed;
        } else {
            printTitle("HPS Image Info");
            std::printf("User1: %s\n", user1.c_str());
            std::printf("User2: %s\n", user2.c_str());
        }
    }
    {
        auto client = open_client();
        std::string text;
        if (client->get_hwmon_info(text, false) != 0) {
            error("ERR: getHWMonInfo");
            status = kExitRequestFailed;
        } else {
            printTitle("HPS Hardware Monitor");
            std::fputs(text.c_str(), stdout);
        }
    }
    return status;
}

int igmpList()
{
    auto client = open_client();
    const std::string list = client->get_igmp_list();
    printTitle("HPS IGMP List");
    if (list.empty()) {
        std::printf("No IGMP Join\n");
    } else {
        std::fputs(list.c_str(), stdout);
    }
    // The list call returns only a text, so failure is recognised by this exact wording, which
    // must match the client library's. The text is printed as well, under the title.
    return list == "Fail get IGMP List" ? kExitRequestFailed : 0;
}

int capture(const std::string& ifname, const std::string& secondsText)
{
    const std::optional<long> seconds = tools::decimal(secondsText);
    // The duration is sent as 16 bits, so 65535 is the largest accepted; 65536 would wrap to 0 in
    // the cast below.
    if (!seconds || *seconds < 0 || *seconds > 0xFFFF) {
        error("ERR: Invalid Arugment value. Check argument=" + secondsText);
        return kExitUsage;
    }
    auto client = open_client();
    if (client->start_tcpdump(ifname, static_cast<std::uint16_t>(*seconds)) != 0) {
        error("ERR: startTcpdump");
        return kExitRequestFailed;
    }
    return 0;
}

int downloadLog(const std::string& path)
{
    auto client = open_client();
    if (client->get_log_tmp(path) != 0) {
        error("ERR: getLogTmp");
        return kExitRequestFailed;
    }
    return 0;
}

// Reads both texts before printing, so a failure of the second leaves no half-filled section on
// the output.
int ptpInformation()
{
    auto client = open_client();
    std::string master;
    std::string management;
    if (client->get_ptp_master(master) != 0) {
        error("ERR: get_ptp_master");
        return kExitRequestFailed;
    }
    if (client->get_ptp_management(management) != 0) {
        error("ERR: get_ptp_management");
        return kExitRequestFailed;
    }
    printTitle("PTP Info");
    std::printf("%s\n%s\n", master.c_str(), management.c_str());
    return 0;
}

// Settings count only when they stand before the action: "-i -N eth0" runs "-i" with nothing set
// and ends with 3. Whatever follows an action's own values is not looked at.
int run(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Number of arguments after this one. For "-t eth0" argc is 3 and i is 1, so one is left
        // where two are needed, and the help is printed.
        const int left = argc - i - 1;
        auto missing = [&](int needed) {
            if (left < needed) {
                print_help();
                return true;
            }
            return false;
        };
        if (arg == "-n") {
            if (missing(2)) {
                return kExitUsage;
            }
            // Advancing i consumes the values, so the loop does not take them for options. The
            // actions below read argv[i + 1] without advancing, because they return.
            gSettings.address = argv[++i];
            gSettings.port = argv[++i];
        } else if (arg == "-N") {
            if (missing(1)) {
                return kExitUsage;
            }
            gSettings.ifname = argv[++i];
        } else if (arg == "-f") {
            return missing(1) ? kExitUsage : updateFirmware(argv[i + 1]);
        } else if (arg == "-s") {
            return missing(1) ? kExitUsage : switchImage(argv[i + 1]);
        } else if (arg == "-i") {
            return information();
        } else if (arg == "-m") {
            return igmpList();
        } else if (arg == "-v") {
            // Asks the library itself, so the client is not opened and no settings are needed.
            hpsClient client;
            std::uint16_t major = 0;
            std::uint16_t minor = 0;
            std::uint16_t patch = 0;
            client.get_version(major, minor, patch);
            std::printf("Lib hpsClient    : %u.%u.%u\n", unsigned{major}, unsigned{minor}, unsigned{patch});
            return 0;
        } else if (arg == "-t") {
            return missing(2) ? kExitUsage : capture(argv[i + 1], argv[i + 2]);
        } else if (arg == "-g") {
            return missing(1) ? kExitUsage : downloadLog(argv[i + 1]);
        } else if (arg == "-p") {
            return ptpInformation();
        } else if (arg == "-h") {
            print_help();
            return 0;
        } else {
            print_help();
            return kExitUsage;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (const ExitRequest& request) {
        status = request.status();
    } catch (const std::exception& e) {
        error(std::string("ERR: ") + e.what());
        status = kExitRequestFailed;
    }
    std::fflush(stdout);
    return status;
}
