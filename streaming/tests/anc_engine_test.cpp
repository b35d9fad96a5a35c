// The ancillary-data engine against substitute card callables: rings in
// test memory, index registers and time the test sets, descriptor
// submissions recorded.
#include "streaming/zir/anc/zir_anc_macOS.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "streaming/core/time/qvn_time.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
// Times in this file are counted in nanoseconds; dividing by this gives whole seconds, and the
// remainder is the nanosecond part.
constexpr std::uint64_t kNs = 1000000000ull;
// Bit 22 of an entry's first word and bit 47 of its second word are marks the engine leaves once
// it has handled the entry. They don't overlap the pipe, queue and id fields the substitute card
// writes, so tests can poll for them in ring memory.
constexpr std::uint64_t kConsumed0 = 1ull << 22;
constexpr std::uint64_t kConsumed1 = 1ull << 47;

// Stands in for the hardware: the test moves the ring indices and fills entries, and the engine
// reaches both through the callables that attach() registers. A ring entry is two 64-bit words,
// hence vectors of 2 * entries. The members the engine's threads touch are atomic or guarded by
// the mutex.
struct Card {
    explicit Card(std::uint32_t entries) : n(entries), tx(2 * entries), rx(2 * entries) {}

    const std::uint32_t n;
    alignas(16) std::vector<std::uint64_t> tx;
    alignas(16) std::vector<std::uint64_t> rx;
    std::atomic<std::uint32_t> txIndex{0};
    std::atomic<std::uint32_t> rxIndex{0};
    std::atomic<std::uint64_t> txIndexReads{0};
    // The value of txIndexReads when the latest submission arrived. A test can compare the two to
    // tell how often the engine has looked at the ring since then.
    std::atomic<std::uint64_t> txIndexReadsAtSubmission{0};  // at the last one
    // Starts at 999.999 s, one millisecond before the whole second the tests base their pulses on.
    // It doesn't run by itself, so the engine sees the same time until a test stores another.
    std::atomic<std::uint64_t> now{1000 * kNs - 1000000};
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::vector<std::vector<std::uint64_t>> submissions;  // guarded by mutex

    // The callables capture this card by pointer, so the card has to outlive the engine. The tests
    // get that by declaring the card before the engine.
    void attach(zir_anc_macOS_base& engine)
    {
        engine.register_func_read_pci([this](std::uint64_t offset, std::uint64_t* value) {
            if (offset == kAncTxIndexRegister) {
                // Each read is counted, since the write-back test needs proof that the engine
                // looked at the ring. The index travels in the top 16 bits, so index 2 is returned
                // as 2 << 48.
                ++txIndexReads;
                *value = static_cast<std::uint64_t>(txIndex.load()) << 48;
            } else if (offset == kAncRxIndexRegister) {
                *value = static_cast<std::uint64_t>(rxIndex.load()) << 48;
            } else {
                // Any other register is an error, so a read from an unexpected offset fails
                // instead of yielding a plausible zero.
                return -1;
            }
            return 0;
        });
        engine.register_func_get_epoch_time([this](std::uint64_t* t) {
            *t = now.load();
            return 0;
        });
        engine.register_func_set_descriptor([this](bool, std::uint32_t& count, std::uint64_t* d) {
            // Refuses 255 descriptors or more in one call, the limit the engine has to split its
            // passes for. The refuse flag lets a test force the same answer for a small
            // submission.
            if (count >= 255 || refuse) {
                return -1;
            }
            std::lock_guard<std::mutex> hold(mutex);
            // Each descriptor is two words, so a submission of two descriptors is recorded as four
            // words: address, then the packed word, twice.
            submissions.emplace_back(d, d + 2 * count);
            // Stored while the submission is still being made, so reads counted beyond this value
            // happened after it.
            txIndexReadsAtSubmission = txIndexReads.load();
            return 0;
        });
        engine.register_func_wrtie_pci([](std::uint64_t, std::uint32_t&) { return 0; });
    }

