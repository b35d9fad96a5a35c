#pragma once
// Models are used on the main thread only, but a reference may be dropped
// elsewhere (a reply handler on a connection's queue holding the last
// reference). Objects made with `makeMainThreadOwned` are then destroyed on
// the main thread: their deleter posts the destruction there.
//
// The main thread is the one the application installed with
// `setApplicationMainThread` (the application does this at start, tests in
// their fixture). Without one, or once it refuses work, objects are
// destroyed where they are released.

#include "apps/common/main_thread.h"

#include <memory>
#include <utility>

namespace apps::common {

// Thread-safe. Passing nullptr uninstalls.
void setApplicationMainThread(std::shared_ptr<MainThread> thread);
std::shared_ptr<MainThread> applicationMainThread();

namespace detail {
void destroyOnMainThread(void* object, void (*destroy)(void*));
}

template <typename T, typename... Args>
std::shared_ptr<T> makeMainThreadOwned(Args&&... args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* object) {
        detail::destroyOnMainThread(object, [](void* p) { delete static_cast<T*>(p); });
    });
}

}  // namespace apps::common
