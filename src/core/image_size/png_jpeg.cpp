// PNG, JPEG, BMP and WebP: the size in the first bytes, or (JPEG) in the
// frame header after the metadata segments (reader.hpp).
#include <cstdlib>

#include "reader.hpp"

namespace velto::core::image_reader {

// Takes the size of PNG, BMP and WebP from fixed offsets in the head, while jpeg() and
// png_animated() step through the file itself, since metadata may precede what they look for. Both
// walks stop after 100000 steps.
Size png(const Head& h) {
    if (!starts(h, "IHDR", 4, 12) || !h.has(24)) return std::nullopt;
    return sized(be(&h[16], 4), be(&h[20], 4));
}

Size jpeg(const File& f) {
    std::uint64_t pos = 2;
    for (int segments = 0; segments < 100000; ++segments) {
        std::uint8_t m[2];
        if (!f.at(pos, 2, m) || m[0] != 0xFF) return std::nullopt;
        if (m[1] == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        std::uint8_t code = m[1];
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length
        if (code == 0xD9 || code == 0xDA) return std::nullopt;         // no frame header before the data
        std::uint8_t seg[7];
        if (!f.at(pos, 2, seg)) return std::nullopt;
        std::uint64_t length = be(seg, 2);
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie in the frame header range but mark Huffman tables, a reserved
        // extension and arithmetic conditioning.
        bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (!f.at(pos, 7, seg)) return std::nullopt;
            // After the length and the precision byte, height comes before width.
            return sized(be(&seg[5], 2), be(&seg[3], 2));
        }
        // The length counts its own two bytes, so this lands on the next marker.
        pos += length;
    }
    return std::nullopt;
}

Size bmp(const Head& h) {
    if (!h.has(26)) return std::nullopt;
    std::uint64_t header = le(&h[14], 4);
    if (header == 12) return sized(le(&h[18], 2), le(&h[20], 2));
    if (header < 16) return std::nullopt;
    auto width = static_cast<std::int32_t>(le(&h[18], 4));
    auto height = static_cast<std::int32_t>(le(&h[22], 4));  // negative: stored top-down
    // Widened first, because the absolute value of -2147483648 does not fit in 32 bits.
    return sized(std::abs(static_cast<std::int64_t>(width)), std::abs(static_cast<std::int64_t>(height)));
}

Size webp(const Head& h) {
    if (!starts(h, "WEBP", 4, 8) || !h.has(30)) return std::nullopt;
    if (starts(h, "VP8 ", 4, 12)) {
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return std::nullopt;
        // The top two bits of each field hold a scale, not size.
        return sized(le(&h[26], 2) & 0x3FFF, le(&h[28], 2) & 0x3FFF);
    }
    if (starts(h, "VP8L", 4, 12)) {
        if (h[20] != 0x2F) return std::nullopt;
        std::uint64_t bits = le(&h[21], 4);
        // Each is stored less one in 14 bits: 0xC063 gives 99 + 1 = 100 wide and 3 + 1 = 4 high.
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (starts(h, "VP8X", 4, 12)) return sized(le(&h[24], 3) + 1, le(&h[27], 3) + 1);
    return std::nullopt;
}

bool png_animated(const File& f) {
    std::uint64_t pos = 8;
    for (int chunks = 0; chunks < 100000; ++chunks) {
        std::uint8_t b[8];
        if (!f.at(pos, 8, b)) return false;
        if (std::memcmp(b + 4, "acTL", 4) == 0) return true;
        if (std::memcmp(b + 4, "IDAT", 4) == 0 || std::memcmp(b + 4, "IEND", 4) == 0) return false;
        // 12 covers length, type and checksum: IHDR at 8 with 13 bytes of data leads to 33.
        pos += 12 + be(b, 4);
    }
    return false;
}

}  // namespace velto::core::image_reader
