#pragma once

#include <optional>
#include <utility>

namespace nz::test {

// The `Error` that `operation` throws, case and payload; nothing when it returns. Other
// exceptions pass through.
template <typename Error, typename Operation>
std::optional<Error> thrownError(Operation&& operation) {
    try {
        std::forward<Operation>(operation)();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace nz::test
