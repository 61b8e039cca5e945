#include "Support/DescribedError.hpp"

namespace nz {

const char* DescribedError::what() const noexcept {
    try {
        whatCache_ = description();
    } catch (...) {
        return "error";
    }
    return whatCache_.c_str();
}

}  // namespace nz
