// qvn_conv_bench: the pixel-format converter and the movers on 1920 x 1080
// and 3840 x 2160 frames, each against baselines measured in the same run:
//  - memcpy of the same bytes (the larger of the unit's source and
//    destination sizes), goal: BGRX conversions within 2x, movers within 10 %;
//  - FFmpeg's fastest path for the same pair of formats (its 10-bit packed
//    codec for the network format, its v210 codec, libswscale between the
//    10-bit planar form and the 8-bit ones, with the scaler flag that is
//    fastest), goal: ours at least 1.25x faster. Where FFmpeg has a one-step
//    codec for part of a conversion, that step alone is measured as well.
//
// Only the conversion (or copy) call is timed: FFmpeg's packets and frames
// are prepared once, outside the clock, and every side reads and writes
// buffers of its own. The contenders of a table run interleaved, round by
// round in a rotating order, so a loaded machine slows them alike; each
// ratio is taken within one round and reported as the median with the
// quartiles of the rounds ([p25 p75]). --cold evicts the caches before every
// timed call (frames that come from another core or a DMA engine).
//
// Usage: qvn_conv_bench [--runs R] [--cold] [--isa scalar|sse41|avx2|avx512]
// (--isa: the converter's instruction set; default the widest this
// processor runs.)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "streaming/core/conv/qvn_conv.h"
#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/move/qvn_move.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int g_runs = 15;
bool g_cold = false;

Bytes randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(4, n - i));
    }
    return out;
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "qvn_conv_bench: %s\n", what);
    std::exit(1);
}

// Writing a buffer larger than the last-level caches pushes every frame out.
void evictCaches()
{
    static Bytes sweep(256u << 20);
    static std::uint8_t turn = 0;
    std::memset(sweep.data(), ++turn, sweep.size());
}

// ---- interleaved timing -------------------------------------------------------------

struct Contender {
    std::string name;
    std::function<void()> run;
    std::function<void()> setup = {};  // before each call, outside the clock
    std::vector<double> ms = {};       // one per round
};

// Runs every contender once per round, starting at a different one each
// round; one untimed round first (page faults, tables, codec pools).
void runRounds(std::vector<Contender>& cs)
{
    for (auto& c : cs) {
        if (c.setup) {
            c.setup();
        }
        c.run();
        c.ms.clear();
    }
    for (int r = 0; r < g_runs; ++r) {
        for (std::size_t k = 0; k < cs.size(); ++k) {
            Contender& c = cs[(k + static_cast<std::size_t>(r)) % cs.size()];
            if (c.setup) {
                c.setup();
            }
            if (g_cold) {
                evictCaches();
            }
            const auto a = Clock::now();
            c.run();
            c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        }
    }
}

struct Spread {
    double median, p25, p75;
};

Spread spreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.25), at(0.75)};
}

// a / b round by round.
Spread ratioOf(const Contender& a, const Contender& b)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < a.ms.size(); ++i) {
        r.push_back(a.ms[i] / b.ms[i]);
    }
    return spreadOf(r);
}

double medianOf(const Contender& c)
{
    return spreadOf(c.ms).median;
}

std::string show(const Spread& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f [%4.2f %4.2f]", s.median, s.p25, s.p75);
    return text;
}

// ---- FFmpeg steps ------------------------------------------------------------------

struct Codec {
    AVCodecContext* ctx = nullptr;
    ~Codec() { avcodec_free_context(&ctx); }
};

void openCodec(Codec& c, bool encoder, AVCodecID id, int w, int h, bool packedTag)
{
    const AVCodec* codec = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    if (codec == nullptr) {
        die("codec missing");
    }
    c.ctx = avcodec_alloc_context3(codec);
    c.ctx->width = w;
    c.ctx->height = h;
    c.ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
    c.ctx->time_base = {1, 25};
    if (packedTag) {
        // The 10-bit packed decoder is chosen by these, as a container would set them.
        c.ctx->codec_tag = MKTAG('U', 'Y', 'V', 'Y');
        c.ctx->bits_per_coded_sample = 20;
    }
    if (avcodec_open2(c.ctx, codec, nullptr) < 0) {
        die("cannot open codec");
    }
}

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
};

