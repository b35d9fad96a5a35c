// Pipeline builder: variant selection, building operations and the card
// builder's variants.

#include "streaming/core/strm/qvn_configurator.h"

#include <cstdio>
#include <unordered_map>

#include "streaming/core/capsulation/qvn_decap_zir.h"
#include "streaming/core/capsulation/qvn_encap_zir.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"

namespace {

// Turns a stream's settings into a data path between the application and the capsulation.
// configurate_strm builds a variant name from the settings, looks it up and calls that member,
// which fills the shared record s_ with FIFOs, players and one stream function. The capsulation
// and the allocation counts must already be in s_ by then, since encap, decap and make_fifo_app
// read them. The base class variants throw, so a derived builder supports a shape by overriding
// it. The free size functions supply the byte counts from which the variants size their FIFO
// elements.
constexpr std::uint32_t kPixels[] = {2073600, 8294400, 17222400};
// 10-bit 4:2:2 (2.5 bytes per pixel) frame of each resolution.
constexpr std::uint32_t kUyvpFrame[] = {5184000, 20736000, 43056000};
// Payload bytes of one uyvp slot, and the slot distance of the rmx shapes.
constexpr std::uint32_t kPayload = 1200;
// Slots of 1200 payload bytes placed 1280 apart leave a gap of 80 bytes after each payload.
constexpr std::uint32_t kRmxStride = 1280;

// The settings use 0 for an undivided frame. Mapping it to 1 lets callers divide or multiply by
// the result without a zero check.
std::uint32_t divideCount(const qvn_dev_conf_t& dev)
{
    return dev.divide_count == 0 ? 1 : dev.divide_count;
}

using Variant = void (qvn_configurator::*)();

// Maps each variant's spelling to its member pointer, both generated from the one list, so names
// and members cannot drift apart. The pointers name base class members, but calling a virtual
// function through one still reaches the derived override. The table is built once, on the first
// call.
const std::unordered_map<std::string, Variant>& variantTable()
{
    static const std::unordered_map<std::string, Variant> table = {
#define QVN_CONFIGURATOR_ROW(name) {#name, &qvn_configurator::name},
        QVN_CONFIGURATOR_VARIANTS(QVN_CONFIGURATOR_ROW)
#undef QVN_CONFIGURATOR_ROW
    };
    return table;
}

// The site of a shape nobody implements.
constexpr std::int32_t kSiteNotImplemented = 232;

}  // namespace

// The enum values are cast to unsigned before the checks, so a negative value becomes a large one
// and is rejected too. For resolution 0, format 1 gives 2073600 * 2 = 4147200 bytes.
std::uint32_t calc_frame_size_app(const qvn_video_app_caps_v1_t& caps)
{
    const std::uint32_t resolution = static_cast<std::uint32_t>(caps.resolution);
    if (resolution >= 3) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 195);
    }
    const std::uint32_t pixels = kPixels[resolution];
    switch (static_cast<std::uint32_t>(caps.format)) {
    case 0:
        return static_cast<std::uint32_t>(static_cast<double>(pixels) * 2.5);
    case 1:
        return pixels * 2;
    case 2:
        // Packs 6 pixels into 16 bytes. The three pixel counts all divide evenly by 6, so dividing
        // first loses nothing: 2073600 / 6 * 16 = 5529600.
        return pixels / 6 * 16;
    case 3:
        return static_cast<std::uint32_t>(static_cast<double>(pixels) * 1.5);
    case 4:
        return pixels * 4;
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 196);
    }
}

// Sizes are for the network side and ignore interlacing; callers halve the video result themselves
// when they need one field. Resolution 0 with a divide count of 4 gives 5184000 / 4 = 1296000. The
// division truncates if the count does not divide the frame evenly.
std::uint32_t calc_block_size_rtp(qvn_media_type_t media_type, const qvn_media_conf_t& media_conf,
                                  const qvn_dev_conf_t& dev_conf)
{
    if (media_type == QVN_MEDIA_VIDEO) {
        const std::uint32_t resolution = static_cast<std::uint32_t>(media_conf.video.rtp.resolution);
        if (resolution >= 3) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 195);
        }
        if (media_conf.video.rtp.format != 0) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 197);
        }
        return kUyvpFrame[resolution] / divideCount(dev_conf);
    }
    if (media_type == QVN_MEDIA_AUDIO) {
        return std::uint32_t{media_conf.audio.network.channels} * dev_conf.audio_block_time * 144u;
    }
    qvn_throw(QVN_ERR_BAD_ARGUMENT, 185);
}

