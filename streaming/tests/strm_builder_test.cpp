// The card stream's pipeline builder: which pipeline each configuration
// gets, or which refusal, with the process still running afterwards; the
// unit sizes and default element counts; the stream's size checks.

#include "streaming/core/strm/qvn_configurator.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "streaming/core/capsulation/qvn_decap_zir.h"
#include "streaming/core/capsulation/qvn_encap_zir.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/strm/qvn_strm.h"

namespace {

// The device configuration the handle layer builds for ordinary use: no
// GPU-direct, software allocation, queue and host conversion on.
qvn_dev_conf_t ordinaryDev()
{
    qvn_dev_conf_t d = {};
    d.queue_flag = 1;
    d.host_conversion = 1;
    d.allocation_mode = 0;
    d.divide_count = 0;
    // One block time unit, which makes two channels of audio a 288-byte unit in the size tests
    // below.
    d.audio_block_time = 1;
    return d;
}

// Network and application sides share resolution and frame rate, so the format and the interlace
// mode are what tell the cases apart. Mode 0 is progressive; with mode 1 the application handles
// whole frames, and with mode 2 single fields.
qvn_media_conf_t video(std::uint32_t format, qvn_video_app_format_t app, std::uint32_t interlace = 0)
{
    qvn_media_conf_t m = {};
    m.video.rtp.format = format;
    m.video.rtp.interlace = interlace;
    m.video.rtp.frame_rate = interlace != 0 ? QVN_FRAME_RATE_59_94I : QVN_FRAME_RATE_59_94P;
    m.video.rtp.resolution = QVN_RESOLUTION_1920X1080;
    // Reported as the unit size for pass-through video, where no size can be worked out from the
    // format.
    m.video.rtp.max_unit_size = 1000000;
    m.video.app.format = app;
    m.video.app.frame_rate = m.video.rtp.frame_rate;
    m.video.app.resolution = QVN_RESOLUTION_1920X1080;
    return m;
}

// Both sides get the same channel count, so a row changes one number to change the unit size.
qvn_media_conf_t audio(std::uint8_t channels)
{
    qvn_media_conf_t m = {};
    m.audio.network.value0 = 1000;
    m.audio.network.channels = channels;
    m.audio.app.channels = channels;
    return m;
}

std::uint32_t code(const qvn_exception& e)
{
    return static_cast<std::uint32_t>(e.num());
}

// One configuration with its expected outcome. For a refused row the fields after result carry no
// meaning, because the test returns before it looks at them.
struct BuilderCase {
    const char* what;
    qvn_io_type_t io;
    qvn_media_type_t media;
    qvn_memory_mode_t memory;
    qvn_dev_conf_t dev;
    qvn_media_conf_t conf;
    // The variant chosen ("" when the choice itself is refused).
    const char* variant;
    // 0: a pipeline; otherwise the refusal of set_media_conf.
    std::uint32_t result;
    // For a pipeline: FIFOs, players, whether the application meets the
    // capsulation itself, elements per application unit.
    std::size_t fifos;
    std::size_t players;
    bool app_is_capsulation;
    std::uint32_t multi;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const BuilderCase& c, std::ostream* os)
{
    *os << c.what;
}

// Takes the configuration by value and returns the changed copy, so a table row can differ from
// the ordinary one in a single setting. The lambdas passed in must not capture anything, or they
// would not convert to a plain function pointer.
qvn_dev_conf_t with(qvn_dev_conf_t d, void (*change)(qvn_dev_conf_t&))
{
    change(d);
    return d;
}

// In the rows that build, zero FIFOs and zero players mean that the application works directly on
// the capsulation. A receive that converts, or joins fields into frames, needs one FIFO and one
// player in between. Interlaced sending has two elements per application unit, one for each field,
// while receiving stays at one because the player has already joined them.
const BuilderCase kCases[] = {
    {"send raw video, no conversion", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, ordinaryDev(),
     video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), "tx_rawv_cpu_to_cpu_sw_noconv_queue", 0, 0, 0, true, 1},
    {"send video converted from 8-bit 4:2:2", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, ordinaryDev(),
     video(0, QVN_APP_FORMAT_8BIT_422), "tx_rawv_cpu_to_cpu_sw_conv_queue", 0, 0, 0, true, 1},
    {"send interlaced video converted: two fields per frame", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     ordinaryDev(), video(0, QVN_APP_FORMAT_8BIT_BGRX, 2), "tx_rawv_cpu_to_cpu_sw_conv_queue", 0, 0, 0, true, 2},
    {"send interlaced raw frames split into fields", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     ordinaryDev(), video(0, QVN_APP_FORMAT_10BIT_422_NETWORK, 1), "tx_rawv_cpu_to_cpu_sw_noconv_queue", 0, 0, 0,
     true, 2},
    {"send audio", QVN_IO_SEND, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, ordinaryDev(), audio(8),
     "tx_audio_cpu_to_cpu_sw_queue", 0, 0, 0, true, 1},
    {"send pass-through ignores memory and GPU-direct", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_DEVICE1,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.gpu_direct = 1; }), video(4, QVN_APP_FORMAT_8BIT_422),
     "tx_rawv_cpu_to_cpu_sw_noconv_queue", 0, 0, 0, true, 1},
    {"receive raw video, no conversion", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, ordinaryDev(),
     video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), "rx_rawv_cpu_to_cpu_sw_noconv_queue", 0, 0, 0, true, 1},
    {"receive video converted to BGRX", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, ordinaryDev(),
     video(0, QVN_APP_FORMAT_8BIT_BGRX), "rx_rawv_cpu_to_cpu_sw_conv_queue", 0, 1, 1, false, 1},
    {"receive interlaced raw frames joined from fields", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     ordinaryDev(), video(0, QVN_APP_FORMAT_10BIT_422_NETWORK, 1), "rx_rawv_cpu_to_cpu_sw_noconv_queue", 0, 1, 1,
     false, 1},
    {"receive audio", QVN_IO_RECEIVE, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, ordinaryDev(), audio(2),
     "rx_audio_cpu_to_cpu_sw_queue", 0, 0, 0, true, 1},
    // Shapes nobody implements: refused, the process goes on.
    {"send without queue", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.queue_flag = 0; }), video(0, QVN_APP_FORMAT_10BIT_422_NETWORK),
     "tx_rawv_cpu_to_cpu_sw_noconv_noqueue", QVN_ERR_NOT_SUPPORTED, 0, 0, false, 0},
    {"send from device memory", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_DEVICE1, ordinaryDev(),
     video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), "tx_rawv_gpu_to_cpu_sw_noconv_queue", QVN_ERR_NOT_SUPPORTED, 0, 0,
     false, 0},
    {"send with automatic allocation", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.allocation_mode = 1; }),
     video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), "tx_rawv_cpu_to_cpu_auto_noconv_queue", QVN_ERR_NOT_SUPPORTED, 0,
     0, false, 0},
    {"send audio GPU-direct", QVN_IO_SEND, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.gpu_direct = 1; }), audio(2), "tx_audio_gpudirect",
     QVN_ERR_NOT_SUPPORTED, 0, 0, false, 0},
    {"receive audio GPU-direct", QVN_IO_RECEIVE, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.gpu_direct = 1; }), audio(2), "rx_audio_gpudirect",
     QVN_ERR_NOT_SUPPORTED, 0, 0, false, 0},
    {"receive card-coded video", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, ordinaryDev(),
     video(2, QVN_APP_FORMAT_10BIT_422_WORDS), "rx_jxsv_cpu_to_cpu_sw_noconv_queue", QVN_ERR_NOT_SUPPORTED, 0, 0,
     false, 0},
    {"send card-coded video from device memory", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_DEVICE1, ordinaryDev(),
     video(2, QVN_APP_FORMAT_10BIT_422_WORDS), "tx_jxsv_gpu_to_cpu", QVN_ERR_NOT_SUPPORTED, 0, 0, false, 0},
    // Device-memory FIFOs cannot be allocated here.
    {"receive into device memory", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_DEVICE1, ordinaryDev(),
     video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), "rx_rawv_cpu_to_gpu_sw_noconv_queue", QVN_ERR_UNEXPECTED, 0, 0,
     false, 0},
    {"send converted without host conversion", QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.host_conversion = 0; }), video(0, QVN_APP_FORMAT_8BIT_422),
     "tx_rawv_cpu_to_cpu_sw_conv_queue", QVN_ERR_UNEXPECTED, 0, 0, false, 0},
    // Refused while choosing.
    {"receive GPU-direct with software allocation", QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST,
     with(ordinaryDev(), [](qvn_dev_conf_t& d) { d.gpu_direct = 1; }), video(0, QVN_APP_FORMAT_10BIT_422_NETWORK),
     "", QVN_ERR_BAD_ARGUMENT, 0, 0, false, 0},
    {"ancillary data is not a card stream", QVN_IO_SEND, QVN_MEDIA_ANC, QVN_MEMORY_HOST, ordinaryDev(),
     qvn_media_conf_t{}, "", QVN_ERR_NOT_SUPPORTED, 0, 0, false, 0},
};

