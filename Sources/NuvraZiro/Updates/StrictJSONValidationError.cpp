/*
 * Gives each validation case a short English message; the final return covers only values outside
 * the three enumerators.
 */
#include "Updates/StrictJSONValidationError.hpp"

namespace nz {

std::string StrictJSONValidationError::description() const {
    switch (case_) {
    case Case::malformed: return "malformed JSON";
    case Case::duplicateKey: return "duplicate JSON object key";
    case Case::excessiveNesting: return "JSON nested too deeply";
    }
    return "malformed JSON";
}

}  // namespace nz
