/*
 * Checks qvn_capsulation through a minimal subclass whose hooks return recognisable numbers, so a
 * test can see that a setter ran its hook and passed the result back. A helper supplies a
 * configured, started fifo, which the test owns and hands over as a raw pointer. The stream test
 * then opens a write slot, lets the base class stamp a stream number into it, and reads the number
 * back as metadata.
 */
#include "streaming/core/capsulation/qvn_capsulation.h"

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_exception.h"

namespace {

class TestCapsulation : public qvn_capsulation {
public:
    void get_status(qvn_capsulation_status* status) override { *status = {}; }
    void start() override {}
    void stop() override {}
    std::int32_t settings_child() override
    {
        ++settings;
        return 17;
    }
    // The sign shows whether the base class stored the pointer before it called this hook.
    std::int32_t set_ip_conf_child() override { return ip_conf_ != nullptr ? 5 : -5; }
    qvn_fifo* fifo() const { return rtp_fifo_; }
    int settings = 0;
};

std::unique_ptr<qvn_fifo> startedFifo()
{
    auto fifo = std::make_unique<qvn_fifo>(QVN_FIFO_RESET_BOTH);
    fifo->config_size(4);
    fifo->set_row_size(2);
    fifo->enable_write_select(true);
    fifo->start();
    return fifo;
}

TEST(QvnCapsulation, NullFifoKeepsThePreviousAndStillRunsTheHook)
{
    TestCapsulation cap;
    auto fifo = startedFifo();
    EXPECT_EQ(cap.set_rtp_fifo(fifo.get()), 17);
    EXPECT_EQ(cap.set_rtp_fifo(nullptr), 17);
    EXPECT_EQ(cap.fifo(), fifo.get());
    EXPECT_EQ(cap.settings, 2);
    qvn_ip_conf_v1_t ip{};
    EXPECT_EQ(cap.set_ip_conf(&ip), 5);
}

TEST(QvnCapsulation, CudaStreamsAreUsedInTurn)
{
    TestCapsulation cap;
    auto fifo = startedFifo();
    std::vector<std::uint8_t> streams = {10, 11, 12};
    qvn_dev_conf_t dev{};
    cap.set_sys_conf(&streams, -1, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, &dev, 4, 0);
    cap.set_rtp_fifo(fifo.get());
    std::vector<std::uint8_t> seen;
    for (int i = 0; i < 4; ++i) {
        fifo->write_start();
        // This stamps the slot that is open, so it belongs between write_start and write_end.
        cap.set_cuda_strm_to_rtp_fifo();
        fifo->write_end(1);
        fifo->enable_read_select(true);
        fifo->read_start();
        seen.push_back(fifo->read_metadata().cuda_strm);
        fifo->read_end();
    }
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{10, 11, 12, 10}));
    // A new system configuration starts from entry 0 again.
    fifo->write_start();
    cap.set_cuda_strm_to_rtp_fifo();
    cap.set_sys_conf(&streams, -1, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, &dev, 4, 0);
    // Four earlier uses and the one just above would make the next entry 12. Reading 10 shows the
    // restart, and that the later stamp replaces the earlier one in the same slot.
    cap.set_cuda_strm_to_rtp_fifo();
    fifo->write_end(1);
    fifo->read_start();
    EXPECT_EQ(fifo->read_metadata().cuda_strm, 10);
}

TEST(QvnCapsulation, BasePlayIsUnexpected)
{
    TestCapsulation cap;
    EXPECT_FALSE(cap.get_register_player_enabled());
    try {
        cap.play(0);
        FAIL() << "play returned";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.num()), QVN_ERR_UNEXPECTED);
        EXPECT_EQ(e.check(), 228);
    }
}

}  // namespace
