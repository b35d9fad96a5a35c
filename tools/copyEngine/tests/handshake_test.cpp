// The boot handshake when the boot loader refuses or does not answer, and
// firmware images larger than the card takes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/copyEngine/copyEngine.h"
#include "tools/copyEngine/tests/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using cpeng_test::FakeEngineScope;
using cpeng_test::LogCapture;
using cpeng_test::TempDir;
using ordered_json = nlohmann::ordered_json;

// The fake port only subtracts this base to get register offsets, so nothing has to be mapped
// there.
constexpr std::uint64_t kBar = 0x7f0000000000ull;

// The smallest document the handshake tests boot with: `ptp` is empty and the ports leave out tos,
// ttl and vlan_id, so the fixture also relies on the reader accepting their absence.
std::string bootFile()
{
    ordered_json root;
    root["ptp"] = ordered_json::object();
    root["devices"] = ordered_json::array(
        {{{"maceth0", {{"ip_addr", "192.168.10.2"}, {"netmask", "255.255.255.0"}}},
          {"maceth1", {{"ip_addr", "192.168.20.2"}, {"netmask", "255.255.255.0"}}}}});
    root["mactun"] = {{"ip_addr", "127.0.0.1"}, {"server_port", 8080}};
    return root.dump();
}

TEST(BootAnswers, RefusalCodesOfTheLoader)
{
    using A = copyEngine::Answer;
    struct Case {
        std::uint64_t response;
        A image;
        A config;
        A ready;
    };
    // One response value is put to three questions. 0x13 accepts the image and, without the ready
    // flag, the boot arguments; with the flag it is still pending until a value such as 0x15
    // comes. 0x4D5 has the same low five bits as 0x15 and gives the same answers, so the higher
    // bits must not matter.
    const Case cases[] = {
        {0x00, A::Pending, A::Pending, A::Pending},
        {0x02, A::Rejected, A::Pending, A::Pending},     // SSBL verify failed
        {0x13, A::Accepted, A::Accepted, A::Pending},    // image good
        {0x1B, A::Accepted, A::Rejected, A::Rejected},   // kernel verify failed
        {0x15, A::Pending, A::Accepted, A::Accepted},    // HPS ready
        {0x4D5, A::Pending, A::Accepted, A::Accepted},   // ready, links and PTP
        {0x8, A::Pending, A::Rejected, A::Rejected},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copyEngine::imageAnswer(c.response), c.image) << std::hex << c.response;
        EXPECT_EQ(copyEngine::configAnswer(c.response, false), c.config) << std::hex << c.response;
        EXPECT_EQ(copyEngine::configAnswer(c.response, true), c.ready) << std::hex << c.response;
    }
}

// SetUp() takes the engine through every step before dma_start(): configuration, chip id, register
// base, memory sizes, memory blocks and the copy into the buffers. Each test then sets the fake
// loader's answers and runs only the handshake.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string firmware = dir_.file("hps.hfw").string();
        cpeng_test::writeAll(firmware, std::string(3000, 'I'));
        const std::string json = dir_.file("hps_boot.json").string();
        cpeng_test::writeAll(json, bootFile());
        engine_.emplace();
        // The capture is closed before the assertion, because a failing ASSERT_EQ returns from
        // SetUp() at once.
        testing::internal::CaptureStdout();
        const int opened = engine_->open_config(json, firmware, false);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 0) << engine_->last_error();
        ASSERT_EQ(engine_->set_config_chip_id(0x1), 0);
        ASSERT_NE(engine_->set_pci_address(kBar), nullptr);
        // Preset in the fake's register map, since a register that nobody wrote would read as 0.
        fake_.engine->regs[cpeng::CE_DATA_REQ_LIMIT] = 3;
        // Both blocks start with size 0 and get their sizes from get_memory_size(), so that call
        // must precede set_memory_info(). The second value is an invented address that the fake
        // engine records but never accesses.
        write_block_t image{reinterpret_cast<std::uint64_t>(imageBuffer_.data()), 0x10000000, 0};
        write_block_t config{reinterpret_cast<std::uint64_t>(configBuffer_.data()), 0x20000000, 0};
        engine_->get_memory_size(image.size, config.size);
        engine_->set_memory_info(image, config);
        ASSERT_EQ(engine_->copy_start(), 0);
    }

    TempDir dir_;
    LogCapture log_;
    FakeEngineScope fake_;
    // Must hold the 3000-byte image written in SetUp(); a longer image there needs a larger
    // buffer.
    std::vector<std::uint8_t> imageBuffer_ = std::vector<std::uint8_t>(4096);
    std::vector<std::uint8_t> configBuffer_ = std::vector<std::uint8_t>(1024);
    // Declared last and so destroyed first, while the buffers, the fake port and the log capture
    // it may use still exist.
    std::optional<copyEngine> engine_;
};

