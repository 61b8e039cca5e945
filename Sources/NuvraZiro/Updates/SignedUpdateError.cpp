/*
 * Maps each refusal case to the Japanese sentence the user sees. Some cases share a sentence (both
 * encoding cases read alike), and publishedInFuture reads as "cannot be confirmed" rather than as
 * a future date. Code that must tell such cases apart should compare errorCase(), not
 * description().
 */
#include "Updates/SignedUpdateError.hpp"

namespace nz {

std::string SignedUpdateError::description() const {
    switch (case_) {
    case Case::emptyEnvelope: return "更新情報が空です。";
    case Case::envelopeTooLarge: return "更新情報が許容サイズを超えています。";
    case Case::malformedEnvelope: return "更新情報の形式が不正です。";
    case Case::unsupportedEnvelopeSchema: return "この更新情報の形式には対応していません。";
    case Case::invalidKeyIdentifier: return "更新情報の署名鍵情報が不正です。";
    case Case::unknownSigningKey: return "更新情報の署名鍵を確認できません。";
    case Case::malformedPayloadEncoding: return "更新情報のエンコード形式が不正です。";
    case Case::malformedSignatureEncoding: return "更新情報のエンコード形式が不正です。";
    case Case::invalidPublicKey: return "更新情報の検証鍵の構成が不正です。";
    case Case::invalidSignature: return "更新情報の署名を確認できません。";
    case Case::malformedClaims: return "更新情報の内容が不正です。";
    case Case::productMismatch: return "この製品向けの更新ではありません。";
    case Case::channelMismatch: return "この更新channelには対応していません。";
    case Case::invalidVersion: return "更新versionが不正です。";
    case Case::invalidBuild: return "更新build番号が不正です。";
    case Case::invalidMinimumSystemVersion: return "更新に必要なmacOS versionが不正です。";
    case Case::invalidPublishedAt: return "更新の公開日時が不正です。";
    case Case::publishedInFuture: return "更新の公開日時を確認できません。";
    case Case::invalidArtifactURL: return "更新artifactのURLが不正です。";
    case Case::invalidArtifactSize: return "更新artifactのsizeが不正です。";
    case Case::invalidArtifactHash: return "更新artifactのhashが不正です。";
    case Case::invalidReleaseNotesURL: return "release notesのURLが不正です。";
    case Case::invalidVerifierConfiguration: return "更新情報の検証設定が不正です。";
    }
    // The switch returns for every enumerator, so this is reached only for a value outside them,
    // such as one made by a cast; it reuses the malformedEnvelope sentence.
    return "更新情報の形式が不正です。";
}

}  // namespace nz
