// web_cards: GET /cards of the embedded web server beside nginx serving a
// static file of the same size, measured in the same run on loopback:
// N concurrent clients (1, 16 and 64 in turn by default), each opening a new
// connection per request (the server keeps none alive), for a fixed number
// of requests. Prints requests per second and p50/p99 latency of both, and
// the ratios; and the CPU time each server's thread ran per request, which
// other load on the machine inflates far less than wall time.
//
// Usage: web_cards [--clients N] [--requests-per-client N] [--nginx PATH]
// nginx runs in the foreground as one process with its own configuration,
// logs and temporary folders in a fresh temporary folder, on a free port.

#include "apps/common/queue_main_thread.h"
#include "apps/utility/web/http_requests_handler.h"
#include "bench/support/http_load_client.h"
#include "bench/support/nginx_peer.h"
#include "platform/dispatch/dispatch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::bodySize;
using bench::fetchOnce;
using Clock = std::chrono::steady_clock;

struct Result {
    double requestsPerSecond = 0;
    double p50 = 0;  // microseconds
    double p99 = 0;
    double cpuPerRequest = 0;  // microseconds the server ran; 0 when unknown
    std::size_t failures = 0;
};

// The time a thread or process has run on a CPU, in nanoseconds, from its
// schedstat file; 0 when it cannot be read.
std::uint64_t ranNanoseconds(const std::string& schedstat)
{
    std::ifstream file(schedstat);
    std::uint64_t ran = 0;
    file >> ran;
    return file ? ran : 0;
}

// The schedstat file of this process's thread named `name`; empty when
// there is none.
std::string threadSchedstat(const std::string& name)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) {
            return (task.path() / "schedstat").string();
        }
    }
    return {};
}

Result load(std::uint16_t port, const std::string& target, std::size_t expectedBody, int clients, int perClient,
            const std::string& serverSchedstat = {})
{
    const std::string request = bench::getRequest(target, true);
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            auto& mine = samples[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(perClient));
            for (int i = 0; i < perClient; ++i) {
                const auto start = Clock::now();
                const auto answer = fetchOnce(port, request);
                const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || bodySize(answer) != expectedBody) {
                    ++failures;
                }
                mine.push_back(took);
            }
        });
    }
    const auto ranBefore = serverSchedstat.empty() ? 0 : ranNanoseconds(serverSchedstat);
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto ranAfter = serverSchedstat.empty() ? 0 : ranNanoseconds(serverSchedstat);
    std::vector<double> all;
    for (const auto& s : samples) {
        all.insert(all.end(), s.begin(), s.end());
    }
    const auto spread = bench::percentiles(all);
    Result result;
    result.requestsPerSecond = static_cast<double>(all.size()) / seconds;
    result.p50 = spread.p50;
    result.p99 = spread.p99;
    if (ranAfter > ranBefore && !all.empty()) {
        result.cpuPerRequest = static_cast<double>(ranAfter - ranBefore) / 1e3 / static_cast<double>(all.size());
    }
    result.failures = failures;
    return result;
}

// A card in the shape the card list takes, with plausible values.
nlohmann::json sampleCard(int id)
{
    const auto network = [](const std::string& address) {
        return nlohmann::json{{"ip_address", address}, {"netmask", "255.255.255.0"}, {"enabled", true}};
    };
    nlohmann::json slots = nlohmann::json::array();
    for (int slot = 0; slot < 4; ++slot) {
        slots.push_back({{"firmware_type", slot % 2}, {"id", slot}, {"build_date", 756000000.0 + slot}, {"requires_upgrade", false}});
    }
    return {{"id", id}, {"serial_number", "SN-00" + std::to_string(id)}, {"has_warning", false},
            {"is_connected", true}, {"has_fan", true}, {"primary_network", network("192.168.10." + std::to_string(id))},
            {"secondary_network", network("192.168.20." + std::to_string(id))}, {"current_temperature", 48.5},
            {"critical_temperature", 105.0}, {"max_temperature", 95.0}, {"pci_link_lanes", 8}, {"pci_link_speed", 3},
            {"ptp_status", {{"status", 3}, {"current_date_time", 756123456.25}, {"is_utc_time", false}, {"grand_master_id", "00-11-22-FF-FE-33-44-55"}}},
            {"ptp_configuration", {{"announce_receipt_timeout", 3}, {"domain_number", 127}, {"log_announce_interval", 1},
                                   {"log_delay_req_interval", 0}, {"unicast_delay_request", false}, {"ip_tos", 184}, {"ip_ttl", 64}}},
            {"slot_contents", slots}, {"selected_slot", 0},
            {"maximum_number_of_video_inputs", 4}, {"maximum_number_of_video_outputs", 4},
            {"maximum_number_of_audio_inputs", 16}, {"maximum_number_of_audio_outputs", 16},
            {"maximum_number_of_ancillary_inputs", 4}, {"maximum_number_of_ancillary_outputs", 4},
            {"tx_video_streams_in_use", 0}, {"rx_video_streams_in_use", 1}, {"tx_audio_streams_in_use", 2},
            {"rx_audio_streams_in_use", 0}, {"tx_vanc_streams_in_use", 0}, {"rx_vanc_streams_in_use", 0},
            {"name", "Card " + std::to_string(id)}, {"temperature_string", "48.5 °C"},
            {"pci_link_description", "Gen3 x8"}, {"firmware_type_description", "ST 2110"},
            {"firmware_version", "1.2.3"}, {"requires_firmware_upgrade", false}};
}

