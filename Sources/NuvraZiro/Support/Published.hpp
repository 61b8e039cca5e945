#pragma once

#include <utility>

#include <sigc++/signal.h>

namespace nz {

// One observable property: a value and the signal that announces each assignment. Views
// connect to signalChanged() and read the model again. Main thread only: neither the value nor
// the signal is touched from a worker.
template <typename T>
class Published {
public:
    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}

    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Every assignment is announced, also one that leaves the value equal.
    void set(T value) {
        value_ = std::move(value);
        changed_.emit(value_);
    }
    // Changes the value in place and announces it once.
    template <typename Change>
    void modify(Change&& change) {
        std::forward<Change>(change)(value_);
        changed_.emit(value_);
    }

    sigc::signal<void(const T&)>& signalChanged() { return changed_; }

private:
    T value_{};
    sigc::signal<void(const T&)> changed_;
};

}  // namespace nz
