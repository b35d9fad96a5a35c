#pragma once
// The change notification of the utility's model objects: an observer is
// told the name of each stored field whose value changed. Setters store a
// value equal to the current one silently; a few fields notify on every set
// (`touch`).
//
// Thread model: a model object and its observers belong to the main thread.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace utility {

class Observable {
public:
    using Observer = std::function<void(std::string_view field)>;

    Observable() = default;
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    virtual ~Observable() = default;

    // Returns an id for `unobserve`.
    std::uint64_t observe(Observer observer)
    {
        observers_.emplace_back(next_, std::move(observer));
        return next_++;
    }
    void unobserve(std::uint64_t id)
    {
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    }

protected:
    void changed(std::string_view field)
    {
        // A copy: an observer may add or remove observers.
        const auto observers = observers_;
        for (const auto& entry : observers) {
            entry.second(field);
        }
    }
    template <typename T>
    bool assign(T& slot, T value, std::string_view field)
    {
        if (slot == value) {
            return false;
        }
        slot = std::move(value);
        changed(field);
        return true;
    }
    template <typename T>
    void touch(T& slot, T value, std::string_view field)
    {
        slot = std::move(value);
        changed(field);
    }

private:
    std::vector<std::pair<std::uint64_t, Observer>> observers_;
    std::uint64_t next_ = 1;
};

// A stored field with a getter and a notifying setter; the declaration may
// be followed by its initial value.
#define UTILITY_FIELD(Type, name, Name)                                                                              \
public:                                                                                                             \
    const Type& name() const { return name##_; }                                                                    \
    void set##Name(Type value) { assign(name##_, std::move(value), #name); }                                        \
                                                                                                                    \
private:                                                                                                            \
    Type name##_

}  // namespace utility
