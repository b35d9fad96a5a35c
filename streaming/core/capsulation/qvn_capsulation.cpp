/*
 * Keeps the settings a capsulation stage works with and hands its RTP FIFO one CUDA stream per
 * call, in rotation. The setters store pointers, not copies, so the stream list and configurations
 * must outlive their use here. FIFO and IP setup end in a child hook, whose result is returned.
 */
#include "streaming/core/capsulation/qvn_capsulation.h"

#include "streaming/core/frame/qvn_exception.h"

void qvn_capsulation::set_sys_conf(std::vector<std::uint8_t>* cuda_streams, int core, qvn_media_type_t media_type,
                                   qvn_memory_mode_t memory_mode, const qvn_dev_conf_t* dev_conf,
                                   std::uint32_t element_count, std::uint32_t extra_count)
{
    cuda_streams_ = cuda_streams;
    cuda_index_ = 0;
    core_ = core;
    media_type_ = media_type;
    memory_mode_ = memory_mode;
    dev_conf_ = dev_conf;
    element_count_ = element_count;
    extra_count_ = extra_count;
}

std::int32_t qvn_capsulation::set_rtp_fifo(qvn_fifo_base_if* fifo)
{
    // A null argument keeps the FIFO set earlier, and the child hook still runs.
    if (fifo != nullptr) {
        // Null when the stage next to the capsulation is no FIFO (a card
        // capsulation serves as the FIFO itself).
        rtp_fifo_ = dynamic_cast<qvn_fifo*>(fifo);
    }
    return settings_child();
}

std::int32_t qvn_capsulation::set_ip_conf(const qvn_ip_conf_v1_t* conf)
{
    ip_conf_ = conf;
    return set_ip_conf_child();
}

bool qvn_capsulation::play(std::uint64_t)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 228);
}

void qvn_capsulation::set_cuda_strm_to_rtp_fifo()
{
    if (cuda_streams_ == nullptr || cuda_streams_->empty() || rtp_fifo_ == nullptr) {
        return;
    }
    // The list is held by pointer and may have shrunk since the last call.
    if (cuda_index_ >= cuda_streams_->size()) {
        cuda_index_ = 0;
    }
    rtp_fifo_->write_cuda_strm((*cuda_streams_)[cuda_index_], 0);
    ++cuda_index_;
    // With three streams, successive calls use 0, 1, 2, then 0 again.
    if (cuda_index_ >= cuda_streams_->size()) {
        cuda_index_ = 0;
    }
}
