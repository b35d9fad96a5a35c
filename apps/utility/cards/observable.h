#pragma once
// The card model's use of the shared observable mechanism: stored fields
// with a reading getter and a notifying setter, and the few changes that
// notify on every set.
//
// Thread model: a model object and its observers belong to the main thread.

#include "apps/common/observable.h"

#include <string_view>
#include <utility>

namespace utility {

using apps::common::ChangePhase;
using apps::common::Observation;
using apps::common::PropertyName;

class Observable : public apps::common::Observable {
protected:
    // Runs `mutate` between the two notifications of `property`.
    template <typename F>
    void change(PropertyName property, F&& mutate)
    {
        notify(ChangePhase::willChange, property);
        mutate();
        notify(ChangePhase::didChange, property);
    }
    // Stores `value` and notifies whether or not it differs.
    template <typename T>
    void touch(T& slot, T value, PropertyName property)
    {
        change(property, [&] { slot = std::move(value); });
    }
    using apps::common::Observable::access;
    using apps::common::Observable::assign;
};

// A stored field with a getter and a notifying setter; the declaration may
// be followed by its initial value.
#define UTILITY_FIELD(Type, name, Name)                                                                              \
public:                                                                                                             \
    const Type& name() const                                                                                        \
    {                                                                                                               \
        access(#name);                                                                                              \
        return name##_;                                                                                             \
    }                                                                                                               \
    void set##Name(Type value) { assign(name##_, std::move(value), #name); }                                        \
                                                                                                                    \
private:                                                                                                            \
    Type name##_

}  // namespace utility
