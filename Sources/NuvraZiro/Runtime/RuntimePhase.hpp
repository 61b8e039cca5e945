#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nz {

// The runtime's state as a provider sees it. The raw value is also the phase's name in
// user-visible text.
enum class RuntimePhase {
    stopped,
    starting,
    ready,
    degraded,
    stopping,
};

std::string_view rawValue(RuntimePhase phase);
// Exact, case-sensitive match; anything else yields nothing.
std::optional<RuntimePhase> runtimePhaseFromRawValue(std::string_view rawValue);

std::ostream& operator<<(std::ostream& stream, RuntimePhase phase);

// Serialised as the raw value alone; reading an unknown text throws nlohmann::json::type_error.
template <typename BasicJSON>
void to_json(BasicJSON& json, RuntimePhase phase) {
    json = std::string(rawValue(phase));
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, RuntimePhase& phase) {
    const auto parsed = runtimePhaseFromRawValue(json.template get_ref<const std::string&>());
    if (!parsed) throw BasicJSON::type_error::create(302, "not a runtime phase", &json);
    phase = *parsed;
}

}  // namespace nz
