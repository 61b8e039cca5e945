/*
 * Maps each delivery mode to its raw value and to its setup-form title and explanation, and parses
 * raw values back into modes. Parsing scans allCommercialDeliveryModes and compares each mode's
 * rawValue with the text, so the raw strings appear only in rawValue.
 */
#include "Runtime/CommercialDeliveryMode.hpp"

#include <ostream>

namespace nz {

std::string_view rawValue(CommercialDeliveryMode mode) {
    switch (mode) {
    case CommercialDeliveryMode::pullRequest: return "pr-only";
    case CommercialDeliveryMode::mergeMain: return "merge-main";
    case CommercialDeliveryMode::commitOnly: return "commit-only";
    }
    // Reached only for a value outside the three enumerators; it falls back to the pull-request
    // raw value.
    return "pr-only";
}

std::optional<CommercialDeliveryMode> commercialDeliveryModeFromRawValue(std::string_view text) {
    // For example, "merge-main" yields mergeMain, while "Merge-Main" or " merge-main" yields
    // nothing.
    for (auto mode : allCommercialDeliveryModes) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

// Both pullRequest and mergeMain give true.
bool requiresGitHubToken(CommercialDeliveryMode mode) { return mode != CommercialDeliveryMode::commitOnly; }

std::string_view title(CommercialDeliveryMode mode) {
    switch (mode) {
    case CommercialDeliveryMode::pullRequest: return "Pull Requestを作る";
    case CommercialDeliveryMode::mergeMain: return "mainへ直接届ける";
    case CommercialDeliveryMode::commitOnly: return "ローカルにコミットするだけ";
    }
    // Reached only for a value outside the enumerators; it uses the pull-request label.
    return "Pull Requestを作る";
}

std::string_view explanation(CommercialDeliveryMode mode) {
    switch (mode) {
    case CommercialDeliveryMode::pullRequest:
        return "検証済みの変更をbranchとして push し、Pull Requestを作成または更新します。";
    case CommercialDeliveryMode::mergeMain:
        return "検証済みの変更をmainへ fast-forward で届けます。一人で開発しているときに向いています。";
    case CommercialDeliveryMode::commitOnly:
        return "検証済みの変更をローカルのbranchに残すだけで、pushはしません。GitHub tokenは要りません。";
    }
    // A value outside the enumerators gets an empty explanation.
    return "";
}

// Streams the raw value, so a logged mode reads as, for example, "pr-only".
std::ostream& operator<<(std::ostream& stream, CommercialDeliveryMode mode) { return stream << rawValue(mode); }

}  // namespace nz
