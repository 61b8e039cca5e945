#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/URL.hpp"

namespace nz {

// Keeps the Workbench web view on the runtime's own loopback address; frames below the main
// frame may also show the runtime's preview gateway.
class WorkbenchNavigationPolicy {
public:
    // Nothing unless the endpoint is "http" on 127.0.0.1 with an explicit port 1-65535 and no
    // user or password. Path, query and fragment of the endpoint do not matter.
    static std::optional<WorkbenchNavigationPolicy> make(const URL& endpoint,
                                                         std::optional<std::uint16_t> previewGatewayPort);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::optional<std::uint16_t> previewGatewayPort() const { return previewGatewayPort_; }

    // Any page of the endpoint's own address in any frame; preview addresses only below the
    // main frame.
    bool allows(const std::optional<URL>& url, bool isMainFrame) const;
    // Whether the address is on the preview gateway's port (written, or its scheme's default),
    // whatever its scheme and host.
    bool reachesPreviewGateway(const std::optional<URL>& url) const;

    bool operator==(const WorkbenchNavigationPolicy&) const = default;

private:
    WorkbenchNavigationPolicy(int port, std::optional<std::uint16_t> previewGatewayPort)
        : port_(port), previewGatewayPort_(previewGatewayPort) {}

    // "http://<label>.localhost:<preview port>", the label one DNS name of 16-63 characters.
    bool allowsPreview(const std::optional<URL>& url) const;

    std::string scheme_ = "http";
    std::string host_ = "127.0.0.1";
    int port_;
    std::optional<std::uint16_t> previewGatewayPort_;
};

}  // namespace nz
