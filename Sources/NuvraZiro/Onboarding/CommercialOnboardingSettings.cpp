/*
 * Converts CommercialOnboardingSettings to and from nlohmann::json. Lookups treat a null value
 * like a missing key, integers accept any exactly integral JSON number, and the expiry goes
 * through the reference-date helpers with out-of-range values clamped to the clock's ends.
 */
#include "Onboarding/CommercialOnboardingSettings.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Support/ReferenceDate.hpp"

namespace nz {

namespace {

using json = nlohmann::json;

const json* optionalValue(const json& object, const char* key) {
    const auto found = object.find(key);
    // Folding null into missing is how the optional keys read null as their default.
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const json& requiredValue(const json& object, const char* key) {
    const auto* value = optionalValue(object, key);
    // An nlohmann exception, so the store's catch of json::exception also covers a missing key.
    if (value == nullptr) throw json::out_of_range::create(403, std::string("missing key ") + key, &object);
    return *value;
}

// Any JSON number that is exactly a 64-bit integer (2, 2.0 and 2e0 alike).
std::int64_t integerValue(const json& value) {
    // nlohmann stores non-negative parsed integers as unsigned, so this branch takes only
    // negatives; 2 goes to the next one.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 18446744073709551615, falls through to the
        // throw.
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(unsignedValue);
        }
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double above the int64 range.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            // 2.5 fails the trunc test and NaN or infinity fail isfinite; the lower bound is
            // included, so -2^63 itself converts.
            return static_cast<std::int64_t>(number);
        }
    }
    throw json::type_error::create(302, "not a 64-bit integer", &value);
}

}  // namespace

void to_json(json& object, const CommercialOnboardingSettings& settings) {
    object = json::object();
    // Written as given; the store refuses to save any other version.
    object["schemaVersion"] = settings.schemaVersion;
    object["workspacePath"] = settings.workspacePath;
    object["deliveryMode"] = settings.deliveryMode;
    object["updatesLocalMain"] = settings.updatesLocalMain;
    if (settings.githubTokenExpiresAt) {
        object["githubTokenExpiresAt"] = secondsSinceReferenceDate(*settings.githubTokenExpiresAt);
    }
}

void from_json(const json& object, CommercialOnboardingSettings& settings) {
    if (!object.is_object()) throw json::type_error::create(302, "settings must be an object", &object);
    CommercialOnboardingSettings decoded;
    // An unknown version is not rejected here but by the store after decoding.
    decoded.schemaVersion = integerValue(requiredValue(object, "schemaVersion"));
    const auto& path = requiredValue(object, "workspacePath");
    if (!path.is_string()) throw json::type_error::create(302, "workspacePath must be a string", &path);
    decoded.workspacePath = path.get<std::string>();
    if (const auto* mode = optionalValue(object, "deliveryMode")) {
        if (!mode->is_string()) throw json::type_error::create(302, "deliveryMode must be a string", mode);
        // An unrecognised mode string makes this conversion throw, failing the whole record.
        decoded.deliveryMode = mode->get<CommercialDeliveryMode>();
    }
    if (const auto* flag = optionalValue(object, "updatesLocalMain")) {
        if (!flag->is_boolean()) throw json::type_error::create(302, "updatesLocalMain must be a boolean", flag);
        decoded.updatesLocalMain = flag->get<bool>();
    }
    if (const auto* expiry = optionalValue(object, "githubTokenExpiresAt")) {
        if (!expiry->is_number()) throw json::type_error::create(302, "githubTokenExpiresAt must be a number", expiry);
        // Any number is an expiry: one beyond the clock's range is the clock's end, still far
        // away (or long past) as far as a renewal is concerned.
        const double seconds = expiry->get<double>();
        decoded.githubTokenExpiresAt = dateFromSecondsSinceReferenceDate(seconds).value_or(
            seconds > 0 ? std::chrono::system_clock::time_point::max() : std::chrono::system_clock::time_point::min());
    }
    // Assigned only after every key decoded, so a throw above leaves the caller's record
    // unchanged.
    settings = std::move(decoded);
}

}  // namespace nz
