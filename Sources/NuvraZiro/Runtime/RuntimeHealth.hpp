#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "Runtime/RuntimeAuthorization.hpp"
#include "Runtime/RuntimePhase.hpp"
#include "Support/URL.hpp"

namespace nz {

// The answer of RuntimeProvider::health(). Fields in constructor order.
struct RuntimeHealth {
    RuntimePhase phase;
    std::optional<URL> endpoint;  // absent when the provider owns no runtime
    std::optional<RuntimeAuthorization> authorization;
    std::optional<std::uint16_t> previewGatewayPort;
    std::chrono::system_clock::time_point checkedAt;

    bool operator==(const RuntimeHealth&) const = default;
};

// Diagnostic text; the authorization shows only its redacted form.
std::ostream& operator<<(std::ostream& stream, const RuntimeHealth& health);
void PrintTo(const RuntimeHealth& health, std::ostream* stream);

}  // namespace nz
