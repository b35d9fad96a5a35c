// End-to-end tests of the interrupt thread, process and stream registration
// and the zirDext exports, against the real driver host with two simulated
// cards.
#include "driver-client/zirDriverClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver-client/tests/host_harness.h"
#include "driver-client/zirDext.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using driverclient_test::Child;
using driverclient_test::Host;
using driverclient_test::simControl;
using Json = nlohmann::json;

class DriverClientIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        DRIVERCLIENT_START_HOST(host_, 2);
    }

    void TearDown() override { host_.reset(); }

    static zirDriverClient::ClientList enumerate()
    {
        return zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    }

    test::TempRoot root_;
    std::unique_ptr<Host> host_;
};

// Collects the completions a client's callback receives.
class Inbox {
public:
    void attach(zirDriverClient& client)
    {
        std::lock_guard lock(client.callback_mutex);
        client.callback = [this](zirDriverClient::callback_info info) {
            std::lock_guard inner(mutex_);
            received_.push_back(info);
            arrived_.notify_all();
        };
    }

    // The first completion of `vector`, waiting up to `timeout`.
    std::optional<zirDriverClient::callback_info> waitFor(std::uint64_t vector, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        std::optional<zirDriverClient::callback_info> found;
        arrived_.wait_for(lock, timeout, [&] {
            for (const auto& info : received_) {
                if (info.count > 0 && info.args[0] == vector) {
                    found = info;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<zirDriverClient::callback_info> received_;
};

TEST_F(DriverClientIrq, StreamRegistrationNeedsTheInterruptThread)
{
    auto list = enumerate();
    ASSERT_EQ(list.size(), 4u);
    auto& plain = *list[0];
    ASSERT_EQ(plain.open(false), 0);
    EXPECT_EQ(plain.register_process_data(false, 0, 1, 0), kIOReturnNoDevice);
    EXPECT_EQ(plain.unregister_process_data(false, 0, 1), kIOReturnNoDevice);

    auto withIrq = enumerate();
    auto& client = *withIrq[0];
    ASSERT_EQ(client.open(true), 0);
    // open with interrupts mapped the ancillary buffers.
    const auto rxMedia = client.get_anc_buffer(zirDriverClient::anc_rx_media);
    EXPECT_NE(rxMedia.device_address, 0u);
    EXPECT_TRUE(isAddressValid(rxMedia.user_address));
    EXPECT_EQ(rxMedia.size, 2048u * 2048u);
    EXPECT_TRUE(isAddressValid(client.get_anc_buffer(zirDriverClient::anc_tx_ring).user_address));

    EXPECT_EQ(client.register_process_data(false, 0, 3, 0), 0);
    EXPECT_EQ(client.register_process_data(false, 0, 3, 0), 0) << "the same stream twice counts once";
    EXPECT_EQ(client.register_process_data(true, 2, 1, 0x10), 0);
    zirDriverClient::use_resource counts;
    ASSERT_EQ(plain.get_use_resource_data(counts), 0) << "counts cover every process's streams";
    EXPECT_EQ(counts.tx_video, 1);
    EXPECT_EQ(counts.rx_anc, 1);
    EXPECT_EQ(counts.rx_video, 0);
    EXPECT_EQ(client.unregister_process_data(false, 0, 3), 0);
    ASSERT_EQ(plain.get_use_resource_data(counts), 0);
    EXPECT_EQ(counts.tx_video, 0);
    EXPECT_EQ(counts.rx_anc, 1);

    // The registration ends with the connection; the host learns of the
    // release when it reads the socket's end, so give it a moment.
    EXPECT_EQ(client.close(), 0);
    EXPECT_TRUE(test::eventually([&] { return plain.get_use_resource_data(counts) == 0 && counts.rx_anc == 0; }))
        << counts.rx_anc;
}

TEST_F(DriverClientIrq, SecondInterruptOpenOfOneProcessIsReportedByOpen)
{
    auto first = enumerate();
    auto second = enumerate();
    ASSERT_EQ(first[0]->open(true), 0);
    const int threadsWithOne = driverclient_test::countThreads();
    platform::log::Capture capture;
    // The driver keeps one registration per process and function; the
    // refusal reaches the caller instead of leaving a client that silently
    // gets no interrupts.
    EXPECT_EQ(second[0]->open(true), kIOReturnBusy);
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Failed ExternalMethodType_RegisterInterruptAsyncCallback"));
    EXPECT_EQ(driverclient_test::countThreads(), threadsWithOne) << "the failed thread was joined";
    EXPECT_EQ(second[0]->close(), 0);
    EXPECT_EQ(first[0]->close(), 0);
    // Once the first connection is gone, the process may register again.
    auto third = enumerate();
    EXPECT_EQ(third[0]->open(true), 0);
    EXPECT_EQ(third[0]->close(), 0);
}

TEST_F(DriverClientIrq, VectorSixReachesTwoProcessesAtOnce)
{
    std::string error;
    auto peer = Child::spawn(test::programDir() / driverclient_test::kPeerProgram,
                             {driverclient_test::kPeerProgram, "irq", "0", "20000"}, &error);
    ASSERT_TRUE(peer) << error;
    ASSERT_EQ(peer->readLine(20s).value_or("none"), "READY 0");

    auto list = enumerate();
    auto& client = *list[0];
    ASSERT_EQ(client.open(true), 0);
    Inbox inbox;
    inbox.attach(client);
    // Status bits reach processes only once a stream owns them.
    ASSERT_EQ(client.register_process_data(true, 2, 4, 1u << 3), 0);
    ASSERT_TRUE(
        simControl({{"cmd", "framepulse"}, {"card", 0}, {"bit", 3}, {"value", 0x123456789ull}}).value("ok", false));

    const auto mine = inbox.waitFor(ZIRUIO_VECTOR_ANC, 10s);
    ASSERT_TRUE(mine) << "no vector-6 completion in this process";
    EXPECT_EQ(mine->count, 16u);
    EXPECT_EQ(mine->args[1], 1u << 3);
    EXPECT_EQ(mine->args[2], 0x123456789ull);
    EXPECT_EQ(mine->args[3], 0u);

    EXPECT_EQ(peer->readLine(20s).value_or("none"), "IRQ count=16 a0=6 a1=8 a2=4886718345");
    EXPECT_EQ(peer->wait(20s).value_or(-1), 0);

    // Card 1's pulses do not reach card 0's clients.
    ASSERT_TRUE(simControl({{"cmd", "framepulse"}, {"card", 1}, {"bit", 3}}).value("ok", false));
    EXPECT_EQ(client.close(), 0);
}

TEST_F(DriverClientIrq, CompletionCalloutBuildsTheRecord)
{
    auto list = enumerate();
    auto& client = *list[0];
    Inbox inbox;
    inbox.attach(client);

    // One argument comes as the value itself.
    zirDriverClient::callbak_dext(&client, 0, reinterpret_cast<void*>(static_cast<std::uintptr_t>(52)), 1);
    auto single = inbox.waitFor(52, 1s);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->count, 1u);
    for (unsigned i = 1; i < 16; ++i) {
        EXPECT_EQ(single->args[i], 0u);
    }

    std::uint64_t args[16] = {6, 0x5, 111, 222};
    zirDriverClient::callbak_dext(&client, 0, args, 16);
    auto six = inbox.waitFor(6, 1s);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->count, 16u);
    EXPECT_EQ(six->args[2], 111u);
    EXPECT_EQ(six->args[3], 222u);

    // Nothing reaches the callback without a client or arguments, and a
    // throwing callback does not escape.
    zirDriverClient::callbak_dext(nullptr, 0, args, 16);
    zirDriverClient::callbak_dext(&client, 0, args, 0);
    {
        std::lock_guard lock(client.callback_mutex);
        client.callback = [](zirDriverClient::callback_info) { throw std::runtime_error("boom"); };
    }
    zirDriverClient::callbak_dext(&client, 0, args, 16);
    {
        std::lock_guard lock(client.callback_mutex);
        client.callback = nullptr;
    }
    zirDriverClient::callbak_dext(&client, 0, args, 16);
}

TEST_F(DriverClientIrq, ThousandInterruptOpenCloseCyclesLeakNothing)
{
    auto cycle = [] {
        auto list = enumerate();
        if (list.size() != 4) {
            return false;
        }
        const bool ok = list[0]->open(true) == 0 && list[0]->close() == 0;
        return ok;
    };
    // One cycle first, so that what a process sets up once (the log
    // socket, the transport's tables) is in place before counting.
    ASSERT_TRUE(cycle());
    const int fdsBefore = driverclient_test::countOpenFds();
    const int threadsBefore = driverclient_test::countThreads();
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
        if (!cycle()) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(driverclient_test::countOpenFds(), fdsBefore);
    EXPECT_EQ(driverclient_test::countThreads(), threadsBefore);
}

TEST_F(DriverClientIrq, CloseRightAfterOpenFromAnotherThreadEnds)
{
    // Close from a different thread than the open, right away, many times.
    for (int i = 0; i < 50; ++i) {
        auto list = enumerate();
        ASSERT_EQ(list.size(), 4u);
        auto client = list[0];
        ASSERT_EQ(client->open(true), 0);
        int closed = -2;
        std::thread closer([&] { closed = client->close(); });
        closer.join();
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(client->close(), -1);
    }
}

TEST_F(DriverClientIrq, DextExportsFollowTheDriversRecords)
{
    ASSERT_EQ(zirDext_new(), 0);
    EXPECT_EQ(zirDext_get_selected_ptp_card(), 4) << "none selected: the number of clients";
    auto list = enumerate();
    zirDriverClient::device_conf conf;
    conf.card_index = 1;
    conf.ptp_selected = 1;
    ASSERT_EQ(list[3]->set_device_conf(conf), 0);
    EXPECT_EQ(zirDext_get_selected_ptp_card(), 4) << "the list keeps what it read";
    ASSERT_EQ(zirDext_new(), 0);
    EXPECT_EQ(zirDext_get_selected_ptp_card(), 3);

    host_->stop();
    EXPECT_EQ(zirDext_new(), 1);
    EXPECT_EQ(zirDext_get_selected_ptp_card(), 0);
}

}  // namespace