    // Returns a copy made under the lock, so the caller can walk it while the engine goes on
    // submitting.
    std::vector<std::vector<std::uint64_t>> taken()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return submissions;
    }
    // Sums over all submissions, so a test can wait for a number of descriptors without knowing
    // how the engine divided them.
    std::size_t descriptorsSubmitted()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::size_t total = 0;
        for (const auto& s : submissions) {
            total += s.size() / 2;
        }
        return total;
    }

    // The card writes a TX write-back for (pipe, id) and raises vector 52.
    void retire(zir_anc_macOS_base& engine, std::uint8_t pipe, std::uint16_t id)
    {
        writeBack(pipe, id);
        // writeBack() has already moved txIndex on, so the engine is handed the index one past the
        // new entry.
        engine.wakeup_thread_writebackTX(txIndex.load());
    }
    // The same without the interrupt: the card's vector 52 is not enabled.
    void writeBack(std::uint8_t pipe, std::uint16_t id)
    {
        // Only the test moves this index, so a plain load followed by a store at the end is
        // enough; two threads calling this at once would write the same entry.
        const std::uint32_t i = txIndex.load();
        // The engine's write-back thread may be reading these words.
        std::atomic_ref<std::uint64_t>(tx[2 * i]).store(
            (static_cast<std::uint64_t>(pipe) << 24) | (static_cast<std::uint64_t>(id) << 32),
            std::memory_order_release);
        std::atomic_ref<std::uint64_t>(tx[2 * i + 1]).store(64, std::memory_order_release);
        // Moved only after both words are stored. An engine thread that sees the new index
        // therefore finds a complete entry behind it.
        txIndex = (i + 1) % n;
    }
    // The card writes an RX write-back for (pipe, slot id, queue).
    void receive(std::uint8_t pipe, std::uint16_t id, bool second)
    {
        // Nothing here checks for a full ring. With 8 entries the ninth call writes entry 0 again,
        // so the caller must first wait until the engine has marked it.
        const std::uint32_t i = rxIndex.load();
        // The engine's threads read and mark these words meanwhile.
        std::atomic_ref<std::uint64_t>(rx[2 * i]).store(
            (static_cast<std::uint64_t>(pipe) << 24) | (static_cast<std::uint64_t>(id) << 32) |
                (second ? (1ull << 23) : 0),
            std::memory_order_release);
        std::atomic_ref<std::uint64_t>(rx[2 * i + 1]).store(100, std::memory_order_release);
        // As on the transmit side, the index is published last, so a polling thread doesn't pick
        // up a half-written entry.
        rxIndex = (i + 1) % n;
    }
};

// Gives the engine raw pointers into the card's vectors, which must not be resized or destroyed
// while the engine lives. The callables are registered before configuration() runs, so that
// register and time access is in place by then.
std::unique_ptr<zir_anc_macOS_base> makeEngine(Card& card)
{
    auto engine = std::make_unique<zir_anc_macOS_base>(reinterpret_cast<volatile std::uint8_t*>(card.tx.data()),
                                                       reinterpret_cast<volatile std::uint8_t*>(card.rx.data()),
                                                       card.n, card.n);
    card.attach(*engine);
    engine->configuration();
    return engine;
}

// A frame pulse of the 50p bit (10) at TAI `t`.
void pulse50(zir_anc_macOS_base& engine, std::uint64_t t)
{
    // The second word is the mask of frame-rate bits and the third the pulse time, with seconds in
    // the upper 32 bits and nanoseconds in the lower. 1000.005 s becomes 1000 << 32 | 5000000.
    std::uint64_t args[16] = {6, 1u << 10, ((t / kNs) << 32) | (t % kNs)};
    engine.wakeup_thread_freqThread(args);
}

