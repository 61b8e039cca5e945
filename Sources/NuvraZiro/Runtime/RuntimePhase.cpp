/*
 * Converts runtime phases to and from their raw text, which is also how a phase prints.
 */
#include "Runtime/RuntimePhase.hpp"

#include <ostream>

namespace nz {

std::string_view rawValue(RuntimePhase phase) {
    switch (phase) {
    case RuntimePhase::stopped: return "stopped";
    case RuntimePhase::starting: return "starting";
    case RuntimePhase::ready: return "ready";
    case RuntimePhase::degraded: return "degraded";
    case RuntimePhase::stopping: return "stopping";
    }
    // Reached only for a value outside the five enumerators; such a value reads as "stopped".
    return "stopped";
}

// Tries each of the five phases in turn and returns the first exact match; any other text,
// including a different case, gives nothing.
std::optional<RuntimePhase> runtimePhaseFromRawValue(std::string_view text) {
    for (auto phase : {RuntimePhase::stopped, RuntimePhase::starting, RuntimePhase::ready, RuntimePhase::degraded,
                       RuntimePhase::stopping}) {
        if (rawValue(phase) == text) return phase;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& stream, RuntimePhase phase) { return stream << rawValue(phase); }

}  // namespace nz