void print(const char* name, const Result& r)
{
    std::printf("%-22s %10.0f req/s   p50 %8.0f us   p99 %8.0f us   CPU %6.1f us/req   failures %zu\n", name,
                r.requestsPerSecond, r.p50, r.p99, r.cpuPerRequest, r.failures);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> clientCounts = {1, 16, 64};
    int perClient = 0;  // 0: about 4000 requests per run
    std::string nginxBinary = "/usr/sbin/nginx";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--clients") {
            clientCounts = {std::max(1, std::atoi(argv[i + 1]))};
        } else if (option == "--requests-per-client") {
            perClient = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--nginx") {
            nginxBinary = argv[i + 1];
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    const auto nginx = bench::NginxPeer::create("web_cards", {nginxBinary, 1, true, false});
    if (!nginx) {
        return 1;
    }
    const auto& www = nginx->www();

    platform::dispatch::SerialQueue mainQueue("main");
    apps::common::QueueMainThread mainThread(mainQueue);
    utility::web::KDVHTTPServer server(www, 0, mainThread);
    const nlohmann::json cards = nlohmann::json::array({sampleCard(1), sampleCard(2)});
    utility::web::HTTPRequestsHandler handler(server, [&cards] { return std::optional<std::string>(cards.dump(2)); });
    if (!server.running()) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    const std::string first = fetchOnce(server.boundPort(), bench::getRequest("/cards"));
    const auto size = bodySize(first);
    if (size == 0) {
        std::fprintf(stderr, "GET /cards gave no body\n");
        return 1;
    }
    // The same number of bytes, as a file nginx serves.
    std::ofstream(www / "cards.json", std::ios::binary) << first.substr(first.size() - size);

    if (!nginx->start("/cards.json", size)) {
        return 1;
    }
    const auto nginxPort = nginx->port();
    // One I/O thread against one nginx process (no master).
    const auto serverThread = threadSchedstat("KDVHTTPServer");
    const auto nginxProcess = "/proc/" + std::to_string(nginx->pid()) + "/schedstat";

    std::size_t failures = 0;
    for (const int clients : clientCounts) {
        const int requests = perClient > 0 ? perClient : std::max(50, 4000 / clients);
        std::printf("\nGET /cards, %zu-byte body, %d clients x %d requests, one connection per request\n", size,
                    clients, requests);
        // A short warm-up of each, then the measured runs.
        load(server.boundPort(), "/cards", size, clients, 5);
        load(nginxPort, "/cards.json", size, clients, 5);
        const auto ours = load(server.boundPort(), "/cards", size, clients, requests, serverThread);
        const auto theirs = load(nginxPort, "/cards.json", size, clients, requests, nginxProcess);
        print("web server /cards", ours);
        print("nginx static file", theirs);
        std::printf("ratio requests/s (web server / nginx) at %d clients: %.2f (goal >= 0.8)\n", clients,
                    ours.requestsPerSecond / theirs.requestsPerSecond);
        std::printf("ratio p99 latency (web server / nginx) at %d clients: %.2f\n", clients, ours.p99 / theirs.p99);
        if (ours.cpuPerRequest > 0 && theirs.cpuPerRequest > 0) {
            std::printf("ratio CPU per request (nginx / web server) at %d clients: %.2f\n", clients,
                        theirs.cpuPerRequest / ours.cpuPerRequest);
        }
        failures += ours.failures + theirs.failures;
    }

    return failures == 0 ? 0 : 2;
}
