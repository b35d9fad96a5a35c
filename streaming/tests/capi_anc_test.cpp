// Ancillary data through the stream-id layer over stream doubles: the
// application's slot and packet forms against the RTP payloads a stream
// moves, and the bounds on sizes that come from the wire.

#include "streaming/core/api/qvn_stream_api.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/tests/capi_stream_double.h"

namespace {

using capi_test::DoubleLibrary;
using capi_test::Unit;

// One ANC data packet, DID 0x61, SDID 0x01, no user data, line 9, as
// RFC 8331 lays it out (worked out by hand from the parity and checksum
// rules of SMPTE ST 291-1).
const std::vector<std::uint8_t> kPacket = {0x00, 0x90, 0x00, 0x00, 0x58, 0x50, 0x18, 0x02, 0x62, 0x00, 0x00, 0x00};

// Builds the 6-byte RFC 8331 payload header: Length in big-endian order, the packet count, then
// the field in the top two bits of the fourth byte. header(594, 1, 0) gives 02 52 01 00 00 00, and
// field 2 would make the fourth byte 80. Length counts what follows the header, not the header
// itself.
std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t count, std::uint32_t field)
{
    return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), count,
            static_cast<std::uint8_t>(field << 6), 0, 0};
}

// Makes a whole payload from `count` copies of kPacket, 12 bytes apiece. payload(2, 1) is 30
// bytes: the header 00 18 02 40 00 00 and 24 bytes of packets. A count of zero gives the bare
// header.
std::vector<std::uint8_t> payload(std::uint8_t count, std::uint32_t field)
{
    std::vector<std::uint8_t> bytes = header(static_cast<std::uint32_t>(kPacket.size() * count), count, field);
    for (int i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), kPacket.begin(), kPacket.end());
    }
    return bytes;
}

// Makes the format-mode record for the same packet as kPacket. Its type lies in the first bytes of
// reserved0: 0 opens an RTP packet, 1 adds to the open one, and 2 stands for an RTP packet with no
// ANC packets in it.
qvn_anc_data_packet_format_t record(std::uint32_t type)
{
    qvn_anc_data_packet_format_t r{};
    std::memcpy(r.reserved0, &type, sizeof type);
    r.Line_Number = 9;
    r.DID = 0x61;
    r.SDID = 0x01;
    return r;
}

// Reverses the type write in record. memcpy lets the 32-bit value be read from reserved0 whatever
// its alignment.
std::uint32_t typeOf(const qvn_anc_data_packet_format_t& r)
{
    std::uint32_t type = 0;
    std::memcpy(&type, r.reserved0, sizeof type);
    return type;
}

// An ancillary id, configured, started, selection on.
int ancId(qvn_io_type_t io, bool formatMode, bool byPointer = false)
{
    int id = -1;
    // The checks are EXPECT because ASSERT needs a function that returns void. A failed step
    // therefore does not stop the helper, and the caller still gets an id back.
    EXPECT_EQ(qvn_create(&id, io, QVN_MEDIA_ANC), QVN_SUCCESS);
    qvn_sys_conf_t sys{};
    sys.read_by_pointer = byPointer ? 1 : 0;
    qvn_media_format_t m{};
    m.anc.frame_rate = QVN_FRAME_RATE_50P;
    // The first option word picks the application's form: 1 for an array of records, 0 for raw
    // payloads in fixed-size slots.
    const qvn_media_option_t options{{formatMode ? 1u : 0u, 0, 0}};
    EXPECT_EQ(qvn_set_media_conf(id, &sys, &m, &options), QVN_SUCCESS);
    EXPECT_EQ(qvn_start(id), QVN_SUCCESS);
    EXPECT_EQ(qvn_enable_select(id, true), QVN_SUCCESS);
    return id;
}

