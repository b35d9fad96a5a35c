#pragma once
// The card media device as the streaming core sees it: one stream direction
// of one FPGA pipe of one card, built by the card plug-in and owned through
// these interfaces by a capsulation or a per-packet backend.
//
// Operations report failure by returning false after a logged message;
// nothing is thrown. A device whose plug-in was closed under it is
// detached: every operation then fails the same way.
//
// Thread model: one streaming thread at a time calls a device; the receive
// device's worker and the ancillary-data engine's callback thread meet it
// under its own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "streaming/zir/plugin/qvn_media_records.h"

// Buffer map of a device: element index to DMA buffer.
using qvn_media_buffer_map = std::map<std::int8_t, qvn_media_buffer>;

class qvn_media_device_if {
public:
    virtual ~qvn_media_device_if() = default;

    virtual bool init_media_config(const qvn_media_config* config) = 0;
    virtual bool ip_config(const qvn_ip_config* config) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual std::string name() = 0;
    virtual std::int32_t numa_node() = 0;
    // 0 the primary interface's address, 1 the secondary's, 2 the main
    // one's; 0 for an absent interface or an index above 2.
    virtual std::uint32_t ipv4addr(std::int8_t index) = 0;
    virtual bool bind_node() = 0;
    virtual void unbind_node() = 0;
    virtual bool bind_isolcpu(std::int16_t cpu) = 0;
    virtual bool alloc_device_buffers(std::int8_t depth, qvn_media_buffer_map& buffers) = 0;
    // The card's PTP time in ns; 0 without a card.
    virtual std::uint64_t tai() = 0;
    virtual void log_trace_on(bool on) = 0;

    // Per-packet receive path: called with the interface byte and the
    // packet's address; empty unless that path sets it.
    std::function<bool(const std::uint8_t&, const std::size_t&)> packet_callback;
};

class qvn_media_device_if_rx : public qvn_media_device_if {
public:
    struct device_info {
        std::uint64_t receiving = 0;
        std::uint64_t completed = 0;
        std::uint64_t consumed = 0;
        std::uint64_t released = 0;
        std::uint64_t ready = 0;         // completed - consumed, at most the buffer count
        std::uint64_t out_of_bounds = 0;
        // Buffers given back after the card had begun to write them again
        // (the reader held them for a whole ring): their data is not whole.
        std::uint64_t overwritten = 0;
        // 1 once the DMA channel could not be restarted: nothing more will
        // be received until the device is stopped and started again.
        std::uint64_t halted = 0;
        // 1 once the card's driver host has gone (the device is halted too):
        // the stream is lost until a device is built on a host that is back.
        std::uint64_t driver_lost = 0;
    };

    virtual bool dev_info(device_info& info) = 0;
    // `ready` is the device's word that it runs (a false return then means
    // a time-out); it is false once nothing more can be received.
    virtual bool wait_set(bool& ready, std::int32_t timeout_us) = 0;
    // `buffers`: one record, two for ProRes with two streams.
    virtual bool get_buf(qvn_media_buffer* buffers, bool& would_block) = 0;
    // `behind` (optional): the ring has overtaken the reader; the record's
    // status then also carries kQvnRxStatusOverwritten.
    virtual bool put_buf(qvn_media_buffer* buffer, bool* behind) = 0;
    virtual bool get_rtp_buf(std::size_t interface, std::uint8_t** packet, bool& empty) = 0;
};

class qvn_media_device_if_tx : public qvn_media_device_if {
public:
    struct device_info {
        bool first_done = false;
        std::uint64_t descriptor_index = 0;
        std::uint64_t alignment_adjustment = 0;
        std::uint64_t fifo_depth = 0;
        std::uint64_t sent = 0;
        std::uint64_t sent_late = 0;
        std::uint64_t skipped = 0;
        std::uint64_t flushed_after_error = 0;
        std::uint64_t starts = 0;
        std::uint64_t hardware_waits = 0;
        std::uint64_t error_flushes = 0;
        std::uint64_t late_start_us = 0;
    };

    virtual bool dev_info(device_info& info) = 0;
    // Non-blocking queueing; refused by the card's devices, which run blocking.
    virtual bool set_buf(qvn_media_buffer* buffer, bool& retry) = 0;
    virtual bool is_put(qvn_media_buffer* buffer) = 0;
    // Blocking queueing: true when accepted; `done` is then called exactly
    // once for the buffer, also when it is not sent (status 0x1 or 0x2).
    virtual bool set_buf(qvn_media_buffer* buffer, std::function<void(qvn_media_buffer*)> done) = 0;
    virtual bool get_rtp_buf(std::uint8_t** packet, bool& busy) = 0;
    virtual bool commit_rtp(std::uint16_t size, std::uint64_t time, bool* unused) = 0;
    // The pipe's RTP payload size; -1 without a pipe.
    virtual std::int16_t get_payload_size() = 0;
};