// Bytes of one unit as the application sees it, the counterpart of calc_block_size_rtp: audio
// counts the application's channels instead of the network's, and video uses the application's
// format and resolution.
std::uint32_t qvn_strm_unit_size(qvn_media_type_t media_type, const qvn_media_conf_t& media_conf,
                                 const qvn_dev_conf_t& dev_conf)
{
    if (media_type == QVN_MEDIA_AUDIO) {
        return std::uint32_t{media_conf.audio.app.channels} * dev_conf.audio_block_time * 144u;
    }
    if (media_type != QVN_MEDIA_VIDEO) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 216);
    }
    const qvn_media_conf_video_t& v = media_conf.video;
    // Network format 4 has no size derived from pixels; the configured maximum is returned before
    // resolution, interlacing or divide count are looked at.
    if (v.rtp.format == 4) {
        return v.rtp.max_unit_size;
    }
    std::uint32_t size = calc_frame_size_app(v.app);
    const bool interlaced = v.rtp.interlace == 1 || v.rtp.interlace == 2;
    // An interlaced unit belongs to one field only when the frame is divided. In application
    // format 0 at resolution 0, a divide count of 2 gives 5184000 / 2 / 2 = 1296000, while a count
    // of 0 keeps the whole 5184000 byte frame. The noconv variants test the same condition to
    // decide whether they must split frames into fields.
    if (interlaced && dev_conf.divide_count != 0) {
        size /= 2;
    }
    return size / divideCount(dev_conf);
}

// ---- qvn_configurator ---------------------------------------------------------------------

#define QVN_CONFIGURATOR_DEFINE(name)   \
    void qvn_configurator::name()       \
    {                                   \
        not_implemented(#name);         \
    }
// Gives every variant in the list a base body that logs its name and throws. This is what makes
// each table entry callable, even if the derived builder does not override it.
QVN_CONFIGURATOR_VARIANTS(QVN_CONFIGURATOR_DEFINE)
#undef QVN_CONFIGURATOR_DEFINE

void qvn_configurator::not_implemented(const char* name) const
{
    // Logged before the throw because the exception is given just the error code and site number,
    // not the variant's name. Both the base variants and a failed table lookup end here.
    qvn::log("strm", qvn::LogType::Error, "[%d] qvn_configurator::%s(): not supported: %s", __LINE__,
             "configurate_strm", name);
    qvn_throw(QVN_ERR_NOT_SUPPORTED, kSiteNotImplemented);
}

// Any nonzero interlace value counts as interlaced here, whereas decide_interlace_mode accepts
// only 1 and 2 for a field conversion and throws on others.
bool qvn_configurator::interlaced() const
{
    return s_.media_conf.video.rtp.interlace != 0;
}

std::uint32_t qvn_configurator::unit_size_app() const
{
    if (s_.media_type != QVN_MEDIA_VIDEO) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 224);
    }
    return qvn_strm_unit_size(s_.media_type, s_.media_conf, s_.dev_conf);
}

// The media type is fixed to video, so audio variants must not size their FIFOs with this;
// rx_audio_cpu_to_gpu_sw_queue computes its own size.
std::uint32_t qvn_configurator::block_size_rtp() const
{
    return calc_block_size_rtp(QVN_MEDIA_VIDEO, s_.media_conf, s_.dev_conf);
}