TEST(CapiAnc, FormatModeGroupsRecordsIntoRtpPackets)
{
    DoubleLibrary lib;
    const int id = ancId(QVN_IO_SEND, true);
    // Five records make three RTP packets: 0, 1, 1 form one of three, 2 is an empty one, and the
    // last 1 finds no open packet to join after it, so it starts another. Hence the counts 3, 0,
    // 1.
    std::vector<qvn_anc_data_packet_format_t> records = {record(0), record(1), record(1), record(2), record(1)};
    const qvn_media_size_t count{{static_cast<std::uint32_t>(records.size()), 0}};
    ASSERT_EQ(qvn_write_select(id, &count, -1, nullptr), QVN_SUCCESS);
    qvn_time_t time{};
    time.rtp_timestamp = 1000;
    time.field_info = 2;
    const qvn_media_t media{{records.data(), nullptr}};
    ASSERT_EQ(qvn_write(id, &time, &media, &count), QVN_SUCCESS);
    const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
    ASSERT_EQ(s->written.size(), 1u);
    const Unit& unit = s->written[0];
    EXPECT_EQ(unit.rtp, 1000u);
    ASSERT_EQ(unit.anc.size(), 3u);
    const std::uint8_t counts[] = {3, 0, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(unit.anc[k].count, counts[k]) << k;
        // field_info 2 from the time record must reach the header of each payload, the empty one
        // included, so the expected bytes are built with field 2.
        EXPECT_EQ(unit.anc[k].bytes, payload(counts[k], 2)) << k;
    }
}

TEST(CapiAnc, SlotFormRoundTripsAndBoundsEachSlot)
{
    DoubleLibrary lib;
    const int tx = ancId(QVN_IO_SEND, false);
    // Slots lie at a fixed stride, and the caller passes just their number. The size of each
    // payload has to come from the Length in its own header: 12 + 6 = 18 bytes for the first, 24 +
    // 6 = 30 for the second.
    std::vector<std::uint8_t> slots(2 * QVN_ANC_SLOT_BYTES, 0);
    const std::vector<std::uint8_t> one = payload(1, 1);
    const std::vector<std::uint8_t> two = payload(2, 1);
    std::memcpy(&slots[0], one.data(), one.size());
    std::memcpy(&slots[QVN_ANC_SLOT_BYTES], two.data(), two.size());
    const qvn_media_size_t count{{2, 0}};
    qvn_time_t time{};
    time.rtp_timestamp = 77;
    qvn_media_t media{{slots.data(), nullptr}};
    ASSERT_EQ(qvn_write_select(tx, &count, -1, nullptr), QVN_SUCCESS);
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(tx))->lastWriteSelectCount, 2u);
    ASSERT_EQ(qvn_write(tx, &time, &media, &count), QVN_SUCCESS);
    // Taken by value, so the unit can be fed to the receiver below independently of the sender's
    // own list.
    const Unit sent = lib.streamOf(static_cast<std::uint32_t>(tx))->written.at(0);
    ASSERT_EQ(sent.anc.size(), 2u);
    EXPECT_EQ(sent.anc[0].bytes, one);
    EXPECT_EQ(sent.anc[1].bytes, two);

    // A payload that would run past its slot is refused, not read beyond.
    slots[0] = 0x01;
    slots[1] = 0xFB;  // 507 bytes
    // With its header the first payload now claims 513 bytes. The second slot is still valid, so
    // one bad slot is enough to refuse the call.
    EXPECT_EQ(qvn_write(tx, &time, &media, &count), QVN_ERR_UNIT_TOO_LARGE);

    const int rx = ancId(QVN_IO_RECEIVE, false);
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(sent);
    qvn_media_size_t sizes{};
    ASSERT_EQ(qvn_read_select(rx, &sizes, nullptr, -1, 0, nullptr), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 2u);
    std::vector<std::uint8_t> got(2 * QVN_ANC_SLOT_BYTES + 16, 0xEE);
    qvn_media_t into{{got.data(), nullptr}};
    qvn_time_t when{};
    qvn_read_status_t status{};
    ASSERT_EQ(qvn_read(rx, &when, &into, &sizes, nullptr, &status), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 2u);
    EXPECT_EQ(when.rtp_timestamp, 77u);
    // Just the payload bytes are compared; what a read leaves in the rest of a slot is not part of
    // this check.
    EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin()));
    EXPECT_TRUE(std::equal(two.begin(), two.end(), got.begin() + QVN_ANC_SLOT_BYTES));
}

