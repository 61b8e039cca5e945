#include "Onboarding/CommercialOnboardingError.hpp"

namespace nz {

// Gives each error case its Japanese description text; the return after the switch is reached only
// by an enum value outside the listed cases and reuses the settings-read text.
std::string CommercialOnboardingError::description() const {
    switch (case_) {
    case Case::workspaceMustBeExistingDirectory: return "リポジトリを置いてあるフォルダを選択してください。";
    case Case::settingsReadFailed: return "セットアップ設定を読み込めませんでした。";
    case Case::settingsWriteFailed: return "セットアップ設定を保存できませんでした。";
    case Case::credentialReadFailed: return "保存済みcredentialの状態を確認できませんでした。";
    case Case::credentialWriteFailed: return "credentialをKeychainへ保存できませんでした。";
    }
    return "セットアップ設定を読み込めませんでした。";
}

}  // namespace nz
