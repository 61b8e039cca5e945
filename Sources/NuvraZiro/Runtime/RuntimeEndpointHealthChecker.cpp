#include "Runtime/RuntimeEndpointHealthChecker.hpp"

#include <chrono>
#include <exception>

#include "Support/HTTPClient.hpp"

namespace nz {

RuntimeEndpointHealthChecker RuntimeEndpointHealthChecker::urlSession() {
    return RuntimeEndpointHealthChecker{
        [](const URL& healthURL, const std::optional<RuntimeAuthorization>& authorization, std::stop_token stopToken) {
            HTTPRequest request{
                .method = "GET", .url = healthURL, .headers = {}, .body = {}, .timeout = std::chrono::seconds(1)};
            if (authorization) request.headers.emplace_back("Authorization", "Bearer " + authorization->token());
            try {
                // The client keeps no cache, and loopback never goes through a proxy. Only the
                // status counts: whatever body the port's process sends is read and dropped.
                static const HTTPClient client([] {
                    HTTPClientOptions options;
                    options.discardBody = true;
                    return options;
                }());
                const auto response = client.perform(request, stopToken);
                return response.status >= 200 && response.status <= 299;
            } catch (const std::exception&) {
                return false;
            }
        }};
}

}  // namespace nz