TEST(CapiAnc, WireLengthsNeverOverrunTheCallersSlots)
{
    DoubleLibrary lib;
    const int rx = ancId(QVN_IO_RECEIVE, false);
    Unit unit;
    Unit::Anc big;
    big.count = 1;
    // A payload whose header and reported size claim 600 bytes, more than
    // a slot holds.
    big.bytes = header(594, 1, 0);
    big.bytes.resize(QVN_ANC_SLOT_BYTES + 100, 0xAB);
    // The reported size agrees with the header, 594 + 6 = 600, and the bytes behind it really are
    // longer than a slot. Nothing but the slot size itself can stop the copy.
    big.claimedSize = 600;
    unit.anc = {big};
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(unit);
    // The 64 bytes after the slot are a guard filled with 0xEE. Copying the claimed 600 bytes
    // would put 0xAB there, which the loop below detects.
    std::vector<std::uint8_t> got(QVN_ANC_SLOT_BYTES + 64, 0xEE);
    qvn_media_t into{{got.data(), nullptr}};
    qvn_media_size_t sizes{};
    const qvn_media_size_t max{{1, 0}};
    ASSERT_EQ(qvn_read(rx, nullptr, &into, &sizes, &max, nullptr), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 1u);
    for (std::size_t i = QVN_ANC_SLOT_BYTES; i < got.size(); ++i) {
        ASSERT_EQ(got[i], 0xEE) << "byte " << i << " beyond the slot was written";
    }
    // Cutting the copy short is not enough, because whoever parses the slot goes by its Length.
    // That field must be lowered too, so that Length plus the 6 header bytes stays within the
    // slot.
    const std::uint32_t claimed = (got[0] << 8) | got[1];
    EXPECT_LE(claimed, QVN_ANC_SLOT_BYTES - 6) << "the header handed on claims bytes the slot does not hold";
}

TEST(CapiAnc, CountsAndLimitsAreRefused)
{
    DoubleLibrary lib;
    const int tx = ancId(QVN_IO_SEND, false);
    const int rx = ancId(QVN_IO_RECEIVE, false);
    // Forty slots, so that even the excessive counts below describe memory the test owns and the
    // refusal rests on the count alone.
    std::vector<std::uint8_t> slots(40 * QVN_ANC_SLOT_BYTES, 0);
    qvn_media_t media{{slots.data(), nullptr}};
    const qvn_media_size_t tooMany{{33, 0}};
    EXPECT_EQ(qvn_write(tx, nullptr, &media, &tooMany), QVN_ERR_UNIT_TOO_LARGE);
    const qvn_media_size_t forty{{40, 0}};
    EXPECT_EQ(qvn_write_select(tx, &forty, 0, nullptr), QVN_ERR_UNIT_TOO_LARGE);

    Unit unit;
    for (int k = 0; k < 3; ++k) {
        Unit::Anc a;
        a.count = 1;
        a.bytes = payload(1, 0);
        unit.anc.push_back(a);
    }
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(unit);
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(unit);
    qvn_media_size_t sizes{};
    const qvn_media_size_t two{{2, 0}};
    // The limit of 2 is reported as too small, but nothing is lost: sizes gives the full count of
    // 3, so a caller can make room and ask again.
    EXPECT_EQ(qvn_read_select(rx, &sizes, &two, -1, 0, nullptr), QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sizes.size[0], 3u);
    // A second select before the read reports the same unit.
    EXPECT_EQ(qvn_read_select(rx, &sizes, nullptr, -1, 0, nullptr), QVN_SUCCESS);
    // The selected unit is held until it is read, so two selects have taken one unit from the
    // stream and left the other of the two queued.
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(rx))->incoming.size(), 1u);
    // Unlike a short select, a short read uses the unit up: two packets are delivered and the
    // third is dropped. The read after it gets the second pushed unit, hence 3 again.
    EXPECT_EQ(qvn_read(rx, nullptr, &media, &sizes, &two, nullptr), QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sizes.size[0], 2u);
    // A read without a select reads and delivers the next unit in one call.
    EXPECT_EQ(qvn_read(rx, nullptr, &media, &sizes, nullptr, nullptr), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 3u);
}

