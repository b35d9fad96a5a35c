// Data movers: base, copy mover and conversion mover.

#include "streaming/core/move/qvn_move.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "streaming/core/frame/qvn_exception.h"

namespace {

// Both element types count as device memory. The movers store the answer when a FIFO is attached,
// and qvn_move_conv picks its converter from it.
bool isDevice(qvn_fifo_base_if* fifo)
{
    const qvn_fifo_element_type t = fifo->get_element_type();
    return t == QVN_FIFO_DEVICE || t == QVN_FIFO_EXTERNAL_DEVICE;
}

// Elements a step has taken and not yet passed on; handed back to their
// FIFO when the step leaves early.
class Taken {
public:
    // Not copyable, because two objects holding the same FIFO would each cancel the same element.
    // A step calls tookX after the get has succeeded and passedX after the free has succeeded, so
    // a throw in between leaves the pointer set and the destructor cancels.
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken()
    {
        if (write_ != nullptr) {
            // The destructor may run while another exception unwinds the step; letting a second
            // one out would end the process. The separate try blocks also let the read side be
            // handed back when the write side fails.
            try {
                write_->cancel_write_ptr();
            } catch (...) {
                // The FIFO was stopped meanwhile; its stop reset the element.
            }
        }
        if (read_ != nullptr) {
            try {
                read_->cancel_read_ptr();
            } catch (...) {
                // As above.
            }
        }
    }
    void tookWrite(qvn_fifo_wr_if* f) { write_ = f; }
    void tookRead(qvn_fifo_rd_if* f) { read_ = f; }
    void passedWrite() { write_ = nullptr; }
    void passedRead() { read_ = nullptr; }

private:
    qvn_fifo_wr_if* write_ = nullptr;
    qvn_fifo_rd_if* read_ = nullptr;
};

}  // namespace

// ---- qvn_move ---------------------------------------------------------------------------

void qvn_move::start()
{
    // Selects are switched on for a player, which has both FIFOs. A mover with one FIFO is driven
    // through write or read and leaves them alone.
    if (dst_ != nullptr && src_ != nullptr) {
        dst_->enable_write_select(true);
        src_->enable_read_select(true);
    }
    start_child();
}

// Leaves the selects enabled; they are switched off in player_unregister_cb.
void qvn_move::stop()
{
    stop_child();
}

// dst must not be null, since its type and name are read here. With no source FIFO to ask, the
// caller says whether the source memory is on the device. configure_child comes last because the
// children check the pointers and device flags set above it.
void qvn_move::set_dst(qvn_fifo_wr_if* dst, bool source_is_device)
{
    dst_ = dst;
    dst_device_ = isDevice(dst);
    src_device_ = source_is_device;
    name_ = std::string(get_child_name()) + ":dst[" + dst->get_name() + "]";
    configure_child();
}

// Mirror of set_dst: the source FIFO answers for itself and the caller describes the destination
// memory.
void qvn_move::set_src(bool destination_is_device, qvn_fifo_rd_if* src)
{
    src_ = src;
    dst_device_ = destination_is_device;
    src_device_ = isDevice(src);
    name_ = std::string(get_child_name()) + ":src[" + src->get_name() + "]";
    configure_child();
}

// Attaches both sides before the single configure_child call, so a child sees the complete pair.
// For a copy mover the name becomes "cpy:dst[A]:src[B]" with FIFOs named A and B.
void qvn_move::set_dst_src(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    dst_ = dst;
    src_ = src;
    dst_device_ = isDevice(dst);
    src_device_ = isDevice(src);
    name_ = std::string(get_child_name()) + ":dst[" + dst->get_name() + "]:src[" + src->get_name() + "]";
    configure_child();
}

// The base versions of exec, write and read throw, so a child overrides just the paths it
// supports. qvn_move_jxsv, for example, overrides exec alone, and calling write or read on it ends
// here.
void qvn_move::exec()
{
    qvn_throw(QVN_ERR_UNEXPECTED, 104);
}

void qvn_move::write(const std::uint8_t*, std::uint32_t, const qvn_fifo_metadata&)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 105);
}

std::uint32_t qvn_move::read(std::uint8_t*, qvn_fifo_metadata&)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 106);
}

