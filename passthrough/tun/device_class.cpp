/*
 * Runs a device's receiving thread from its release to its orderly close, and turns caught
 * exceptions into error lines. Activate lets the thread past WaitForActivated; it then repeats the
 * derived ReceivingThreadLoop until quit is set or an exception leaves the step. A concrete
 * destructor has to call wait_for_deactivated first, while the members that step uses still exist.
 */
#include "passthrough/tun/device_class.h"

#include "passthrough/tun/dev_msg.h"

#include <stdexcept>

namespace PassThrough {

// An exception_ptr can be examined only by rethrowing it, so the handlers sort it by type. The
// pointer must not be null; callers pass std::current_exception() from inside a handler.
std::string caught_text(std::exception_ptr caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (ENonErrorException e) {
        return non_err_exp_c_str(e);
    } catch (const std::exception& e) {
        return expstr(e);
    } catch (...) {
        return "unknown exception";
    }
}

void refuse_for(BrimlowStd::CPropertyOwner* owner, const std::string& message, const char* func, int line,
                const char* file)
{
    _DEV_INFO(Error, func, line, file, owner, message);
    throw std::runtime_error(errstr(message, func, line, file));
}

void report_failure_for(BrimlowStd::CPropertyOwner* owner, std::exception_ptr caught, const char* func, int line,
                        const char* file)
{
    try {
        _DEV_INFO(Error, func, line, file, owner, errstr(caught_text(caught), func, line, file));
    } catch (...) {
        // A report that cannot be written is dropped: reporting must not throw.
    }
}

// The thread gets `this` before the derived part is built, so Activate must not be called until
// construction is complete.
CDevice::CDevice(const std::string& device_name)
    : name(device_name),
      indent(device_name.size() + 2, ' '),
      receiving_thread_rsc(&CDevice::receiving_thread, this)
{
    if (dev_life_cycle_messages_on()) {
        DEV_DBG_OR_MSG_INFO(this, "new object (Pass Through device)\n" + indent + "  Name: \"" + name + "\"\n");
    }
}

CDevice::~CDevice()
{
    if (dev_life_cycle_messages_on()) {
        DEV_DBG_OR_MSG_INFO(this, "deleting object (Pass Through device)\n");
    }
}

void CDevice::Activate()
{
    receiving_thread_rsc.Activate();
}

void CDevice::Deactivate()
{
    try {
        receiving_thread_rsc.Quit(false);
    } catch (...) {
        report_failure(std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

void CDevice::wait_for_deactivated()
{
    // The exchange lets just the first caller through, even if two arrive together.
    if (closing.exchange(true)) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(ref_mutex);
        ref_cv.wait(lock, [this] { return ref_cnt <= 0; });
    }
    // A virtual call: made from a derived destructor, it still reaches that class's Deactivate,
    // which ~CDevice could no longer do.
    Deactivate();
}

void CDevice::evt_new_packet()
{
    try {
        EvtNewPacket();
    } catch (...) {
        report_failure(std::current_exception(), "evt_new_packet", __LINE__, BRIMLOW_FILE);
    }
}

void CDevice::receiving_thread()
{
    try {
        receiving_thread_rsc.WaitForActivated();
        while (!receiving_thread_rsc.quit.load(std::memory_order_acquire)) {
            ReceivingThreadLoop();
        }
    } catch (ENonErrorException) {
        // An orderly stop.
    } catch (const std::exception& e) {
        // Stored before quit is set below, because a waiter that sees quit then asks
        // receiving_failed() whether this was an error or a stop.
        receiving_failed_.store(true);
        _DEV_INFO(Error, "receiving_thread", __LINE__, BRIMLOW_FILE, this, expstr(e));
    } catch (...) {
        receiving_failed_.store(true);
        _DEV_INFO(Error, "receiving_thread", __LINE__, BRIMLOW_FILE, this, std::string("unknown exception"));
    }
    // Whoever waits on this thread's work (a relay waiting for a filled
    // slot) must not wait for a thread that has ended.
    receiving_thread_rsc.quit.store(true, std::memory_order_release);
    receiving_thread_rsc.WakeUp();
}

void CDevice::report_failure(std::exception_ptr caught, const char* func, int line, const char* file)
{
    report_failure_for(this, caught, func, line, file);
}

void CDevice::refuse(const std::string& message, const char* func, int line, const char* file)
{
    refuse_for(this, message, func, line, file);
}

}  // namespace PassThrough
