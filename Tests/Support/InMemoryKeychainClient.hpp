#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Security/KeychainClient.hpp"

namespace nz::test {

// A keychain in a map, for tests of the keychain's callers. Failures can be scripted per item
// and operation; every call is counted.
class InMemoryKeychainClient final : public KeychainClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    enum class Operation { read, save, remove };

    std::optional<Bytes> data(const KeychainItemReference& reference) override;
    void save(const Bytes& data, const KeychainItemReference& reference) override;
    void remove(const KeychainItemReference& reference) override;

    // Direct access, bypassing scripted failures and counters.
    void set(const KeychainItemReference& reference, const Bytes& data);
    void set(const KeychainItemReference& reference, const std::string& text);
    std::optional<Bytes> item(const KeychainItemReference& reference) const;
    std::optional<std::string> text(const KeychainItemReference& reference) const;
    std::size_t itemCount() const;

    // Every later `operation` on `reference` throws `error` until cleared.
    void fail(Operation operation, const KeychainItemReference& reference, KeychainClientError error);
    void clearFailures();
    // The calls made so far, in order.
    std::vector<std::pair<Operation, KeychainItemReference>> calls() const;
    std::size_t callCount(Operation operation) const;

private:
    using Key = std::pair<std::string, std::string>;
    static Key key(const KeychainItemReference& reference) { return {reference.service, reference.account}; }
    void record(Operation operation, const KeychainItemReference& reference);

    mutable std::mutex mutex_;
    std::map<Key, Bytes> items_;
    std::map<std::pair<Operation, Key>, KeychainClientError> failures_;
    std::vector<std::pair<Operation, KeychainItemReference>> calls_;
};

}  // namespace nz::test