class Builder : public testing::TestWithParam<BuilderCase> {};

// The choice of variant is checked first on a builder alone, and then a complete stream is built
// from the same configuration. This separates a shape that is refused while choosing from one that
// gets a variant name but cannot be built.
TEST_P(Builder, ChoosesTheVariantAndBuildsOrRefuses)
{
    const BuilderCase& c = GetParam();
    qvn_strm_settings settings;
    settings.io_type = c.io;
    settings.media_type = c.media;
    settings.memory_mode = c.memory;
    settings.dev_conf = c.dev;
    settings.media_conf = c.conf;
    qvn_configurator_zir builder(settings);
    // A non-empty name is expected even in rows whose result is a refusal: the choice succeeds
    // there and building fails later.
    if (c.variant[0] != '\0') {
        EXPECT_EQ(builder.select_variant(), c.variant);
    } else {
        try {
            builder.select_variant();
            ADD_FAILURE() << "the choice was not refused";
        } catch (const qvn_exception& e) {
            EXPECT_EQ(code(e), c.result) << std::hex << code(e);
        }
    }

    // The stream makes its own settings from the same values, so nothing the builder above did
    // carries over into it.
    qvn_strm strm(qvn_manager_factory_instance(), c.io, c.media, c.memory, false, c.dev);
    try {
        strm.set_media_conf(c.conf);
        // Reached only when nothing was thrown, so a row that expects a refusal fails here instead
        // of going on to the pipeline checks.
        ASSERT_EQ(c.result, 0u) << "built a pipeline for a refused shape";
    } catch (const qvn_exception& e) {
        ASSERT_EQ(code(e), c.result) << std::hex << code(e) << " site " << std::dec << e.check();
        // A refused row ends here, since there is no pipeline to examine.
        return;
    }
    const qvn_strm_settings& s = strm.settings();
    EXPECT_EQ(s.fifos.size(), c.fifos);
    EXPECT_EQ(s.players.size(), c.players);
    ASSERT_NE(s.capsulation, nullptr);
    ASSERT_NE(s.func, nullptr);
    // The dynamic_cast checks that the capsulation is of the class for this direction, and a
    // failed cast stays null through the static_cast. Going on to the FIFO base gives a pointer
    // that can be compared with the ones in the settings.
    qvn_fifo_base_if* capsulationFifo = c.io == QVN_IO_SEND
                                            ? static_cast<qvn_fifo_base_if*>(dynamic_cast<qvn_encap_zir*>(s.capsulation.get()))
                                            : static_cast<qvn_fifo_base_if*>(dynamic_cast<qvn_decap_zir*>(s.capsulation.get()));
    ASSERT_NE(capsulationFifo, nullptr) << "the card builder makes card capsulations";
    EXPECT_EQ(s.rtp_fifo, capsulationFifo);
    // Equality means the application's FIFO is the capsulation itself; with a converting player in
    // between, the two must differ.
    EXPECT_EQ(s.app_fifo == capsulationFifo, c.app_is_capsulation);
    EXPECT_EQ(s.multi_num, c.multi);
    // Card capsulations must not ask to be registered as players.
    EXPECT_FALSE(s.capsulation->get_register_player_enabled());
}