// The fake answers 0x02 as soon as IMG_XFR is set to 1, and the handshake has to stop there.
TEST_F(Handshake, ARejectedImageEndsTheBootWithTheReason)
{
    fake_.engine->responseAfterImage = 0x02;
    EXPECT_EQ(engine_->dma_start(), -1);
    EXPECT_NE(engine_->last_error().find("rejected the firmware image (HPS2HOST_RSP=0x2)"), std::string::npos)
        << engine_->last_error();
    EXPECT_FALSE(engine_->current().boot_done);
    // The boot arguments were never sent; IMG_XFR is left cleared for the next boot.
    EXPECT_EQ(fake_.engine->imgXfr, (std::vector<std::uint64_t>{1, 0}));
    // The last transfer is still part of the image: it starts at byte 2048, with 3000 - 2048 = 952
    // image bytes left. A transfer of the boot arguments would have another destination.
    EXPECT_EQ(fake_.engine->transfers.back().destination, cpeng::kBootImageAddress + 2048);
}

// The image step gets the default 0x13 and passes; only the write of 7 brings 0x1B. As the table
// above shows, 0x1B would still accept an image, so the refusal belongs to the second step. Each
// command is followed by a clearing 0, also after the refusal.
TEST_F(Handshake, RejectedBootArgumentsEndTheBootWithTheReason)
{
    fake_.engine->responseAfterConfig = 0x1B;
    EXPECT_EQ(engine_->dma_start(), -1);
    EXPECT_NE(engine_->last_error().find("rejected the boot arguments (HPS2HOST_RSP=0x1b)"), std::string::npos)
        << engine_->last_error();
    EXPECT_FALSE(engine_->current().boot_done);
    EXPECT_EQ(fake_.engine->imgXfr, (std::vector<std::uint64_t>{1, 0, 7, 0}));
}

// Case one stays at 0x00 after the image, so the boot arguments are never reached. Case two passes
// the image with 0x13 and then hangs on 0x01. Both run on one engine, so giving up must leave it
// able to start again.
TEST_F(Handshake, ALoaderThatNeverAnswersIsGivenUp)
{
    struct Case {
        std::uint64_t afterImage;
        std::uint64_t afterConfig;
        const char* step;
    };
    for (const Case& c : {Case{0x00, 0x15, "the firmware image"}, Case{0x13, 0x01, "the boot arguments"}}) {
        fake_.engine->imgXfr.clear();
        // An answer left from the previous case could be taken for the answer to the new image.
        fake_.engine->response = 0;
        fake_.engine->responseAfterImage = c.afterImage;
        fake_.engine->responseAfterConfig = c.afterConfig;
        // Shortens the wait for the test; the error text repeats this limit in milliseconds.
        engine_->set_response_timeout(200ms);
        EXPECT_EQ(engine_->dma_start(), -1) << c.step;
        EXPECT_NE(engine_->last_error().find(std::string("no answer of the HPS boot loader to ") + c.step
                                             + " within 200 ms"),
                  std::string::npos)
            << engine_->last_error();
        EXPECT_FALSE(engine_->current().boot_done);
    }
    EXPECT_EQ(engine_->response_timeout(), 200ms);
    // The limit belongs to one engine: a new one still has the default.
    EXPECT_EQ(copyEngine().response_timeout(), copyEngine::kDefaultResponseTimeout);
}