bool qvn_move::play(std::uint64_t)
{
    try {
        exec();
        return true;
    } catch (const qvn_exception& e) {
        // This is how a player being removed leaves: player_unregister_cb switches the selects off
        // and the step ends with this code, so there is no delay.
        if (static_cast<std::uint32_t>(e.num()) == QVN_ERR_SELECT_ENDED) {
            return false;
        }
        // Without the pause, a failure that repeats would make the scheduler thread spin.
        // Exceptions of other types are not caught here and reach the caller.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
}

// Switches off whichever sides exist, so that an exec using them ends with QVN_ERR_SELECT_ENDED.
// start() switches them on again.
void qvn_move::player_unregister_cb()
{
    if (dst_ != nullptr) {
        dst_->enable_write_select(false);
    }
    if (src_ != nullptr) {
        src_->enable_read_select(false);
    }
}

// ---- qvn_move_cpy ---------------------------------------------------------------------------

void qvn_move_cpy::configure_child()
{
    // The row layout belongs to the FIFO side: the source when gathering, the destination when
    // spreading. The cast also gives null when that FIFO is not attached, so a gathering mover set
    // up through set_dst alone is refused here, before any copy could use a null layout_.
    switch (align_mode_) {
    case QVN_MOVE_CPY_GATHER:
        layout_ = dynamic_cast<qvn_fifo_info_if*>(src_);
        if (layout_ == nullptr) {
            qvn_throw(QVN_ERR_UNEXPECTED, 227);
        }
        break;
    case QVN_MOVE_CPY_SPREAD:
        layout_ = dynamic_cast<qvn_fifo_info_if*>(dst_);
        if (layout_ == nullptr) {
            qvn_throw(QVN_ERR_UNEXPECTED, 226);
        }
        break;
    case QVN_MOVE_CPY_PLAIN:
        layout_ = nullptr;
        break;
    default:
        qvn_throw(QVN_ERR_UNEXPECTED, 110);
    }
}

std::uint32_t qvn_move_cpy::copy(std::uint8_t* dst, std::uint32_t capacity, const std::uint8_t* p1,
                                 std::uint32_t s1, const std::uint8_t* p2, std::uint32_t s2)
{
    if (align_mode_ == QVN_MOVE_CPY_PLAIN) {
        // Added in 64 bits, so two large parts cannot wrap to a small total and slip past the
        // capacity check.
        const std::uint64_t total = std::uint64_t{s1} + (p2 != nullptr ? s2 : 0);
        if (capacity != 0 && total > capacity) {
            qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 112);
        }
        // The zero tests keep memcpy from being called with a null pointer for an empty part.
        if (s1 != 0) {
            std::memcpy(dst, p1, s1);
        }
        if (p2 != nullptr && s2 != 0) {
            std::memcpy(dst + s1, p2, s2);
        }
        return s1 + s2;
    }
    // The layout is read at the first copy after start() and reused until start_child clears the
    // flag. A FIFO whose layout changes therefore needs a restart of the mover.
    if (!layout_known_) {
        const qvn_fifo_info& info = layout_->get_info();
        // The packed side has no offset and a stride equal to the row length; the FIFO side keeps
        // its own offset and stride. With a length of 1920 and a stride of 2048, gathering reads
        // every 2048 bytes and writes every 1920.
        if (align_mode_ == QVN_MOVE_CPY_GATHER) {
            src_offset_ = info.first_row_offset;
            src_stride_ = info.row_stride;
            dst_offset_ = 0;
            dst_stride_ = info.row_length;
        } else if (align_mode_ == QVN_MOVE_CPY_SPREAD) {
            src_offset_ = 0;
            src_stride_ = info.row_length;
            dst_offset_ = info.first_row_offset;
            dst_stride_ = info.row_stride;
        } else {
            qvn_throw(QVN_ERR_UNEXPECTED, 111);
        }
        row_length_ = info.row_length;
        row_count_ = info.row_count;
        layout_known_ = true;
    }
    // Must precede the calculation of end, where row_count_ - 1 would wrap to 4294967295.
    if (row_count_ == 0) {
        return 0;
    }
    // Every row is checked against the part it is read from and the
    // destination it is written to before anything is copied.
    auto rowSource = [&](auto&& visit) {
        const std::uint8_t* part = p1;
        std::uint64_t partSize = s1;
        std::uint64_t at = src_offset_;
        std::uint64_t total = 0;
        bool second = false;
        for (std::uint32_t r = 0; r < row_count_; ++r) {
            // A row must lie whole within one part. With stride 1000, row length 900 and a first
            // part of 3500 bytes, row 3 would need bytes 3000 to 3899 and is refused.
            if (at + row_length_ > partSize) {
                qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 113);
            }
            visit(r, part + at);
            at += src_stride_;
            total += src_stride_;
            // Moves to the continuation once the strides walked cover the first part. With stride
            // 1000 and s1 4000, rows 0 to 3 come from p1 and row 4 starts at p2 + src_offset_; the
            // offset applies anew in the second part. The flag makes the switch happen once.
            if (!second && total >= s1 && p2 != nullptr) {
                second = true;
                part = p2;
                partSize = s2;
                at = src_offset_;
            }
        }
    };
    // The last row needs its length, not a full stride. Offset 100, stride 2048, length 1920 and
    // 1080 rows give 100 + 1079 * 2048 + 1920 = 2211812 bytes.
    const std::uint64_t end = dst_offset_ + std::uint64_t{row_count_ - 1} * dst_stride_ + row_length_;
    if (capacity != 0 && end > capacity) {
        qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 114);
    }
    // A dry run with an empty visitor: it throws if a row does not fit its part, while dst is
    // still untouched.
    rowSource([](std::uint32_t, const std::uint8_t*) {});
    rowSource([&](std::uint32_t r, const std::uint8_t* from) {
        std::memcpy(dst + dst_offset_ + std::uint64_t{r} * dst_stride_, from, row_length_);
    });
    return row_count_ * dst_stride_;
}