INSTANTIATE_TEST_SUITE_P(Shapes, Builder, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BuilderCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p != '\0'; ++p) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "send audio" becomes send_audio. Two descriptions that differ
                                 // only in punctuation would collide. The cast to unsigned char is
                                 // needed because isalnum is undefined for negative values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(BuilderDefaults, ElementCountsFollowTheDivideCount)
{
    struct Row {
        qvn_io_type_t io;
        qvn_media_type_t media;
        std::uint32_t divide;
        qvn_allocation_t expected;
    };
    // The default is 10 elements times the divide count for video, with 0 counting as 1, and a
    // plain 10 for audio. Sending fills entries 0, 1 and 2, while receiving fills 0, 1 and 3, so
    // the unused entry stays 0.
    const Row rows[] = {
        {QVN_IO_SEND, QVN_MEDIA_VIDEO, 3, {{30, 30, 30, 0}}},
        {QVN_IO_SEND, QVN_MEDIA_VIDEO, 0, {{10, 10, 10, 0}}},
        {QVN_IO_SEND, QVN_MEDIA_AUDIO, 3, {{10, 10, 10, 0}}},
        {QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, 2, {{20, 20, 0, 20}}},
        {QVN_IO_RECEIVE, QVN_MEDIA_AUDIO, 2, {{10, 10, 0, 10}}},
    };
    for (const Row& r : rows) {
        qvn_strm_settings s;
        s.io_type = r.io;
        s.media_type = r.media;
        s.dev_conf.divide_count = r.divide;
        const qvn_allocation_t a = qvn_configurator_zir(s).decide_allocation_default();
        for (int i = 0; i < 4; ++i) {
            // The row's values are part of the message because this loop checks several rows
            // within one test.
            EXPECT_EQ(a.count[i], r.expected.count[i]) << "io " << r.io << " media " << r.media << " entry " << i;
        }
    }
}

TEST(BuilderDefaults, TheStreamKeepsCountsTheApplicationSet)
{
    qvn_strm strm(qvn_manager_factory_instance(), QVN_IO_RECEIVE, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, false,
                  ordinaryDev());
    // Only entry 0 is set by the application. The zeros are open places that take the receive
    // defaults, so the result is 4, 10, 0, 10; entry 2 stays 0 because receiving has no default
    // for it.
    const qvn_allocation_t mine = {{4, 0, 0, 0}};
    // The counts have to be given before set_media_conf, which builds the pipeline and so fixes
    // them.
    strm.set_sys_conf(nullptr, &mine);
    strm.set_media_conf(video(0, QVN_APP_FORMAT_10BIT_422_NETWORK));
    const qvn_allocation_t& a = strm.settings().allocation;
    EXPECT_EQ(a.count[0], 4u);
    EXPECT_EQ(a.count[1], 10u);
    EXPECT_EQ(a.count[2], 0u);
    EXPECT_EQ(a.count[3], 10u);
}