// Joins direction, media, memory path, allocation, conversion and queue parts in that order. The
// result is a lookup key, so every part must match the spelling in the variant list exactly.
// Sending host memory video with network format 0, application format 1, no GPU direct, allocation
// mode 0 and the queue flag set gives "tx_rawv_cpu_to_cpu_sw_conv_queue".
std::string qvn_configurator::select_variant() const
{
    const bool send = s_.io_type == QVN_IO_SEND;
    if (s_.io_type != QVN_IO_SEND && s_.io_type != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 193);
    }
    const std::uint32_t media = static_cast<std::uint32_t>(s_.media_type);
    // Known but unsupported media types get a different error from unknown ones. This test must
    // come first, leaving the range check below to reject only values beyond the last known type.
    if (media == QVN_MEDIA_ANC || media == QVN_MEDIA_JPEGXS) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, send ? 187 : 191);
    }
    if (media > QVN_MEDIA_JPEGXS) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, send ? 188 : 192);
    }
    const bool M = s_.memory_mode != QVN_MEMORY_HOST;
    const bool G = s_.dev_conf.gpu_direct != 0;
    const bool Q = s_.dev_conf.queue_flag != 0;
    const bool A = s_.dev_conf.allocation_mode == 1;
    const std::string dir = send ? "tx_" : "rx_";
    const std::string alloc = A ? "auto_" : "sw_";
    const std::string queue = Q ? "queue" : "noqueue";
    if (s_.media_type == QVN_MEDIA_AUDIO) {
        // GPU direct audio yields a name that is not in the variant list. Selecting it succeeds,
        // and the failure comes later, in configurate_strm.
        if (G) {
            return dir + "audio_gpudirect";
        }
        const std::string mem = M ? (send ? "gpu_to_cpu_" : "cpu_to_gpu_") : "cpu_to_cpu_";
        return dir + "audio_" + mem + alloc + queue;
    }
    const qvn_media_conf_video_t& v = s_.media_conf.video;
    const std::uint32_t F = v.rtp.format;
    const std::uint32_t P = static_cast<std::uint32_t>(v.app.format);
    // Network format 4 depends on direction and queue flag alone; memory mode, GPU direct and
    // allocation mode are ignored.
    if (F == 4) {
        return dir + "rawv_cpu_to_cpu_sw_noconv_" + queue;
    }
    if (F != 0) {
        if (G) {
            return dir + "jxsv_gpudirect";
        }
        if (M) {
            return dir + "jxsv_gpu_to_cpu";
        }
        // A network format needs no conversion when paired with its matching application format,
        // and formats from 5 up match any. Interlacing forces conversion even for a matching pair:
        // formats 2 and 2 give noconv when progressive, but conv with interlace 1.
        const bool match = (F == 1 && P == 1) || (F == 2 && P == 2) || (F == 3 && P == 4) || F >= 5;
        const bool noconv = v.rtp.interlace == 0 && match;
        return dir + "jxsv_cpu_to_cpu_" + alloc + (noconv ? "noconv_" : "conv_") + queue;
    }
    // Interlacing is not considered for raw video here. The card's noconv variants check it
    // themselves and pass the work to their conv counterpart when whole frames must be split or
    // joined.
    const std::string conv = P != 0 ? "conv_" : "noconv_";
    std::string mem;
    if (send) {
        if (!G) {
            mem = M ? "gpu_to_cpu_" : "cpu_to_cpu_";
        } else if (!M) {
            mem = "cpu_to_gpu_";
        } else {
            // Device memory on both ends exists only with automatic allocation, so the list has no
            // "sw" name for it. Throwing here reports a bad argument instead of an unsupported
            // variant.
            if (!A) {
                qvn_throw(QVN_ERR_BAD_ARGUMENT, 186);
            }
            mem = "gpu_to_gpu_";
        }
    } else {
        if (!G) {
            mem = M ? "cpu_to_gpu_" : "cpu_to_cpu_";
        } else {
            // When receiving, GPU direct needs automatic allocation for either memory mode; the
            // site number tells the two cases apart.
            if (!A) {
                qvn_throw(QVN_ERR_BAD_ARGUMENT, M ? 190 : 189);
            }
            mem = M ? "gpu_to_gpu_" : "gpu_to_cpu_";
        }
    }
    return dir + "rawv_" + mem + alloc + conv + queue;
}

// A variant that throws partway leaves the FIFOs and players it has already added in the settings,
// as nothing is rolled back here.
std::string qvn_configurator::configurate_strm()
{
    const std::string name = select_variant();
    const auto& table = variantTable();
    const auto it = table.find(name);
    if (it == table.end()) {
        // The GPU-direct and device-memory shapes of audio and compressed
        // video have no variant at all.
        not_implemented(name.c_str());
    }
    (this->*(it->second))();
    return name;
}

