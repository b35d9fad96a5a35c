/*
 * Checks the public C functions and the helpers behind them in a process where no open succeeds:
 * record sizes, version, refusals of open and close, the TAI clock, developer settings and the
 * guard that turns exceptions into result codes. Settings handed to qvn_open or
 * qvn_set_developer_conf outlive the call and are read back through other functions, so a test
 * that changes them can affect the ones after it.
 */
#include "streaming/core/api/qvn_api.h"

#include <sys/time.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_env.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"
#include "tests/support/temp_root.h"

extern "C" size_t qvn_c_record_size(int which);

namespace {

std::uint64_t systemNs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Seconds and microseconds are joined first and then scaled: 2 s and 5 us give 2000005 us, or
    // 2000005000 ns.
    return (static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec)) * 1000u;
}

TEST(QvnFrame, CSeesTheSameRecordSizes)
{
    const size_t cxx[] = {sizeof(qvn_open_conf_t), sizeof(qvn_ip_conf_v1_t), sizeof(qvn_media_conf_t),
                          sizeof(qvn_ptp_sm_t), sizeof(qvn_status_t), sizeof(qvn_time_t)};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(qvn_c_record_size(i), cxx[i]) << i;
    }
}

TEST(QvnFrame, VersionBeforeAnyOpen)
{
    qvn_version_t v;
    // Marks that show what each call writes: the v1 call must leave both reserved fields alone,
    // the newer one clears reserved1 and still leaves reserved0.
    v.reserved0 = 0x5A;
    v.reserved1 = 0xDEADBEEF;
    qvn_get_version_v1(&v);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 30);
    EXPECT_EQ(v.patch, 8);
    EXPECT_EQ(v.reserved0, 0x5A);
    EXPECT_EQ(v.reserved1, 0xDEADBEEFu);
    qvn_get_version(&v);
    EXPECT_EQ(v.reserved0, 0x5A);
    EXPECT_EQ(v.reserved1, 0u);
}

TEST(QvnFrame, CloseWithoutOpenIsRefused)
{
    EXPECT_EQ(qvn_close(), QVN_ERR_NOT_OPEN);
    EXPECT_EQ(qvn_close_v1(), QVN_ERR_NOT_OPEN);
}

TEST(QvnFrame, OpenWithoutCardsFailsAndStaysClosed)
{
    test::TempRoot root;  // no driver host serves this root
    EXPECT_EQ(qvn_open(nullptr), QVN_ERR_NOT_OPEN);
    EXPECT_FALSE(qvn::isOpen());
    EXPECT_EQ(qvn_close(), QVN_ERR_NOT_OPEN);
    EXPECT_EQ(qvn::internalBindCore(), -1);
    EXPECT_EQ(qvn::ptpClockAddress(), 0u);
}

TEST(QvnFrame, OpenMapsTheBindCoreEvenWhenItFails)
{
    test::TempRoot root;
    struct Case {
        int given;
        int stored;
    } cases[] = {{0, -1}, {-1, 0}, {5, 5}};
    // The core is stored even though the open fails: 0, as in a zeroed record, becomes -1, -1
    // becomes 0, and 5 stays 5.
    for (const Case& c : cases) {
        qvn_open_conf_t conf{};
        conf.bind_core = c.given;
        conf.ptp_clock_ip = 0x0A000001;
        EXPECT_EQ(qvn_open(&conf), QVN_ERR_NOT_OPEN);
        EXPECT_EQ(qvn::internalBindCore(), c.stored) << c.given;
        EXPECT_EQ(qvn::ptpClockAddress(), 0x0A000001u);
    }
}

TEST(QvnFrame, TaiBeforeOpenIsTheSystemClockPlus37Seconds)
{
    // Reading the system clock on both sides of the call keeps the bounds valid however long the
    // call takes.
    const std::uint64_t before = systemNs();
    const std::uint64_t tai = qvn_get_current_tai_ns();
    const std::uint64_t after = systemNs();
    EXPECT_GE(tai, before + 37000000000ull);
    EXPECT_LE(tai, after + 37000000000ull);
}

TEST(QvnFrame, DeveloperOffsetMovesTheSystemClockTai)
{
    qvn_developer_conf_t conf{};
    conf.tai_offset_ns = 500000000;
    conf.value = 7;
    ASSERT_EQ(qvn_set_developer_conf(&conf), QVN_SUCCESS);
    qvn_developer_conf_t back{};
    ASSERT_EQ(qvn_get_developer_conf(&back), QVN_SUCCESS);
    EXPECT_EQ(back.tai_offset_ns, 500000000);
    EXPECT_EQ(back.value, 7u);
    const std::uint64_t before = systemNs();
    const std::uint64_t tai = qvn_get_current_tai_ns();
    // 37 s plus the 0.5 s offset is 37.5 s. The conversion back takes off the same sum: 40.5 s -
    // 37.5 s = 3 s.
    EXPECT_GE(tai, before + 37500000000ull);
    EXPECT_EQ(util_tai_ns_to_utc_ns(40500000000ull), 3000000000ull);
    EXPECT_EQ(qvn_set_developer_conf(nullptr), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvn_get_developer_conf(nullptr), QVN_ERR_BAD_ARGUMENT);
    // Restores the defaults; without this, later TAI readings in the process would still carry the
    // half second.
    init_developer_debugging_conf();
    ASSERT_EQ(qvn_get_developer_conf(&back), QVN_SUCCESS);
    EXPECT_EQ(back.tai_offset_ns, 0);
    EXPECT_EQ(back.value, 40000000u);
}

TEST(QvnFrame, PtpMetadataWithoutCardsIsUnexpected)
{
    qvn_ptp_sm_t sm{};
    // The mark shows that a failing call leaves the caller's record as it was.
    sm.jump_seconds = 99;
    EXPECT_EQ(qvn_get_ptp_sm(&sm), QVN_ERR_UNEXPECTED);
    EXPECT_EQ(sm.jump_seconds, 99);
}

TEST(QvnFrame, GuardTurnsEveryFailureIntoACode)
{
    // A qvn_exception keeps its own code, while a standard exception and a thrown int both end as
    // QVN_ERR_UNEXPECTED.
    EXPECT_EQ(qvn::guard([]() -> qvn_result_t { qvn_throw(QVN_ERR_TIMEOUT, 296); }), QVN_ERR_TIMEOUT);
    EXPECT_EQ(qvn::guard([]() -> qvn_result_t { throw std::runtime_error("x"); }), QVN_ERR_UNEXPECTED);
    EXPECT_EQ(qvn::guard([]() -> qvn_result_t { throw 42; }), QVN_ERR_UNEXPECTED);
    const qvn_exception e(static_cast<std::int32_t>(QVN_ERR_BAD_ID), 12);
    EXPECT_EQ(static_cast<qvn_result_t>(e.num()), QVN_ERR_BAD_ID);
    EXPECT_EQ(e.check(), 12);
    // Without a second argument the check number is -1.
    EXPECT_EQ(qvn_exception(5).check(), -1);
}

}  // namespace
