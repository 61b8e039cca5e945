#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"

namespace nz {

// Asks a runtime's health address once: yes or no, never an error. check may be called from
// any thread; it blocks for at most about a second and answers no once the stop is requested.
struct RuntimeEndpointHealthChecker {
    std::function<bool(const URL& healthURL, const std::optional<RuntimeAuthorization>& authorization,
                       std::stop_token stopToken)>
        check;

    // One GET with a 1-second timeout, "Authorization: Bearer <token>" when a token is given,
    // redirects followed; healthy exactly for a final status 200...299.
    static RuntimeEndpointHealthChecker urlSession();
};

}  // namespace nz