// Takes the destination element first, then the source unit, and copies between them. The source
// is freed before the destination is published with the source's metadata. Each took/passed call
// sits right after the FIFO call it records, so a throw from the selects, the gets or copy hands
// back exactly what is held.
void qvn_move_cpy::exec()
{
    Taken taken;
    std::vector<qvn_fifo_element_wr> w;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    dst_->write_select(-1);
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    src_->read_select(-1);
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    copy(w[0].p1, w[0].s1, r[0].p1, r[0].s1, r[0].p2, r[0].s2);
    src_->free_read_ptr();
    taken.passedRead();
    dst_->free_write_ptr(md);
    taken.passedWrite();
}

// Has no select before the take, unlike exec. The application buffer is one contiguous piece,
// hence the null continuation. If the data does not fit the element, copy throws and the element
// is handed back unpublished.
void qvn_move_cpy::write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta)
{
    Taken taken;
    std::vector<qvn_fifo_element_wr> w;
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    copy(w[0].p1, w[0].s1, data, size, nullptr, 0);
    dst_->free_write_ptr({meta});
    taken.passedWrite();
}

std::uint32_t qvn_move_cpy::read(std::uint8_t* data, qvn_fifo_metadata& meta)
{
    Taken taken;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    // Capacity 0 turns off the destination checks in copy because the interface carries no buffer
    // size. The caller must supply room for the whole unit, which when gathering is row count
    // times row length.
    const std::uint32_t n = copy(data, 0, r[0].p1, r[0].s1, r[0].p2, r[0].s2);
    meta = md[0];
    src_->free_read_ptr();
    taken.passedRead();
    return n;
}

// media and sizes must each point to two entries. Both buffers are copied before the single
// free_write_ptr, so a failure on the second one publishes neither.
void qvn_move_cpy::write_2in1(const qvn_time_info_t* time, const qvn_media_v1_t* media,
                              const qvn_media_size_v1_t* sizes)
{
    if (time == nullptr || media == nullptr || sizes == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 115);
    }
    Taken taken;
    std::vector<qvn_fifo_element_wr> w;
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    if (w.size() < 2) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 116);
    }
    std::vector<qvn_fifo_metadata> md(2);
    for (int k = 0; k < 2; ++k) {
        copy(w[k].p1, w[k].s1, static_cast<const std::uint8_t*>(media[k].buffer), sizes[k].size, nullptr, 0);
        // Both elements get the same time, as they are halves of one unit, but each records its
        // own size.
        md[k].ptp_time = time->ptp_time;
        md[k].rtp_timestamp = time->rtp_timestamp;
        md[k].unit_size = sizes[k].size;
    }
    dst_->free_write_ptr(md);
    taken.passedWrite();
}

