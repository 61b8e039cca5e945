/*
 * In-memory keychain for tests: items live in a map under key(reference). Each data, save and
 * remove call is logged in calls_ and may throw a failure set with fail() for that operation and
 * key. set, item, text and itemCount reach the map directly, with no logging or scripted failure.
 * Every public method holds mutex_, which record relies on.
 */
#include "InMemoryKeychainClient.hpp"

#include <algorithm>

namespace nz::test {

// The call is logged before any failure is thrown, so failed calls still count. The failure stays
// until clearFailures, so each repeat fails too.
void InMemoryKeychainClient::record(Operation operation, const KeychainItemReference& reference) {
    calls_.emplace_back(operation, reference);
    const auto failure = failures_.find({operation, key(reference)});
    if (failure != failures_.end()) throw failure->second;
}

std::optional<InMemoryKeychainClient::Bytes> InMemoryKeychainClient::data(const KeychainItemReference& reference) {
    std::lock_guard lock(mutex_);
    record(Operation::read, reference);
    const auto found = items_.find(key(reference));
    // A read of a missing item is still logged and gives nullopt.
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void InMemoryKeychainClient::save(const Bytes& data, const KeychainItemReference& reference) {
    std::lock_guard lock(mutex_);
    record(Operation::save, reference);
    items_[key(reference)] = data;
}

void InMemoryKeychainClient::remove(const KeychainItemReference& reference) {
    std::lock_guard lock(mutex_);
    record(Operation::remove, reference);
    // Removing a missing item leaves the map unchanged but is still logged.
    items_.erase(key(reference));
}

void InMemoryKeychainClient::set(const KeychainItemReference& reference, const Bytes& data) {
    std::lock_guard lock(mutex_);
    items_[key(reference)] = data;
}

void InMemoryKeychainClient::set(const KeychainItemReference& reference, const std::string& text) {
    set(reference, Bytes(text.begin(), text.end()));
}

std::optional<InMemoryKeychainClient::Bytes> InMemoryKeychainClient::item(
    const KeychainItemReference& reference) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(key(reference));
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> InMemoryKeychainClient::text(const KeychainItemReference& reference) const {
    const auto bytes = item(reference);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::size_t InMemoryKeychainClient::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void InMemoryKeychainClient::fail(Operation operation, const KeychainItemReference& reference,
                                  KeychainClientError error) {
    std::lock_guard lock(mutex_);
    // A second failure for the same operation and item replaces the first.
    failures_.insert_or_assign({operation, key(reference)}, std::move(error));
}

void InMemoryKeychainClient::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::vector<std::pair<InMemoryKeychainClient::Operation, KeychainItemReference>> InMemoryKeychainClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t InMemoryKeychainClient::callCount(Operation operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const auto& call) { return call.first == operation; }));
}

}  // namespace nz::test
