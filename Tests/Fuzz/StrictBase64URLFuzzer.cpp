// Any text: a decoded result stays within the limit and is the one canonical text of its
// bytes; and any bytes, encoded, decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Support/Text.hpp"
#include "Updates/StrictBase64URL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes pick the limit, from -1 to 65,534.
    const std::int64_t maximum = static_cast<std::int64_t>(data[0] << 8 | data[1]) - 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        const auto bytes = nz::StrictBase64URL::decode(text, maximum);
        if (static_cast<std::int64_t>(bytes.size()) > maximum) std::abort();
        if (nz::base64URLEncodedUnpadded(bytes) != text) std::abort();
    } catch (const nz::StrictBase64URLError&) {
    }

    const std::vector<std::uint8_t> raw(data + 2, data + size);
    if (!raw.empty()) {
        const auto encoded = nz::base64URLEncodedUnpadded(raw);
        if (nz::StrictBase64URL::decode(encoded, static_cast<std::int64_t>(raw.size())) != raw) std::abort();
    }
    return 0;
}