// The second word of a submitted descriptor holds the id in bits 0-15, the pipe from bit 24 and
// the length from bit 32; this keeps only the id.
std::uint16_t idOf(std::uint64_t word1)
{
    return static_cast<std::uint16_t>(word1 & 0xFFFF);
}

// Checks the rate tables in both directions. A mask of 0 means the rate has no pulse bit, as with
// the three interlaced rows.
TEST(QvnAnc, RateTables)
{
    struct Row {
        qvn_frame_rate_t rate;
        std::uint64_t period;
        std::uint32_t mask;
    } rows[] = {{QVN_FRAME_RATE_50I, 40000000, 0},       {QVN_FRAME_RATE_59_94I, 33366666, 0},
                {QVN_FRAME_RATE_60I, 33333333, 0},       {QVN_FRAME_RATE_50P, 20000000, 0x400},
                {QVN_FRAME_RATE_59_94P, 16683333, 0x800}, {QVN_FRAME_RATE_60P, 16666666, 0x1000},
                {QVN_FRAME_RATE_90P, 11111111, 0x20000}, {QVN_FRAME_RATE_96P, 10416666, 0x40000},
                {QVN_FRAME_RATE_100P, 10000000, 0x80000}, {QVN_FRAME_RATE_120P, 8333333, 0x100000}};
    for (const Row& r : rows) {
        EXPECT_EQ(zir_anc_macOS_base::period_ns(r.rate), r.period) << r.rate;
        EXPECT_EQ(zir_anc_macOS_base::get_bit_positon_epcpls(r.rate), r.mask) << r.rate;
        // Three rates share mask 0, so the reverse look-up has no single answer for it and is left
        // out.
        if (r.mask != 0) {
            EXPECT_EQ(zir_anc_macOS_base::get_qvn_framerate(r.mask), r.rate);
        }
    }
    // Bit 3 belongs to none of the rows above, yet the reverse look-up answers 48P for it.
    EXPECT_EQ(zir_anc_macOS_base::get_qvn_framerate(1u << 3), QVN_FRAME_RATE_48P);
    std::uint32_t position = 99;
    // With no bit set the result is 0 and the position is left untouched, which the odd starting
    // value 99 makes visible.
    EXPECT_EQ(extract_bit_positions(0, position), 0u);
    EXPECT_EQ(position, 99u);
    // 0x20400 has bits 10 and 17 set. The lowest one is returned, as the mask 0x400 and as
    // position 10.
    EXPECT_EQ(extract_bit_positions(0x20400, position), 0x400u);
    EXPECT_EQ(position, 10u);
}

// The thread for a rate must live as long as one send pipe uses it. Removing receive pipe 3 and
// send pipe 1 leaves pipe 2, so the thread stays; removing pipe 2 ends it.
TEST(QvnAnc, SendPipesShareAFrameRateThread)
{
    Card card(64);
    auto engine = makeEngine(card);
    EXPECT_EQ(engine->create_pipe_instance(1, false, QVN_FRAME_RATE_50P, nullptr), 0);
    EXPECT_EQ(engine->create_pipe_instance(2, false, QVN_FRAME_RATE_50P, nullptr), 0);
    EXPECT_EQ(engine->create_pipe_instance(3, true, QVN_FRAME_RATE_50P, nullptr), 0);
    EXPECT_TRUE(engine->check_run_freqThread(QVN_FRAME_RATE_50P));
    EXPECT_EQ(engine->delete_pipe_instance(3, true), 0);
    EXPECT_EQ(engine->delete_pipe_instance(1, false), 0);
    EXPECT_TRUE(engine->check_run_freqThread(QVN_FRAME_RATE_50P));
    EXPECT_EQ(engine->delete_pipe_instance(2, false), 0);
    EXPECT_FALSE(engine->check_run_freqThread(QVN_FRAME_RATE_50P));
    platform::log::Capture capture;
    // A second removal of the same pipe is refused and logged, not silently accepted.
    EXPECT_EQ(engine->delete_pipe_instance(2, false), -1);
    EXPECT_TRUE(capture.contains("Not found pipe_num=2 is_rx=0"));
}

