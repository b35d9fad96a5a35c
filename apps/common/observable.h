#pragma once
// The observable mechanism of the desktop applications' models.
//
// A model class derives from `Observable` and stores every observable
// property through `assign`: the new value is compared with the current one
// (`valueEquals`); when they differ, observers hear `willChange`, the value
// is stored, the property's attached behaviour runs, and observers hear
// `didChange`. When they are equal the value is stored (so an equal but
// distinct object replaces the old one) and the behaviour runs, silently.
// Reads call `access`, so that a view can record what it read
// (`AccessRecorder`) and re-evaluate when one of those properties changes.
//
// Thread model: an observable object and its observers belong to the main
// thread; nothing here locks. `Observation` tokens may be dropped inside a
// notification; observers added during a notification hear the next one.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace apps::common {

// A property's name. Models pass string literals, which outlive every
// observer.
using PropertyName = std::string_view;

enum class ChangePhase { willChange, didChange };

class Observable;

// Called with the phase and the property's name.
using Observer = std::function<void(ChangePhase, PropertyName)>;

// Keeps an observer registered; destroying or resetting it unregisters.
// It does not keep the observed object alive and may outlive it.
class Observation {
public:
    Observation() = default;
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&&) noexcept = default;
    ~Observation() { reset(); }

    void reset();
    explicit operator bool() const { return static_cast<bool>(entry_); }

private:
    friend class Observable;
    struct Entry {
        Observer observer;
        bool active = true;
    };
    explicit Observation(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// Records which properties of which objects were read while it is the
// current recorder of the thread (the observation tracking of a view).
class AccessRecorder {
public:
    struct Access {
        const Observable* object;
        PropertyName property;
    };

    AccessRecorder();
    ~AccessRecorder();
    AccessRecorder(const AccessRecorder&) = delete;
    AccessRecorder& operator=(const AccessRecorder&) = delete;

    const std::vector<Access>& accesses() const { return accesses_; }
    bool read(const Observable* object, PropertyName property) const;

private:
    friend class Observable;
    std::vector<Access> accesses_;
    AccessRecorder* previous_;
};

// Value equality used by `assign`: texts by content, numbers by value (a NaN
// is never equal, so writing one always notifies), model objects by their
// class's `isEqual`, arrays by length and then element by element, maps by
// their keys and the values' equality.
template <typename T>
bool valueEquals(const T& a, const T& b);

namespace detail {
template <typename T>
concept HasIsEqual = requires(const T& a, const T& b) {
    { a.isEqual(b) } -> std::convertible_to<bool>;
};
template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};
}  // namespace detail

template <typename T>
bool valueEquals(const T& a, const T& b)
{
    if constexpr (detail::IsSharedPtr<T>::value) {
        using Element = typename T::element_type;
        if (!a || !b) {
            return !a && !b;
        }
        if (a == b) {
            if constexpr (std::is_floating_point_v<Element>) {
                return !std::isnan(*a);
            }
            return true;
        }
        if constexpr (detail::HasIsEqual<Element>) {
            return a->isEqual(*b);
        } else {
            return valueEquals(*a, *b);
        }
    } else if constexpr (detail::IsVector<T>::value) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!valueEquals(a[i], b[i])) {
                return false;
            }
        }
        return true;
    } else if constexpr (detail::IsMap<T>::value) {
        // Same keys, equal values; the order of insertion plays no part.
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [key, value] : a) {
            auto it = b.find(key);
            if (it == b.end() || !valueEquals(value, it->second)) {
                return false;
            }
        }
        return true;
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!a.has_value() || !b.has_value()) {
            return a.has_value() == b.has_value();
        }
        return valueEquals(*a, *b);
    } else if constexpr (detail::HasIsEqual<T>) {
        return a.isEqual(b);
    } else {
        // Floating point: numeric comparison, NaN unequal to everything.
        return a == b;
    }
}

class Observable {
public:
    Observable() = default;
    virtual ~Observable() = default;
    // Observers belong to one object; a copy starts without any.
    Observable(const Observable&) {}
    Observable& operator=(const Observable&) { return *this; }

    // Registers `observer` for every property of this object.
    [[nodiscard]] Observation observe(Observer observer) const;

    // Number of live observers (for tests and diagnostics).
    std::size_t observerCount() const;

protected:
    // Marks a read of `property` for the current `AccessRecorder`, if any.
    void access(PropertyName property) const;

    // Stores `value` into `field` as described at the top. `behaviour` runs
    // after every store, between the notifications when the value changed.
    // Returns true when the value changed (observers were told).
    template <typename T, typename U = T>
    bool assign(T& field, U&& value, PropertyName property, const std::function<void()>& behaviour = {})
    {
        T incoming(std::forward<U>(value));
        if (valueEquals(field, incoming)) {
            field = std::move(incoming);
            if (behaviour) {
                behaviour();
            }
            return false;
        }
        notify(ChangePhase::willChange, property);
        field = std::move(incoming);
        if (behaviour) {
            behaviour();
        }
        notify(ChangePhase::didChange, property);
        return true;
    }

    // Tells observers about a change the class makes by other means.
    void notify(ChangePhase phase, PropertyName property) const;

private:
    mutable std::vector<std::weak_ptr<Observation::Entry>> observers_;
};

// Calls `onChange` once, at the first `willChange` of any property read by
// `read` (the view's re-evaluation trigger). The returned observations keep
// the watch alive; dropping them ends it.
std::vector<Observation> withObservationTracking(const std::function<void()>& read,
                                                 std::function<void()> onChange);

}  // namespace apps::common
