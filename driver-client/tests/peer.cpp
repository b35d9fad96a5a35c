// A second process for the driver-client tests. Commands (client position =
// index in the enumeration list):
//   set-conf POS CARD MACETH0 MACETH1 HPS PORT PTP   writes a device configuration
//   get-conf POS                                     prints the device configuration
//   irq POS TIMEOUT_MS                               opens with interrupts, prints
//       "READY <status>", then "IRQ ..." for the first vector-6 completion
// Output lines are flushed at once; exit 0 on success.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "driver-client/zirDriverClient.h"

namespace {

// Base 0 lets the text choose its notation: "16", "0x10" and "020" all give 16. Text that is no
// number gives 0.
unsigned long number(const char* text)
{
    return std::strtoul(text, nullptr, 0);
}

// A position past the end of the list gives null, which the commands report as NO CLIENT with exit
// code 2.
std::shared_ptr<zirDriverClient> clientAt(const zirDriverClient::ClientList& list, const char* position)
{
    const unsigned long index = number(position);
    return index < list.size() ? list[index] : nullptr;
}

// argv starts at POS, because main skips the program name and the command.
int setConf(char** argv)
{
    auto list = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    auto client = clientAt(list, argv[0]);
    if (!client) {
        std::printf("NO CLIENT\n");
        return 2;
    }
    zirDriverClient::device_conf conf;
    conf.card_index = static_cast<std::uint8_t>(number(argv[1]));
    conf.maceth0 = static_cast<std::uint32_t>(number(argv[2]));
    conf.maceth1 = static_cast<std::uint32_t>(number(argv[3]));
    conf.hps_ip = static_cast<std::uint32_t>(number(argv[4]));
    conf.hps_port = static_cast<std::uint32_t>(number(argv[5]));
    conf.ptp_selected = static_cast<std::uint8_t>(number(argv[6]));
    const int status = client->set_device_conf(conf);
    // The driver's status is printed on failure too, so the parent can tell a refusal (exit 1)
    // from a missing client (exit 2).
    std::printf("SET %d\n", status);
    return status == 0 ? 0 : 1;
}

int getConf(char** argv)
{
    auto list = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    auto client = clientAt(list, argv[0]);
    if (!client) {
        std::printf("NO CLIENT\n");
        return 2;
    }
    // This is the record read while the client was constructed, so it shows what another process
    // had written before this enumeration.
    const auto& conf = client->device_config();
    std::printf("CONF card=%u m0=%u m1=%u hps=%u port=%u ptp=%u\n", conf.card_index, conf.maceth0, conf.maceth1,
                conf.hps_ip, conf.hps_port, conf.ptp_selected);
    return 0;
}

// The callback refers to locals of this function. That holds because close() joins the interrupt
// thread before they go out of scope, and a failed open leaves no thread behind.
int irq(char** argv)
{
    auto list = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    auto client = clientAt(list, argv[0]);
    if (!client) {
        std::printf("NO CLIENT\n");
        return 2;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    bool got = false;
    zirDriverClient::callback_info first{};
    const int status = client->open(true);
    {
        // The interrupt thread may already be delivering, so the callback is set under its mutex.
        // READY is printed only afterwards: a parent that waits for that line cannot trigger a
        // completion that finds no callback.
        std::lock_guard lock(client->callback_mutex);
        client->callback = [&](zirDriverClient::callback_info info) {
            if (info.count == 0 || info.args[0] != ZIRUIO_VECTOR_ANC) {
                return;
            }
            std::lock_guard seen(mutex);
            if (!got) {
                got = true;
                first = info;
                arrived.notify_all();
            }
        };
    }
    std::printf("READY %d\n", status);
    std::fflush(stdout);
    if (status != 0) {
        return 1;
    }
    bool received = false;
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a completion that arrived before this wait began.
        received = arrived.wait_for(lock, std::chrono::milliseconds(number(argv[1])), [&] { return got; });
    }
    if (received) {
        std::printf("IRQ count=%u a0=%llu a1=%llu a2=%llu\n", first.count,
                    static_cast<unsigned long long>(first.args[0]), static_cast<unsigned long long>(first.args[1]),
                    static_cast<unsigned long long>(first.args[2]));
    } else {
        std::printf("TIMEOUT\n");
    }
    std::fflush(stdout);
    const int closed = client->close();
    return received && closed == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv)
{
    // Into a pipe, stdout would be fully buffered, and a parent waiting for a line would see
    // nothing until exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: driverclient_peer set-conf|get-conf|irq ...\n");
        return 64;
    }
    const std::string command = argv[1];
    // Seven operands plus the program name and the command make 9.
    if (command == "set-conf" && argc == 9) {
        return setConf(argv + 2);
    }
    if (command == "get-conf" && argc == 3) {
        return getConf(argv + 2);
    }
    if (command == "irq" && argc == 4) {
        return irq(argv + 2);
    }
    std::fprintf(stderr, "driverclient_peer: bad command line\n");
    return 64;
}