// Expected sizes come from 1920 x 1080 = 2073600 pixels: 2.5 bytes each in the network format make
// 5184000, 2 bytes in 8-bit 4:2:2 make 4147200, 1.5 in 4:2:0 make 3110400 and 4 in BGRX make
// 8294400. Audio takes 144 bytes per channel and millisecond, so eight channels of 4 ms give 4608.
TEST(UnitSize, ByMediaFormatAndInterlace)
{
    struct Row {
        const char* what;
        qvn_media_type_t media;
        qvn_media_conf_t conf;
        std::uint32_t divide;
        std::uint32_t audio_ms;
        std::uint32_t expected;  // 0: refused with QVN_ERR_BAD_ARGUMENT
    };
    qvn_media_conf_t badResolution = video(0, QVN_APP_FORMAT_8BIT_422);
    // The application's resolution is the one spoiled, as the unit size describes application
    // data; the network side remains valid.
    badResolution.video.app.resolution = static_cast<qvn_video_resolution_t>(3);
    qvn_media_conf_t uhd = video(0, QVN_APP_FORMAT_10BIT_422_NETWORK);
    uhd.video.app.resolution = QVN_RESOLUTION_3840X2160;
    // A divide count of 4 cuts the 4147200 bytes into blocks of 1036800, while 0 and 1 leave the
    // unit whole. Interlace mode 2 halves the frame to 2073600, and mode 1 does not.
    const Row rows[] = {
        {"two channels of 1 ms", QVN_MEDIA_AUDIO, audio(2), 0, 1, 288},
        {"eight channels of 4 ms", QVN_MEDIA_AUDIO, audio(8), 0, 4, 4608},
        {"10-bit network format", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_10BIT_422_NETWORK), 0, 0, 5184000},
        {"8-bit 4:2:2", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_422), 0, 0, 4147200},
        {"10-bit words", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_10BIT_422_WORDS), 0, 0, 5529600},
        {"8-bit 4:2:0 planar", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_420_PLANAR), 0, 0, 3110400},
        {"BGRX", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_BGRX), 0, 0, 8294400},
        {"UHD network format", QVN_MEDIA_VIDEO, uhd, 0, 0, 20736000},
        {"four marker blocks", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_422), 4, 0, 1036800},
        {"interlaced whole frames", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_422, 1), 0, 0, 4147200},
        {"interlaced fields", QVN_MEDIA_VIDEO, video(0, QVN_APP_FORMAT_8BIT_422, 2), 1, 0, 2073600},
        {"pass-through: the maximum", QVN_MEDIA_VIDEO, video(4, QVN_APP_FORMAT_8BIT_422), 0, 0, 1000000},
        {"resolution out of range", QVN_MEDIA_VIDEO, badResolution, 0, 0, 0},
    };
    for (const Row& r : rows) {
        qvn_dev_conf_t dev = {};
        dev.divide_count = r.divide;
        dev.audio_block_time = r.audio_ms;
        // An expected size of 0 marks the refused row, so a unit size of 0 could not be tested as
        // a valid result with this table.
        if (r.expected == 0) {
            try {
                qvn_strm_unit_size(r.media, r.conf, dev);
                ADD_FAILURE() << r.what << ": not refused";
            } catch (const qvn_exception& e) {
                EXPECT_EQ(code(e), QVN_ERR_BAD_ARGUMENT) << r.what;
            }
            continue;
        }
        EXPECT_EQ(qvn_strm_unit_size(r.media, r.conf, dev), r.expected) << r.what;
    }
}

// With two channels of 1 ms the unit is 288 bytes. A write must give exactly that or 0, so 287 and
// 289 are refused with different codes. A read needs at least 288, and a buffer of 100000 is
// accepted.
TEST(StreamSizes, WritesAreStrictReadsLenient)
{
    qvn_strm tx(qvn_manager_factory_instance(), QVN_IO_SEND, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, false, ordinaryDev());
    tx.set_media_conf(audio(2));
    qvn_strm rx(qvn_manager_factory_instance(), QVN_IO_RECEIVE, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, false,
                ordinaryDev());
    rx.set_media_conf(audio(2));
    struct Row {
        bool write;
        std::uint32_t size;
        std::uint32_t expected;
    };
    // A size check failure comes before anything waits; an accepted size
    // reaches the capsulation, whose selection is not switched on.
    const Row rows[] = {
        {true, 289, QVN_ERR_UNIT_TOO_LARGE},   {true, 287, QVN_ERR_BUFFER_TOO_SMALL},
        {true, 288, QVN_ERR_SELECT_ENDED},     {true, 0, QVN_ERR_SELECT_ENDED},
        {false, 287, QVN_ERR_BUFFER_TOO_SMALL}, {false, 100000, QVN_ERR_SELECT_ENDED},
    };
    for (const Row& r : rows) {
        qvn_media_size_v1_t size = {};
        size.size = r.size;
        bool first = false;
        try {
            // Each row ends in an exception, even when the size is accepted, so it is the code
            // that tells whether the size check or the later selection refused the call.
            if (r.write) {
                tx.write_select(&size, &first);
            } else {
                // A read has two size records: the one filled by the call and the one that states
                // the size of the caller's buffer.
                qvn_media_size_v1_t out = {};
                rx.read_select(&out, &size, &first);
            }
            ADD_FAILURE() << "size " << r.size << " passed";
        } catch (const qvn_exception& e) {
            EXPECT_EQ(code(e), r.expected) << std::hex << code(e) << std::dec << " size " << r.size;
        }
    }
}