// Fills two application buffers from two elements taken together and reports each length in sizes.
// No capacities are passed, so each buffer must hold its element. The metadata returned is that of
// the first element.
void qvn_move_cpy::read_2in1(std::uint8_t** buffers, std::uint32_t* sizes, qvn_fifo_metadata& meta)
{
    if (buffers == nullptr || sizes == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 117);
    }
    Taken taken;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    if (r.size() < 2) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 118);
    }
    for (int k = 0; k < 2; ++k) {
        if (r[k].s1 != 0) {
            std::memcpy(buffers[k], r[k].p1, r[k].s1);
        }
        sizes[k] = r[k].s1;
    }
    meta = md[0];
    src_->free_read_ptr();
    taken.passedRead();
}

// ---- qvn_move_conv ---------------------------------------------------------------------------

namespace {

// Duration of one frame and of one field, in nanoseconds and in RTP ticks. The ticks match a 90
// kHz clock: 40 ms * 90 = 3600.
struct RateTiming {
    std::uint32_t frame_ns, frame_ticks, field_ns, field_ticks;
};

// Indexed directly by qvn_frame_rate_t, so the rows must stay in the order of its enumerators.
// Fractions are cut off: half of 3003 ticks is stored as 1501.
constexpr RateTiming kRates[] = {
    {40000000, 3600, 20000000, 1800},  // 50i
    {33366666, 3003, 16683333, 1501},  // 59.94i
    {33333333, 3000, 16666666, 1500},  // 60i
    {20000000, 1800, 10000000, 900},   // 50p
    {16683333, 1501, 8341666, 750},    // 59.94p
    {16666666, 1500, 8333333, 750},    // 60p
};

}  // namespace

// Works out the size of one destination unit and its timing once, so the moving calls need no
// arithmetic of their own. An unsupported resolution, format, payload layout or rate throws, so no
// object comes to exist with a zero size or period.
qvn_move_conv::qvn_move_conv(qvn_video_resolution_t resolution, qvn_frame_rate_t rate,
                             qvn_video_app_format_t dst_format, qvn_video_app_format_t src_format,
                             qvn_interlace_conv_mode mode, std::uint32_t payload_size, std::uint32_t payload_stride)
    : dst_format_(dst_format),
      src_format_(src_format),
      mode_(mode),
      payload_size_(payload_size),
      payload_stride_(payload_stride)
{
    switch (resolution) {
    case QVN_RESOLUTION_1920X1080:
        pixels_per_frame_ = 2073600;
        pixels_per_line_ = 1920;
        break;
    case QVN_RESOLUTION_3840X2160:
        pixels_per_frame_ = 8294400;
        pixels_per_line_ = 3840;
        break;
    case QVN_RESOLUTION_5520X3120:
        pixels_per_frame_ = 17222400;
        pixels_per_line_ = 5520;
        break;
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 195);
    }
    const double pixels = pixels_per_frame_;
    switch (dst_format) {
    case QVN_APP_FORMAT_10BIT_422_NETWORK:
        // For 1920x1080 this gives 2073600 * 2.5 = 5184000 bytes.
        unit_size_ = static_cast<std::uint32_t>(pixels * 2.5);
        break;
    case QVN_APP_FORMAT_8BIT_422:
        unit_size_ = static_cast<std::uint32_t>(pixels * 2);
        break;
    case QVN_APP_FORMAT_10BIT_422_WORDS:
        // Six pixels take 16 bytes, so the division comes first: 2073600 / 6 * 16 = 5529600.
        unit_size_ = pixels_per_frame_ / 6 * 16;
        break;
    case QVN_APP_FORMAT_8BIT_420_PLANAR:
        unit_size_ = static_cast<std::uint32_t>(pixels * 1.5);
        break;
    case QVN_APP_FORMAT_8BIT_BGRX:
        unit_size_ = static_cast<std::uint32_t>(pixels * 4);
        break;
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 174);
    }
    const bool fields = mode != QVN_CONV_PROGRESSIVE;
    // In these modes a frame is split over two destination elements, so one unit is half a frame.
    // This has to happen before the payload gaps are added, since they depend on the final number
    // of payloads.
    if (mode == QVN_CONV_FRAME_EVEN || mode == QVN_CONV_FRAME_ODD) {
        unit_size_ /= 2;
    }
    if (payload_size != 0 && payload_stride != payload_size) {
        if (payload_stride < payload_size) {
            // Slots closer than a payload would overwrite one another.
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 175);
        }
        // Adds the gap after each whole payload; a shorter last payload adds none. With 5184000
        // bytes, payload 1200 and stride 1280 there are 4320 gaps of 80 bytes, giving 5529600. The
        // 64-bit sum lets the check below catch results that do not fit 32 bits.
        const std::uint64_t grown =
            unit_size_ + std::uint64_t{unit_size_ / payload_size} * (payload_stride - payload_size);
        if (grown > 0xFFFFFFFFu) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 176);
        }
        unit_size_ = static_cast<std::uint32_t>(grown);
    }
    // The cast to unsigned turns a negative value into a large one, so this one test guards both
    // ends of the table.
    if (static_cast<std::uint32_t>(rate) >= std::size(kRates)) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 58);
    }
    const RateTiming& t = kRates[rate];
    // Every interlace mode uses field timing; progressive uses frame timing. At 50i that is
    // 20000000 ns and 1800 ticks instead of 40000000 and 3600.
    period_ns_ = fields ? t.field_ns : t.frame_ns;
    ticks_ = fields ? t.field_ticks : t.frame_ticks;
}

