/*
 * Runs each HTTP request through libcurl: perform configures a fresh easy handle from the request
 * and HTTPClientOptions, attaches it to its own multi handle and drives it in a poll loop that a
 * std::stop_token can interrupt. writeBody and receiveHeader fill a Transfer on the stack,
 * enforcing the body limit and keeping only the final response's status and lower-cased headers.
 * transportError turns a curl failure into a typed HTTPError; on success the Transfer and curl's
 * final status and URL become the HTTPResponse.
 */
#include "Support/HTTPClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "Support/Text.hpp"

namespace nz {

namespace {

// Throwing out of call_once leaves the flag unset, so a failed global initialisation is tried
// again by the next request.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HTTPError(HTTPError::Kind::other, "The HTTP library could not be initialised.");
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Keeps the easy handle in the multi handle for the transfer's life.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// Filled by writeBody and receiveHeader through the pointer given as WRITEDATA and HEADERDATA;
// perform then moves its headers and body into the response.
struct Transfer {
    std::string body;
    std::size_t bodyBytes = 0;  // received, kept or not
    std::optional<std::size_t> maxBodyBytes;
    bool discardBody = false;
    bool bodyTooLarge = false;
    long status = 0;  // of the response whose headers are arriving
    std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // bodyBytes never passes maxBodyBytes, so the subtraction cannot wrap: with a limit of 10 and
    // 8 bytes taken, a 3-byte chunk is refused since 3 > 2. Discarded bodies count too.
    if (transfer.maxBodyBytes && length > *transfer.maxBodyBytes - transfer.bodyBytes) {
        transfer.bodyTooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    transfer.bodyBytes += length;
    if (!transfer.discardBody) transfer.body.append(data, length);
    return length;
}

// Strips optional whitespace in front, and at the back also the CR LF that ends each raw header
// line curl hands over.
std::string_view trimmedOWS(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // From a status line such as "HTTP/1.1 200 OK" the three characters after the first space give
    // 200; if they do not parse, status stays 0.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: interim responses and redirects do not count.
        transfer.headers.clear();
        transfer.status = 0;
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            const auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), transfer.status);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        auto name = lowercasedASCII(line.substr(0, colon));
        const auto value = trimmedOWS(line.substr(colon + 1));
        // A larger declared body is refused before it arrives; a redirect's own body is never
        // read, so its length does not count.
        const bool redirect = transfer.status >= 300 && transfer.status < 400;
        if (name == "content-length" && transfer.maxBodyBytes && !redirect) {
            std::uint64_t declared = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
            // A length too large for 64 bits is refused too; a value that does not parse is kept
            // as a header and left to writeBody's count.
            if (error == std::errc::result_out_of_range ||
                (error == std::errc() && declared > *transfer.maxBodyBytes)) {
                transfer.bodyTooLarge = true;
                return 0;  // makes curl stop with a write error
            }
        }
        transfer.headers.emplace_back(std::move(name), std::string(value));
    }
    return length;
}

bool isHeaderNameCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header line for curl; refuses names and values that would split or forge header lines.
std::string headerLine(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHeaderNameCharacter)) {
        throw HTTPError(HTTPError::Kind::other, "The request has an invalid header name.");
    }
    // The three-character view includes the NUL, which a plain C string literal would end on.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw HTTPError(HTTPError::Kind::other, "The request has an invalid header value.");
    }
    // "Name;" is curl's way to send a header with an empty value.
    return value.empty() ? name + ";" : name + ": " + value;
}

// Loopback never goes through a proxy; the user's own exclusions still apply to other hosts.
std::string noProxyList(bool bypassProxy) {
    // A lone "*" tells curl to skip the proxy for every host.
    if (bypassProxy) return "*";
    std::string list = "localhost,127.0.0.0/8,::1";
    const char* fromEnvironment = std::getenv("no_proxy");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') fromEnvironment = std::getenv("NO_PROXY");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        // A "*" from the environment is returned alone rather than appended to the loopback
        // entries.
        if (trimmedOWS(fromEnvironment) == "*") return "*";
        list += ",";
        list += fromEnvironment;
    }
    return list;
}

// Case-insensitive match against a comma-separated list with optional spaces: "https, http" allows
// "HTTP".
bool protocolAllowed(const std::string& allowedProtocols, const std::string& scheme) {
    std::stringstream list(allowedProtocols);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (lowercasedASCII(trimmedOWS(item)) == lowercasedASCII(scheme)) return true;
    }
    return false;
}

// status is the last status line receiveHeader parsed; only the size error carries it.
HTTPError transportError(CURLcode code, const char* errorBuffer, const Transfer& transfer, const HTTPRequest& request,
                         const HTTPClientOptions& options, long status) {
    const std::string curlText =
        errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    const auto with = [&](const char* summary) { return std::string(summary) + " (" + curlText + ")"; };
    // Checked first because both callbacks refuse by returning 0, which curl reports as a write
    // error that the switch would call a generic failure.
    if (transfer.bodyTooLarge) {
        return HTTPError(HTTPError::Kind::responseTooLarge, "The response is larger than allowed.", status);
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HTTPError(HTTPError::Kind::timedOut, "The request timed out.");
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HTTPError(HTTPError::Kind::cannotConnect, with("Could not connect to the server"));
    case CURLE_TOO_MANY_REDIRECTS:
        return HTTPError(HTTPError::Kind::tooManyRedirects, "The request was redirected too many times.");
    case CURLE_UNSUPPORTED_PROTOCOL:
        // With the request's own scheme allowed, the refused protocol came from a redirect target.
        if (protocolAllowed(options.allowedProtocols, request.url.scheme().value_or(""))) {
            return HTTPError(HTTPError::Kind::insecureRedirect,
                             "The request was redirected to a protocol that is not allowed.");
        }
        return HTTPError(HTTPError::Kind::other, "The request uses a protocol that is not allowed.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HTTPError(HTTPError::Kind::tls, with("A secure connection to the server could not be made"));
    default: return HTTPError(HTTPError::Kind::other, with("The request failed"));
    }
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw HTTPError(HTTPError::Kind::other, "The HTTP library refused a request setting.");
    }
}

}  // namespace