// The engine's threads look pipes up while pipes are added and removed:
// each look-up sees one whole pipe table, and a pipe it holds stays whole.
TEST(QvnAnc, PipesComeAndGoWhileThreadsLookThemUp)
{
    zir_anc_macOS_resource resource;
    // Pipe 0 is never removed below. A reader that gets a list without it has seen a table in the
    // middle of a change.
    resource.add_pipe(0, std::make_shared<zir_anc_macOS_pipe>(false, 0, QVN_FRAME_RATE_50P, nullptr));
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                bool steady = false;
                for (const zir_anc_pipe_ptr& p : resource.getAllAccessSharedPtr()) {
                    steady = steady || p->pipe_num == 0;
                    // Only pipes 0 to 3 are ever added, so a larger number means the reader holds
                    // a damaged pipe.
                    wrong += p->pipe_num > 3 ? 1 : 0;
                }
                const zir_anc_pipe_ptr one = resource.getAccessSharedPtr(1);
                // Finding no pipe 1 is fine, since it comes and goes; finding a pipe with another
                // number under that key is not.
                wrong += (!steady || (one && one->pipe_num != 1)) ? 1 : 0;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Each round adds one pipe and removes the next in the circle: round 0 adds 1 and removes
        // 2, round 1 adds 2 and removes 3, round 2 adds 3 and removes 1. The table so keeps
        // changing while the readers run.
        const auto pipe = static_cast<std::uint8_t>(1 + i % 3);
        resource.add_pipe(pipe, std::make_shared<zir_anc_macOS_pipe>(false, pipe, QVN_FRAME_RATE_50P, nullptr));
        resource.remove_pipe(static_cast<std::uint8_t>(1 + (i + 1) % 3));
    }
    // The readers loop until this is set, so the joins would hang if it came after them.
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_FALSE(resource.empty());
}

// The same push is tried before the start, after it, and once more with its id still held. Only
// the middle one succeeds, and only the duplicate is logged. No pulse is sent, so id 1 stays held
// throughout.
TEST(QvnAnc, PushRefusals)
{
    Card card(64);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(4, false, QVN_FRAME_RATE_50P, nullptr);
    platform::log::Capture capture;
    EXPECT_EQ(engine->push_descriptor(4, 1, 0x1000, 64, 5), -1);  // not started
    EXPECT_TRUE(capture.entries().empty());
    engine->start_pipe(4, false);
    EXPECT_EQ(engine->push_descriptor(4, 1, 0x1000, 64, 5), 0);
    EXPECT_EQ(engine->push_descriptor(4, 1, 0x1000, 64, 5), -1);
    EXPECT_TRUE(capture.contains("Error Alredy exist id=1 pipe_num=4"));
    // An inactive pipe is an error for a sender, not "busy".
    engine->stop_pipe(4, false);
    // wait_descriptor_space() answers 0 for a free id, 1 for one still busy and -1 for an inactive
    // pipe. Id 1 was pushed and never freed, so without the check for the stopped pipe it would
    // look busy.
    EXPECT_EQ(engine->wait_descriptor_space(4, 1), -1);
    EXPECT_EQ(engine->remove_descriptor(4, 1), -1);
}