// A packet holding `in`, made once; the decoders take references to it.
void fillPacket(Packet& pkt, const Bytes& in)
{
    if (av_new_packet(pkt.p, static_cast<int>(in.size())) < 0) {
        die("packet");
    }
    std::memcpy(pkt.p->data, in.data(), in.size());
}

void decode(Codec& c, const Packet& in, Frame& out)
{
    if (avcodec_send_packet(c.ctx, in.p) < 0 || avcodec_receive_frame(c.ctx, out.f) < 0) {
        die("decode failed");
    }
}

void encode(Codec& c, const Frame& in, Packet& out)
{
    av_packet_unref(out.p);
    if (avcodec_send_frame(c.ctx, in.f) < 0 || avcodec_receive_packet(c.ctx, out.p) < 0) {
        die("encode failed");
    }
}

void allocFrame(Frame& f, int w, int h, AVPixelFormat fmt)
{
    f.f->width = w;
    f.f->height = h;
    f.f->format = fmt;
    if (av_frame_get_buffer(f.f, 64) < 0) {
        die("frame");
    }
}

struct Scaler {
    SwsContext* ctx = nullptr;
    ~Scaler() { sws_freeContext(ctx); }
};

// ---- conversions --------------------------------------------------------------------

// FFmpeg's way for one pair: one step, or a decode or encode through the
// 10-bit planar form and a scaler step.
struct Way {
    std::string name;
    std::function<void()> run;
};

struct ConvRow {
    std::string what;
    qvn_video_app_format_t dst, src;
    const Bytes* in;
    std::size_t outBytes, copyBytes;
    std::vector<Way> ffmpeg;  // the pair's whole paths; the fastest is the baseline
    std::vector<Way> steps;   // FFmpeg steps doing part of the pair, shown beside
};