// set_media_conf builds the pipeline, so a stream takes it once. The second call has a valid
// configuration with other channels, which shows that the refusal comes from the stream's state
// and not from its argument.
TEST(StreamLifecycle, SecondMediaConfigurationIsRefused)
{
    qvn_strm strm(qvn_manager_factory_instance(), QVN_IO_SEND, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, false,
                  ordinaryDev());
    strm.set_media_conf(audio(2));
    try {
        strm.set_media_conf(audio(4));
        ADD_FAILURE() << "rebuilt over a live pipeline";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(code(e), QVN_ERR_WRONG_STATE);
    }
}

TEST(StreamLifecycle, BadDirectionIsRefusedAtConstruction)
{
    try {
        // 2 is outside the two directions, and the refusal has to come from the constructor,
        // before any configuration is given.
        qvn_strm strm(qvn_manager_factory_instance(), static_cast<qvn_io_type_t>(2), QVN_MEDIA_VIDEO,
                      QVN_MEMORY_HOST, false, ordinaryDev());
        ADD_FAILURE() << "constructed";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(code(e), QVN_ERR_BAD_ARGUMENT);
        // Other refusals share the same error code; the check number pins down which test in the
        // code refused.
        EXPECT_EQ(e.check(), 169);
    }
}

// Elements of the rmx receive FIFOs, worked out by hand: D x whole uyvp
// frames (5184000, 20736000, 43056000 bytes) in 1200 << (entry 3 mod 32)
// bytes, doubled for interlaced video.
TEST(BuilderRmx, FrameFieldCount)
{
    struct Row {
        const char* what;
        std::uint32_t resolution, format, interlace, divide, entry3;
        std::uint32_t expected;  // elements; or the refusal below
        // Needed because the three refused rows share QVN_ERR_BAD_ARGUMENT, and the site alone
        // tells an unknown resolution from a wrong format or an overflow.
        std::int32_t site;       // 0: no refusal
    };
    // Worked through: 1200 << 10 is 1228800, less than one 5184000-byte frame, hence 0, while 1200
    // << 13 is 9830400 and holds one. With a divide count of 3 and interlace that is 3 x 1 x 2 =
    // 6. An entry of 54 shifts by 22, giving 5033164800 bytes, which is past 32 bits; 116 frames
    // of 43056000 bytes fit, and doubling makes 232.
    const Row rows[] = {
        {"default entry 3 is less than one frame", 0, 0, 0, 0, 10, 0, 0},
        {"1080, 1200 << 13 holds one frame", 0, 0, 0, 0, 13, 1, 0},
        {"divide count 3, interlaced", 0, 0, 1, 3, 13, 6, 0},
        {"2160, 1200 << 20", 1, 0, 0, 0, 20, 60, 0},
        {"shift taken modulo 32, and 1200 << 22 does not wrap", 2, 0, 2, 1, 54, 232, 0},
        {"a count beyond 32 bits", 0, 0, 1, 0xFFFFFFFFu, 31, 0, 198},
        {"unknown network resolution", 3, 0, 0, 0, 13, 0, 195},
        {"network format not raw", 0, 1, 0, 0, 13, 0, 197},
    };
    for (const Row& r : rows) {
        qvn_strm_settings s;
        s.io_type = QVN_IO_RECEIVE;
        s.media_conf = video(0, QVN_APP_FORMAT_10BIT_422_NETWORK, r.interlace);
        // The cast allows the value 3, which no known resolution has, to reach the calculation.
        s.media_conf.video.rtp.resolution = static_cast<qvn_video_resolution_t>(r.resolution);
        s.media_conf.video.rtp.format = r.format;
        s.dev_conf.divide_count = r.divide;
        s.allocation.count[3] = r.entry3;
        qvn_configurator_zir builder(s);
        // The site decides whether a refusal is expected, not the count, because 0 is also a valid
        // result in the first row.
        if (r.site == 0) {
            EXPECT_EQ(builder.calc_frame_field_num_rmx_rx(), r.expected) << r.what;
            continue;
        }
        try {
            builder.calc_frame_field_num_rmx_rx();
            ADD_FAILURE() << r.what << ": not refused";
        } catch (const qvn_exception& e) {
            EXPECT_EQ(code(e), QVN_ERR_BAD_ARGUMENT) << r.what;
            EXPECT_EQ(e.check(), r.site) << r.what;
        }
    }
}