// The settings record holds the shared ownership and the returned pointer is only borrowed. It
// stays valid as long as s_.fifos keeps the entry, which is why variants can pass it freely to
// movers.
qvn_fifo* qvn_configurator::make_fifo(const std::string& name, qvn_fifo_element_type element_type,
                                      std::uint32_t element_size, std::uint32_t element_count, qvn_fifo_type type)
{
    auto fifo = std::make_shared<qvn_fifo>(type);
    fifo->set_element_type(element_type);
    fifo->set_name(name);
    fifo->config_size(element_size);
    fifo->set_row_size(element_count);
    s_.fifos.push_back(fifo);
    return fifo.get();
}

// Creates the FIFO at the application's end and records it as that end. Receiving sets
// app_fifo_rd, anything else sets app_fifo_wr, so a variant should call this once; a second call
// would replace the recorded pointer.
qvn_fifo* qvn_configurator::make_fifo_app(const std::string& name, qvn_fifo_element_type element_type,
                                          std::uint32_t element_size, std::uint32_t element_count)
{
    const bool receive = s_.io_type == QVN_IO_RECEIVE;
    qvn_fifo* fifo = make_fifo(name, element_type, element_size, element_count,
                               receive ? QVN_FIFO_WRITE_TO_READ : QVN_FIFO_READ_TO_WRITE);
    if (receive) {
        s_.app_fifo_rd = fifo;
    } else {
        s_.app_fifo_wr = fifo;
    }
    return fifo;
}

// Takes the depth from allocation entry 0. With the card defaults and a divide count of 4 that is
// 40 elements.
qvn_fifo* qvn_configurator::make_fifo_app(const std::string& name, qvn_fifo_element_type element_type,
                                          std::uint32_t element_size)
{
    return make_fifo_app(name, element_type, element_size, s_.allocation.count[0]);
}

// Builds the application's write step: the FIFO end is fixed now, while of the source only its
// memory kind is given. There is a single s_.func, so a later make_func call replaces an earlier
// one, unlike players, which accumulate.
void qvn_configurator::make_func_cpy_src(qvn_fifo_wr_if* dst, bool source_is_device)
{
    auto m = std::make_shared<qvn_move_cpy>(QVN_MOVE_CPY_PLAIN);
    m->set_dst(dst, source_is_device);
    s_.func = m;
}

void qvn_configurator::make_func_cpy_dst(bool destination_is_device, qvn_fifo_rd_if* src)
{
    auto m = std::make_shared<qvn_move_cpy>(QVN_MOVE_CPY_PLAIN);
    m->set_src(destination_is_device, src);
    s_.func = m;
}

// Destination format comes before source format in the mover's arguments. A stride equal to the
// payload of 1200 packs the slots without gaps; the rmx callers pass 1280 instead. Interlaced here
// means splitting a frame into fields.
std::shared_ptr<qvn_move_conv> qvn_configurator::conv_to_uyvp(bool interlaced, std::uint32_t payload_stride) const
{
    const qvn_video_app_caps_v1_t& app = s_.media_conf.video.app;
    return std::make_shared<qvn_move_conv>(app.resolution, app.frame_rate, QVN_APP_FORMAT_10BIT_422_NETWORK,
                                           app.format, decide_interlace_mode(interlaced, false), kPayload,
                                           payload_stride);
}

// The reverse direction: the interlaced flag moves to the from_fields side, and payload and stride
// are 0 because the output is in the application's format, not in network slots.
std::shared_ptr<qvn_move_conv> qvn_configurator::conv_from_uyvp(bool interlaced) const
{
    const qvn_video_app_caps_v1_t& app = s_.media_conf.video.app;
    return std::make_shared<qvn_move_conv>(app.resolution, app.frame_rate, app.format,
                                           QVN_APP_FORMAT_10BIT_422_NETWORK, decide_interlace_mode(false, interlaced),
                                           0, 0);
}

void qvn_configurator::make_func_conv_to_uyvp_src(bool interlaced, qvn_fifo_wr_if* dst, bool source_is_device)
{
    auto m = conv_to_uyvp(interlaced, kPayload);
    m->set_dst(dst, source_is_device);
    s_.func = m;
}