// Linear scan; when a name repeats, the first value received is returned.
std::optional<std::string> HTTPResponse::header(std::string_view lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) return value;
    }
    return std::nullopt;
}

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {}

HTTPResponse HTTPClient::perform(const HTTPRequest& request, std::stop_token stop) const {
    if (stop.stop_requested()) throw HTTPError(HTTPError::Kind::cancelled, "The request was cancelled.");
    if (request.url.absoluteString().empty()) throw HTTPError(HTTPError::Kind::other, "The request has no URL.");
    initializeCurlOnce();

    std::unique_ptr<CURL, EasyDeleter> easyHandle(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multiHandle(curl_multi_init());
    if (!easyHandle || !multiHandle)
        throw HTTPError(HTTPError::Kind::other, "The HTTP library could not start a request.");
    CURL* easy = easyHandle.get();

    Transfer transfer;
    transfer.maxBodyBytes = options_.maxBodyBytes;
    transfer.discardBody = options_.discardBody;
    // curl writes its own message here on failure; zero-filled so transportError can tell an empty
    // buffer and fall back to curl_easy_strerror.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string url = request.url.absoluteString();
    const std::string noProxy = noProxyList(options_.bypassProxy);

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    const auto addHeader = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
        if (extended == nullptr) throw HTTPError(HTTPError::Kind::other, "The request headers could not be prepared.");
        // Once the list exists, curl_slist_append returns the same head, so ownership is released
        // first; resetting directly would free the list extended still points to.
        headerList.release();
        headerList.reset(extended);
    };
    for (const auto& [name, value] : request.headers) addHeader(headerLine(name, value));
    addHeader("Expect:");  // no 100-continue round trip for bodies

    setOption(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    setOption(easy, CURLOPT_URL, url.c_str());
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_PROTOCOLS_STR, options_.allowedProtocols.c_str());
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, options_.allowedProtocols.c_str());
    setOption(easy, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
    setOption(easy, CURLOPT_MAXREDIRS, options_.maxRedirects);
    // Authorization and Cookie headers stay with the first host, scheme and port (curl >= 7.83
    // drops them on a redirect elsewhere unless this is set); the tests hold curl to it.
    setOption(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    setOption(easy, CURLOPT_NOPROXY, noProxy.c_str());
    // Headers of a proxy's CONNECT reply are kept away from receiveHeader, so they never join the
    // response headers or trip the size check.
    setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // At least 1 ms, since curl reads 0 as no limit; the same value bounds the connection phase
    // and the whole transfer.
    const auto timeout = std::max<long>(1, static_cast<long>(request.timeout.count()));
    setOption(easy, CURLOPT_TIMEOUT_MS, timeout);
    setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    if (options_.caFile) {
        setOption(easy, CURLOPT_CAINFO, options_.caFile->c_str());
        // With a CA file given, the default CA directory is cleared so only that file decides
        // which certificates are trusted.
        setOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    setOption(easy, CURLOPT_HTTPHEADER, headerList.get());
    setOption(easy, CURLOPT_WRITEFUNCTION, writeBody);
    setOption(easy, CURLOPT_WRITEDATA, &transfer);
    setOption(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
    setOption(easy, CURLOPT_HEADERDATA, &transfer);

    // GET and POST let curl switch to GET after a 301/302/303 as browsers do; other methods stay.
    if (request.method == "HEAD") {
        setOption(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || !request.body.empty()) {
        // The size lets a body with NUL bytes go whole; curl reads it in place from request.body.
        // Another method with a body, such as PUT, still sends its own verb.
        setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setOption(easy, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The multi interface lets a stop wake the wait at once instead of at curl's next progress tick.
    CURLcode result = CURLE_OK;
    {
        // Scoped to this block so the easy handle leaves the multi handle before either is cleaned
        // up, also when the loop throws.
        Attachment attachment(multiHandle.get(), easy);
        CURLM* multi = multiHandle.get();
        // A stop request wakes curl_multi_poll at once from whichever thread makes it; the loop
        // then sees stop_requested and throws.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                throw HTTPError(HTTPError::Kind::other, "The HTTP library failed during the request.");
            }
            // Checked after each perform step, so a transfer that just finished is still reported
            // as cancelled when the stop came first.
            if (stop.stop_requested()) throw HTTPError(HTTPError::Kind::cancelled, "The request was cancelled.");
            if (running == 0) break;
            // Waits up to one second for socket activity or a wakeup before driving curl again.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                throw HTTPError(HTTPError::Kind::other, "The HTTP library failed while waiting.");
            }
        }
        int remaining = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &remaining)) {
            // Only this easy handle's completion message sets the result; if none arrives it stays
            // CURLE_OK.
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
        }
    }
    if (result != CURLE_OK) {
        throw transportError(result, errorBuffer, transfer, request, options_, transfer.status);
    }

    HTTPResponse response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    // Falls back to the request URL when curl reports none or it does not parse.
    std::optional<URL> finalURL = effective != nullptr ? URL::parse(effective) : std::nullopt;
    response.finalURL = finalURL.value_or(request.url);
    return response;
}

}  // namespace nz
