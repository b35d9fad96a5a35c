/*
 * Lets a test read the messages that the code under test writes and hand that code card memory of
 * its own. A MessageCapture puts a Recorder in the global writer pointer, and the Recorder appends
 * to the capture's list under a mutex, so device threads can write while the test thread queries.
 * The pointer itself is swapped without a lock, so declare the capture before the devices whose
 * threads write, and it will outlive them. FakeCardAccess looks cards up by the number that `ip`
 * builds.
 */
#pragma once
// Helpers of the pass-through tests: a message capture in place of the
// process's writer, a card access over plain memory, and waiting for a
// condition with a bound.

#include "passthrough/std/sys_msg_class.h"
#include "passthrough/tun/dev_msg.h"
#include "passthrough/tun/slot_memory.h"
#include "tests/support/eventually.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tun_test {

struct Line {
    ESysMsgType type;
    FILE* file;
    std::string text;
};

// Takes the place of the process's message writer for its life, in direct
// mode, and records every text written through it.
class MessageCapture {
public:
    // The old writer is moved out before the body installs the Recorder, so a nested capture gives
    // the outer one its Recorder back. The flags are saved but not changed; a test that needs a
    // switch on sets it itself.
    MessageCapture() : previous_(std::move(BrimlowStd::gptrSysMsg))
    {
        BrimlowStd::gptrSysMsg = std::make_unique<Recorder>(this);
        flags_[0] = BrimlowStd::g_sys_msg_on.load();
        flags_[1] = BrimlowStd::g_sys_err_on.load();
        flags_[2] = BrimlowStd::g_sys_dbg_on.load();
        flags_[3] = PassThrough::g_msg_on.load();
    }
    ~MessageCapture()
    {
        // The assignment destroys the Recorder while the mutex and the list it points to still
        // exist, as members go only after this body.
        BrimlowStd::gptrSysMsg = std::move(previous_);
        BrimlowStd::g_sys_msg_on = flags_[0];
        BrimlowStd::g_sys_err_on = flags_[1];
        BrimlowStd::g_sys_dbg_on = flags_[2];
        PassThrough::g_msg_on = flags_[3];
    }
    // The Recorder keeps this object's address, so the capture must stay where it was made.
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers search it with the lock released and later messages do not
        // disturb them.
        return lines_;
    }
    // Number of lines of `type` containing `part`.
    int count(ESysMsgType type, const std::string& part)
    {
        int n = 0;
        for (const auto& line : lines()) {
            if (line.type == type && line.text.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    bool contains(const std::string& part)
    {
        for (const auto& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    class Recorder : public BrimlowStd::CSysMsg {
    public:
        explicit Recorder(MessageCapture* owner) : owner_(owner) {}
        void Output(ESysMsgType type, FILE* file, const std::string& text) override
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->lines_.push_back(Line{type, file, text});
        }

    private:
        // Not owned; the capture owns the Recorder through the global pointer.
        MessageCapture* owner_;
    };

    std::unique_ptr<BrimlowStd::CSysMsg> previous_;
    // Same index order in constructor and destructor: message, error, debug, pass-through.
    bool flags_[4];
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Cards by tunnel address, each with a plain slot window; or a fixed error.
class FakeCardAccess : public PassThrough::CCardAccess {
public:
    PassThrough::CCardAccessResult Open(std::uint32_t tunnel_address) override
    {
        // Counted before the outcome is known, so refused opens count too. A set `error` wins over
        // a matching card.
        ++opens;
        last_address = tunnel_address;
        PassThrough::CCardAccessResult result;
        if (error != PassThrough::ECardAccessError::None) {
            result.error = error;
            result.detail = detail;
            return result;
        }
        const auto it = cards.find(tunnel_address);
        if (it == cards.end()) {
            result.error = PassThrough::ECardAccessError::NoMatch;
            return result;
        }
        // The map keeps its own reference, so a test can still inspect the memory after the device
        // has dropped its handle.
        result.memory = std::make_unique<PassThrough::CSharedSlotMemory>(it->second);
        return result;
    }

    std::map<std::uint32_t, std::shared_ptr<PassThrough::CSlotMemory>> cards;
    PassThrough::ECardAccessError error = PassThrough::ECardAccessError::None;
    std::string detail;
    int opens = 0;
    std::uint32_t last_address = 0;
};

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = test::kDefaultDeadline)
{
    return test::eventually(condition, bound, std::chrono::milliseconds(1));
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // The first octet lands in the top byte: ip(192, 168, 240, 2) is 0xC0A8F002. Octets are not
    // masked, so one above 255 would spill into its neighbour.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace tun_test
