/*
 * Stub definitions for both directions of the packet interface: arguments are ignored, no state is
 * kept, and calls may come in any order because none affects a later one.
 */
#include "streaming/zir/rtp/qvn_rtp_rmx.h"

// ---- send ---------------------------------------------------------------------------

qvn_snd_rmx::qvn_snd_rmx() = default;
qvn_snd_rmx::~qvn_snd_rmx() = default;

void qvn_snd_rmx::set_sys_conf(qvn_media_type_t, const qvn_dev_conf_t*, bool, std::uint32_t, std::uint32_t,
                               std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t)
{
}

void qvn_snd_rmx::set_media_conf(const qvn_media_conf_t*) {}

void qvn_snd_rmx::set_ip_conf(const qvn_ip_conf_v1_t*) {}

// Succeeds even with no configuration set, where qvn_snd_zir throws if it has no device.
std::int32_t qvn_snd_rmx::start()
{
    return 0;
}

void qvn_snd_rmx::stop() {}

std::uint32_t qvn_snd_rmx::get_next_chunk(std::uint8_t*&, std::uint8_t*&)
{
    return kNothing;
}

std::uint32_t qvn_snd_rmx::get_next_chunk_dynamic(std::uint32_t, std::uint8_t*&, std::uint8_t*&, std::uint16_t*&)
{
    // Here qvn_snd_zir returns 0 with all three pointers set; on 2 the caller must not dereference
    // them.
    return kNothing;
}

std::uint32_t qvn_snd_rmx::commit_chunk(std::uint64_t, std::uint64_t, bool&)
{
    // `late` is not written, not even to false, so a caller that reads it must initialise it
    // first.
    return kNothing;
}

void qvn_snd_rmx::debug_print(std::uint64_t, bool) {}

void qvn_snd_rmx::get_info(qvn_snd_info&) {}

void qvn_snd_rmx::set_frame_field_size_for_jxsv(std::uint32_t, int&) {}

void qvn_snd_rmx::player_unregister_cb() {}

// ---- receive ------------------------------------------------------------------------

qvn_rcv_rmx::qvn_rcv_rmx() = default;
qvn_rcv_rmx::~qvn_rcv_rmx() = default;

void qvn_rcv_rmx::set_sys_conf(qvn_media_type_t, const qvn_dev_conf_t*, std::uint16_t, std::uint16_t, std::uint32_t,
                               bool)
{
}

void qvn_rcv_rmx::set_dbg_conf(const qvn_dbg_conf_t*) {}

void qvn_rcv_rmx::set_media_conf(const qvn_media_conf_t*) {}

std::int32_t qvn_rcv_rmx::set_ip_conf(const qvn_ip_conf_v1_t*)
{
    return 0;
}

void qvn_rcv_rmx::start() {}

void qvn_rcv_rmx::stop() {}

// The answer is the same for every leg, so `comp` holds only what the caller put there.
bool qvn_rcv_rmx::get_next_chunk(std::uint32_t, qvn_rcv_comp&)
{
    return false;
}

std::uint32_t qvn_rcv_rmx::get_payload_size(std::uint32_t, std::uint32_t)
{
    return 0;
}

std::uint32_t qvn_rcv_rmx::get_hdr_size(std::uint32_t, std::uint32_t)
{
    return 0;
}

// With no wait here, a loop alternating this with get_next_chunk spins without pause; qvn_rcv_zir
// would block up to 4 ms.
void qvn_rcv_rmx::sleep_or_poll() {}

void qvn_rcv_rmx::get_info(qvn_rcv_info&) {}

void qvn_rcv_rmx::player_unregister_cb() {}

// ---------------------------------------------------------------------------------------

void qvn_segfalt_init() {}