TEST(BuilderRmx, ReceiveFifosOfExternalElements)
{
    qvn_strm_settings s;
    s.io_type = QVN_IO_RECEIVE;
    s.media_conf = video(0, QVN_APP_FORMAT_10BIT_422_NETWORK, 1);
    s.dev_conf.divide_count = 2;
    s.allocation.count[3] = 13;
    // The builder works on s itself, not on a copy: FIFOs it makes appear in s.fifos, and the
    // resolution changed further down is seen by its next call.
    qvn_configurator_zir builder(s);
    qvn_fifo* host = builder.make_fifo_c_rmx_rx();
    qvn_fifo* device = builder.make_fifo_g_rmx_rx();
    ASSERT_EQ(s.fifos.size(), 2u);
    // The settings store FIFOs by their base class, so the returned pointers are converted before
    // the comparison. The order is that of the calls.
    EXPECT_EQ(s.fifos[0].get(), static_cast<qvn_fifo_base_if*>(host));
    EXPECT_EQ(s.fifos[1].get(), static_cast<qvn_fifo_base_if*>(device));
    EXPECT_EQ(host->get_name(), "c_rmx");
    EXPECT_EQ(device->get_name(), "g_rmx");
    EXPECT_EQ(host->get_element_type(), QVN_FIFO_EXTERNAL_HOST);
    EXPECT_EQ(device->get_element_type(), QVN_FIFO_EXTERNAL_DEVICE);
    for (qvn_fifo* f : {host, device}) {
        EXPECT_EQ(f->get_row_size(), 4u) << f->get_name();  // 2 x 1 frame, interlaced
        // No element size is given for external elements, in contrast to the FIFOs in host memory
        // used elsewhere in these tests.
        EXPECT_EQ(f->get_element_size(), 0u) << f->get_name();
    }
    EXPECT_EQ(s.app_fifo_rd, nullptr) << "not an application FIFO";

    // Spoils the resolution after two successful calls. The element count has to be worked out
    // before a FIFO is added, or a failed call would leave a third one behind in the settings.
    s.media_conf.video.rtp.resolution = static_cast<qvn_video_resolution_t>(3);
    try {
        builder.make_fifo_c_rmx_rx();
        ADD_FAILURE() << "made for an unknown resolution";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(e.check(), 195);
    }
    EXPECT_EQ(s.fifos.size(), 2u) << "nothing made before the count failed";
}

// The movers of the further building operations: where each goes, its
// kind and connection (in its name), device sides, and the unit size that
// shows its formats, interlace mode and slot distance; or its refusal.
struct MoverCase {
    // Refused rows stop after site, and the remaining fields are then zero or null by aggregate
    // initialisation. They are not read, because the test returns after checking the refusal.
    const char* what;
    std::uint32_t interlace;
    std::function<void(qvn_configurator&, qvn_fifo& dst, qvn_fifo& src, qvn_encap_zir& notLaidOut,
                       qvn_decap_zir& notLaidOutSrc)>
        build;
    std::uint32_t result;  // 0 built
    std::int32_t site;
    // Tells where the mover must end up: in the list of players, which run on their own, or as the
    // single function of the stream, which the application's calls drive.
    bool player;           // else the stream function
    const char* name;
    bool dstDevice, srcDevice;
    // 0 means that the mover is not a conversion and its unit size is not looked at.
    std::uint32_t unitSize;  // conversions: destination unit bytes
};

// Lets a failing row be reported by its description, as for the pipeline cases above.
void PrintTo(const MoverCase& c, std::ostream* os)
{
    *os << c.what;
}

using Cfg = qvn_configurator;
using Dst = qvn_fifo;
using Src = qvn_fifo;
using E = qvn_encap_zir;
using D = qvn_decap_zir;