// Four descriptors sit on or next to the edges of one 50p window, to show that the start belongs
// to the window and the end doesn't.
TEST(QvnAnc, DescriptorsGoOutOnTheFrameGridWithWindowEdges)
{
    Card card(64);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(5, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(5, false);
    // A pulse at 1000.005 s: the window is [1000.020, 1000.040).
    const std::uint64_t start = 1000 * kNs + 20000000;
    // One 50p period is 20 ms, which gives the window's length.
    const std::uint64_t end = start + 20000000;
    // The length is wider than 16 bits on purpose: only its low part, 0x2345, is expected in the
    // submitted word.
    ASSERT_EQ(engine->push_descriptor(5, 10, 0xA000, 0x12345, start), 0);    // on the start: sent
    ASSERT_EQ(engine->push_descriptor(5, 11, 0xB000, 64, end - 1), 0);       // inside: sent
    ASSERT_EQ(engine->push_descriptor(5, 12, 0xC000, 64, end), 0);           // on the end: waits
    ASSERT_EQ(engine->push_descriptor(5, 13, 0xD000, 64, start - 1), 0);     // late: expired
    pulse50(*engine, 1000 * kNs + 5000000);
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() >= 2; }));
    const auto first = card.taken().front();
    // Two descriptors of two words each: ids 10 and 11 went out together, without the late one or
    // the one on the end.
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], 0xA000u);
    EXPECT_EQ(first[1], 10u | (5u << 24) | (0x2345ull << 32));
    EXPECT_EQ(first[2], 0xB000u);
    EXPECT_EQ(idOf(first[3]), 11);
    // The expired one is gone: its id is free again.
    EXPECT_EQ(engine->wait_descriptor_space(5, 13), 0);
    // The next pulse sends the one on the window end.
    pulse50(*engine, 1000 * kNs + 25000000);
    // The pulse 20 ms later moves the window to [1000.040, 1000.060), whose start is exactly the
    // due time of id 12.
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() >= 3; }));
    const auto all = card.taken();
    EXPECT_EQ(idOf(all.back()[1]), 12);
    // Retiring 10 and 11 frees them; the ring index moves on.
    card.retire(*engine, 5, 10);
    // This is the second write-back, so it lands in ring entry 1, words 2 and 3, where the
    // consumed marks are looked for below.
    card.retire(*engine, 5, 11);
    EXPECT_EQ(engine->wait_descriptor_space(5, 10), 0);
    EXPECT_EQ(engine->wait_descriptor_space(5, 11), 0);
    EXPECT_TRUE(test::eventually([&] { return (card.tx[2] & kConsumed0) != 0 && (card.tx[3] & kConsumed1) != 0; }));
}

// 300 descriptors don't fit the 256-entry software FIFO, so 44 are left for a further pass. A full
// pass of 256 also exceeds what the card takes in one call and must be cut into smaller
// submissions.
TEST(QvnAnc, FullPassesAreSplitBelowTheDriverLimit)
{
    Card card(1024);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(6, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(6, false);
    const std::uint64_t start = 1000 * kNs + 20000000;
    for (std::uint16_t id = 0; id < 300; ++id) {
        // The due times are 1 ns apart, from the window start to 299 ns after it, so all 300 fall
        // into the window of one pulse.
        ASSERT_EQ(engine->push_descriptor(6, id, 0x1000 + id, 64, start + id), 0);
    }
    platform::log::Capture capture;
    pulse50(*engine, 1000 * kNs + 5000000);
    // Waits for exactly 300, so a descriptor sent twice would make the count overshoot and the
    // wait fail.
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 300; }));
    for (const auto& s : card.taken()) {
        EXPECT_LE(s.size() / 2, FrequencyThread::kMaxSubmission);
    }
    EXPECT_TRUE(capture.contains("Internal Software FIFO FULL length=256 max=256"));
    // This message comes with a refused submission; its absence shows that the splitting kept each
    // call below the card's limit.
    EXPECT_FALSE(capture.contains("DESC_FIFO_FULL"));
}

