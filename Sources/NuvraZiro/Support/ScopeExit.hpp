#pragma once

#include <type_traits>
#include <utility>

namespace nz {

// Runs a clean-up when the scope ends, by return or by exception, unless dismissed first.
// The clean-up must not throw: it may run while an exception unwinds.
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)) {}
    ~ScopeExit() {
        if (active_) action_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void dismiss() noexcept { active_ = false; }
    // Runs the clean-up now instead of at the end of the scope.
    void runNow() {
        if (!active_) return;
        active_ = false;
        action_();
    }

private:
    Action action_;
    bool active_ = true;
};

}  // namespace nz