TEST(CapiAnc, FormatModeReceiveParsesPackets)
{
    DoubleLibrary lib;
    const int rx = ancId(QVN_IO_RECEIVE, true);
    Unit unit;
    unit.rtp = 5;
    // These counts expand to 2 + 1 + 1 = 4 records with types 0, 1, 2, 0, the reverse of the
    // grouping done on the send side.
    const std::uint8_t counts[] = {2, 0, 1};
    for (std::uint8_t c : counts) {
        Unit::Anc a;
        a.count = c;
        a.field = 1;
        a.bytes = payload(c, 1);
        unit.anc.push_back(a);
    }
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(unit);
    qvn_media_size_t sizes{};
    ASSERT_EQ(qvn_read_select(rx, &sizes, nullptr, -1, 0, nullptr), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 4u) << "an RTP packet without ANC packets counts as one";
    std::vector<qvn_anc_data_packet_format_t> out(4);
    qvn_media_t into{{out.data(), nullptr}};
    qvn_time_t time{};
    ASSERT_EQ(qvn_read(rx, &time, &into, &sizes, nullptr, nullptr), QVN_SUCCESS);
    ASSERT_EQ(sizes.size[0], 4u);
    const std::uint32_t types[] = {0, 1, 2, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(typeOf(out[i]), types[i]) << i;
        // A type 2 record is a placeholder with no ANC packet behind it, so it has no DID, SDID or
        // line to compare.
        if (types[i] != 2) {
            EXPECT_EQ(out[i].DID, 0x61) << i;
            EXPECT_EQ(out[i].SDID, 0x01) << i;
            EXPECT_EQ(out[i].Line_Number, 9) << i;
        }
    }
    EXPECT_EQ(time.rtp_timestamp, 5u);
    EXPECT_EQ(time.field_info, 1u);

    // More than ten packets in one RTP packet is refused.
    Unit crowded;
    Unit::Anc a;
    a.count = 11;
    // Eleven packets come to 132 bytes, or 138 with the header, which a slot could hold. The
    // refusal is thus about the count and not the size.
    a.bytes = payload(11, 0);
    crowded.anc = {a};
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(crowded);
    EXPECT_EQ(qvn_read(rx, &time, &into, &sizes, nullptr, nullptr), QVN_ERR_UNIT_TOO_LARGE);
}

TEST(CapiAnc, PointerReads)
{
    DoubleLibrary lib;
    int id = -1;
    ASSERT_EQ(qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_ANC), QVN_SUCCESS);
    qvn_sys_conf_t sys{};
    sys.read_by_pointer = 1;
    const qvn_media_format_t m{};
    const qvn_media_option_t format{{1, 0, 0}};
    // Pointer reads and format mode exclude each other, and the clash is reported when the id is
    // configured, not at the first read.
    EXPECT_EQ(qvn_set_media_conf(id, &sys, &m, &format), QVN_ERR_NOT_SUPPORTED);

    const int rx = ancId(QVN_IO_RECEIVE, false, true);
    Unit unit;
    Unit::Anc one;
    one.count = 1;
    one.bytes = payload(1, 0);
    unit.anc = {one};
    lib.streamOf(static_cast<std::uint32_t>(rx))->push(unit);
    qvn_media_t media{{nullptr, nullptr}};
    qvn_media_size_t sizes{};
    ASSERT_EQ(qvn_read(rx, nullptr, &media, &sizes, nullptr, nullptr), QVN_SUCCESS);
    // The buffer goes in as null and comes back pointing at the payload, header included. The
    // comparison has to happen before qvn_free_read_ptr gives that memory back.
    ASSERT_NE(media.buffer[0], nullptr);
    EXPECT_EQ(std::memcmp(media.buffer[0], one.bytes.data(), one.bytes.size()), 0);
    EXPECT_EQ(qvn_free_read_ptr(rx), QVN_SUCCESS);
}

