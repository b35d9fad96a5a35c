/*
 * Delivers property changes to observers and builds a one-shot watch on top of that. An Observable
 * holds its observers' entries weakly while the Observation token holds them strongly, so dropping
 * the token ends the registration. Reads go to the thread's innermost AccessRecorder, and
 * withObservationTracking turns that record into one observer per object read.
 */
#include "apps/common/observable.h"

#include <algorithm>
#include <set>
#include <string>

namespace apps::common {

namespace {
thread_local AccessRecorder* currentRecorder = nullptr;
}

void Observation::reset()
{
    if (entry_) {
        // Cleared before the release, because a running `notify` may still hold the entry in its
        // snapshot and must skip it.
        entry_->active = false;
        entry_.reset();
    }
}

// Recorders nest like a stack, so they must be destroyed in reverse order of creation, as scoped
// locals are.
AccessRecorder::AccessRecorder() : previous_(currentRecorder)
{
    currentRecorder = this;
}

AccessRecorder::~AccessRecorder()
{
    currentRecorder = previous_;
}

bool AccessRecorder::read(const Observable* object, PropertyName property) const
{
    return std::any_of(accesses_.begin(), accesses_.end(),
                       [&](const Access& a) { return a.object == object && a.property == property; });
}

Observation Observable::observe(Observer observer) const
{
    auto entry = std::make_shared<Observation::Entry>();
    entry->observer = std::move(observer);
    // Drop the slots of observers that went away, so the list stays short.
    std::erase_if(observers_, [](const std::weak_ptr<Observation::Entry>& w) {
        auto e = w.lock();
        return !e || !e->active;
    });
    observers_.push_back(entry);
    return Observation(std::move(entry));
}

std::size_t Observable::observerCount() const
{
    return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(), [](const auto& w) {
        auto e = w.lock();
        return e && e->active;
    }));
}

void Observable::access(PropertyName property) const
{
    if (currentRecorder != nullptr) {
        currentRecorder->accesses_.push_back({this, property});
    }
}

void Observable::notify(ChangePhase phase, PropertyName property) const
{
    // A snapshot: observers may come and go while they are being told.
    std::vector<std::shared_ptr<Observation::Entry>> snapshot;
    snapshot.reserve(observers_.size());
    for (const auto& w : observers_) {
        if (auto e = w.lock(); e && e->active) {
            snapshot.push_back(std::move(e));
        }
    }
    for (const auto& entry : snapshot) {
        if (entry->active && entry->observer) {
            entry->observer(phase, property);
        }
    }
}

std::vector<Observation> withObservationTracking(const std::function<void()>& read, std::function<void()> onChange)
{
    std::vector<AccessRecorder::Access> accesses;
    {
        // The inner scope removes the recorder right after `read`, so nothing done later is
        // recorded by it.
        AccessRecorder recorder;
        read();
        accesses = recorder.accesses();
    }
    struct Shared {
        std::function<void()> onChange;
        bool fired = false;
    };
    // One flag serves the observers of all objects: if two watched models change, `onChange` still
    // runs once.
    auto shared = std::make_shared<Shared>();
    shared->onChange = std::move(onChange);

    std::vector<const Observable*> objects;
    for (const auto& a : accesses) {
        // Reads of x.a, y.b and x.c give the objects x and y, and the names a and c for x.
        if (std::find(objects.begin(), objects.end(), a.object) == objects.end()) {
            objects.push_back(a.object);
        }
    }
    std::vector<Observation> observations;
    for (const Observable* object : objects) {
        std::set<std::string, std::less<>> names;
        for (const auto& a : accesses) {
            if (a.object == object) {
                names.emplace(a.property);
            }
        }
        observations.push_back(object->observe([shared, names](ChangePhase phase, PropertyName property) {
            if (phase != ChangePhase::willChange || shared->fired || names.find(property) == names.end()) {
                return;
            }
            // Set before the call, so a watched property changed by `onChange` itself does not
            // trigger it again.
            shared->fired = true;
            shared->onChange();
        }));
    }
    return observations;
}

}  // namespace apps::common
