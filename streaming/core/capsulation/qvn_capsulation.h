#pragma once
// The capsulation: the pipeline stage that meets the network. The base keeps
// the configuration the stream hands over (pointers into the stream's own
// settings, not owned) and splits configuration into a fixed outer sequence
// and two hooks: set_rtp_fifo runs settings_child, set_ip_conf runs
// set_ip_conf_child.
//
// Calling order the streams keep: set_sys_conf, set_dbg_conf (optional),
// set_media_conf, set_rtp_fifo, later set_ip_conf, then start/stop cycles;
// get_status any time after configuration. Thread model: configuration on
// the stream's (API) thread; play on the scheduler thread while registered.

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/sched/qvn_manager.h"

struct qvn_capsulation_status {
    std::uint32_t words[38] = {};
};

class qvn_capsulation_if {
public:
    virtual ~qvn_capsulation_if() = default;
    virtual const std::string& get_name() = 0;
    virtual void set_sys_conf(std::vector<std::uint8_t>* cuda_streams, int core, qvn_media_type_t media_type,
                              qvn_memory_mode_t memory_mode, const qvn_dev_conf_t* dev_conf,
                              std::uint32_t element_count, std::uint32_t extra_count) = 0;
    virtual void set_dbg_conf(const qvn_dbg_conf_t* conf) = 0;
    virtual void set_media_conf(const qvn_media_conf_t* conf) = 0;
    // Returns settings_child's result.
    virtual std::int32_t set_rtp_fifo(qvn_fifo_base_if* fifo) = 0;
    // Returns set_ip_conf_child's result.
    virtual std::int32_t set_ip_conf(const qvn_ip_conf_v1_t* conf) = 0;
    virtual void get_status(qvn_capsulation_status* status) = 0;
    // With `clear` the counters read start again from 0; capsulations
    // without counters of their own ignore it.
    virtual void get_status(qvn_capsulation_status* status, bool clear)
    {
        (void)clear;
        get_status(status);
    }
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool get_register_player_enabled() = 0;
};

class qvn_capsulation : public qvn_capsulation_if, public qvn_player {
public:
    const std::string& get_name() override { return name_; }
    void set_sys_conf(std::vector<std::uint8_t>* cuda_streams, int core, qvn_media_type_t media_type,
                      qvn_memory_mode_t memory_mode, const qvn_dev_conf_t* dev_conf, std::uint32_t element_count,
                      std::uint32_t extra_count) override;
    void set_dbg_conf(const qvn_dbg_conf_t* conf) override { dbg_conf_ = conf; }
    void set_media_conf(const qvn_media_conf_t* conf) override { media_conf_ = conf; }
    std::int32_t set_rtp_fifo(qvn_fifo_base_if* fifo) override;
    std::int32_t set_ip_conf(const qvn_ip_conf_v1_t* conf) override;
    bool get_register_player_enabled() override { return register_player_; }
    void set_register_player_enabled(bool on) { register_player_ = on; }

    virtual std::int32_t settings_child() { return 0; }
    virtual std::int32_t set_ip_conf_child() { return 0; }
    // Capsulations that register as players provide their own.
    bool play(std::uint64_t now) override;

    // Writes the cuda-streams entry at the cuda index as the GPU stream of
    // the rtp FIFO's current write element, then advances the index.
    void set_cuda_strm_to_rtp_fifo();

protected:
    std::vector<std::uint8_t>* cuda_streams_ = nullptr;
    std::uint32_t cuda_index_ = 0;
    std::string name_;
    int core_ = -1;
    qvn_fifo* rtp_fifo_ = nullptr;
    const qvn_dbg_conf_t* dbg_conf_ = nullptr;
    const qvn_media_conf_t* media_conf_ = nullptr;
    const qvn_ip_conf_v1_t* ip_conf_ = nullptr;
    qvn_media_type_t media_type_ = QVN_MEDIA_VIDEO;
    qvn_memory_mode_t memory_mode_ = QVN_MEMORY_HOST;
    const qvn_dev_conf_t* dev_conf_ = nullptr;
    std::uint32_t element_count_ = 0;
    std::uint32_t extra_count_ = 0;
    bool register_player_ = false;
};
