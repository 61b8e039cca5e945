#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace nz::test {

// Holds worker threads until the test opens it or their stop is requested.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // True when opened, false when stopped first.
    bool wait(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        return changed_.wait(lock, stop, [this] { return open_; });
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace nz::test