TEST(CapiMview, TableAndRefusals)
{
    DoubleLibrary lib;
    int id = 0;
    // Ids count up from 1. Once the table is full, a failed create overwrites the caller's id with
    // -1, so the last good id does not linger in it.
    for (int i = 1; i <= QVN_MVIEW_ID_MAX; ++i) {
        ASSERT_EQ(qvn_mview_create(&id), QVN_SUCCESS);
        EXPECT_EQ(id, i);
    }
    EXPECT_EQ(qvn_mview_create(&id), QVN_ERR_TABLE_FULL);
    EXPECT_EQ(id, -1);

    qvn_mview_conf_t conf{};
    conf.matrix = QVN_MVIEW_MATRIX_1;
    const qvn_media_format_t m{};
    // No multiview stream can be made: the id stays allocated, unconfigured.
    EXPECT_EQ(qvn_set_mview_conf(1, &conf, &m, nullptr), QVN_ERR_NOT_SUPPORTED);
    qvn_mview_conf_t back{};
    // The refused configuration was stored all the same: it can be read back, and its 2x2 matrix
    // sets the bounds for the position checks below.
    ASSERT_EQ(qvn_get_mview_conf(1, &back, nullptr, nullptr), QVN_SUCCESS);
    EXPECT_EQ(back.count, 4u) << "a zero count becomes 4";

    const qvn_sys_conf_t sys{};
    // The calls run while the array is being initialised, from top to bottom; the loop afterwards
    // just compares stored results. State that a case needs must be set up above the array.
    struct Case {
        const char* what;
        qvn_result_t got;
        qvn_result_t expected;
    } cases[] = {
        {"inside 2x2", qvn_mview_set_sys_conf_each(1, {1, 1}, &sys), QVN_SUCCESS},
        {"column outside 2x2", qvn_mview_set_sys_conf_each(1, {2, 0}, &sys), QVN_ERR_BAD_ARGUMENT},
        {"row outside 2x2", qvn_mview_set_sys_conf_each(1, {0, 2}, &sys), QVN_ERR_BAD_ARGUMENT},
        {"id 0", qvn_mview_start(0), QVN_ERR_BAD_ID},
        {"id 9", qvn_mview_start(9), QVN_ERR_BAD_ID},
        {"select without handle", qvn_mview_read_select(1, nullptr, nullptr, -1, 0, nullptr), QVN_ERR_BAD_ID},
        {"handle null", qvn_mview_start_v1(nullptr), QVN_ERR_BAD_ID},
        {"switch does nothing", qvn_mview_switch_conf_each_v1(nullptr, {0, 0}, nullptr, nullptr), QVN_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    // Matrix value 4 is refused as a bad argument. Id 2 is then without a usable grid, so even
    // position {0, 0} is rejected for it.
    conf.matrix = static_cast<qvn_mview_matrix_t>(4);
    EXPECT_EQ(qvn_set_mview_conf(2, &conf, &m, nullptr), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvn_mview_set_sys_conf_each(2, {0, 0}, &sys), QVN_ERR_BAD_ARGUMENT);
    ASSERT_EQ(qvn_mview_delete(2), QVN_SUCCESS);
    EXPECT_EQ(qvn_mview_delete(2), QVN_ERR_BAD_ID);
    // The table was full, so the id just deleted is the one vacancy and create has to hand out 2
    // again.
    ASSERT_EQ(qvn_mview_create(&id), QVN_SUCCESS);
    EXPECT_EQ(id, 2);

    qvn_mview_handle_t handle = nullptr;
    EXPECT_EQ(qvn_mview_create_v1(&handle, QVN_MVIEW_MATRIX_0, QVN_MEMORY_HOST, 4, 4), QVN_ERR_NOT_SUPPORTED);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(qvn_close(), QVN_SUCCESS);
    EXPECT_EQ(qvn_mview_create_v1(&handle, QVN_MVIEW_MATRIX_0, QVN_MEMORY_HOST, 4, 4), QVN_ERR_NOT_OPEN);
    // After the close, the check for an open library comes ahead of the handle check: the null
    // handle that gave QVN_ERR_BAD_ID above now gives QVN_ERR_NOT_OPEN.
    EXPECT_EQ(qvn_mview_start_v1(nullptr), QVN_ERR_NOT_OPEN);
}

}  // namespace
