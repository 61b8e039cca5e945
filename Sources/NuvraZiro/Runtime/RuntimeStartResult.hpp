#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"

namespace nz {

// The answer of RuntimeProvider::start(). Fields in constructor order.
struct RuntimeStartResult {
    URL endpoint;
    std::optional<RuntimeAuthorization> authorization;
    std::optional<std::uint16_t> previewGatewayPort;
    std::chrono::system_clock::time_point startedAt;

    bool operator==(const RuntimeStartResult&) const = default;
};

// Diagnostic text; the authorization shows only its redacted form.
std::ostream& operator<<(std::ostream& stream, const RuntimeStartResult& result);
void PrintTo(const RuntimeStartResult& result, std::ostream* stream);

}  // namespace nz
