#pragma once
// The slot FIFO between two stages of a stream's pipeline.
//
// A ring of a fixed number of elements of fixed capacity, each holding one
// unit with its metadata. A producer selects (waits for) the element at the
// write position, takes it, fills it and publishes it; a consumer selects,
// takes, uses and releases the element at the read position. Every element
// has its own mutex, condition variable and state (0 free, 1 writing, 2
// full, 3 reading), so producer and consumer share a lock only on the one
// element both touch. Selects wait with a time limit in ms (< 0: none),
// can be switched off to wake every waiter, and can cover several elements.
//
// Failures are qvn_exception (code, site) as listed per operation.
//
// Thread model: one producer thread and one consumer thread per FIFO; the
// control operations (start, stop, select switches, get_status) from any
// thread. Every operation that holds several element mutexes takes them in
// ascending index order (a vector operation whose elements wrap past the last
// one included), so no two operations can deadlock. The whole-FIFO settings
// (running, select switches) change under a control mutex of their own, then
// visit each element's mutex in turn, never holding more than one: a ring of
// any length costs the same two locks. The read-end callback runs on the
// consumer's thread with the element's mutex held.
// Set-up (naming, element type and size, sizing, element pointers, info,
// multi numbers) happens before start, while no end runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_api.h"

enum qvn_fifo_element_type : std::uint32_t {
    QVN_FIFO_HOST0 = 0,
    QVN_FIFO_HOST1 = 1,
    QVN_FIFO_DEVICE = 2,        // not available
    QVN_FIFO_EXTERNAL_HOST = 3,
    QVN_FIFO_EXTERNAL_DEVICE = 4,
};

enum qvn_fifo_type : std::uint32_t {
    QVN_FIFO_RESET_BOTH = 0,     // stop: both positions to 0
    QVN_FIFO_READ_TO_WRITE = 1,  // stop: read position jumps to the write position
    QVN_FIFO_WRITE_TO_READ = 2,  // stop: write position falls back to the read position
};

struct qvn_fifo_metadata {
    std::uint8_t cuda_strm = 0;
    std::uint64_t ptp_time = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint64_t pts = 0;
    std::uint64_t dts = 0;
    std::uint32_t ssrc = 0;
    qvn_frame_field_interlace_info_t interlace = 0;
    qvn_read_status_t status = {};
    std::uint32_t unit_size = 0;
};

struct qvn_fifo_element_wr {
    std::uint8_t* p1 = nullptr;
    std::uint8_t* p2 = nullptr;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
};

struct qvn_fifo_element_rd {
    const std::uint8_t* p1 = nullptr;
    const std::uint8_t* p2 = nullptr;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
};

struct qvn_fifo_info {
    std::uint32_t first_row_offset = 0;
    std::uint32_t row_length = 0;
    std::uint32_t row_stride = 0;
    std::uint32_t row_count = 0;
};

class qvn_fifo_base_if {
public:
    virtual ~qvn_fifo_base_if() = default;
    virtual const std::string& get_name() = 0;
    virtual qvn_fifo_element_type get_element_type() = 0;
    virtual std::uint32_t get_row_size() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset) = 0;
};

class qvn_fifo_wr_if : public virtual qvn_fifo_base_if {
public:
    virtual void enable_write_select(bool on) = 0;
    virtual void set_multi_write_num(std::uint32_t n) = 0;
    virtual std::uint32_t write_select(int timeout_ms) = 0;
    virtual void get_write_ptr(std::vector<qvn_fifo_element_wr>& list) = 0;
    virtual void free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata) = 0;
    // Hands the elements get_write_ptr took back unwritten (free again, the
    // write position unchanged).
    virtual void cancel_write_ptr() = 0;
};

class qvn_fifo_rd_if : public virtual qvn_fifo_base_if {
public:
    virtual void enable_read_select(bool on) = 0;
    virtual void set_multi_read_num(std::uint32_t n) = 0;
    virtual std::uint32_t read_select(int timeout_ms) = 0;
    virtual void get_read_ptr(std::vector<qvn_fifo_element_rd>& list, std::vector<qvn_fifo_metadata>& metadata) = 0;
    virtual void free_read_ptr() = 0;
    // Hands the elements get_read_ptr took back unread (full again, the read
    // position unchanged).
    virtual void cancel_read_ptr() = 0;
};

class qvn_fifo_info_if : public virtual qvn_fifo_base_if {
public:
    virtual const qvn_fifo_info& get_info() = 0;
};

class qvn_fifo_if : public qvn_fifo_wr_if, public qvn_fifo_rd_if, public qvn_fifo_info_if {};

