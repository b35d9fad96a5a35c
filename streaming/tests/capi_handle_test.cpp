// The handle layer over stream doubles: refusals in their fixed order, the
// records it builds for the stream, and what it forwards.

#include "streaming/core/api/qvn_stream_api.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "streaming/tests/capi_stream_double.h"

namespace {

using capi_test::DoubleLibrary;

// Only the video part is filled and the rest stays zero. The 3.5 bits per pixel matter to the JPEG
// XS test, which looks for an offset added to them.
qvn_media_conf_t videoConf(std::uint32_t format)
{
    qvn_media_conf_t conf{};
    conf.video.rtp.format = format;
    conf.video.rtp.frame_rate = QVN_FRAME_RATE_50P;
    conf.video.rtp.bits_per_pixel = 3.5f;
    return conf;
}

// Uses EXPECT_EQ because the fatal ASSERT macros need a function returning void. After a failed
// creation the caller therefore still gets h back, possibly null. The null CPU record limits this
// helper to the send and receive directions, the two that have defaults.
qvn_handle_t makeHandle(std::uint32_t id, qvn_io_type_t io, qvn_media_type_t media,
                        qvn_memory_mode_t memory = QVN_MEMORY_HOST)
{
    qvn_handle_t h = nullptr;
    EXPECT_EQ(qvn_create_v1(id, &h, io, media, memory, nullptr, nullptr, false), QVN_SUCCESS);
    return h;
}

// Uses three handles, one for each state a call can meet: fresh has no stream, configured has a
// stream that was not started, and started is running. The expected code tells which check answers
// first.
TEST(CapiHandle, RefusalsFollowTheCheckOrder)
{
    DoubleLibrary lib;
    ASSERT_EQ(lib.opened, QVN_SUCCESS);
    qvn_handle_t fresh = makeHandle(1, QVN_IO_SEND, QVN_MEDIA_VIDEO);
    qvn_handle_t configured = makeHandle(2, QVN_IO_SEND, QVN_MEDIA_VIDEO);
    const qvn_media_conf_t conf = videoConf(0);
    ASSERT_EQ(qvn_set_media_conf_v1(configured, &conf), QVN_SUCCESS);
    qvn_handle_t started = makeHandle(3, QVN_IO_RECEIVE, QVN_MEDIA_AUDIO);
    ASSERT_EQ(qvn_set_media_conf_v1(started, &conf), QVN_SUCCESS);
    ASSERT_EQ(qvn_start_v1(started), QVN_SUCCESS);

    qvn_sys_conf_t sys{};
    qvn_ip_conf_v1_t ip{};
    bool flag = false;
    qvn_status_t status{};
    qvn_media_size_v1_t size{};
    // The calls are stored as functions and run one by one in the loop below, where the name of
    // the row is printed on a mismatch.
    struct Case {
        std::string what;
        std::function<qvn_result_t()> call;
        qvn_result_t expected;
    };
    const Case cases[] = {
        {"start null", [] { return qvn_start_v1(nullptr); }, QVN_ERR_BAD_ID},
        {"start without stream", [&] { return qvn_start_v1(fresh); }, QVN_ERR_BAD_ID},
        {"stop without stream", [&] { return qvn_stop_v1(fresh); }, QVN_ERR_BAD_ID},
        {"stop not started", [&] { return qvn_stop_v1(configured); }, QVN_ERR_NOT_STARTED},
        {"start twice", [&] { return qvn_start_v1(started); }, QVN_ERR_ALREADY_STARTED},
        {"sys conf while started", [&] { return qvn_set_sys_conf(started, &sys); }, QVN_ERR_ALREADY_STARTED},
        {"media conf while started", [&] { return qvn_set_media_conf_v1(started, &conf); }, QVN_ERR_ALREADY_STARTED},
        {"ip conf while started", [&] { return qvn_set_ip_conf_v1(started, &ip); }, QVN_ERR_ALREADY_STARTED},
        {"divide while started", [&] { return qvn_set_mbit_divide_mode(started, 2); }, QVN_ERR_ALREADY_STARTED},
        {"ip conf without stream", [&] { return qvn_set_ip_conf_v1(fresh, &ip); }, QVN_ERR_BAD_ID},
        {"status without stream", [&] { return qvn_get_status_v1(fresh, &status, false); }, QVN_ERR_BAD_ID},
        {"is started without stream", [&] { return qvn_is_started_v1(fresh, &flag); }, QVN_SUCCESS},
        {"sys conf read without stream", [&] { return qvn_get_sys_conf(fresh, &sys); }, QVN_SUCCESS},
        {"write select on a receiver", [&] { return qvn_write_select_v1(started, &size, nullptr); }, QVN_ERR_BAD_ID},
        {"read select on a sender", [&] { return qvn_read_select_v1(configured, &size, nullptr, nullptr); },
         QVN_ERR_BAD_ID},
        {"null record to read into", [&] { return qvn_get_sys_conf(fresh, nullptr); }, QVN_ERR_BAD_ARGUMENT},
        {"null dev conf is accepted", [&] { return qvn_set_dev_conf(nullptr, nullptr); }, QVN_SUCCESS},
        {"delete null", [] { return qvn_delete_v1(nullptr); }, QVN_ERR_BAD_ID},
    };
    // The rows can share the handles because none of them moves a handle to another state: starts,
    // stops and setters on them are refused, and the rest only read. A new row that succeeds in
    // changing a handle would affect the rows after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // started is deleted without being stopped first, and the delete is still expected to succeed.
    for (qvn_handle_t h : {fresh, configured, started}) {
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

// Closes the library under a configured handle, checks the refusals, then opens it again and uses
// the same handle. The handle and its stream outlive the close.
TEST(CapiHandle, ClosedLibraryRefusesEveryCallButTheNullSetters)
{
    qvn_handle_t h = nullptr;
    {
        DoubleLibrary lib;
        ASSERT_EQ(lib.opened, QVN_SUCCESS);
        h = makeHandle(4, QVN_IO_SEND, QVN_MEDIA_AUDIO);
        const qvn_media_conf_t conf{};
        ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
        ASSERT_EQ(qvn_close(), QVN_SUCCESS);
        // The handle has a stream and could be started, so the refusal comes from the closed
        // library alone.
        EXPECT_EQ(qvn_start_v1(h), QVN_ERR_NOT_OPEN);
        EXPECT_EQ(qvn_delete_v1(h), QVN_ERR_NOT_OPEN);  // the handle stays
        // A null record is accepted before the library is even checked for being open, so this
        // setter succeeds where the other calls are refused.
        EXPECT_EQ(qvn_set_dev_conf(h, nullptr), QVN_SUCCESS);
        qvn_handle_t other = nullptr;
        EXPECT_EQ(qvn_create_v1(5, &other, QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, nullptr, nullptr, false),
                  QVN_ERR_NOT_OPEN);
        // Needed before the cleanup as well: the delete above was refused, so the handle still
        // exists.
        ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS);
        // Opened again, the handle made before the close works again.
        EXPECT_EQ(qvn_start_v1(h), QVN_SUCCESS);
        EXPECT_EQ(qvn_stop_v1(h), QVN_SUCCESS);
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

// Without a CPU record the defaults depend on the direction: a sender gets cores -1 and 0, a
// receiver -1 and -1. A direction of 2 has no defaults, so creation fails; with a record it
// passes, and the refusal comes only from the media configuration.
TEST(CapiHandle, CreationDefaultsTheCpuRecordByDirection)
{
    DoubleLibrary lib;
    struct Case {
        // A plain int, so that the table can hold 2, which is neither direction. It is cast at the
        // call.
        int io;
        bool withCpu;
        qvn_result_t expected;
        int core0;
        int core1;
    } cases[] = {
        {QVN_IO_SEND, false, QVN_SUCCESS, -1, 0},
        {QVN_IO_RECEIVE, false, QVN_SUCCESS, -1, -1},
        {2, false, QVN_ERR_BAD_ARGUMENT, 0, 0},
        {2, true, QVN_SUCCESS, 7, 8},
    };
    for (const Case& c : cases) {
        const qvn_cpu_affinity_t cpu{{7, 8}};
        qvn_handle_t h = nullptr;
        EXPECT_EQ(qvn_create_v1(9, &h, static_cast<qvn_io_type_t>(c.io), QVN_MEDIA_AUDIO, QVN_MEMORY_HOST,
                                c.withCpu ? &cpu : nullptr, nullptr, false),
                  c.expected)
            << c.io;
        // A refused creation leaves the handle null, so there is nothing to configure or delete.
        if (h == nullptr) {
            continue;
        }
        const qvn_media_conf_t conf{};
        if (c.io == QVN_IO_SEND || c.io == QVN_IO_RECEIVE) {
            ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
            // The record is read from the stream double, which shows that the defaults travel from
            // the handle to the stream. Id 9 can serve every row because each handle is deleted
            // before the next is made.
            EXPECT_EQ(lib.streamOf(9)->cpu.core[0], c.core0);
            EXPECT_EQ(lib.streamOf(9)->cpu.core[1], c.core1);
        } else {
            // A handle of another direction has no stream kind.
            EXPECT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_ERR_BAD_ARGUMENT);
        }
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

// Format 2 goes in with 3.5 bits per pixel. It reads back as format 0 with 103.5, so the added 100
// is what marks such a stream for the reader.
TEST(CapiHandle, JpegXsOnTheCardReadsBackAsFormatZeroAndBitsPlus100)
{
    DoubleLibrary lib;
    qvn_handle_t h = makeHandle(11, QVN_IO_SEND, QVN_MEDIA_VIDEO);
    const qvn_media_conf_t conf = videoConf(2);
    ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
    qvn_media_conf_t back{};
    ASSERT_EQ(qvn_get_media_conf_v1(h, &back), QVN_SUCCESS);
    EXPECT_EQ(back.video.rtp.format, 0u);
    EXPECT_FLOAT_EQ(back.video.rtp.bits_per_pixel, 103.5f);
    EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
}

// Each row sets the same divide mode of 3 and its own block time, then checks what the stream
// receives. Only video with application format 0 gets the 3; other rows get 0. The block time
// survives only for audio and only when it is not zero: 4 stays 4, while 0, or the 9 given for
// ancillary data, becomes 16.
TEST(CapiHandle, DeviceConfigurationBuiltByMediaType)
{
    DoubleLibrary lib;
    struct Case {
        qvn_media_type_t media;
        std::uint32_t appFormat;
        std::uint32_t blockTime;
        std::uint8_t queue;
        std::uint32_t divide;
        std::uint32_t block;
    } cases[] = {
        {QVN_MEDIA_VIDEO, 0, 0, 1, 3, 16},  // divide mode reaches unconverted video
        {QVN_MEDIA_VIDEO, 1, 0, 1, 0, 16},  // not converted video
        {QVN_MEDIA_AUDIO, 0, 0, 1, 0, 16},  // block time 0 becomes 16
        {QVN_MEDIA_AUDIO, 0, 4, 1, 0, 4},
        {QVN_MEDIA_ANC, 0, 9, 0, 0, 16},
        {QVN_MEDIA_JPEGXS, 0, 9, 0, 0, 16},
    };
    std::uint32_t id = 20;
    for (const Case& c : cases) {
        // Each row gets an id of its own, 21 to 26, so streamOf cannot return the stream of an
        // earlier row.
        ++id;
        // Asks for device memory on purpose: no device configuration is ever set here, so the
        // stream must end up with host memory.
        qvn_handle_t h = makeHandle(id, QVN_IO_RECEIVE, c.media, QVN_MEMORY_DEVICE1);
        qvn_sys_conf_t sys{};
        sys.device_flag = 5;
        // These settings must come before the media configuration, which creates the stream and
        // passes them on.
        ASSERT_EQ(qvn_set_sys_conf(h, &sys), QVN_SUCCESS);
        ASSERT_EQ(qvn_set_mbit_divide_mode(h, 3), QVN_SUCCESS);
        ASSERT_EQ(qvn_set_audio_block_time(h, c.blockTime), QVN_SUCCESS);
        qvn_media_conf_t conf{};
        conf.video.app.format = static_cast<qvn_video_app_format_t>(c.appFormat);
        ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS) << id;
        // A stream exists only after the media configuration. The assertion below guards the
        // dereferences that follow.
        const auto s = lib.streamOf(id);
        ASSERT_TRUE(s) << id;
        EXPECT_EQ(s->devConf.stream_id, id);
        EXPECT_EQ(s->devConf.device_flag, 5);
        EXPECT_EQ(s->devConf.host_conversion, 1);
        EXPECT_EQ(s->devConf.queue_flag, c.queue) << id;
        EXPECT_EQ(s->devConf.divide_count, c.divide) << id;
        EXPECT_EQ(s->devConf.audio_block_time, c.block) << id;
        EXPECT_EQ(s->memoryMode, QVN_MEMORY_HOST) << "forced without a device configuration";
        qvn_dev_conf_t dev{};
        // The application set no device configuration, yet the handle returns the one built for
        // the stream, with the block time already adjusted.
        ASSERT_EQ(qvn_get_dev_conf(h, &dev), QVN_SUCCESS);
        EXPECT_EQ(dev.audio_block_time, c.block);
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

// Creation accepts every combination here, even media type 4; the refusal comes with the media
// configuration. Without a device configuration the JPEG XS row succeeds, while with one the same
// media type is refused. Ancillary data is refused with a different code, and video is accepted.
TEST(CapiHandle, MemoryModeTwoRefusedForSoftwareStreamsOnlyWithADeviceConfiguration)
{
    DoubleLibrary lib;
    struct Case {
        qvn_media_type_t media;
        bool devConf;
        qvn_result_t expected;
    } cases[] = {
        {QVN_MEDIA_JPEGXS, true, QVN_ERR_BAD_ARGUMENT},
        {QVN_MEDIA_JPEGXS, false, QVN_SUCCESS},
        {QVN_MEDIA_ANC, true, QVN_ERR_NOT_SUPPORTED},
        {QVN_MEDIA_VIDEO, true, QVN_SUCCESS},
        {static_cast<qvn_media_type_t>(4), true, QVN_ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        qvn_handle_t h = makeHandle(40, QVN_IO_SEND, c.media, QVN_MEMORY_DEVICE2);
        // An all-zero record is enough: what counts is that a device configuration was set, not
        // what it holds.
        if (c.devConf) {
            const qvn_dev_conf_t dev{};
            ASSERT_EQ(qvn_set_dev_conf(h, &dev), QVN_SUCCESS);
        }
        const qvn_media_conf_t conf{};
        EXPECT_EQ(qvn_set_media_conf_v1(h, &conf), c.expected) << c.media << " " << c.devConf;
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

// Configuring the media again is allowed while the stream is not started. It destroys the old
// stream and makes a new one under the same id.
TEST(CapiHandle, SecondMediaConfigurationReplacesTheStream)
{
    DoubleLibrary lib;
    qvn_handle_t h = makeHandle(50, QVN_IO_SEND, QVN_MEDIA_AUDIO);
    const qvn_media_conf_t conf{};
    ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
    // Fetched before the second configuration, because streamOf(50) returns the replacement
    // afterwards.
    const auto first = lib.streamOf(50);
    ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
    EXPECT_TRUE(first->destroyed);
    EXPECT_NE(lib.streamOf(50), first);
    EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    // The double can still be looked up after the handle is gone, which is how the test sees that
    // the delete destroyed the second stream too.
    EXPECT_TRUE(lib.streamOf(50)->destroyed);
}

// Plants one failure in the media configuration and one in the start. The first leaves the handle
// without a stream, the second leaves it with a stream that is not started, and in both cases the
// handle can still be used.
TEST(CapiHandle, StreamFailuresAreReturnedAndLeaveTheHandleUsable)
{
    DoubleLibrary lib;
    qvn_handle_t h = makeHandle(60, QVN_IO_SEND, QVN_MEDIA_AUDIO);
    const qvn_media_conf_t conf{};
    lib.nextFailMediaConf = QVN_ERR_DEVICE_FAILED;
    EXPECT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_ERR_DEVICE_FAILED);
    EXPECT_EQ(qvn_start_v1(h), QVN_ERR_BAD_ID) << "no stream object after a failed configuration";
    // Cleared so that the second configuration succeeds. The start failure is planted before that
    // call because the call creates the stream that will be started.
    lib.nextFailMediaConf = QVN_SUCCESS;
    lib.nextFailStart = QVN_ERR_NOT_CONFIGURED;
    ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
    EXPECT_EQ(qvn_start_v1(h), QVN_ERR_NOT_CONFIGURED);
    // Begins as true, so the false below must have been written by the call.
    bool started = true;
    ASSERT_EQ(qvn_is_started_v1(h, &started), QVN_SUCCESS);
    EXPECT_FALSE(started);
    EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
}

// Follows one unit in each direction. The sender's bytes must arrive in the double's list of
// written units, and a unit pushed into the receiver's double must come out through select and
// read.
TEST(CapiHandle, SelectsReadsAndWritesReachTheStream)
{
    DoubleLibrary lib;
    qvn_handle_t tx = makeHandle(70, QVN_IO_SEND, QVN_MEDIA_AUDIO);
    qvn_handle_t rx = makeHandle(71, QVN_IO_RECEIVE, QVN_MEDIA_AUDIO);
    const qvn_media_conf_t conf{};
    // Selection is switched on last, once the stream exists and runs, and here the call succeeds.
    for (qvn_handle_t h : {tx, rx}) {
        ASSERT_EQ(qvn_set_media_conf_v1(h, &conf), QVN_SUCCESS);
        ASSERT_EQ(qvn_start_v1(h), QVN_SUCCESS);
        ASSERT_EQ(qvn_enable_select_v1(h, true), QVN_SUCCESS);
    }
    std::uint8_t data[4] = {1, 2, 3, 4};
    qvn_media_size_v1_t size{};
    size.size = 4;
    ASSERT_EQ(qvn_write_select_v1(tx, &size, nullptr), QVN_SUCCESS);
    // The second field, 456, is the one the stream must receive as its RTP time.
    const qvn_time_info_t time{123, 456, 0};
    const qvn_media_v1_t media{data, 0};
    ASSERT_EQ(qvn_write_v1(tx, &time, &media, &size), QVN_SUCCESS);
    ASSERT_EQ(lib.streamOf(70)->written.size(), 1u);
    EXPECT_EQ(lib.streamOf(70)->written[0].rtp, 456u);
    EXPECT_EQ(lib.streamOf(70)->written[0].buffers[0], std::vector<std::uint8_t>(data, data + 4));

    // Nothing has been pushed yet, so the select runs into its time limit. That also shows that
    // the success further down comes from the pushed unit.
    EXPECT_EQ(qvn_read_select_v1(rx, &size, nullptr, nullptr), QVN_ERR_TIMEOUT);
    // Three bytes rather than four, so the size reported by the select cannot be the 4 left over
    // from the write.
    capi_test::Unit unit;
    unit.rtp = 99;
    unit.buffers = {{9, 8, 7}};
    unit.status = {5, 1};
    lib.streamOf(71)->push(unit);
    ASSERT_EQ(qvn_read_select_v1(rx, &size, nullptr, nullptr), QVN_SUCCESS);
    EXPECT_EQ(size.size, 3u);
    // Holds exactly the 3 bytes announced by the select. The read copies into this caller-owned
    // buffer, and its last byte is checked below.
    std::uint8_t out[3] = {};
    qvn_media_v1_t into{out, 0};
    std::uint32_t rtp = 0;
    qvn_read_status_t st{};
    ASSERT_EQ(qvn_read_with_status(rx, &rtp, &into, &size, nullptr, &st), QVN_SUCCESS);
    EXPECT_EQ(rtp, 99u);
    // The unit was pushed with status {5, 1}, and the second value must come back as the missing
    // count.
    EXPECT_EQ(st.missing, 1u);
    EXPECT_EQ(out[2], 7);
    // Switching selection off turns the next select into an ended one rather than a timeout,
    // although the stream is still started.
    ASSERT_EQ(qvn_enable_select_v1(rx, false), QVN_SUCCESS);
    EXPECT_EQ(qvn_read_select_v1(rx, &size, nullptr, nullptr), QVN_ERR_SELECT_ENDED);
    qvn_status_t status{};
    ASSERT_EQ(qvn_get_status_v1(tx, &status, true), QVN_SUCCESS);
    EXPECT_EQ(status.values[0], 1u);
    // Both streams are still running, so the stops must succeed before the handles are deleted.
    for (qvn_handle_t h : {tx, rx}) {
        EXPECT_EQ(qvn_stop_v1(h), QVN_SUCCESS);
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

}  // namespace
