#pragma once
// Inside the handle layer: the record behind a qvn_handle_t and the seam
// through which the handle layer makes stream objects.
//
// Thread model: the handle record has no lock (see qvn_stream_api.h);
// setStreamFactory is called while no handle-layer call runs.

#include <functional>
#include <memory>

#include "streaming/core/api/qvn_stream_api.h"
#include "streaming/core/strm/qvn_strm.h"

namespace qvn {

// A stream object as the handle owns it: `owner` destroys it, `tx` or `rx`
// (the interface of its direction, the other null) reach it.
struct StreamObject {
    std::unique_ptr<qvn_strm_base_if> owner;
    qvn_strm_tx_if* tx = nullptr;
    qvn_strm_rx_if* rx = nullptr;
};

// Makes the stream object of one media configuration; throws qvn_exception.
// The io type is send or receive and the media type 0 to 3 when called.
using StreamFactory = std::function<StreamObject(qvn_io_type_t io, qvn_media_type_t media,
                                                 qvn_memory_mode_t memory_mode, bool flag,
                                                 const qvn_dev_conf_t& dev_conf)>;

// Replaces the maker of stream objects (a test runs the layers over a
// stream of its own); an empty function restores the library's streams.
void setStreamFactory(StreamFactory factory);

// The library's streams: the card stream for video and audio, the
// software-packetised streams for ancillary data and JPEG XS.
StreamObject makeLibraryStream(qvn_io_type_t io, qvn_media_type_t media, qvn_memory_mode_t memory_mode, bool flag,
                               const qvn_dev_conf_t& dev_conf);

// Wraps a stream object that implements both interfaces as the handle of
// direction `io` holds it.
template <class Stream>
StreamObject holdStream(std::unique_ptr<Stream> stream, qvn_io_type_t io)
{
    StreamObject object;
    if (io == QVN_IO_SEND) {
        object.tx = stream.get();
        object.owner.reset(static_cast<qvn_strm_tx_if*>(stream.release()));
    } else {
        object.rx = stream.get();
        object.owner.reset(static_cast<qvn_strm_rx_if*>(stream.release()));
    }
    return object;
}

}  // namespace qvn

struct qvn_handle_rec {
    std::uint32_t id = 0;
    qvn::StreamObject stream;
    qvn_io_type_t io_type = QVN_IO_SEND;
    qvn_media_type_t media_type = QVN_MEDIA_VIDEO;
    qvn_memory_mode_t memory_mode = QVN_MEMORY_HOST;
    qvn_cpu_affinity_t cpu_affinity = {};
    qvn_allocation_t allocation = {};
    bool stream_flag = false;
    qvn_sys_conf_t sys_conf = {};
    qvn_dev_conf_t dev_conf = {};
    qvn_dbg_conf_t dbg_conf = {};
    bool sys_set = false;
    bool dev_set = false;
    bool dbg_set = false;
    std::uint32_t divide_mode = 0;
    std::uint32_t audio_block_time = 0;
    bool started = false;
};