void qvn_configurator::make_player_cpy(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    auto m = std::make_shared<qvn_move_cpy>(QVN_MOVE_CPY_PLAIN);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

// Destination precedes source in every player helper. Variants therefore read from right to left
// along the data path.
void qvn_configurator::make_player_conv_to_uyvp(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    auto m = conv_to_uyvp(interlaced, kPayload);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

void qvn_configurator::make_player_conv_from_uyvp(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    auto m = conv_from_uyvp(interlaced);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

void qvn_configurator::make_func_cpy_align_src(qvn_fifo_wr_if* dst, bool source_is_device)
{
    auto m = std::make_shared<qvn_move_cpy>(QVN_MOVE_CPY_SPREAD);
    m->set_dst(dst, source_is_device);
    s_.func = m;
}

void qvn_configurator::make_func_conv_from_uyvp_dst(bool interlaced, bool destination_is_device,
                                                    qvn_fifo_rd_if* src)
{
    auto m = conv_from_uyvp(interlaced);
    m->set_src(destination_is_device, src);
    s_.func = m;
}

void qvn_configurator::make_func_conv_to_uyvp_src(qvn_fifo_wr_if* dst, bool source_is_device)
{
    make_func_conv_to_uyvp_src(false, dst, source_is_device);
}

void qvn_configurator::make_func_conv_to_uyvp_rmx_src(bool interlaced, qvn_fifo_wr_if* dst, bool source_is_device)
{
    auto m = conv_to_uyvp(interlaced, kRmxStride);
    m->set_dst(dst, source_is_device);
    s_.func = m;
}

void qvn_configurator::make_player_cpy_align(qvn_move_cpy_align_mode mode, qvn_fifo_wr_if* dst,
                                             qvn_fifo_rd_if* src)
{
    auto m = std::make_shared<qvn_move_cpy>(mode);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

// An invalid field combination throws while the mover's arguments are evaluated, before anything
// is added to s_.players.
void qvn_configurator::make_player_conv(qvn_video_app_format_t dst_format, qvn_video_app_format_t src_format,
                                        bool to_fields, bool from_fields, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    const qvn_video_app_caps_v1_t& app = s_.media_conf.video.app;
    auto m = std::make_shared<qvn_move_conv>(app.resolution, app.frame_rate, dst_format, src_format,
                                             decide_interlace_mode(to_fields, from_fields), 0, 0);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

void qvn_configurator::make_player_conv_to_uyvp(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    make_player_conv_to_uyvp(false, dst, src);
}

void qvn_configurator::make_player_conv_to_uyvp_rmx(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    auto m = conv_to_uyvp(interlaced, kRmxStride);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

void qvn_configurator::make_player_jxsv(bool encoder, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    // The mover keeps a reference to the settings' video configuration,
    // which lives as long as the stream and so as long as the mover.
    auto m = std::make_shared<qvn_move_jxsv>(encoder, s_.media_conf.video);
    m->set_dst_src(dst, src);
    s_.players.push_back(m);
}

void qvn_configurator::make_player_jxsv_enc(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    make_player_jxsv(true, dst, src);
}

void qvn_configurator::make_player_jxsv_dec(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src)
{
    make_player_jxsv(false, dst, src);
}

// The element size is passed as 0 since the elements are external. This goes through make_fifo, so
// app_fifo_rd is not set, and a variant using it has to do that itself.
qvn_fifo* qvn_configurator::make_fifo_c_rmx_rx()
{
    return make_fifo("c_rmx", QVN_FIFO_EXTERNAL_HOST, 0, calc_frame_field_num_rmx_rx(), QVN_FIFO_RESET_BOTH);
}

qvn_fifo* qvn_configurator::make_fifo_g_rmx_rx()
{
    return make_fifo("g_rmx", QVN_FIFO_EXTERNAL_DEVICE, 0, calc_frame_field_num_rmx_rx(), QVN_FIFO_RESET_BOTH);
}

std::uint32_t qvn_configurator::calc_frame_field_num_rmx_rx() const
{
    const qvn_video_rtp_caps_v1_t& rtp = s_.media_conf.video.rtp;
    const std::uint32_t resolution = static_cast<std::uint32_t>(rtp.resolution);
    if (resolution >= 3) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 195);
    }
    if (rtp.format != 0) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 197);
    }
    // In 64 bits: from a shift of 22 on, 1200 << shift no longer fits 32.
    const std::uint32_t shift = s_.allocation.count[3] % 32;
    // The division keeps whole frames only. At resolution 0 a shift of 22 gives 5033164800 /
    // 5184000 = 970 frames, and with a divide count of 4 and interlacing the result is 970 * 4 * 2
    // = 7760. A shift of 12 gives 4915200 bytes, less than one frame, so the count becomes 0
    // without an error.
    const std::uint64_t frames = (std::uint64_t{kPayload} << shift) / kUyvpFrame[resolution];
    std::uint64_t count = std::uint64_t{divideCount(s_.dev_conf)} * frames;
    if (interlaced()) {
        count *= 2;
    }
    if (count > 0xFFFFFFFFu) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 198);
    }
    return static_cast<std::uint32_t>(count);
}

