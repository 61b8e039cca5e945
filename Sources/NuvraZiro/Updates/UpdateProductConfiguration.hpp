#pragma once

#include <string>

namespace nz {

// Which product and channel a signed update must name.
struct UpdateProductConfiguration {
    std::string productId;
    std::string channel;

    // This application: "app.nuvra.ziro" on "stable".
    static const UpdateProductConfiguration& builtIn() {
        static const UpdateProductConfiguration configuration{"app.nuvra.ziro", "stable"};
        return configuration;
    }

    bool operator==(const UpdateProductConfiguration&) const = default;
};

}  // namespace nz