// A descriptor the card refuses must go back to the waiting ones; if it stayed marked as taken,
// its id would never be sent nor freed.
TEST(QvnAnc, RefusedSubmissionsAreHandedBackAndRetried)
{
    Card card(64);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(7, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(7, false);
    const std::uint64_t start = 1000 * kNs + 20000000;
    ASSERT_EQ(engine->push_descriptor(7, 1, 0x1000, 64, start + 5), 0);
    // Set before the pulse, so that the first attempt is certain to be refused.
    card.refuse = true;
    platform::log::Capture capture;
    pulse50(*engine, 1000 * kNs + 5000000);
    ASSERT_TRUE(test::eventually([&] { return capture.contains("DESC_FIFO_FULL"); }));
    // Cleared only after the log has shown a refusal. No second pulse is sent, so the submission
    // that follows has to come from the engine's own retry.
    card.refuse = false;
    // The period deadline runs the next pass on the same pulse; the entry is
    // offered again instead of staying taken for good.
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 1; }));
    card.retire(*engine, 7, 1);
    EXPECT_EQ(engine->wait_descriptor_space(7, 1), 0);
}

std::uint64_t packed(std::uint64_t t)
{
    return ((t / kNs) << 32) | (t % kNs);
}

// One call wakes the threads of two rates, each with its own pulse time. If the times were
// assigned to the wrong bits, the windows would shift and the descriptors would not be due.
TEST(QvnAnc, PulseBitsPickTheirTimesInBitOrder)
{
    Card card(64);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(1, false, QVN_FRAME_RATE_50P, nullptr);
    engine->create_pipe_instance(2, false, QVN_FRAME_RATE_90P, nullptr);
    engine->start_pipe(1, false);
    engine->start_pipe(2, false);
    const std::uint64_t t50 = 1000 * kNs + 5000000;
    const std::uint64_t t90 = 1000 * kNs + 3000000;
    std::uint64_t start50 = 0, start90 = 0;
    // The next alignment point after each pulse is the start of that rate's window, so each
    // descriptor is due at the first instant its own pulse covers.
    ptp_st2059_get_next_video_alignment_point(&start50, t50, 0, PTP_VIDEO_FRAME_RATE_50);
    ptp_st2059_get_next_video_alignment_point(&start90, t90, 0, PTP_VIDEO_FRAME_RATE_90);
    ASSERT_EQ(engine->push_descriptor(1, 1, 0x1000, 8, start50), 0);
    ASSERT_EQ(engine->push_descriptor(2, 2, 0x2000, 8, start90), 0);
    // Bit 3 has no frame rate: it wakes nothing but uses up args[2].
    std::uint64_t args[16] = {6, (1u << 3) | (1u << 10) | (1u << 17), packed(5 * kNs), packed(t50), packed(t90)};
    // Times are used up from args[2] in rising bit order: bit 3 takes the 5 s value, bit 10 takes
    // t50 and bit 17 takes t90. Skipping bit 3 without using up its time would give the 50p thread
    // 5 s.
    engine->wakeup_thread_freqThread(args);
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 2; }));
    std::vector<std::uint16_t> ids;
    for (const auto& submission : card.taken()) {
        // Ids are in the odd words, since each descriptor is an address followed by the packed
        // word.
        for (std::size_t i = 1; i < submission.size(); i += 2) {
            ids.push_back(idOf(submission[i]));
        }
    }
    // The two rates are served by separate threads, so either may submit first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2}));
}

TEST(QvnAnc, MissedPulsesWidenTheWindowBackwards)
{
    Card card(64);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(8, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(8, false);
    ASSERT_EQ(engine->push_descriptor(8, 1, 0x1000, 64, 1000 * kNs + 20000000), 0);
    pulse50(*engine, 1000 * kNs + 5000000);  // handles [1000.020, 1000.040)
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 1; }));
    // 1000.045 s lies in [1000.040, 1000.060), the window of a pulse at 1000.025 s that is never
    // sent.
    const std::uint64_t skipped = 1000 * kNs + 45000000;  // inside a period no pulse served
    ASSERT_EQ(engine->push_descriptor(8, 2, 0x2000, 64, skipped), 0);
    platform::log::Capture capture;
    // Alone, this pulse would cover [1000.080, 1000.100). Sixty milliseconds since the last one
    // means two pulses were missed, so the start moves back two periods to 1000.040 s and takes in
    // the skipped descriptor.
    pulse50(*engine, 1000 * kNs + 65000000);  // 3 periods later
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 2; }));
    EXPECT_TRUE(capture.contains("Callback delay detected. frame count=2."));
}