// 1080 lines of 8-bit 4:2:2 are 4147200 bytes, of uyvp 5184000; 1200-byte
// slots 1280 bytes apart add 80 bytes per slot.
const MoverCase kMovers[] = {
    {"application write spread into the row layout", 0,
     [](Cfg& c, Dst& d, Src&, E&, D&) { c.make_func_cpy_align_src(&d, true); }, 0, 0, false, "cpy:dst[d]", false,
     true, 0},
    {"spreading needs a destination that describes its rows", 0,
     [](Cfg& c, Dst&, Src&, E& e, D&) { c.make_func_cpy_align_src(&e, false); }, QVN_ERR_UNEXPECTED, 226},
    {"player spreading", 0,
     [](Cfg& c, Dst&, Src& s, E& e, D&) { c.make_player_cpy_align(QVN_MOVE_CPY_SPREAD, &e, &s); },
     QVN_ERR_UNEXPECTED, 226},
    {"player gathering needs a source that describes its rows", 0,
     [](Cfg& c, Dst& d, Src&, E&, D& dd) { c.make_player_cpy_align(QVN_MOVE_CPY_GATHER, &d, &dd); },
     QVN_ERR_UNEXPECTED, 227},
    {"player gathering", 0,
     [](Cfg& c, Dst& d, Src& s, E&, D&) { c.make_player_cpy_align(QVN_MOVE_CPY_GATHER, &d, &s); }, 0, 0, true,
     "cpy:dst[d]:src[s]", false, false, 0},
    {"application read converted from uyvp", 0,
     [](Cfg& c, Dst&, Src& s, E&, D&) { c.make_func_conv_from_uyvp_dst(false, false, &s); }, 0, 0, false,
     "conv:src[s]", false, false, 4147200},
    {"application read joined from fields", 1,
     [](Cfg& c, Dst&, Src& s, E&, D&) { c.make_func_conv_from_uyvp_dst(true, false, &s); }, 0, 0, false,
     "conv:src[s]", false, false, 4147200},
    {"fields of progressive video", 0,
     [](Cfg& c, Dst&, Src& s, E&, D&) { c.make_func_conv_from_uyvp_dst(true, false, &s); }, QVN_ERR_BAD_ARGUMENT,
     230},
    {"device destination against a host source", 0,
     [](Cfg& c, Dst&, Src& s, E&, D&) { c.make_func_conv_from_uyvp_dst(false, true, &s); }, QVN_ERR_BAD_ARGUMENT,
     220},
    {"application write to uyvp, progressive form", 1,
     [](Cfg& c, Dst& d, Src&, E&, D&) { c.make_func_conv_to_uyvp_src(&d, false); }, 0, 0, false, "conv:dst[d]",
     false, false, 5184000},
    {"application write to uyvp, slots 1280 apart", 0,
     [](Cfg& c, Dst& d, Src&, E&, D&) { c.make_func_conv_to_uyvp_rmx_src(false, &d, false); }, 0, 0, false,
     "conv:dst[d]", false, false, 5529600},
    {"application write to uyvp fields, slots 1280 apart", 1,
     [](Cfg& c, Dst& d, Src&, E&, D&) { c.make_func_conv_to_uyvp_rmx_src(true, &d, false); }, 0, 0, false,
     "conv:dst[d]", false, false, 2764800},
    {"player between given formats", 0,
     [](Cfg& c, Dst& d, Src& s, E&, D&) {
         // The destination format comes first, so the expected unit is BGRX: 2073600 pixels of 4
         // bytes, 8294400 in all.
         c.make_player_conv(QVN_APP_FORMAT_8BIT_BGRX, QVN_APP_FORMAT_8BIT_422, false, false, &d, &s);
     },
     0, 0, true, "conv:dst[d]:src[s]", false, false, 8294400},
    {"player between given formats into fields", 2,
     [](Cfg& c, Dst& d, Src& s, E&, D&) {
         // The first flag asks for fields at the destination, so a unit is half of the
         // 5184000-byte network frame, 2592000.
         c.make_player_conv(QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_8BIT_422, true, false, &d, &s);
     },
     0, 0, true, "conv:dst[d]:src[s]", false, false, 2592000},
    {"player to and from fields at once", 1,
     [](Cfg& c, Dst& d, Src& s, E&, D&) {
         // Both flags are set, one for fields at the destination and one for fields at the source.
         // The combination is refused even though the video is interlaced.
         c.make_player_conv(QVN_APP_FORMAT_8BIT_422, QVN_APP_FORMAT_10BIT_422_NETWORK, true, true, &d, &s);
     },
     QVN_ERR_BAD_ARGUMENT, 231},
    {"player to uyvp, progressive form", 2,
     [](Cfg& c, Dst& d, Src& s, E&, D&) { c.make_player_conv_to_uyvp(&d, &s); }, 0, 0, true, "conv:dst[d]:src[s]",
     false, false, 5184000},
    {"player to uyvp fields, slots 1280 apart", 2,
     [](Cfg& c, Dst& d, Src& s, E&, D&) { c.make_player_conv_to_uyvp_rmx(true, &d, &s); }, 0, 0, true,
     "conv:dst[d]:src[s]", false, false, 2764800},
    {"JPEG XS encoder side", 0, [](Cfg& c, Dst& d, Src& s, E&, D&) { c.make_player_jxsv_enc(&d, &s); }, 0, 0, true,
     "jxsv:dst[d]:src[s]", false, false, 0},
    {"JPEG XS decoder side", 0, [](Cfg& c, Dst& d, Src& s, E&, D&) { c.make_player_jxsv_dec(&d, &s); }, 0, 0, true,
     "jxsv:dst[d]:src[s]", false, false, 0},
};

// Makes a small FIFO of four 64-byte elements in host memory. Its name matters most, because the
// movers put it into their own name, where the tests look for it.
std::unique_ptr<qvn_fifo> hostFifo(const char* name)
{
    auto f = std::make_unique<qvn_fifo>(QVN_FIFO_RESET_BOTH);
    f->set_name(name);
    f->set_element_type(QVN_FIFO_HOST0);
    f->config_size(64);
    f->set_row_size(4);
    return f;
}

