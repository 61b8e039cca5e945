/*
 * Maps each error case to the Japanese sentence shown in the update alert.
 */
#include "Updates/ManualUpdateError.hpp"

namespace nz {

std::string ManualUpdateError::description() const {
    switch (case_) {
    case Case::invalidCurrentBuild: return "現在のアプリbuild番号を確認できません。";
    case Case::networkFailure: return "更新情報を取得できませんでした。";
    case Case::invalidResponse: return "更新サーバーの応答が不正です。";
    case Case::manifestTooLarge: return "更新情報が許容サイズを超えています。";
    case Case::trustResourceUnavailable: return "アプリ内の更新検証設定を読み込めません。";
    case Case::malformedTrustResource: return "アプリ内の更新検証設定が不正です。";
    case Case::unsupportedTrustSchema: return "この更新検証設定には対応していません。";
    // productMismatch and channelMismatch share one message, so the user sees no difference
    // between them.
    case Case::productMismatch: return "更新検証設定がこの製品と一致しません。";
    case Case::channelMismatch: return "更新検証設定がこの製品と一致しません。";
    case Case::invalidManifestURL: return "更新情報の配信先が不正です。";
    case Case::invalidSigningKeys: return "更新情報の検証鍵が不正です。";
    }
    // Reached only for a value outside the listed cases, which then reads as the network failure
    // text.
    return "更新情報を取得できませんでした。";
}

}  // namespace nz
