#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Onboarding/CommercialOnboardingSnapshot.hpp"
#include "Runtime/LaunchConfiguration.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"

namespace nz {

// The content of an error screen.
struct RuntimeFailure {
    std::string title;
    std::string message;
    std::string recoverySuggestion;
    std::optional<URL> recoveryURL;

    // The error screen offers its link button only with an address to open.
    bool presentsRecoveryAction() const { return recoveryURL.has_value(); }

    bool operator==(const RuntimeFailure&) const = default;
};

// Which screen the window shows.
class RuntimePresentationState {
public:
    struct Setup {
        CommercialOnboardingSnapshot snapshot;
        bool operator==(const Setup&) const = default;
    };
    struct Ready {
        URL endpoint;
        // Absent for a configured Workbench address.
        std::optional<RuntimeAuthorization> authorization;
        bool operator==(const Ready&) const = default;
    };
    struct Error {
        RuntimeFailure failure;
        bool operator==(const Error&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };

    using Value = std::variant<Setup, Ready, Error, Preparing>;

    // The model's initial state.
    RuntimePresentationState() : value_(Preparing{}) {}

    static RuntimePresentationState setup(CommercialOnboardingSnapshot snapshot) {
        return RuntimePresentationState(Setup{std::move(snapshot)});
    }
    static RuntimePresentationState ready(URL endpoint, std::optional<RuntimeAuthorization> authorization) {
        return RuntimePresentationState(Ready{std::move(endpoint), std::move(authorization)});
    }
    static RuntimePresentationState error(RuntimeFailure failure) {
        return RuntimePresentationState(Error{std::move(failure)});
    }
    static RuntimePresentationState preparing() { return RuntimePresentationState(Preparing{}); }

    const Value& value() const { return value_; }
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }

    bool operator==(const RuntimePresentationState&) const = default;

private:
    explicit RuntimePresentationState(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The result of one manual update check, shown once in an alert.
struct UpdateNotice {
    std::string title;
    std::string message;
    std::optional<URL> downloadURL;

    // Title, message and download address (or "none"), separated by "|".
    std::string id() const;

    bool operator==(const UpdateNotice&) const = default;
};

}  // namespace nz
