/*
 * Downloads an update manifest over https within a byte limit and turns every transport or
 * response problem into a ManualUpdateError. fetchManifest builds a one-off HTTPClient from the
 * session's options, limited to https and to a body cap, and performs a GET that accepts JSON. It
 * translates HTTPError kinds, then checks status, final address, declared length, actual length
 * and emptiness, in that order.
 */
#include "Updates/URLSessionUpdateManifestFetcher.hpp"

#include <charconv>

#include "Support/Text.hpp"
#include "Updates/ManualUpdateError.hpp"

namespace nz {
namespace {

// The scheme is compared case-insensitively; a URL without a scheme does not count as https.
bool isHTTPS(const URL& url) { return lowercasedASCII(url.scheme().value_or("")) == "https"; }

// A declared Content-Length above the limit; anything unparsable is left to the body check.
bool declaresMoreThan(const HTTPResponse& response, std::int64_t maximumByteCount) {
    // Example with a limit of 4096: "  5000 " gives true; "abc" or "5000x" give false and are left
    // to the body check; a value beyond the uint64 range gives true.
    const auto declared = response.header("content-length");
    if (!declared) return false;
    const auto text = trimmingWhitespace(*declared);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range) return true;
    return error == std::errc() && end == text.data() + text.size() &&
           length > static_cast<std::uint64_t>(maximumByteCount);
}

}  // namespace

std::vector<std::uint8_t> URLSessionUpdateManifestFetcher::fetchManifest(const URL& url, std::int64_t maximumByteCount,
                                                                         std::stop_token stop) {
    if (maximumByteCount < 1) throw ManualUpdateError::invalidResponse();
    // Only https is ever requested: a plain-http address or redirect is refused before any
    // request goes out, rather than fetched and then refused.
    if (!isHTTPS(url)) throw ManualUpdateError::invalidResponse();

    HTTPClientOptions options = session_.options();
    options.allowedProtocols = "https";
    // The client enforces the same limit on the body and reports it as responseTooLarge.
    options.maxBodyBytes = static_cast<std::size_t>(maximumByteCount);
    const HTTPClient client(options);

    // A GET with an empty body, limited by the fetcher's timeout_.
    const HTTPRequest request{"GET", url, {{"Accept", "application/json"}}, "", timeout_};
    const HTTPResponse response = [&] {
        try {
            return client.perform(request, stop);
        } catch (const HTTPError& error) {
            switch (error.kind()) {
            case HTTPError::Kind::insecureRedirect: throw ManualUpdateError::invalidResponse();
            case HTTPError::Kind::responseTooLarge:
                // The status decides before the size: an oversized error page is a bad answer.
                if (error.status() != 0 && error.status() != 200) throw ManualUpdateError::invalidResponse();
                throw ManualUpdateError::manifestTooLarge();
            default: throw ManualUpdateError::networkFailure();
            }
        } catch (const ManualUpdateError&) {
            throw;
        } catch (...) {
            throw ManualUpdateError::networkFailure();
        }
    }();

    if (response.status != 200) throw ManualUpdateError::invalidResponse();
    // The address after redirects must still be https.
    if (!isHTTPS(response.finalURL)) throw ManualUpdateError::invalidResponse();
    if (declaresMoreThan(response, maximumByteCount)) throw ManualUpdateError::manifestTooLarge();
    if (response.body.size() > static_cast<std::size_t>(maximumByteCount)) throw ManualUpdateError::manifestTooLarge();
    // Checked after both size checks, so an empty 200 response is invalidResponse.
    if (response.body.empty()) throw ManualUpdateError::invalidResponse();
    return std::vector<std::uint8_t>(response.body.begin(), response.body.end());
}

}  // namespace nz
