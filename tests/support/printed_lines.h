#pragma once
// The lines a program under test prints through a callback, from any of its
// threads. The callback shares the store rather than pointing into the
// fixture: a reply that comes in after the fixture is gone (a one-off
// daemon connection answering late) still has somewhere to go.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test {

class PrintedLines {
public:
    std::function<void(const std::string&)> sink() const
    {
        return [store = store_](const std::string& line) {
            std::lock_guard lock(store->mutex);
            store->lines.push_back(line);
        };
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(store_->mutex);
        return store_->lines;
    }
    bool anyStartsWith(const std::string& start) const
    {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
    // Every line, each ending in a newline.
    std::string joined() const
    {
        std::string out;
        for (const auto& l : lines()) {
            out += l + "\n";
        }
        return out;
    }

private:
    struct Store {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace test