// Sends 20 entries through a ring of 8, so the index wraps twice, and has the first offer refused
// to show that the entry is kept and offered again.
TEST(QvnAnc, ReceivedEntriesReachThePipeCallbackWithRingWrap)
{
    Card card(8);
    auto engine = makeEngine(card);
    std::mutex m;
    std::vector<std::pair<int, int>> got;
    std::atomic<int> refusals{1};
    engine->create_pipe_instance(9, true, QVN_FRAME_RATE_50P, [&](std::uint8_t flag, std::uint16_t id) {
        // Returning false leaves the entry with the engine; returning true accepts it.
        if (refusals > 0) {
            --refusals;  // the first offer is refused and comes again
            return false;
        }
        std::lock_guard<std::mutex> hold(m);
        got.emplace_back(flag, id);
        return true;
    });
    engine->start_pipe(9, true);
    for (std::uint16_t id = 0; id < 20; ++id) {  // more than the ring holds
        // Odd ids go to the second queue, which is what the flag is compared with at the end.
        card.receive(9, id, id % 2 == 1);
        // The card writes the next entry only once the host has handled
        // this one (the ring is smaller than the run).
        ASSERT_TRUE(test::eventually([&] {
            // Waits for the mark on the slot just written. A mark from the previous lap can't
            // satisfy this, because receive() overwrites the whole first word.
            return (std::atomic_ref<std::uint64_t>(card.rx[2 * (id % 8)]).load() & kConsumed0) != 0;
        }));
        // The two queues are served independently; one entry at a time keeps
        // the order across them comparable.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard<std::mutex> hold(m);
            return got.size() == static_cast<std::size_t>(id) + 1;
        }));
    }
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> hold(m);
        return got.size() == 20;
    }));
    std::lock_guard<std::mutex> hold(m);
    for (int id = 0; id < 20; ++id) {
        // Ids must arrive as 0 to 19 without gaps or repeats, so the refused first offer did not
        // lose or double entry 0.
        EXPECT_EQ(got[id].second, id);
        EXPECT_EQ(got[id].first, id % 2);
    }
}

// Puts an already consumed entry and one for a missing pipe in front of a valid one. The engine
// must step over both and still reach the third.
TEST(QvnAnc, StaleAndForeignEntriesAreSkippedWithoutMarking)
{
    Card card(8);
    auto engine = makeEngine(card);
    std::atomic<int> calls{0};
    engine->create_pipe_instance(9, true, QVN_FRAME_RATE_50P, [&](std::uint8_t, std::uint16_t) {
        ++calls;
        return true;
    });
    engine->start_pipe(9, true);
    // Entries 0 and 1 are written directly while the index is still 0, so the engine does not look
    // at them until rxIndex changes.
    card.rx[0] = (9ull << 24) | (1ull << 32) | kConsumed0;  // stale
    card.rx[1] = 10;
    card.rx[2] = (200ull << 24) | (2ull << 32);  // no such pipe
    card.rx[3] = 10;
    // Publishes both prepared entries at once; the valid entry then follows in slot 2.
    card.rxIndex = 2;
    card.receive(9, 3, false);
    ASSERT_TRUE(test::eventually([&] { return calls == 1; }));
    // The foreign entry keeps both words unmarked, while the valid one in words 4 and 5 carries
    // the mark.
    EXPECT_EQ(card.rx[3] & kConsumed1, 0u);
    EXPECT_EQ(card.rx[2] & kConsumed0, 0u);
    EXPECT_NE(card.rx[4] & kConsumed0, 0u);
}

