#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nz {

// How the runtime delivers verified changes. The raw value is what the runtime receives in
// NUVRA_ZIRO_DELIVERY_MODE; the application itself only records and hands it on.
enum class CommercialDeliveryMode {
    pullRequest,
    mergeMain,
    commitOnly,
};

// The mode assumed where none is recorded.
inline constexpr CommercialDeliveryMode defaultCommercialDeliveryMode = CommercialDeliveryMode::pullRequest;

// Every mode, in the order the setup form offers them.
inline constexpr std::array<CommercialDeliveryMode, 3> allCommercialDeliveryModes{
    CommercialDeliveryMode::pullRequest, CommercialDeliveryMode::mergeMain, CommercialDeliveryMode::commitOnly};

std::string_view rawValue(CommercialDeliveryMode mode);
// Exact, case-sensitive match; anything else yields nothing.
std::optional<CommercialDeliveryMode> commercialDeliveryModeFromRawValue(std::string_view rawValue);

// Whether delivering pushes to GitHub. Informational only: nothing refuses a pushing mode
// without a token.
bool requiresGitHubToken(CommercialDeliveryMode mode);
// The setup form's label and explanation.
std::string_view title(CommercialDeliveryMode mode);
std::string_view explanation(CommercialDeliveryMode mode);

std::ostream& operator<<(std::ostream& stream, CommercialDeliveryMode mode);

// Serialised as the raw value alone; reading anything but one of the three raw values throws
// nlohmann::json::type_error.
template <typename BasicJSON>
void to_json(BasicJSON& json, CommercialDeliveryMode mode) {
    json = std::string(rawValue(mode));
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, CommercialDeliveryMode& mode) {
    const auto parsed = commercialDeliveryModeFromRawValue(json.template get_ref<const std::string&>());
    if (!parsed) throw BasicJSON::type_error::create(302, "not a delivery mode", &json);
    mode = *parsed;
}

}  // namespace nz