// ---- images larger than the card takes --------------------------------------------

class LargeImage : public ::testing::Test {
protected:
    // A sparse file of `size` bytes, optionally with a header.
    std::string sparse(std::uint64_t size, const std::string& head = "")
    {
        const std::string path = dir_.file("big.hfw").string();
        cpeng_test::writeAll(path, head);
        // truncate() extends the file with zero bytes without storing them, so sizes above 4 GiB
        // cost hardly any disk space. The check is an EXPECT because ASSERT macros cannot be used
        // in a function that returns a value.
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    }

    std::string json()
    {
        const std::string path = dir_.file("hps_boot.json").string();
        cpeng_test::writeAll(path, bootFile());
        return path;
    }

    TempDir dir_;
    LogCapture log_;
};

// The limit holds for the ITB, not for the file: kMaxItbSize + 4096 passes when 4096 bytes of it
// are header. The last case has an ITB of 4294967360 - 4096 = 4294963264 bytes, which fits in 32
// bits but is above the limit, while its file size cut to 32 bits would be only 64.
TEST_F(LargeImage, ImagesTheCardCannotTakeAreRefused)
{
    std::string header = "HPSFirmwareHeader1.0:12\nv\nn\n";
    struct Case {
        std::uint64_t size;
        std::string head;
        bool accepted;
        std::uint64_t itb;
    };
    const Case cases[] = {
        {copyEngine::kMaxItbSize, "", true, copyEngine::kMaxItbSize},
        {copyEngine::kMaxItbSize + 1, "", false, 0},
        {copyEngine::kMaxItbSize + 4096, header, true, copyEngine::kMaxItbSize},
        {(5ull << 30) + 1, "", false, 0},   // above 4 GiB: would be cut to 1 GiB + 1 in 32 bits
        {(4ull << 30) + 64, header, false, 0},
    };
    for (const Case& c : cases) {
        const std::string firmware = sparse(c.size, c.head);
        copyEngine engine;
        testing::internal::CaptureStdout();
        std::string error;
        int result = -1;
        // An image that is too large is refused by an exception, so `result` keeps its -1 then.
        try {
            result = engine.open_config(json(), firmware, false);
        } catch (const BootConfigError& e) {
            error = e.what();
        }
        testing::internal::GetCapturedStdout();
        if (c.accepted) {
            EXPECT_EQ(result, 0) << c.size << ": " << error;
            EXPECT_EQ(engine.itb_size(), c.itb) << c.size;
        } else {
            EXPECT_NE(error.find("firmware image " + firmware), std::string::npos) << error;
            EXPECT_NE(error.find("is larger than the card takes (" + std::to_string(copyEngine::kMaxItbSize)
                                 + " bytes)"),
                      std::string::npos)
                << error;
            // The message must give the ITB size, that is the file size less the 4096 header bytes
            // if there is a header.
            EXPECT_NE(error.find(std::to_string(c.size - (c.head.empty() ? 0 : 4096))), std::string::npos) << error;
        }
    }
}

// Unlike an oversized image, a missing one is reported by -1 and last_error(). The text must blame
// the image and not the boot configuration, which is valid here.
TEST_F(LargeImage, AMissingImageIsNamedAsSuch)
{
    copyEngine engine;
    const std::string missing = dir_.file("none.hfw").string();
    EXPECT_EQ(engine.open_config(json(), missing, false), -1);
    EXPECT_EQ(engine.last_error(), "cannot read the firmware image " + missing + ": No such file or directory");
    EXPECT_EQ(engine.last_error().find("boot configuration"), std::string::npos);
}

}  // namespace