// Requires both sides in the same kind of memory, because convert hands the whole job to one
// converter. The null tests are needed since a stream function has just one FIFO attached.
void qvn_move_conv::configure_child()
{
    const bool srcDevice = src_is_device();
    const bool dstDevice = dst_is_device();
    if (srcDevice != dstDevice) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 220);
    }
    host_ = !srcDevice;
    if ((mode_ == QVN_CONV_FRAME_EVEN || mode_ == QVN_CONV_FRAME_ODD) && dst_ != nullptr) {
        // Splitting a frame needs two destination elements per step, and joining two fields needs
        // two source elements. dstList and srcList rely on these settings and throw if fewer
        // elements arrive.
        dst_->set_multi_write_num(2);
    }
    if ((mode_ == QVN_CONV_FIELDS_EVEN || mode_ == QVN_CONV_FIELDS_ODD) && src_ != nullptr) {
        src_->set_multi_read_num(2);
    }
}

// Lists the destinations in the order the converter gets them. QVN_CONV_FRAME_ODD swaps the two
// elements; the other modes keep FIFO order.
std::vector<qvn_conv_dst_entry> qvn_move_conv::dstList(const std::vector<qvn_fifo_element_wr>& w) const
{
    auto entry = [&](std::size_t k) {
        if (k >= w.size()) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 234);
        }
        return qvn_conv_dst_entry{w[k].p1, w[k].s1};
    };
    switch (mode_) {
    case QVN_CONV_PROGRESSIVE:
    case QVN_CONV_FIELDS_EVEN:
    case QVN_CONV_FIELDS_ODD:
        return {entry(0)};
    case QVN_CONV_FRAME_EVEN:
        return {entry(0), entry(1)};
    case QVN_CONV_FRAME_ODD:
        return {entry(1), entry(0)};
    }
    // Reached when mode_ holds a value outside the enumerators, which the constructor does not
    // reject.
    qvn_throw(QVN_ERR_BAD_ARGUMENT, 232);
}

// Each element contributes two entries, its first part and its continuation, even when the
// continuation is empty, so positions are fixed. Joining fields gives four entries: r[0] then r[1]
// for EVEN, r[1] then r[0] for ODD.
std::vector<qvn_conv_src_entry> qvn_move_conv::srcList(const std::vector<qvn_fifo_element_rd>& r) const
{
    auto parts = [&](std::size_t k, std::vector<qvn_conv_src_entry>& out) {
        if (k >= r.size()) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 235);
        }
        out.push_back({r[k].p1, r[k].s1});
        out.push_back({r[k].p2, r[k].s2});
    };
    std::vector<qvn_conv_src_entry> out;
    switch (mode_) {
    case QVN_CONV_PROGRESSIVE:
    case QVN_CONV_FRAME_EVEN:
    case QVN_CONV_FRAME_ODD:
        parts(0, out);
        return out;
    case QVN_CONV_FIELDS_EVEN:
        parts(0, out);
        parts(1, out);
        return out;
    case QVN_CONV_FIELDS_ODD:
        parts(1, out);
        parts(0, out);
        return out;
    }
    qvn_throw(QVN_ERR_BAD_ARGUMENT, 233);
}

// Both converters get the same arguments. The choice rests on host_, so configure_child must have
// run after the last change of FIFOs.
std::uint32_t qvn_move_conv::convert(std::uint8_t stream, const std::vector<qvn_conv_dst_entry>& dst,
                                     const std::vector<qvn_conv_src_entry>& src)
{
    if (!host_) {
        return qvn_conv_exec(stream, dst, src, dst_format_, src_format_, mode_, pixels_per_frame_, pixels_per_line_,
                             unit_size_, payload_size_, payload_stride_);
    }
    return qvn_conv_exec_nocuda(stream, dst, src, dst_format_, src_format_, mode_, pixels_per_frame_,
                                pixels_per_line_, unit_size_, payload_size_, payload_stride_);
}

