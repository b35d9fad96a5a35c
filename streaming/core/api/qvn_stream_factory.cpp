// The stream objects the handle layer makes: the card stream for video and
// audio, the software-packetised streams for ancillary data and JPEG XS.
// A stream kind whose implementation is not part of this build is refused
// as not supported.

#include "streaming/core/api/qvn_handle_internal.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/sched/qvn_manager.h"

#if QVN_HAVE_CARD_STREAM
#include "streaming/core/strm/qvn_strm.h"
#endif
#if QVN_HAVE_SOFTWARE_STREAM
#include "streaming/core/stream/qvn_stream.h"
#endif

namespace qvn {

StreamObject makeLibraryStream(qvn_io_type_t io, qvn_media_type_t media,
                               [[maybe_unused]] qvn_memory_mode_t memory_mode, [[maybe_unused]] bool flag,
                               [[maybe_unused]] const qvn_dev_conf_t& dev_conf)
{
    if (io != QVN_IO_SEND && io != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 402);
    }
    [[maybe_unused]] qvn_manager_factory& schedulers = qvn_manager_factory_instance();
    switch (media) {
    case QVN_MEDIA_VIDEO:
    case QVN_MEDIA_AUDIO:
#if QVN_HAVE_CARD_STREAM
        return holdStream(std::make_unique<qvn_strm>(schedulers, io, media, memory_mode, flag, dev_conf), io);
#else
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 403);
#endif
    case QVN_MEDIA_ANC:
#if QVN_HAVE_SOFTWARE_STREAM
        return holdStream(std::make_unique<qvn_stream_anc>(schedulers, io, memory_mode, dev_conf), io);
#else
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 404);
#endif
    case QVN_MEDIA_JPEGXS:
#if QVN_HAVE_SOFTWARE_STREAM
        return holdStream(std::make_unique<qvn_stream>(schedulers, io, media, memory_mode, flag, dev_conf), io);
#else
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 405);
#endif
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 406);
    }
}

}  // namespace qvn