struct qvn_fifo_slot {
    std::mutex mutex;
    std::uint32_t state = 0;
    std::uint64_t hold_until = 0;  // TAI ns; 0 none
    std::uint8_t* buffer = nullptr;
    std::uint32_t data_size = 0;
    std::uint32_t read_offset = 0;
    std::uint64_t ptp_time = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint64_t pts = 0;
    std::uint64_t dts = 0;
    qvn_read_status_t status = {};
    qvn_frame_field_interlace_info_t interlace = 0;
    std::uint8_t last_packet = 0;
    std::uint32_t ssrc = 0;
    const std::uint8_t* ext_p1 = nullptr;
    const std::uint8_t* ext_p2 = nullptr;
    std::uint32_t ext_s1 = 0;
    std::uint32_t ext_s2 = 0;
    std::function<void(void*)> read_end_cb;
    void* cb_arg = nullptr;
    std::uint8_t cuda_strm = 0;
    std::condition_variable cv;
    std::unique_ptr<std::uint8_t[]> owned;  // memory the FIFO allocated
};

class qvn_fifo : public qvn_fifo_if {
public:
    static constexpr std::uint32_t kKeepSize = 0x80000000u;  // write_end: keep the built-up size

    explicit qvn_fifo(qvn_fifo_type type);
    ~qvn_fifo() override;
    qvn_fifo(const qvn_fifo&) = delete;
    qvn_fifo& operator=(const qvn_fifo&) = delete;

    // ---- set-up
    void set_name(std::string name) { name_ = std::move(name); }
    const std::string& get_name() override { return name_; }
    void set_element_type(qvn_fifo_element_type type) { element_type_ = type; }
    qvn_fifo_element_type get_element_type() override { return element_type_; }
    void config_size(std::uint32_t element_size) { element_size_ = element_size; }
    std::uint32_t get_element_size() const { return element_size_; }
    void set_row_size(std::uint32_t row_count);
    std::uint32_t get_row_size() override { return rows_; }
    void set_element_ptr(std::uint32_t k, std::uint8_t* buffer);
    void set_info(const qvn_fifo_info& info) { info_ = info; }
    const qvn_fifo_info& get_info() override { return info_; }
    void set_multi_write_num(std::uint32_t n) override { multi_write_ = n; }
    void set_multi_read_num(std::uint32_t n) override { multi_read_ = n; }

    // ---- control
    void start() override;
    void stop() override;
    void enable_write_select(bool on) override;
    void enable_read_select(bool on) override;
    void get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset) override;

    // ---- producer, one element (k relative to the write position)
    std::uint32_t write_start_select(std::uint32_t size, bool* first);
    std::uint32_t write_start_select(std::uint32_t size, bool* first, std::uint32_t k, int timeout_ms);
    std::uint32_t write_start(std::uint32_t k = 0);
    std::uint32_t write_start_check(std::uint32_t k = 0);
    std::uint32_t write_start_try_lock(std::uint32_t k = 0);
    std::uint32_t write(const std::uint8_t* src, std::uint32_t offset, std::uint32_t size, std::uint32_t k = 0);
    std::uint32_t push(const std::uint8_t* src, std::uint32_t size, std::uint32_t k = 0);
    void write_max(const std::uint8_t* src, std::uint32_t size);
    std::uint8_t* get_write_ptr(std::uint32_t k = 0);
    void write_rtp_timestamp(std::uint32_t v, std::uint32_t k = 0);
    void write_pts(std::uint64_t v, std::uint32_t k = 0);
    void write_dts(std::uint64_t v, std::uint32_t k = 0);
    void write_ptp_time(std::uint64_t v, std::uint32_t k = 0);
    void write_interlace_info(qvn_frame_field_interlace_info_t v, std::uint32_t k = 0);
    void write_ssrc(std::uint32_t v, std::uint32_t k = 0);
    void write_status(const qvn_read_status_t* status);
    void set_anc_last_packet_flag(bool on);
    void write_cuda_strm(std::uint8_t v, std::uint32_t k);
    void write_metadata(const qvn_fifo_metadata& md, std::uint32_t k = 0);
    void write_ptr(const std::uint8_t* p1, const std::uint8_t* p2, std::uint32_t s1, std::uint32_t s2,
                   std::uint32_t k = 0);
    void set_cb_read_end(std::function<void(void*)> cb, void* arg, std::uint32_t k = 0);
    void write_end(std::uint32_t size = kKeepSize);
    void write_end_try_lock(std::uint32_t size = kKeepSize);

    // ---- consumer, one element (k relative to the read position)
    std::uint32_t read_start_select(std::uint32_t limit, bool* first, std::uint32_t k = 0);
    std::uint32_t read_start_select(std::uint32_t limit, bool* first, std::uint32_t k, int timeout_ms);
    std::uint32_t read_start_select_snoop(std::uint32_t limit, bool* first, std::uint8_t** buffer, int timeout_ms);
    std::uint32_t read_start(std::uint32_t k = 0);
    std::uint32_t read_start_try_lock(std::uint32_t k = 0);
    std::uint32_t read(std::uint8_t* dst, std::uint32_t offset, std::uint32_t size);
    std::uint32_t pop(std::uint8_t* dst, std::uint32_t size);
    std::uint32_t read_max(std::uint8_t* dst, std::uint32_t limit);
    void read_seek_set(std::uint32_t offset);
    void read_seek(int delta);
    std::uint8_t* get_read_ptr(std::uint32_t k = 0);
    std::uint8_t* get_read_ptr(std::uint32_t* size, std::uint32_t k = 0);
    std::uint32_t get_read_size(std::uint32_t k = 0);
    std::uint32_t read_rtp_timestamp(std::uint32_t k = 0);
    std::uint64_t read_pts(std::uint32_t k = 0);
    std::uint64_t read_dts(std::uint32_t k = 0);
    std::uint64_t read_ptp_time(std::uint32_t k = 0);
    qvn_frame_field_interlace_info_t read_interlace_info(std::uint32_t k = 0);
    void read_status(qvn_read_status_t* status);
    bool get_anc_last_packet_flag(std::uint32_t k = 0);
    qvn_fifo_metadata read_metadata(std::uint32_t k = 0);
    void read_ptr(const std::uint8_t*& p1, const std::uint8_t*& p2, std::uint32_t& s1, std::uint32_t& s2,
                  std::uint32_t k = 0);
    void read_end();
    void read_end_try_lock();
    void read_end_wait_time_try_lock(std::uint64_t hold_until);

    // ---- several elements (multi write / read num from the position)
    std::uint32_t write_select(int timeout_ms) override;
    void get_write_ptr(std::vector<qvn_fifo_element_wr>& list) override;
    void free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata) override;
    void cancel_write_ptr() override;
    std::uint32_t read_select(int timeout_ms) override;
    void get_read_ptr(std::vector<qvn_fifo_element_rd>& list, std::vector<qvn_fifo_metadata>& metadata) override;
    void free_read_ptr() override;
    void cancel_read_ptr() override;

    // Positions (for status and tests).
    std::uint32_t write_position() const { return write_pos_.load(); }
    std::uint32_t read_position() const { return read_pos_.load(); }

