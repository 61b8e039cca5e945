#include "Support/DescribedError.hpp"

namespace nz {

DescribedError& DescribedError::operator=(const DescribedError& other) noexcept {
    // The derived fields change with the assignment, so the published text no longer holds.
    if (this != &other) delete text_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
}

DescribedError::~DescribedError() { delete text_.load(std::memory_order_acquire); }

const char* DescribedError::what() const noexcept {
    if (const auto* published = text_.load(std::memory_order_acquire)) return published->c_str();
    const std::string* text = nullptr;
    try {
        text = new std::string(description());
    } catch (...) {
        return "error";
    }
    // The first thread to publish wins; a thread that lost drops its own copy.
    const std::string* expected = nullptr;
    if (!text_.compare_exchange_strong(expected, text, std::memory_order_acq_rel, std::memory_order_acquire)) {
        delete text;
        return expected->c_str();
    }
    return text->c_str();
}

}  // namespace nz
