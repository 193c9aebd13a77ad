// The 16 bytes of a frame header written by hand, for tests that send the server (or the
// decoder) headers a well-behaved peer never would.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace quarn::test {

inline std::vector<std::uint8_t> header(std::uint32_t magic, std::uint16_t version,
                                        std::uint16_t command, std::uint64_t length) {
    std::vector<std::uint8_t> h(16);
    std::memcpy(&h[0], &magic, 4);
    std::memcpy(&h[4], &version, 2);
    std::memcpy(&h[6], &command, 2);
    std::memcpy(&h[8], &length, 8);
    return h;
}

}  // namespace quarn::test