void benchConversions(int w, int h)
{
    const std::uint32_t pixels = static_cast<std::uint32_t>(w * h);
    const std::size_t net = pixels * 5 / 2, uyvy = pixels * 2, v210 = pixels / 6 * 16, i420 = pixels * 3 / 2,
                      bgrx = pixels * 4;
    std::printf("\n%d x %d conversions (%s)\n", w, h,
                qvn_conv_current_isa() == qvn_conv_isa::avx512  ? "AVX2; AVX-512 for BGRX and v210"
                : qvn_conv_current_isa() == qvn_conv_isa::avx2  ? "AVX2"
                : qvn_conv_current_isa() == qvn_conv_isa::sse41 ? "SSE4.1"
                                                                 : "scalar");

    const Bytes netIn = randomBytes(net, 1), uyvyIn = randomBytes(uyvy, 2), i420In = randomBytes(i420, 3),
                bgrxIn = randomBytes(bgrx, 4);
    Bytes v210In = randomBytes(v210, 5);
    for (std::size_t k = 3; k < v210In.size(); k += 4) {
        v210In[k] &= 0x3F;
    }
    Bytes ours(bgrx + 64), copyFrom = randomBytes(bgrx, 6), copyTo(bgrx);

    Codec packedDec, packedEnc, v210Dec, v210Enc;
    openCodec(packedDec, false, AV_CODEC_ID_BITPACKED, w, h, true);
    openCodec(packedEnc, true, AV_CODEC_ID_BITPACKED, w, h, false);
    openCodec(v210Dec, false, AV_CODEC_ID_V210, w, h, false);
    openCodec(v210Enc, true, AV_CODEC_ID_V210, w, h, false);
    Packet netPkt, v210Pkt, encoded;
    fillPacket(netPkt, netIn);
    fillPacket(v210Pkt, v210In);

    // Sources in FFmpeg's forms, made once; each step writes its own frames.
    Frame p10src, eightSrc, i420Src, bgrSrc;
    decode(packedDec, netPkt, p10src);
    allocFrame(eightSrc, w, h, AV_PIX_FMT_UYVY422);
    allocFrame(i420Src, w, h, AV_PIX_FMT_YUV420P);
    allocFrame(bgrSrc, w, h, AV_PIX_FMT_BGR0);
    av_image_copy_plane(eightSrc.f->data[0], eightSrc.f->linesize[0], uyvyIn.data(), w * 2, w * 2, h);
    av_image_copy_plane(bgrSrc.f->data[0], bgrSrc.f->linesize[0], bgrxIn.data(), w * 4, w * 4, h);
    av_image_copy_plane(i420Src.f->data[0], i420Src.f->linesize[0], i420In.data(), w, w, h);
    av_image_copy_plane(i420Src.f->data[1], i420Src.f->linesize[1], i420In.data() + pixels, w / 2, w / 2, h / 2);
    av_image_copy_plane(i420Src.f->data[2], i420Src.f->linesize[2], i420In.data() + pixels * 5 / 4, w / 2, w / 2,
                        h / 2);
    Frame p10, p10b, eight, yuv420, bgr0;
    allocFrame(p10b, w, h, AV_PIX_FMT_YUV422P10);
    allocFrame(eight, w, h, AV_PIX_FMT_UYVY422);
    allocFrame(yuv420, w, h, AV_PIX_FMT_YUV420P);
    allocFrame(bgr0, w, h, AV_PIX_FMT_BGR0);

    std::vector<std::unique_ptr<Scaler>> scalers;
    auto scaler = [&](AVPixelFormat from, AVPixelFormat to, int flags) {
        auto s = std::make_unique<Scaler>();
        s->ctx = sws_getContext(w, h, from, w, h, to, flags, nullptr, nullptr, nullptr);
        if (s->ctx == nullptr) {
            die("swscale");
        }
        scalers.push_back(std::move(s));
        return scalers.back()->ctx;
    };
    auto scale = [h](SwsContext* s, const Frame& from, Frame& to) {
        sws_scale(s, from.f->data, from.f->linesize, 0, h, to.f->data, to.f->linesize);
    };
    // Both scaler flags that could be fastest for a pair: nearest sample and
    // the fast bilinear filter.
    auto viaPlanarFrom = [&](AVPixelFormat to, Frame& out, const char* toName) {
        std::vector<Way> ways;
        for (auto [flags, flagName] : {std::pair{SWS_POINT, "point"}, std::pair{SWS_FAST_BILINEAR, "fast"}}) {
            SwsContext* s = scaler(AV_PIX_FMT_YUV422P10, to, flags);
            ways.push_back({std::string("packed dec + sws(") + flagName + ")->" + toName, [&, s] {
                                decode(packedDec, netPkt, p10);
                                scale(s, p10, out);
                            }});
        }
        return ways;
    };
    auto viaPlanarTo = [&](AVPixelFormat from, const Frame& in, const char* fromName) {
        std::vector<Way> ways;
        for (auto [flags, flagName] : {std::pair{SWS_POINT, "point"}, std::pair{SWS_FAST_BILINEAR, "fast"}}) {
            SwsContext* s = scaler(from, AV_PIX_FMT_YUV422P10, flags);
            ways.push_back({std::string(fromName) + "->sws(" + flagName + ") + packed enc", [&, s] {
                                scale(s, in, p10b);
                                encode(packedEnc, p10b, encoded);
                            }});
        }
        return ways;
    };

    constexpr auto kNet = QVN_APP_FORMAT_10BIT_422_NETWORK;
    std::vector<ConvRow> rows = {
        {"uyvp -> UYVY8", QVN_APP_FORMAT_8BIT_422, kNet, &netIn, uyvy, net, viaPlanarFrom(AV_PIX_FMT_UYVY422, eight, "uyvy"), {}},
        {"UYVY8 -> uyvp", kNet, QVN_APP_FORMAT_8BIT_422, &uyvyIn, net, net, viaPlanarTo(AV_PIX_FMT_UYVY422, eightSrc, "uyvy"), {}},
        {"uyvp -> v210", QVN_APP_FORMAT_10BIT_422_WORDS, kNet, &netIn, v210, v210,
         {{"packed dec + v210 enc",
           [&] {
               decode(packedDec, netPkt, p10);
               encode(v210Enc, p10, encoded);
           }}},
         {{"v210 encode", [&] { encode(v210Enc, p10src, encoded); }}}},
        {"v210 -> uyvp", kNet, QVN_APP_FORMAT_10BIT_422_WORDS, &v210In, net, v210,
         {{"v210 dec + packed enc",
           [&] {
               decode(v210Dec, v210Pkt, p10b);
               encode(packedEnc, p10b, encoded);
           }}},
         {{"v210 decode", [&] { decode(v210Dec, v210Pkt, p10b); }}}},
        {"uyvp -> I420", QVN_APP_FORMAT_8BIT_420_PLANAR, kNet, &netIn, i420, net, viaPlanarFrom(AV_PIX_FMT_YUV420P, yuv420, "i420"), {}},
        {"I420 -> uyvp", kNet, QVN_APP_FORMAT_8BIT_420_PLANAR, &i420In, net, net, viaPlanarTo(AV_PIX_FMT_YUV420P, i420Src, "i420"), {}},
        {"uyvp -> BGRX", QVN_APP_FORMAT_8BIT_BGRX, kNet, &netIn, bgrx, bgrx, viaPlanarFrom(AV_PIX_FMT_BGR0, bgr0, "bgr0"), {}},
        {"BGRX -> uyvp", kNet, QVN_APP_FORMAT_8BIT_BGRX, &bgrxIn, net, bgrx, viaPlanarTo(AV_PIX_FMT_BGR0, bgrSrc, "bgr0"), {}},
    };
    std::printf("  %-14s %8s | %8s %-19s | %-40s %8s %-19s\n", "pair", "ours ms", "memcpy", "ours/memcpy",
                "FFmpeg's fastest path", "ms", "FFmpeg/ours");
    for (const ConvRow& row : rows) {
        std::vector<Contender> cs;
        cs.push_back({"ours", [&] {
                          qvn_conv_exec_nocuda(0, {{ours.data(), static_cast<std::uint32_t>(ours.size())}},
                                               {{row.in->data(), static_cast<std::uint32_t>(row.in->size())}}, row.dst,
                                               row.src, QVN_CONV_PROGRESSIVE, pixels, static_cast<std::uint32_t>(w),
                                               static_cast<std::uint32_t>(row.outBytes), 0, 0);
                      }, {}});
        cs.push_back({"memcpy", [&] { std::memcpy(copyTo.data(), copyFrom.data(), row.copyBytes); }, {}});
        for (const Way& way : row.ffmpeg) {
            cs.push_back({way.name, way.run, {}});
        }
        for (const Way& way : row.steps) {
            cs.push_back({way.name, way.run, {}});
        }
        runRounds(cs);
        const Contender* fastest = &cs[2];
        for (std::size_t k = 3; k < 2 + row.ffmpeg.size(); ++k) {
            if (medianOf(cs[k]) < medianOf(*fastest)) {
                fastest = &cs[k];
            }
        }
        std::printf("  %-14s %8.3f | %8.3f %-19s | %-40s %8.3f %-19s\n", row.what.c_str(), medianOf(cs[0]),
                    medianOf(cs[1]), show(ratioOf(cs[0], cs[1])).c_str(), fastest->name.c_str(), medianOf(*fastest),
                    show(ratioOf(*fastest, cs[0])).c_str());
        for (std::size_t k = 2 + row.ffmpeg.size(); k < cs.size(); ++k) {
            std::printf("  %-14s %8s   %8s %-19s   %-40s %8.3f %-19s\n", "", "", "", "",
                        ("  its one step: " + cs[k].name).c_str(), medianOf(cs[k]), show(ratioOf(cs[k], cs[0])).c_str());
        }
    }
}