private:
    qvn_fifo_slot& slot(std::uint32_t index);
    qvn_fifo_slot& writeSlot(std::uint32_t k) { return slot(write_pos_.load() + k); }
    qvn_fifo_slot& readSlot(std::uint32_t k) { return slot(read_pos_.load() + k); }
    void requireCopyable() const;
    std::uint32_t selectOne(bool write, std::uint32_t size, bool* first, std::uint32_t k, int timeout_ms,
                            std::uint8_t** buffer);
    // Releases the held element when its hold-until time has come; slot
    // locked by the caller. True when it was released.
    bool releaseDueHold(qvn_fifo_slot& s);
    std::uint32_t take(bool write, std::uint32_t k, bool tryLock, bool check);
    void release(bool write, std::uint32_t size, bool tryLock, std::uint64_t hold_until);
    // Runs change() under control_mutex_, then locks each element in turn
    // and wakes its waiters. An end reads the flags with an element locked,
    // so once this returns, every operation that saw the old settings has
    // left its elements, and a waiter between its check and its wait cannot
    // miss the change.
    template <class F>
    void changeSettings(F&& change);
    // The multi-element operations: with the n elements at the write (read)
    // position locked, the FIFO running and every element in `state`, runs
    // body(base, n), then wakes the elements' waiters.
    template <class Body>
    void withGroup(bool write, std::uint32_t state, qvn_result_t wrongState, std::int32_t notStartedSite,
                   std::int32_t wrongStateSite, Body&& body);
    // Locks the n elements from `base` (caller checked n <= rows).
    std::vector<std::unique_lock<std::mutex>> lockGroup(std::uint32_t base, std::uint32_t n);

    std::string name_;
    qvn_fifo_element_type element_type_ = QVN_FIFO_HOST0;
    std::uint32_t multi_write_ = 1;
    std::uint32_t multi_read_ = 1;
    qvn_fifo_info info_;
    const qvn_fifo_type type_;
    // Whole-FIFO settings: written under control_mutex_ (changeSettings),
    // read by the ends with the element they work on locked.
    std::mutex control_mutex_;
    std::atomic<bool> write_ready_{false};
    std::atomic<bool> read_ready_{false};
    std::atomic<bool> write_select_on_{false};
    std::atomic<bool> read_select_on_{false};
    std::atomic<bool> write_first_{false};
    std::atomic<bool> read_first_{false};
    std::unique_ptr<qvn_fifo_slot[]> slots_;
    std::uint32_t rows_ = 0;
    std::uint32_t element_size_ = 0;
    std::atomic<std::uint32_t> write_pos_{0};
    std::atomic<std::uint32_t> read_pos_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::mutex status_mutex_;
    std::uint64_t written_at_reset_ = 0;  // guarded by status_mutex_
    std::uint64_t read_at_reset_ = 0;     // guarded by status_mutex_
};
