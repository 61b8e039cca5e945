#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Runtime/CommercialDeliveryMode.hpp"

namespace nz {

// The record of the settings file.
//
// JSON form, one object (other keys are ignored when reading):
//   "schemaVersion"        integer, required
//   "workspacePath"        string, required
//   "deliveryMode"         a mode's raw value; absent or null reads as "pr-only"
//   "updatesLocalMain"     boolean; absent or null reads as true
//   "githubTokenExpiresAt" seconds since 2001-01-01T00:00:00Z; written only when set, absent
//                          or null reads as no expiry; a number beyond the clock's range reads
//                          as the clock's end
// A missing or null required key, a value of the wrong JSON type or an unknown mode makes the
// whole record fail (nlohmann::json::exception).
struct CommercialOnboardingSettings {
    // The only version ever written.
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    // The absolute path the workspace check returned.
    std::string workspacePath;
    CommercialDeliveryMode deliveryMode = defaultCommercialDeliveryMode;
    // Whether a delivery also advances the local main branch.
    bool updatesLocalMain = true;
    std::optional<std::chrono::system_clock::time_point> githubTokenExpiresAt;

    bool operator==(const CommercialOnboardingSettings&) const = default;
};

void to_json(nlohmann::json& json, const CommercialOnboardingSettings& settings);
void from_json(const nlohmann::json& json, CommercialOnboardingSettings& settings);

}  // namespace nz