// The flags say what the conversion does and the stream's interlace value says which field order
// applies. Splitting and joining at once is refused.
qvn_interlace_conv_mode qvn_configurator::decide_interlace_mode(bool to_fields, bool from_fields) const
{
    const std::uint32_t I = s_.media_conf.video.rtp.interlace;
    if (to_fields && from_fields) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 231);
    }
    if (to_fields) {
        if (I == 1) {
            return QVN_CONV_FRAME_EVEN;
        }
        if (I == 2) {
            return QVN_CONV_FRAME_ODD;
        }
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 229);
    }
    if (from_fields) {
        if (I == 1 || I == 2) {
            // The cast relies on the receive modes having the same numeric values, 1 and 2, as the
            // interlace setting.
            return static_cast<qvn_interlace_conv_mode>(I);
        }
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 230);
    }
    // With neither flag set the mode is progressive even if the stream is interlaced, so callers
    // must pass the flag to get field handling.
    return QVN_CONV_PROGRESSIVE;
}

// ---- qvn_configurator_zir --------------------------------------------------------------------

qvn_allocation_t qvn_configurator_zir::decide_allocation_default()
{
    // Ten elements per part of a frame: a divide count of 4 gives 40, and 0 gives 10. Entry 0
    // becomes the depth of the application FIFO in make_fifo_app. Sending leaves entry 3 at zero
    // and receiving leaves entry 2 at zero.
    const std::uint32_t n = s_.dev_conf.divide_count == 0 ? 10u : 10u * s_.dev_conf.divide_count;
    qvn_allocation_t a = {};
    if (s_.io_type == QVN_IO_SEND) {
        if (s_.media_type == QVN_MEDIA_VIDEO) {
            a = {{n, n, n, 0}};
        } else if (s_.media_type == QVN_MEDIA_AUDIO) {
            a = {{10, 10, 10, 0}};
        } else {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 257);
        }
    } else if (s_.io_type == QVN_IO_RECEIVE) {
        if (s_.media_type == QVN_MEDIA_VIDEO) {
            a = {{n, n, 0, n}};
        } else if (s_.media_type == QVN_MEDIA_AUDIO) {
            a = {{10, 10, 0, 10}};
        } else {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 259);
        }
    } else {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 184);
    }
    return a;
}

// The object's direction must suit the variants that run later: encap needs a writable capsulation
// and decap a readable one.
std::shared_ptr<qvn_capsulation_if> qvn_configurator_zir::create_capsulation()
{
    if (s_.io_type == QVN_IO_SEND) {
        return std::make_shared<qvn_encap_zir>();
    }
    if (s_.io_type == QVN_IO_RECEIVE) {
        return std::make_shared<qvn_decap_zir>();
    }
    qvn_throw(QVN_ERR_BAD_ARGUMENT, 194);
}

qvn_fifo_wr_if* qvn_configurator_zir::encap() const
{
    // The cast yields null both for an empty s_.capsulation and for one that cannot be written to,
    // so either case throws. The variants call this before creating any FIFO, so such a failure
    // leaves no partial pipeline.
    auto* e = dynamic_cast<qvn_fifo_wr_if*>(s_.capsulation.get());
    if (e == nullptr) {
        qvn_throw(QVN_ERR_UNEXPECTED, 233);
    }
    // Besides returning the end, this records it as the network side of the pipeline. The method
    // can be const because s_ is a reference to a record held elsewhere.
    s_.rtp_fifo = e;
    return e;
}

qvn_fifo_rd_if* qvn_configurator_zir::decap() const
{
    auto* d = dynamic_cast<qvn_fifo_rd_if*>(s_.capsulation.get());
    if (d == nullptr) {
        qvn_throw(QVN_ERR_UNEXPECTED, 234);
    }
    s_.rtp_fifo = d;
    return d;
}

