/*
 * Gives each CommercialRuntimePreparationError case its user-facing text; a value outside the
 * three cases falls back to the onboardingIncomplete text.
 */
#include "Onboarding/CommercialRuntimePreparationError.hpp"

namespace nz {

std::string CommercialRuntimePreparationError::description() const {
    switch (case_) {
    case Case::onboardingIncomplete: return "WorkspaceとGitHub deliveryのセットアップを完了してください。";
    case Case::credentialUnavailable: return "Keychainからcommercial runtime credentialを読み込めませんでした。";
    case Case::bundledRuntimeUnavailable: return "署名済みアプリ内のruntime build contextを確認できませんでした。";
    }
    return "WorkspaceとGitHub deliveryのセットアップを完了してください。";
}

}  // namespace nz
