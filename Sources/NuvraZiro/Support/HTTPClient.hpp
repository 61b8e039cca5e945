#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/DescribedError.hpp"
#include "Support/URL.hpp"

namespace nz {

struct HTTPRequest {
    std::string method = "GET";
    URL url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whole-request timeout (connect + transfer); also bounds the time without progress.
    std::chrono::milliseconds timeout{60'000};
};

struct HTTPResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, last response only
    std::string body;
    URL finalURL;  // after redirects

    // The first value of the header with that (lower-case) name.
    std::optional<std::string> header(std::string_view lowerCaseName) const;
};

// Transport failures. Every HTTP status is a response, never an error.
class HTTPError : public DescribedError {
public:
    enum class Kind {
        timedOut,
        cancelled,
        cannotConnect,
        insecureRedirect,  // a redirect to a protocol the request does not allow
        tooManyRedirects,
        responseTooLarge,  // body or declared length over the limit
        tls,
        other,  // includes a first URL whose protocol is not allowed, bad headers
    };
    HTTPError(Kind kind, std::string detail, long status = 0)
        : kind_(kind), detail_(std::move(detail)), status_(status) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // For responseTooLarge: the status of the response that was cut off (0 if none arrived),
    // so that a caller can still tell an oversized error page from an oversized answer.
    long status() const { return status_; }
    std::string description() const override { return detail_; }
    bool operator==(const HTTPError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_ && status_ == other.status_;
    }

private:
    Kind kind_;
    std::string detail_;
    long status_;
};

struct HTTPClientOptions {
    bool followRedirects = true;
    long maxRedirects = 10;
    // Only these protocols, for the first request and every redirect ("http,https" or "https").
    std::string allowedProtocols = "http,https";
    // Refuse bodies larger than this (also a larger declared Content-Length, before the body).
    std::optional<std::size_t> maxBodyBytes;
    // Read the body to its end but keep none of it (HTTPResponse::body stays empty), for callers
    // that only need the status: memory stays bounded whatever the peer sends.
    bool discardBody = false;
    // PEM bundle to trust instead of the system's (tests with their own CA).
    std::optional<std::string> caFile;
    // Connections to loopback never go through a proxy; this extends it to every host.
    bool bypassProxy = false;
};

// One small libcurl wrapper for every HTTP request of the app. Loopback hosts never use a proxy;
// credentials (Authorization, cookies) are not carried across a redirect to another host, port
// or scheme. Header names and values that would split a header line are refused.
// Blocking: never call on the GTK main thread. Thread-safe: each call uses its own handle.
class HTTPClient {
public:
    explicit HTTPClient(HTTPClientOptions options = {});
    // Throws HTTPError; HTTPError::Kind::cancelled when the stop is requested.
    HTTPResponse perform(const HTTPRequest& request, std::stop_token stop = {}) const;
    const HTTPClientOptions& options() const { return options_; }

private:
    HTTPClientOptions options_;
};

}  // namespace nz
