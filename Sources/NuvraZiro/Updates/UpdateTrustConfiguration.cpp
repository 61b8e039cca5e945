/*
 * Builds the manual update trust anchor from the bundled UpdateTrust.json. bundled opens the
 * resource through one no-follow, size-bounded read and passes the bytes to decode. decode checks
 * in a fixed order: the size, strict JSON validation with a nesting limit, exactly the five
 * expected top-level members, their types through UpdateTrustDocument, the schema version, product
 * and channel against the built-in configuration, the https manifest address, and last each
 * signing key. It throws a separate ManualUpdateError at the first rule that fails. Keys are kept
 * as raw bytes under identifiers of ASCII letters, digits, '-' and '_'.
 */
#include "Updates/UpdateTrustConfiguration.hpp"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "Support/SecureFile.hpp"
#include "Updates/Ed25519PublicKey.hpp"
#include "Updates/JSONDecoding.hpp"
#include "Updates/StrictBase64URL.hpp"
#include "Updates/StrictHTTPSURL.hpp"
#include "Updates/StrictJSONValidator.hpp"
#include "Updates/UpdateProductConfiguration.hpp"

namespace nz {
namespace {

// Passed to StrictJSONValidator, so a document nested deeper than this is rejected before nlohmann
// parses it.
constexpr std::int64_t maximumNestingDepth = 32;

// The resource as decoded, before any rule is applied.
struct UpdateTrustDocument {
    std::int64_t schemaVersion;
    std::string productId;
    std::string channel;
    std::string manifestURL;
    std::map<std::string, std::string> publicKeys;

    // Only types are checked here. Any missing member, a non-object publicKeys or a non-string key
    // value gives nullopt, which decode reports as malformedTrustResource. Value rules are applied
    // later in decode.
    static std::optional<UpdateTrustDocument> decode(const nlohmann::json& object) {
        const auto schemaVersion = decodeInt64Member(object, "schemaVersion");
        const auto productId = decodeStringMember(object, "productId");
        const auto channel = decodeStringMember(object, "channel");
        const auto manifestURL = decodeStringMember(object, "manifestURL");
        const auto keys = object.find("publicKeys");
        if (!schemaVersion || !productId || !channel || !manifestURL || keys == object.end() || !keys->is_object()) {
            return std::nullopt;
        }
        std::map<std::string, std::string> publicKeys;
        // Copies each entry into a std::map, so keys are later visited in identifier order and the
        // first bad key in that order decides the error.
        for (const auto& [identifier, value] : keys->items()) {
            if (!value.is_string()) return std::nullopt;
            publicKeys.emplace(identifier, value.get<std::string>());
        }
        return UpdateTrustDocument{*schemaVersion, *productId, *channel, *manifestURL, std::move(publicKeys)};
    }
};

// Accepts 1 to maximumKeyIdentifierByteCount bytes, each an ASCII letter, digit, '-' or '_'. For
// example "release-2024_a" passes, while "" or "key.1" fails.
bool isTrustKeyIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > UpdateTrustConfiguration::maximumKeyIdentifierByteCount) {
        return false;
    }
    for (const unsigned char byte : identifier) {
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
        if (!allowed) return false;
    }
    return true;
}

// Gives nullopt instead of throwing for bad base64url, a decoded length other than
// Ed25519PublicKey::rawByteCount, or bytes that fromRawRepresentation rejects.
std::optional<std::vector<std::uint8_t>> decodedSigningKey(const std::string& text) {
    try {
        // The expected length goes to the decoder, and the size is checked again below, so only an
        // exact-length key gets through.
        auto bytes = StrictBase64URL::decode(text, Ed25519PublicKey::rawByteCount);
        if (bytes.size() != Ed25519PublicKey::rawByteCount) return std::nullopt;
        if (!Ed25519PublicKey::fromRawRepresentation(bytes)) return std::nullopt;
        return bytes;
    } catch (const StrictBase64URLError&) {
        return std::nullopt;
    }
}

}  // namespace

UpdateTrustConfiguration UpdateTrustConfiguration::bundled(const Bundle& bundle) {
    const auto url = bundle.url("UpdateTrust", "json");
    // A missing resource, or one that is not a file URL, cannot be read with readFileNoFollow, so
    // both count as unavailable.
    if (!url || !url->isFileURL()) throw ManualUpdateError::trustResourceUnavailable();
    // One descriptor for every check and the read: no link is followed, no file swapped in.
    const auto read = readFileNoFollow(url->path(), maximumResourceByteCount);
    // An empty or oversized read is reported as unavailable here rather than as malformed from
    // decode.
    if (read.status != SecureFileRead::Status::ok || read.contents.empty() ||
        read.contents.size() > maximumResourceByteCount) {
        throw ManualUpdateError::trustResourceUnavailable();
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(read.contents.data());
    return decode(std::span(bytes, read.contents.size()));
}

// Each check throws at the first failure, so a document with several faults reports only the
// earliest one in this order.
UpdateTrustConfiguration UpdateTrustConfiguration::decode(std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() > maximumResourceByteCount) throw ManualUpdateError::malformedTrustResource();
    try {
        StrictJSONValidator::validate(data, maximumNestingDepth);
    } catch (const StrictJSONValidationError&) {
        throw ManualUpdateError::malformedTrustResource();
    }
    // With exceptions off, a parse failure yields a discarded value. That value is not an object,
    // so the next line turns it into malformedTrustResource.
    const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    static const std::set<std::string> members{"schemaVersion", "productId", "channel", "manifestURL", "publicKeys"};
    // A size equal to the set's size, with every name in the set, means all five members are
    // present and there are no extras.
    if (!json.is_object() || json.size() != members.size()) throw ManualUpdateError::malformedTrustResource();
    for (const auto& [name, value] : json.items()) {
        if (!members.contains(name)) throw ManualUpdateError::malformedTrustResource();
    }
    const auto document = UpdateTrustDocument::decode(json);
    if (!document) throw ManualUpdateError::malformedTrustResource();

    // The schema is checked before product and channel, so a version-2 document for another
    // product reports unsupportedTrustSchema.
    if (document->schemaVersion != 1) throw ManualUpdateError::unsupportedTrustSchema();
    const auto& product = UpdateProductConfiguration::builtIn();
    if (document->productId != product.productId) throw ManualUpdateError::productMismatch();
    if (document->channel != product.channel) throw ManualUpdateError::channelMismatch();
    auto manifestURL = validHTTPSURL(document->manifestURL);
    if (!manifestURL) throw ManualUpdateError::invalidManifestURL();

    // Between 1 and maximumKeyCount keys; an empty publicKeys object fails here rather than in
    // decode of the document.
    if (document->publicKeys.empty() || document->publicKeys.size() > maximumKeyCount) {
        throw ManualUpdateError::invalidSigningKeys();
    }
    std::map<std::string, std::vector<std::uint8_t>> publicKeys;
    for (const auto& [identifier, text] : document->publicKeys) {
        if (!isTrustKeyIdentifier(identifier)) throw ManualUpdateError::invalidSigningKeys();
        auto key = decodedSigningKey(text);
        if (!key) throw ManualUpdateError::invalidSigningKeys();
        publicKeys.emplace(identifier, std::move(*key));
    }
    // Only the validated URL and the decoded raw keys are kept; schemaVersion, productId and
    // channel are not stored.
    return UpdateTrustConfiguration{std::move(*manifestURL), std::move(publicKeys)};
}

}  // namespace nz