void qvn_configurator_zir::tx_rawv_cpu_to_cpu_sw_noconv_queue()
{
    // With a divide count of 0 the application hands over whole frames, which must become two
    // fields; a plain copy cannot do that, so the converting variant takes over. With a nonzero
    // count the units are already field sized.
    if (interlaced() && s_.dev_conf.divide_count == 0) {
        tx_rawv_cpu_to_cpu_sw_conv_queue();
        return;
    }
    qvn_fifo_wr_if* E = encap();
    make_func_cpy_src(E, false);
    // No FIFO or player is created: the application's copy writes straight into the capsulation,
    // which serves as both the application and the network end.
    s_.app_fifo_wr = E;
}

void qvn_configurator_zir::tx_rawv_cpu_to_cpu_sw_conv_queue()
{
    qvn_fifo_wr_if* E = encap();
    const bool il = interlaced();
    // Host conversion is done inside the application's own write, directly into the capsulation.
    // One interlaced frame then produces two field units, hence multi_num 2. The device path below
    // leaves multi_num alone, because there the application writes one whole unit into c_fmt.
    if (s_.dev_conf.host_conversion != 0) {
        make_func_conv_to_uyvp_src(il, E, false);
        s_.multi_num = il ? 2 : 1;
        s_.app_fifo_wr = E;
        return;
    }
    const std::uint32_t U = unit_size_app();
    const std::uint32_t B = block_size_rtp();
    qvn_fifo* c_fmt = make_fifo_app("c_fmt", QVN_FIFO_HOST1, U);
    qvn_fifo* g_fmt = make_fifo("g_fmt", QVN_FIFO_DEVICE, U, 2, QVN_FIFO_RESET_BOTH);
    // Fields are half a block, and doubling the count keeps the same capacity: at resolution 0
    // undivided, 4 * 2592000 equals 2 * 5184000 bytes. It also leaves room for the two outputs of
    // each converted frame.
    qvn_fifo* g_raw = make_fifo("g_raw", QVN_FIFO_DEVICE, il ? B / 2 : B, il ? 4 : 2, QVN_FIFO_RESET_BOTH);
    make_func_cpy_src(c_fmt, false);
    // The three players chain host buffer, device buffer, converted device buffer and capsulation;
    // each one reads the FIFO the previous one fills.
    make_player_cpy(g_fmt, c_fmt);
    make_player_conv_to_uyvp(il, g_raw, g_fmt);
    make_player_cpy(E, g_raw);
}

void qvn_configurator_zir::tx_rawv_gpu_to_cpu_sw_noconv_noqueue()
{
    if (interlaced() && s_.dev_conf.divide_count == 0) {
        tx_rawv_gpu_to_cpu_sw_conv_noqueue();
        return;
    }
    qvn_fifo_wr_if* E = encap();
    make_func_cpy_src(E, true);
    s_.app_fifo_wr = E;
}

void qvn_configurator_zir::tx_rawv_gpu_to_cpu_sw_conv_noqueue()
{
    qvn_fifo_wr_if* E = encap();
    const bool il = interlaced();
    const std::uint32_t B = block_size_rtp();
    // The application FIFO holds converted network data, so its elements are sized by the block
    // and not by the application unit. The stream function converts while writing, and an
    // interlaced frame fills two elements, matching multi_num below.
    qvn_fifo* g_raw = make_fifo_app("g_raw", QVN_FIFO_DEVICE, il ? B / 2 : B);
    make_func_conv_to_uyvp_src(il, g_raw, true);
    make_player_cpy(E, g_raw);
    s_.multi_num = il ? 2 : 1;
}

void qvn_configurator_zir::tx_audio_cpu_to_cpu_sw_queue()
{
    qvn_fifo_wr_if* E = encap();
    make_func_cpy_src(E, false);
    s_.app_fifo_wr = E;
}

void qvn_configurator_zir::tx_audio_gpu_to_cpu_sw_noqueue()
{
    qvn_fifo_wr_if* E = encap();
    make_func_cpy_src(E, true);
    s_.app_fifo_wr = E;
}

void qvn_configurator_zir::rx_rawv_cpu_to_cpu_sw_noconv_queue()
{
    // The mirror of the send case: undivided interlaced video arrives as fields that must be
    // joined into frames, which a plain copy out of the capsulation cannot do.
    if (interlaced() && s_.dev_conf.divide_count == 0) {
        rx_rawv_cpu_to_cpu_sw_conv_queue();
        return;
    }
    qvn_fifo_rd_if* Dd = decap();
    make_func_cpy_dst(false, Dd);
    s_.app_fifo_rd = Dd;
}

