/*
 * Test double that acts as both the runtime preparer and the onboarding it hands out. onboarding()
 * returns this same object, so the instance must already be owned by a std::shared_ptr, or
 * shared_from_this throws. Tests replace the public std::function members before use. Each
 * override bumps its atomic counter and then forwards to the matching function, so a call counts
 * even when the function throws. Saved grants are appended under mutex_ and read back as a copy.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Onboarding/CommercialRuntimePreparing.hpp"

namespace nz::test {

// A runtime preparer that is its own onboarding, whose answers are set per test. Each
// operation runs its function (which may block or throw) on the caller's thread and counts the
// call; saved tokens are recorded. Hold it by std::shared_ptr.
class FakeRuntimePreparer final : public CommercialRuntimePreparing,
                                  public CommercialOnboarding,
                                  public std::enable_shared_from_this<FakeRuntimePreparer> {
public:
    using Date = CommercialOnboarding::Date;

    struct SavedToken {
        std::string token;
        std::optional<std::string> refreshToken;
        std::optional<Date> expiresAt;
    };

    std::function<CommercialOnboardingSnapshot()> onLoad = [] { return CommercialOnboardingSnapshot{}; };
    std::function<CommercialOnboardingSnapshot(const CommercialSetupRequest&)> onConfigure =
        [](const CommercialSetupRequest&) { return CommercialOnboardingSnapshot{}; };
    std::function<std::shared_ptr<RuntimeProvider>(std::stop_token)> onPrepare = [](std::stop_token) {
        return std::shared_ptr<RuntimeProvider>();
    };
    // Trims like the real store and reports a token when something remains.
    std::function<CommercialCredentialConfiguration(const SavedToken&)> onSave = [](const SavedToken& saved) {
        // Only spaces and tabs count as blank: "  \t" gives false, " abc" gives true, and "\n"
        // also gives true.
        return CommercialCredentialConfiguration{saved.token.find_first_not_of(" \t") != std::string::npos};
    };

    std::shared_ptr<CommercialOnboarding> onboarding() const override {
        // shared_from_this() in a const method yields a pointer to const, which has to be cast
        // away to hand out the mutable onboarding interface.
        return std::const_pointer_cast<FakeRuntimePreparer>(shared_from_this());
    }
    CommercialOnboardingSnapshot loadSnapshot() override {
        ++loadCalls;
        return onLoad();
    }
    CommercialOnboardingSnapshot configure(const CommercialSetupRequest& request) override {
        ++configureCalls;
        return onConfigure(request);
    }
    CommercialCredentialConfiguration saveGitHubGrant(const std::string& token,
                                                      const std::optional<std::string>& refreshToken,
                                                      std::optional<Date> expiresAt) override {
        // The grant is recorded before onSave runs, so a throwing onSave still leaves it in
        // savedTokens(). The lock is released first, so onSave may call savedTokens() itself
        // without deadlocking.
        SavedToken saved{token, refreshToken, expiresAt};
        {
            std::lock_guard lock(mutex_);
            saved_.push_back(saved);
        }
        return onSave(saved);
    }
    std::shared_ptr<RuntimeProvider> prepareRuntime(std::stop_token stop) override {
        ++prepareCalls;
        return onPrepare(stop);
    }
    std::optional<CommercialOnboardingError> lastCredentialStorageFailure() const override { return std::nullopt; }

    std::vector<SavedToken> savedTokens() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }

    // These are atomic because the operations may run on worker threads while the test reads the
    // counts.
    std::atomic<int> loadCalls{0};
    std::atomic<int> configureCalls{0};
    std::atomic<int> prepareCalls{0};

private:
    mutable std::mutex mutex_;
    std::vector<SavedToken> saved_;
};

}  // namespace nz::test
