// The stream objects the handle layer makes: the card stream for video and
// audio, the software-packetised streams for ancillary data and JPEG XS.

#include "streaming/core/api/qvn_handle_internal.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/sched/qvn_manager.h"

#include "streaming/core/stream/qvn_stream.h"
#include "streaming/core/strm/qvn_strm.h"

namespace qvn {

StreamObject makeLibraryStream(qvn_io_type_t io, qvn_media_type_t media,
                               qvn_memory_mode_t memory_mode, bool flag, const qvn_dev_conf_t& dev_conf)
{
    if (io != QVN_IO_SEND && io != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 402);
    }
    qvn_manager_factory& schedulers = qvn_manager_factory_instance();
    switch (media) {
    case QVN_MEDIA_VIDEO:
    case QVN_MEDIA_AUDIO:
        return holdStream(std::make_unique<qvn_strm>(schedulers, io, media, memory_mode, flag, dev_conf), io);
    case QVN_MEDIA_ANC:
        return holdStream(std::make_unique<qvn_stream_anc>(schedulers, io, memory_mode, dev_conf), io);
    case QVN_MEDIA_JPEGXS:
        return holdStream(std::make_unique<qvn_stream>(schedulers, io, media, memory_mode, flag, dev_conf), io);
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 406);
    }
}

}  // namespace qvn