void qvn_configurator_zir::rx_rawv_cpu_to_cpu_sw_conv_queue()
{
    qvn_fifo_rd_if* Dd = decap();
    const bool il = interlaced();
    const std::uint32_t U = unit_size_app();
    const std::uint32_t B = block_size_rtp();
    qvn_fifo* c_fmt = make_fifo_app("c_fmt", QVN_FIFO_HOST1, U);
    // Both paths end in c_fmt, from which the application copies. Host conversion needs one player
    // from the capsulation; the device path adds two device FIFOs and runs upload, conversion and
    // download as separate players.
    if (s_.dev_conf.host_conversion != 0) {
        make_player_conv_from_uyvp(il, c_fmt, Dd);
    } else {
        qvn_fifo* g_raw = make_fifo("g_raw", QVN_FIFO_DEVICE, il ? B / 2 : B, 2, QVN_FIFO_RESET_BOTH);
        qvn_fifo* g_fmt = make_fifo("g_fmt", QVN_FIFO_DEVICE, U, il ? 4 : 2, QVN_FIFO_RESET_BOTH);
        make_player_cpy(g_raw, Dd);
        make_player_conv_from_uyvp(il, g_fmt, g_raw);
        make_player_cpy(c_fmt, g_fmt);
    }
    make_func_cpy_dst(false, c_fmt);
}

void qvn_configurator_zir::rx_rawv_cpu_to_gpu_sw_noconv_queue()
{
    if (interlaced() && s_.dev_conf.divide_count == 0) {
        rx_rawv_cpu_to_gpu_sw_conv_queue();
        return;
    }
    qvn_fifo_rd_if* Dd = decap();
    const std::uint32_t B = block_size_rtp();
    // Interlaced video reaches this line only with a nonzero divide count, so an element is one
    // field's part: at resolution 0 with a count of 2, 5184000 / 2 / 2 = 1296000 bytes, equal to
    // the application unit in format 0.
    qvn_fifo* g_raw = make_fifo_app("g_raw", QVN_FIFO_DEVICE, interlaced() ? B / 2 : B);
    make_player_cpy(g_raw, Dd);
    make_func_cpy_dst(true, g_raw);
}

void qvn_configurator_zir::rx_rawv_cpu_to_gpu_sw_conv_queue()
{
    qvn_fifo_rd_if* Dd = decap();
    const bool il = interlaced();
    const std::uint32_t B = block_size_rtp();
    const std::uint32_t U = unit_size_app();
    // This intermediate FIFO has a fixed depth of 2, while g_fmt, where the application reads,
    // takes its depth from the allocation. The host_conversion setting is not consulted here.
    qvn_fifo* g_raw = make_fifo("g_raw", QVN_FIFO_DEVICE, il ? B / 2 : B, 2, QVN_FIFO_RESET_BOTH);
    qvn_fifo* g_fmt = make_fifo_app("g_fmt", QVN_FIFO_DEVICE, U);
    make_player_cpy(g_raw, Dd);
    make_player_conv_from_uyvp(il, g_fmt, g_raw);
    make_func_cpy_dst(true, g_fmt);
}

void qvn_configurator_zir::rx_audio_cpu_to_cpu_sw_queue()
{
    qvn_fifo_rd_if* Dd = decap();
    make_func_cpy_dst(false, Dd);
    s_.app_fifo_rd = Dd;
}

void qvn_configurator_zir::rx_audio_cpu_to_gpu_sw_queue()
{
    qvn_fifo_rd_if* Dd = decap();
    // Same formula as the audio branch of calc_block_size_rtp, based on the network's channels
    // because the player copies capsulation blocks unchanged. Two channels with a block time of 1
    // give 288 bytes.
    const std::uint32_t size =
        std::uint32_t{s_.media_conf.audio.network.channels} * s_.dev_conf.audio_block_time * 144u;
    qvn_fifo* g_raw = make_fifo_app("g_raw", QVN_FIFO_DEVICE, size);
    make_player_cpy(g_raw, Dd);
    make_func_cpy_dst(true, g_raw);
}
