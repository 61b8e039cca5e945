#pragma once

#include <utility>

#include <sigc++/signal.h>

namespace nz {

// One observable property: a value and the signal that announces each assignment. Its owner
// keeps it private and hands out a const reference, through which views read the value and
// observe its changes but cannot set it. Main thread only: neither the value nor the signal is
// touched from a worker.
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

    // Connects a slot to every later announcement. A slot made with sigc::mem_fun on a
    // sigc::trackable (every Gtk widget) is disconnected when that object is destroyed.
    template <typename Slot>
    sigc::connection observe(Slot&& slot) const {
        return changed_.connect(std::forward<Slot>(slot));
    }

private:
    T value_{};
    // Observing changes nothing the owner can see, so a const property may be observed.
    mutable sigc::signal<void(const T&)> changed_;
};

}  // namespace nz
