/*
 * Named factories build each error case with its one text, and description wraps that text in a
 * fixed user-facing message chosen by the case, inserting the text unchanged.
 */
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"

namespace nz {

EmbeddedRuntimeError EmbeddedRuntimeError::materialsUnreadable(std::string reason) {
    return EmbeddedRuntimeError(Case::materialsUnreadable, std::move(reason));
}

EmbeddedRuntimeError EmbeddedRuntimeError::materialsTampered(std::string artifactName) {
    return EmbeddedRuntimeError(Case::materialsTampered, std::move(artifactName));
}

EmbeddedRuntimeError EmbeddedRuntimeError::expansionFailed(std::string reason) {
    return EmbeddedRuntimeError(Case::expansionFailed, std::move(reason));
}

std::string EmbeddedRuntimeError::description() const {
    switch (case_) {
    case Case::materialsUnreadable:
        return "同梱のruntimeを読み込めませんでした（" + text_ + "）。アプリを入れ直してください。";
    case Case::materialsTampered: return "同梱のruntime（" + text_ + "）が破損しています。アプリを入れ直してください。";
    case Case::expansionFailed: return "runtimeの展開に失敗しました: " + text_;
    }
    // Reached only when case_ holds a value outside the enumerators; the bare text is returned
    // then.
    return text_;
}

}  // namespace nz