// ---- movers -----------------------------------------------------------------------------

std::unique_ptr<qvn_fifo> makeFifo(const char* name, std::uint32_t size)
{
    auto fifo = std::make_unique<qvn_fifo>(QVN_FIFO_RESET_BOTH);
    fifo->set_name(name);
    fifo->set_element_type(QVN_FIFO_HOST0);
    fifo->config_size(size);
    fifo->set_row_size(4);
    fifo->enable_write_select(true);
    fifo->enable_read_select(true);
    fifo->start();
    return fifo;
}

void benchMovers(int w, int h)
{
    const std::uint32_t bytes = static_cast<std::uint32_t>(w * h * 5 / 2);
    const Bytes frame = randomBytes(bytes, 9);
    Bytes app(bytes);
    // Every FIFO turns through 4 elements; so does the baseline's destination.
    std::vector<Bytes> targets(4, Bytes(bytes));
    std::size_t turn = 0;

    auto playSrc = makeFifo("src", bytes);
    auto playDst = makeFifo("dst", bytes);
    auto writeDst = makeFifo("wr", bytes);
    auto readSrc = makeFifo("rd", bytes);

    // Player: a unit lent by reference (as the card capsulation does), one copy into the destination.
    qvn_move_cpy player(QVN_MOVE_CPY_PLAIN);
    player.set_dst_src(playDst.get(), playSrc.get());
    player.start();
    // Stream functions: the application's write and read.
    qvn_move_cpy writer(QVN_MOVE_CPY_PLAIN);
    writer.set_dst(writeDst.get(), false);
    qvn_move_cpy reader(QVN_MOVE_CPY_PLAIN);
    reader.set_src(false, readSrc.get());
    // The conversion mover's payload copy into 1280-byte slots.
    qvn_move_conv slots(w == 1920 ? QVN_RESOLUTION_1920X1080 : QVN_RESOLUTION_3840X2160, QVN_FRAME_RATE_50P,
                        QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, 1200,
                        1280);
    auto slotted = makeFifo("slots", slots.unit_size());
    slots.set_dst(slotted.get(), false);

    // Each mover's FIFO work besides its copy (taking and handing on
    // elements) is part of its cost; emptying the destination FIFO for the
    // next call, or lending the read mover its unit, is not.
    auto drain = [](qvn_fifo& f) {
        return [&f] {
            f.read_start();
            f.read_end();
        };
    };
    auto lend = [&](qvn_fifo& f) {
        return [&f, &frame, bytes] {
            f.write_start();
            f.write_ptr(frame.data(), nullptr, bytes, 0);
            f.write_end();
        };
    };
    std::vector<Contender> cs = {
        {"memcpy", [&] { std::memcpy(targets[turn++ % 4].data(), frame.data(), bytes); }},
        {"copy player", [&] { player.play(0); },
         [&, d = drain(*playDst), l = lend(*playSrc), first = true]() mutable {
             if (!first) {
                 d();
             }
             first = false;
             l();
         }},
        {"application write", [&] { writer.write(frame.data(), bytes, {}); },
         [d = drain(*writeDst), first = true]() mutable {
             if (!first) {
                 d();
             }
             first = false;
         }},
        {"application read",
         [&] {
             qvn_fifo_metadata md;
             reader.read(app.data(), md);
         },
         lend(*readSrc)},
        {"payload slots", [&] { slots.write(frame.data(), bytes, {}); },
         [d = drain(*slotted), first = true]() mutable {
             if (!first) {
                 d();
             }
             first = false;
         }},
    };
    runRounds(cs);

    std::printf("\n%d x %d movers (a %u-byte frame; baseline memcpy into 4 turns of buffers, %.3f ms)\n", w, h, bytes,
                medianOf(cs[0]));
    std::printf("  %-18s %8s  %-19s\n", "mover", "ms", "mover/memcpy");
    for (std::size_t k = 1; k < cs.size(); ++k) {
        std::printf("  %-18s %8.3f  %-19s\n", cs[k].name.c_str(), medianOf(cs[k]), show(ratioOf(cs[k], cs[0])).c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            g_runs = std::max(3, std::atoi(argv[++i]));
        } else if (a == "--cold") {
            g_cold = true;
        } else if (a == "--isa" && i + 1 < argc) {
            const std::string name = argv[++i];
            const qvn_conv_isa isa = name == "scalar" ? qvn_conv_isa::scalar
                                     : name == "sse41" ? qvn_conv_isa::sse41
                                     : name == "avx2"  ? qvn_conv_isa::avx2
                                                       : qvn_conv_isa::avx512;
            if ((name != "avx512" && isa == qvn_conv_isa::avx512) || !qvn_conv_use_isa(isa)) {
                std::fprintf(stderr, "qvn_conv_bench: instruction set %s unknown or not on this processor\n",
                             name.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: qvn_conv_bench [--runs R] [--cold] [--isa scalar|sse41|avx2|avx512]\n");
            return 2;
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    std::printf("%d interleaved rounds%s; times are medians, ratios medians [quartiles] of the rounds\n", g_runs,
                g_cold ? ", caches evicted before every call" : "");
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        benchConversions(w, h);
        benchMovers(w, h);
    }
    return 0;
}
