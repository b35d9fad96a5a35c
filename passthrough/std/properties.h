#pragma once
// Typed values owned by an object, read and written through overridable
// hooks (`EvtGet`, `EvtSet`).
//
// The owner counts the hook calls in progress. `close_and_wait` stops new
// hook calls from starting and waits until the running ones have finished,
// so a hook never runs on an object that is being torn down.
//
// Thread model: any thread may call get/set. Accesses to one property are
// serialised by its `mutex`, held while the hook runs, so a hook must not
// touch its own property. Lock order: the property's `mutex`, then the
// owner's `ref_mutex` (held briefly, never across a hook).

#include "passthrough/std/errors.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace BrimlowStd {

class CPropertyOwner {
public:
    CPropertyOwner() = default;
    // A copy is a new owner: it shares no access count with its source.
    CPropertyOwner(const CPropertyOwner&) {}
    CPropertyOwner& operator=(const CPropertyOwner&) = delete;
    virtual ~CPropertyOwner();

    // Ends one access: decrement under ref_mutex, then wake one waiter.
    void dec_ref_cnt();
    // Starts one access. Called with ref_mutex held, after `closing` was
    // seen false.
    void inc_ref_cnt();
    // Sets `closing` (once) and waits for the accesses in progress; only the
    // first caller waits.
    void close_and_wait();

    std::atomic<bool> closing{false};
    std::int32_t ref_cnt = 0;  // guarded by ref_mutex
    std::condition_variable ref_cv;
    std::mutex ref_mutex;
};

namespace property_detail {

// Runs `hook` as one access of `owner`: no hook starts once the owner is
// closing (then `fallback` is the result). Exceptions leave with the access
// ended; anything that is not a std::exception or an orderly stop becomes a
// std::runtime_error naming `op`.
template <class R, class Hook>
R run_hook(CPropertyOwner& owner, const char* op, int line, Hook&& hook, const R& fallback)
{
    {
        std::lock_guard<std::mutex> ref_lock(owner.ref_mutex);
        if (owner.closing.load()) {
            return fallback;
        }
        owner.inc_ref_cnt();
    }
    try {
        R result = hook();
        owner.dec_ref_cnt();
        return result;
    } catch (ENonErrorException) {
        owner.dec_ref_cnt();
        throw;
    } catch (const std::exception&) {
        owner.dec_ref_cnt();
        throw;
    } catch (...) {
        owner.dec_ref_cnt();
        throw std::runtime_error(errstr("unknown exception", op, line, BRIMLOW_FILE));
    }
}

}  // namespace property_detail

template <class T>
class CTProperty {
public:
    CTProperty(CPropertyOwner& owner_ref, T initial) : owner(owner_ref), value(initial) {}
    CTProperty(const CTProperty&) = delete;
    CTProperty& operator=(const CTProperty&) = delete;
    virtual ~CTProperty() = default;

    // Read hook: receives the stored value, returns the value to store and
    // hand out.
    virtual T EvtGet(T v) { return v; }
    // Write hook: receives the stored and the requested value, returns the
    // value to store.
    virtual T EvtSet(T /*old_value*/, T requested) { return requested; }

    // The stored value, through EvtGet when `evt` is true.
    T get(bool evt)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!evt) {
            return value;
        }
        value = property_detail::run_hook<T>(
            owner, "get", __LINE__, [this] { return EvtGet(value); }, value);
        return value;
    }

    // Stores v, or what EvtSet makes of it when `evt` is true; returns the
    // value now stored.
    T set(T v, bool evt)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!evt) {
            value = v;
            return value;
        }
        value = property_detail::run_hook<T>(
            owner, "set", __LINE__, [this, &v] { return EvtSet(value, v); }, v);
        return value;
    }

    CPropertyOwner& owner;
    T value;
    std::mutex mutex;
};

// A number property whose range is part of its type; nothing checks it.
template <class T, T min_value, T max_value>
class CTNumProperty : public CTProperty<T> {
public:
    using CTProperty<T>::CTProperty;
};

class CStringProperty {
public:
    CStringProperty(CPropertyOwner& owner_ref, const std::string& initial)
        : owner(owner_ref), value(initial)
    {
    }
    CStringProperty(const CStringProperty&) = delete;
    CStringProperty& operator=(const CStringProperty&) = delete;
    virtual ~CStringProperty() = default;

    virtual std::string EvtGet(const std::string& v) { return v; }
    virtual std::string EvtSet(const std::string& /*old_value*/, const std::string& requested)
    {
        return requested;
    }

    std::string get(bool evt)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!evt) {
            return value;
        }
        value = property_detail::run_hook<std::string>(
            owner, "get", __LINE__, [this] { return EvtGet(value); }, value);
        return value;
    }

    std::string set(const std::string& v, bool evt)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!evt) {
            value = v;
            return value;
        }
        value = property_detail::run_hook<std::string>(
            owner, "set", __LINE__, [this, &v] { return EvtSet(value, v); }, v);
        return value;
    }

    CPropertyOwner& owner;
    std::string value;
    std::mutex mutex;
};

// Read-only pointer: its owner stores the pointer directly, holding `mutex`.
class CRoPropertyPtr : public CTProperty<void*> {
public:
    using CTProperty<void*>::CTProperty;
};

// The size of a CBuffer: writing it with `evt` reallocates the buffer's data.
// Its owner must be a CBuffer.
class CRwPropertySize : public CTNumProperty<unsigned long, 0, 18446744073709551615UL> {
public:
    using CTNumProperty<unsigned long, 0, 18446744073709551615UL>::CTNumProperty;
    unsigned long EvtSet(unsigned long old_size, unsigned long new_size) override;
};

}  // namespace BrimlowStd