// Gives element k the first element's metadata moved on by k periods. For a 50i frame split in
// two, the second element is 20000000 ns and 1800 ticks later. The RTP sum wraps at 32 bits, as
// RTP timestamps do. Times follow the FIFO order of the elements, not the swapped order of
// dstList.
std::vector<qvn_fifo_metadata> qvn_move_conv::stamps(const qvn_fifo_metadata& first, std::size_t count) const
{
    std::vector<qvn_fifo_metadata> out(count, first);
    for (std::size_t k = 0; k < count; ++k) {
        out[k].ptp_time += k * std::uint64_t{period_ns_};
        out[k].rtp_timestamp += static_cast<std::uint32_t>(k * ticks_);
    }
    return out;
}

void qvn_move_conv::exec()
{
    Taken taken;
    std::vector<qvn_fifo_element_wr> w;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    // The same test as in write: the select is used when a source FIFO is attached as well.
    if (src_ != nullptr) {
        dst_->write_select(-1);
    }
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    const std::vector<qvn_conv_dst_entry> dl = dstList(w);
    if (dst_ != nullptr) {
        src_->read_select(-1);
    }
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    const std::vector<qvn_conv_src_entry> sl = srcList(r);
    convert(md[0].cuda_strm, dl, sl);
    src_->free_read_ptr();
    taken.passedRead();
    // One stamp per element taken, so a split frame publishes two elements with consecutive field
    // times.
    dst_->free_write_ptr(stamps(md[0], w.size()));
    taken.passedWrite();
}

// Converts straight from the application's buffer, passed as a single source entry. The select is
// skipped when there is no source FIFO, which is the stream function case.
void qvn_move_conv::write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta)
{
    Taken taken;
    std::vector<qvn_fifo_element_wr> w;
    if (src_ != nullptr) {
        dst_->write_select(-1);
    }
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    convert(meta.cuda_strm, dstList(w), {{data, size}});
    dst_->free_write_ptr(stamps(meta, w.size()));
    taken.passedWrite();
}

std::uint32_t qvn_move_conv::read(std::uint8_t* data, qvn_fifo_metadata& meta)
{
    Taken taken;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    if (dst_ != nullptr) {
        src_->read_select(-1);
    }
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    // The destination size is given as 0 because the interface does not carry the length of the
    // application's buffer.
    const std::uint32_t result = convert(md[0].cuda_strm, {{data, 0}}, srcList(r));
    meta = md[0];
    src_->free_read_ptr();
    taken.passedRead();
    return result;
}

// ---- qvn_move_jxsv ---------------------------------------------------------------------------

void qvn_move_jxsv::exec()
{
    Taken taken;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md;
    src_->read_select(-1);
    src_->get_read_ptr(r, md);
    taken.tookRead(src_);
    if (!encoder_ && !synced_) {
        // Units are dropped while nothing was received or something is missing. The first complete
        // one sets synced_, after which incomplete units pass too, until start() clears the flag.
        // The encoder side skips this test.
        const qvn_read_status_t status = md.empty() ? qvn_read_status_t{} : md[0].status;
        if (status.received == 0 || status.missing != 0) {
            // Until a whole unit arrives there is nothing a decoder can start from.
            src_->free_read_ptr();
            // The dropped unit is freed, not cancelled: a cancel would make it full again and the
            // next step would meet the same unit.
            taken.passedRead();
            return;
        }
    }
    std::vector<qvn_fifo_element_wr> w;
    dst_->write_select(-1);
    dst_->get_write_ptr(w);
    taken.tookWrite(dst_);
    // No bytes are copied here, so a unit in two parts cannot be joined and is refused. Both
    // elements are then handed back, and synced_ is still unset if this was the first unit.
    if (r[0].p2 != nullptr || r[0].s2 != 0) {
        qvn_throw(QVN_ERR_UNEXPECTED, 22);
    }
    if (!encoder_) {
        synced_ = true;
    }
    src_->free_read_ptr();
    taken.passedRead();
    // The destination element's memory is not touched by this step; taking and freeing it is what
    // publishes the metadata.
    dst_->free_write_ptr(md);
    taken.passedWrite();
}