TEST(QvnAnc, PopTakesQueuedEntriesAndEndsWhenThePipeStops)
{
    Card card(16);
    auto engine = makeEngine(card);
    // The callback refuses everything, so the entry stays queued for pop_writeback_info() to take.
    engine->create_pipe_instance(10, true, QVN_FRAME_RATE_50P, [](std::uint8_t, std::uint16_t) { return false; });
    std::uint16_t id = 0;
    EXPECT_EQ(engine->pop_writeback_info(10, false, &id), -1);
    engine->start_pipe(10, true);
    card.receive(10, 7, true);
    // The queue argument has to match the one the entry was received on; here both are the second
    // queue.
    EXPECT_EQ(engine->pop_writeback_info(10, true, &id), 0);
    EXPECT_EQ(id, 7);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = engine->pop_writeback_info(10, false, &id); });
    // Gives the waiter time to block inside the call before the pipe is stopped.
    std::this_thread::sleep_for(20ms);
    engine->stop_pipe(10, true);
    waiter.join();
    // Either value is right: if the waiter is late and enters after the stop, it gets the -1 of an
    // inactive pipe instead of the answer for an interrupted wait.
    EXPECT_TRUE(result == -2 || result == -1);
}

// A sender that put every id of its pipe in flight in one frame period
// waits for the first. The card wrote its write-back only after the
// write-back thread's passes for that submission had looked at the ring,
// and raised no interrupt; no later submission comes while the sender waits.
TEST(QvnAnc, AWriteBackThatCameAfterTheKickStillFreesTheIdItsSenderWaitsFor)
{
    Card card(2048);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(2, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(2, false);
    // The sender owns ids 128 to 191, and all 64 are put in flight, so it can't go on until one of
    // them is freed.
    const std::uint16_t base = 2 * 64;
    const std::uint64_t due = 1000 * kNs + 30000000;  // in the window of the pulse below
    for (std::uint16_t k = 0; k < 64; ++k) {
        ASSERT_EQ(engine->push_descriptor(2, base + k, 0x1000 + k, 64, due), 0);
    }
    pulse50(*engine, 1000 * kNs + 5000000);
    ASSERT_TRUE(test::eventually([&] { return card.descriptorsSubmitted() == 64; }));
    // The kick's two passes read the index register and found nothing.
    const std::uint64_t reads = card.txIndexReadsAtSubmission.load();
    // Two reads beyond the snapshot mean the passes started by the submission are over, so the
    // write-backs below come too late for them.
    ASSERT_TRUE(test::eventually([&] { return card.txIndexReads.load() >= reads + 2; }));
    for (std::uint16_t k = 0; k < 64; ++k) {
        // Uses writeBack(), not retire(), so nothing wakes the engine's write-back thread.
        card.writeBack(2, base + k);
    }
    // The wait succeeds only if the ring is looked at again while the sender waits, without an
    // interrupt or a new submission.
    EXPECT_EQ(engine->wait_descriptor_space(2, base), 0);
    EXPECT_EQ(engine->wait_descriptor_space(2, base + 63), 0);
}

TEST(QvnAnc, WaitForAnIdThatNeverRetires)
{
    Card card(16);
    auto engine = makeEngine(card);
    engine->create_pipe_instance(11, false, QVN_FRAME_RATE_50P, nullptr);
    engine->start_pipe(11, false);
    // No pulse is sent, and the largest possible due time lies in no window, so id 3 stays
    // occupied.
    ASSERT_EQ(engine->push_descriptor(11, 3, 0x1, 1, UINT64_MAX), 0);
    const auto before = std::chrono::steady_clock::now();
    // The wait is bounded: after roughly 300 ms it answers 1 for busy and does not block for good.
    // Id 4 was never pushed and counts as free.
    EXPECT_EQ(engine->wait_descriptor_space(11, 3), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 290ms);
    EXPECT_EQ(engine->wait_descriptor_space(11, 4), 0);
}

}  // namespace
