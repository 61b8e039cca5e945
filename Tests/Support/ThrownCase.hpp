#pragma once

#include <optional>
#include <utility>

namespace nz::test {

// The case of the `Error` that `operation` throws; nothing when it returns. Other exceptions
// pass through.
template <typename Error, typename Operation>
std::optional<typename Error::Case> thrownCase(Operation&& operation) {
    try {
        std::forward<Operation>(operation)();
    } catch (const Error& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace nz::test