class BuilderMovers : public testing::TestWithParam<MoverCase> {};

// Each row builds one mover on a fresh set of settings and then checks where it was stored, what
// it is connected to and how large its unit is.
TEST_P(BuilderMovers, MakeTheMoverOrRefuse)
{
    const MoverCase& c = GetParam();
    qvn_strm_settings s;
    s.io_type = QVN_IO_RECEIVE;
    // The application format is 8-bit 4:2:2, so conversions towards the application have a
    // 4147200-byte unit unless the row names other formats.
    s.media_conf = video(0, QVN_APP_FORMAT_8BIT_422, c.interlace);
    qvn_configurator_zir builder(s);
    // The test owns both FIFOs and hands them over by reference, which is why the builder's own
    // list has to stay empty.
    auto dst = hostFifo("d");
    auto src = hostFifo("s");
    // Neither capsulation is configured, so they have no row layout to offer. The rows on
    // spreading and gathering use them to provoke their refusals.
    qvn_encap_zir encap;
    qvn_decap_zir decap;
    try {
        c.build(builder, *dst, *src, encap, decap);
        ASSERT_EQ(c.result, 0u) << "built";
    } catch (const qvn_exception& e) {
        ASSERT_EQ(code(e), c.result) << std::hex << code(e) << std::dec << " site " << e.check();
        // Both the code and the site are compared, since the same code is used for different
        // refusals: a mover without a row layout at its destination fails at 226, one without it
        // at its source at 227.
        EXPECT_EQ(e.check(), c.site);
        return;
    }
    qvn_move* m = nullptr;
    if (c.player) {
        // A player must not also be set as the stream's function, and the other branch checks the
        // reverse, so a mover is found in exactly one place.
        ASSERT_EQ(s.players.size(), 1u);
        EXPECT_EQ(s.func, nullptr);
        m = dynamic_cast<qvn_move*>(s.players[0].get());
    } else {
        EXPECT_TRUE(s.players.empty());
        m = dynamic_cast<qvn_move*>(s.func.get());
    }
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(s.fifos.empty());
    // The name holds just the connected ends. An application write has no source FIFO and is
    // therefore called cpy:dst[d], while a player between two FIFOs shows both.
    EXPECT_EQ(m->get_name(), c.name);
    EXPECT_EQ(m->dst_is_device(), c.dstDevice);
    EXPECT_EQ(m->src_is_device(), c.srcDevice);
    if (c.unitSize != 0) {
        auto* conv = dynamic_cast<qvn_move_conv*>(m);
        ASSERT_NE(conv, nullptr);
        // The slot distance shows up in this size: 5184000 bytes fill 4320 slots of 1200 bytes,
        // and at 1280 bytes apart they take 5529600. One field has 2160 slots and takes 2764800.
        EXPECT_EQ(conv->unit_size(), c.unitSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, BuilderMovers, testing::ValuesIn(kMovers),
                         [](const testing::TestParamInfo<MoverCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p != '\0'; ++p) {
                                 // Same replacement as for the pipeline cases: "player spreading"
                                 // becomes player_spreading.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The two JPEG XS sides differ in what they pass: the decoder side waits
// for a whole unit and is then in step, the encoder side passes at once.
TEST(BuilderMovers, JpegXsSidesAreEncoderAndDecoder)
{
    // The same input goes through both sides, each with its own settings and FIFOs, so a
    // difference in synced can only come from the side that was built.
    for (const bool encoder : {true, false}) {
        qvn_strm_settings s;
        s.io_type = QVN_IO_SEND;
        s.media_conf = video(1, QVN_APP_FORMAT_8BIT_422);
        qvn_configurator_zir builder(s);
        auto dst = hostFifo("d");
        auto src = hostFifo("s");
        if (encoder) {
            builder.make_player_jxsv_enc(dst.get(), src.get());
        } else {
            builder.make_player_jxsv_dec(dst.get(), src.get());
        }
        ASSERT_EQ(s.players.size(), 1u);
        auto* m = dynamic_cast<qvn_move_jxsv*>(s.players[0].get());
        ASSERT_NE(m, nullptr);
        // The mover and both FIFOs are started before the write, and play is then called directly,
        // without a manager thread, so the outcome does not depend on timing.
        m->start();
        dst->start();
        src->start();
        const qvn_read_status_t whole{6, 0};
        src->write_start();
        // The status is written between write_start and write_end, so it travels with this 16-byte
        // unit, which fits the 64-byte element.
        src->write_status(&whole);
        src->write_end(16);
        // Both sides report work done for this unit, so the return value cannot tell them apart;
        // synced does, being true for the decoder side alone.
        EXPECT_TRUE(m->play(0));
        EXPECT_EQ(m->synced(), !encoder) << (encoder ? "encoder" : "decoder");
    }
}

}  // namespace
