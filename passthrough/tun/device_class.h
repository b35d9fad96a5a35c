#pragma once
// Common base of the two devices of a tunnel (the packet-queue device and
// the TUN device): a name, a receiving thread that repeats the device's
// `ReceivingThreadLoop` step, a new-packet event, and the orderly close that
// every concrete device destructor begins with (`wait_for_deactivated`).
//
// Thread model: the tunnel's controlling thread calls Activate, Deactivate
// and the destructor; the receiving thread runs ReceivingThreadLoop; relay
// threads call the derived devices' packet operations.
//
// Failure reports: an operation said to report a failure catches everything
// and writes one error line (`report_failure`); an operation said to refuse
// writes the message as an error line and throws std::runtime_error with the
// errstr text (`refuse`).

#include "passthrough/std/properties.h"
#include "passthrough/std/std_thread.h"

#include <atomic>
#include <exception>
#include <string>

namespace PassThrough {

class CDeviceEvt {
public:
    virtual ~CDeviceEvt() = default;
    // Called for each packet the device queues; the default does nothing.
    virtual void EvtNewPacket() {}
};

class CDeviceIF {
public:
    virtual ~CDeviceIF() = default;
    virtual void Activate() = 0;
    virtual void Deactivate() = 0;
    virtual void ReceivingThreadLoop() = 0;
};

class CDevice : public BrimlowStd::CPropertyOwner, public CDeviceEvt, public CDeviceIF {
public:
    explicit CDevice(const std::string& device_name);
    ~CDevice() override;

    // Releases the receiving thread (once).
    void Activate() override;
    // Stops and joins the receiving thread; reports failures.
    void Deactivate() override;

    // First step of every concrete destructor: marks the device closing,
    // waits for running property hooks, then calls the most derived
    // Deactivate(). Later calls do nothing.
    void wait_for_deactivated();
    void evt_new_packet();
    void receiving_thread();
    const std::string& indent_str() const { return indent; }

    // True once the receiving thread ended on an error (not on a stop).
    bool receiving_failed() const { return receiving_failed_.load(); }

    std::string name;
    std::string indent;  // blanks: the name's length plus 2
    BrimlowStd::CThreadRsc receiving_thread_rsc;

protected:
    // Writes the caught exception as an error line of this device.
    void report_failure(std::exception_ptr caught, const char* func, int line, const char* file);
    // Writes `message` as an error line of this device and throws it as a
    // std::runtime_error with the errstr text.
    [[noreturn]] void refuse(const std::string& message, const char* func, int line, const char* file);

private:
    std::atomic<bool> receiving_failed_{false};
};

// Text of a caught exception: the orderly-stop name, expstr, or
// "unknown exception".
std::string caught_text(std::exception_ptr caught);

// Writes `message` as an error line of `owner` (a device or slot) and throws
// it as a std::runtime_error with the errstr text.
[[noreturn]] void refuse_for(BrimlowStd::CPropertyOwner* owner, const std::string& message, const char* func,
                             int line, const char* file);
// Writes the caught exception as an error line of `owner`.
void report_failure_for(BrimlowStd::CPropertyOwner* owner, std::exception_ptr caught, const char* func, int line,
                        const char* file);

}  // namespace PassThrough
