// qvn_conv_bench: the pixel-format converter and the movers on 1920 x 1080
// and 3840 x 2160 frames, each against baselines measured in the same run:
//  - memcpy of the same bytes (the larger of the unit's source and
//    destination sizes), goal: conversion within 2x, movers within 10 %;
//  - FFmpeg doing the same conversion (its 10-bit packed codec for the
//    network format, its v210 codec, libswscale between the 10-bit planar
//    form and the 8-bit ones), goal: faster. Where FFmpeg has a one-step
//    codec for part of a conversion, that step alone is measured as well.
// Printed as times per frame (median of the runs) and ratios.
//
// Usage: qvn_conv_bench [--runs R]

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

double medianMs(const std::function<void()>& f)
{
    f();  // warm up: page faults, tables
    std::vector<double> t;
    for (int i = 0; i < g_runs; ++i) {
        const auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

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

// Decodes `in` into `frame` (yuv422p10).
void decode(Codec& c, const Bytes& in, AVPacket* pkt, AVFrame* frame)
{
    av_packet_unref(pkt);
    if (av_new_packet(pkt, static_cast<int>(in.size())) < 0) {
        die("packet");
    }
    std::memcpy(pkt->data, in.data(), in.size());
    if (avcodec_send_packet(c.ctx, pkt) < 0 || avcodec_receive_frame(c.ctx, frame) < 0) {
        die("decode failed");
    }
}

void encode(Codec& c, AVFrame* frame, AVPacket* pkt, Bytes& out)
{
    if (avcodec_send_frame(c.ctx, frame) < 0 || avcodec_receive_packet(c.ctx, pkt) < 0) {
        die("encode failed");
    }
    std::memcpy(out.data(), pkt->data, std::min<std::size_t>(out.size(), static_cast<std::size_t>(pkt->size)));
    av_packet_unref(pkt);
}

struct Scaler {
    SwsContext* ctx = nullptr;
    ~Scaler() { sws_freeContext(ctx); }
};

AVFrame* planarFrame(int w, int h, AVPixelFormat fmt)
{
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    if (av_frame_get_buffer(f, 64) < 0) {
        die("frame");
    }
    return f;
}

// ---- the table ----------------------------------------------------------------------

struct Row {
    std::string what;
    double ours, memcpyMs, ffmpeg, ffmpegStep;
    std::string stepName;
};

void print(const Row& r)
{
    std::printf("  %-16s ours %7.3f ms | memcpy %7.3f ms  ours/memcpy %5.2f", r.what.c_str(), r.ours, r.memcpyMs,
                r.ours / r.memcpyMs);
    if (r.ffmpeg > 0) {
        std::printf(" | FFmpeg %8.3f ms  ours/FFmpeg %5.2f", r.ffmpeg, r.ours / r.ffmpeg);
    }
    if (r.ffmpegStep > 0) {
        std::printf(" | FFmpeg %s alone %7.3f ms  ours/that %5.2f", r.stepName.c_str(), r.ffmpegStep,
                    r.ours / r.ffmpegStep);
    }
    std::printf("\n");
}

void benchSize(int w, int h)
{
    const std::uint32_t pixels = static_cast<std::uint32_t>(w * h);
    const std::size_t net = pixels * 5 / 2, uyvy = pixels * 2, v210 = pixels / 6 * 16, i420 = pixels * 3 / 2,
                      bgrx = pixels * 4;
    std::printf("%d x %d (%s)\n", w, h,
                qvn_conv_current_isa() == qvn_conv_isa::avx2    ? "AVX2"
                : qvn_conv_current_isa() == qvn_conv_isa::sse41 ? "SSE4.1"
                                                                 : "scalar");

    Bytes netIn = randomBytes(net, 1), uyvyIn = randomBytes(uyvy, 2), i420In = randomBytes(i420, 3),
          bgrxIn = randomBytes(bgrx, 4), v210In = randomBytes(v210, 5);
    for (std::size_t k = 3; k < v210In.size(); k += 4) {
        v210In[k] &= 0x3F;
    }
    Bytes out(bgrx + 64), copyA(bgrx), copyB(bgrx);
    auto ours = [&](const Bytes& in, qvn_video_app_format_t df, qvn_video_app_format_t sf, std::size_t outBytes) {
        return medianMs([&] {
            qvn_conv_exec_nocuda(0, {{out.data(), static_cast<std::uint32_t>(out.size())}},
                                 {{in.data(), static_cast<std::uint32_t>(in.size())}}, df, sf, QVN_CONV_PROGRESSIVE,
                                 pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(outBytes), 0, 0);
        });
    };
    auto copyMs = [&](std::size_t bytes) { return medianMs([&] { std::memcpy(copyB.data(), copyA.data(), bytes); }); };

    Codec packedDec, packedEnc, v210Dec, v210Enc;
    openCodec(packedDec, false, AV_CODEC_ID_BITPACKED, w, h, true);
    openCodec(packedEnc, true, AV_CODEC_ID_BITPACKED, w, h, false);
    openCodec(v210Dec, false, AV_CODEC_ID_V210, w, h, false);
    openCodec(v210Enc, true, AV_CODEC_ID_V210, w, h, false);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* p10 = av_frame_alloc();
    AVFrame* p10src = planarFrame(w, h, AV_PIX_FMT_YUV422P10);
    // A valid 10-bit planar source for the encoders and scalers.
    decode(packedDec, netIn, pkt, p10);
    av_frame_copy(p10src, p10);
    AVFrame* eight = planarFrame(w, h, AV_PIX_FMT_UYVY422);
    AVFrame* yuv420 = planarFrame(w, h, AV_PIX_FMT_YUV420P);
    AVFrame* bgr0 = planarFrame(w, h, AV_PIX_FMT_BGR0);
    av_image_copy_plane(eight->data[0], eight->linesize[0], uyvyIn.data(), w * 2, w * 2, h);
    av_image_copy_plane(bgr0->data[0], bgr0->linesize[0], bgrxIn.data(), w * 4, w * 4, h);
    av_image_copy_plane(yuv420->data[0], yuv420->linesize[0], i420In.data(), w, w, h);
    av_image_copy_plane(yuv420->data[1], yuv420->linesize[1], i420In.data() + pixels, w / 2, w / 2, h / 2);
    av_image_copy_plane(yuv420->data[2], yuv420->linesize[2], i420In.data() + pixels * 5 / 4, w / 2, w / 2, h / 2);
    auto scaler = [&](AVPixelFormat from, AVPixelFormat to) {
        SwsContext* s = sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr);
        if (s == nullptr) {
            die("swscale");
        }
        return s;
    };
    Scaler toEight, fromEight, to420, from420, toBgr, fromBgr;
    toEight.ctx = scaler(AV_PIX_FMT_YUV422P10, AV_PIX_FMT_UYVY422);
    fromEight.ctx = scaler(AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUV422P10);
    to420.ctx = scaler(AV_PIX_FMT_YUV422P10, AV_PIX_FMT_YUV420P);
    from420.ctx = scaler(AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10);
    toBgr.ctx = scaler(AV_PIX_FMT_YUV422P10, AV_PIX_FMT_BGR0);
    fromBgr.ctx = scaler(AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV422P10);
    auto scale = [&](SwsContext* s, AVFrame* from, AVFrame* to) {
        sws_scale(s, from->data, from->linesize, 0, h, to->data, to->linesize);
    };
    AVFrame* scratch = planarFrame(w, h, AV_PIX_FMT_YUV422P10);
    Bytes ffOut(bgrx + 64);

    auto fromNet = [&](std::function<void()> second) {
        return medianMs([&] {
            decode(packedDec, netIn, pkt, p10);
            second();
        });
    };
    auto toNet = [&](std::function<void()> first) {
        return medianMs([&] {
            first();
            encode(packedEnc, scratch, pkt, ffOut);
        });
    };

    const std::vector<Row> rows = {
        {"uyvp -> UYVY8", ours(netIn, QVN_APP_FORMAT_8BIT_422, QVN_APP_FORMAT_10BIT_422_NETWORK, uyvy), copyMs(net),
         fromNet([&] { scale(toEight.ctx, p10, eight); }), 0, ""},
        {"UYVY8 -> uyvp", ours(uyvyIn, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_8BIT_422, net), copyMs(net),
         toNet([&] { scale(fromEight.ctx, eight, scratch); }), 0, ""},
        {"uyvp -> v210", ours(netIn, QVN_APP_FORMAT_10BIT_422_WORDS, QVN_APP_FORMAT_10BIT_422_NETWORK, v210),
         copyMs(v210), fromNet([&] { encode(v210Enc, p10, pkt, ffOut); }),
         medianMs([&] { encode(v210Enc, p10src, pkt, ffOut); }), "v210 encode"},
        {"v210 -> uyvp", ours(v210In, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_10BIT_422_WORDS, net),
         copyMs(v210), toNet([&] { decode(v210Dec, v210In, pkt, scratch); }),
         medianMs([&] { decode(v210Dec, v210In, pkt, scratch); }), "v210 decode"},
        {"uyvp -> I420", ours(netIn, QVN_APP_FORMAT_8BIT_420_PLANAR, QVN_APP_FORMAT_10BIT_422_NETWORK, i420),
         copyMs(net), fromNet([&] { scale(to420.ctx, p10, yuv420); }), 0, ""},
        {"I420 -> uyvp", ours(i420In, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_8BIT_420_PLANAR, net),
         copyMs(net), toNet([&] { scale(from420.ctx, yuv420, scratch); }), 0, ""},
        {"uyvp -> BGRX", ours(netIn, QVN_APP_FORMAT_8BIT_BGRX, QVN_APP_FORMAT_10BIT_422_NETWORK, bgrx), copyMs(bgrx),
         fromNet([&] { scale(toBgr.ctx, p10, bgr0); }), 0, ""},
        {"BGRX -> uyvp", ours(bgrxIn, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_8BIT_BGRX, net), copyMs(bgrx),
         toNet([&] { scale(fromBgr.ctx, bgr0, scratch); }), 0, ""},
        {"uyvp decode", 0, 0, 0, medianMs([&] { decode(packedDec, netIn, pkt, p10); }), "10-bit packed decode"},
    };
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        print(rows[i]);
    }
    std::printf("  (FFmpeg's 10-bit packed decode alone: %.3f ms; its packed encode is part of every -> uyvp row)\n",
                rows.back().ffmpegStep);

    av_frame_free(&p10);
    av_frame_free(&p10src);
    av_frame_free(&eight);
    av_frame_free(&yuv420);
    av_frame_free(&bgr0);
    av_frame_free(&scratch);
    av_packet_free(&pkt);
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
    auto src = makeFifo("src", bytes);
    auto dst = makeFifo("dst", bytes);
    // The FIFO turns through 4 elements; so does the baseline's destination.
    std::vector<Bytes> targets(4, Bytes(bytes));
    std::size_t turn = 0;
    const double copy = medianMs([&] { std::memcpy(targets[turn++ % 4].data(), frame.data(), bytes); });

    // Player: a unit lent by reference (as the card capsulation does), one copy into the destination.
    qvn_move_cpy player(QVN_MOVE_CPY_PLAIN);
    player.set_dst_src(dst.get(), src.get());
    player.start();
    const double play = medianMs([&] {
        src->write_start();
        src->write_ptr(frame.data(), nullptr, bytes, 0);
        src->write_end();
        player.play(0);
        dst->read_start();
        dst->read_end();
    });
    // Stream functions: the application's write and read.
    qvn_move_cpy writer(QVN_MOVE_CPY_PLAIN);
    writer.set_dst(dst.get(), false);
    qvn_move_cpy reader(QVN_MOVE_CPY_PLAIN);
    reader.set_src(false, dst.get());
    const double writeMs = medianMs([&] {
        writer.write(frame.data(), bytes, {});
        dst->read_start();
        dst->read_end();
    });
    const double readMs = medianMs([&] {
        dst->write_start();
        dst->write_ptr(frame.data(), nullptr, bytes, 0);
        dst->write_end();
        qvn_fifo_metadata md;
        reader.read(app.data(), md);
    });
    // The conversion mover's payload copy into 1280-byte slots.
    qvn_move_conv slots(w == 1920 ? QVN_RESOLUTION_1920X1080 : QVN_RESOLUTION_3840X2160, QVN_FRAME_RATE_50P,
                        QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, 1200,
                        1280);
    auto slotted = makeFifo("slots", slots.unit_size());
    slots.set_dst(slotted.get(), false);
    const double slotMs = medianMs([&] {
        slots.write(frame.data(), bytes, {});
        slotted->read_start();
        slotted->read_end();
    });
    std::printf("%d x %d movers (memcpy of the %u-byte frame into 4 turns of buffers: %.3f ms)\n", w, h, bytes, copy);
    std::printf("  copy player        %7.3f ms  mover/memcpy %5.2f\n", play, play / copy);
    std::printf("  application write %7.3f ms  mover/memcpy %5.2f\n", writeMs, writeMs / copy);
    std::printf("  application read  %7.3f ms  mover/memcpy %5.2f\n", readMs, readMs / copy);
    std::printf("  payload slots     %7.3f ms  mover/memcpy %5.2f\n", slotMs, slotMs / copy);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") {
            g_runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    std::printf("medians of %d runs; ratios below 1 mean ours is faster\n", g_runs);
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        benchSize(w, h);
        benchMovers(w, h);
    }
    return 0;
}
