#include "Updates/StrictBase64URL.hpp"

#include <array>

namespace nz {
namespace {

using Error = StrictBase64URLError;

constexpr std::uint8_t notInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> makeAlphabet() {
    std::array<std::uint8_t, 256> values{};
    for (auto& value : values) value = notInAlphabet;
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = static_cast<std::uint8_t>(i);
        values['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(52 + i);
    values['-'] = 62;
    values['_'] = 63;
    return values;
}

constexpr auto alphabet = makeAlphabet();

}  // namespace

std::vector<std::uint8_t> StrictBase64URL::decode(std::string_view text, std::int64_t maximumDecodedByteCount) {
    if (text.empty() || maximumDecodedByteCount <= 0) throw Error::invalid();
    // The longest text the maximum can need; checked before any work, so it reports invalid.
    const auto maximum = static_cast<std::uint64_t>(maximumDecodedByteCount);
    const std::uint64_t groups = maximum / 3 + (maximum % 3 != 0 ? 1 : 0);
    if (groups <= UINT64_MAX / 4 && text.size() > groups * 4) throw Error::invalid();

    for (const unsigned char byte : text) {
        if (alphabet[byte] == notInAlphabet) throw Error::invalid();
    }
    const std::size_t remainder = text.size() % 4;
    if (remainder == 1) throw Error::invalid();

    const std::size_t decodedCount = text.size() / 4 * 3 + (remainder == 0 ? 0 : remainder - 1);
    if (decodedCount > maximum) throw Error::tooLarge();

    std::vector<std::uint8_t> bytes;
    bytes.reserve(decodedCount);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const unsigned char byte : text) {
        accumulator = (accumulator << 6) | alphabet[byte];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // Left-over low-order bits of the last character must be zero: any other value would be a
    // second text for the same bytes (the re-encoded bytes would differ from the input).
    if (accumulator != 0) throw Error::invalid();
    return bytes;
}

}  // namespace nz
