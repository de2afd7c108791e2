// TIFF and BigTIFF: the sizes in the first directory (reader.hpp).
#include <algorithm>

#include "reader.hpp"

namespace velto::core::image_reader {

// The first directory's ImageWidth and ImageLength, and TileWidth and
// TileLength: OpenCV reads the first page.  Its TIFF library reads a size
// entry of any integer type (a signed one too, when the value is not
// negative) holding one value, and when a directory repeats one it keeps
// the first and ignores the others: a directory that repeats one is no
// image here, whichever entry a decoder keeps.  A strip's rows past the
// image's height are not allocated by the decoders (they read no more rows
// than the image has): RowsPerStrip does not count.
Size tiff(const File& f, const Head& h) {
    if (!h.has(16)) return std::nullopt;
    bool little = h[0] == 'I';
    auto num = [little](const std::uint8_t* p, int n) { return little ? le(p, n) : be(p, n); };
    bool big = num(&h[2], 2) == 43;
    std::uint64_t dir = big ? num(&h[8], 8) : num(&h[4], 4);
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12, value_at = big ? 12 : 8;
    std::uint8_t buf[20];
    if (!f.at(dir, count_size, buf)) return std::nullopt;
    std::uint64_t entries = num(buf, count_size);
    std::optional<std::uint64_t> width, height, tile_width, tile_height;
    for (std::uint64_t i = 0; i < entries && i < 4096; ++i) {
        if (!f.at(dir + count_size + i * entry_size, entry_size, buf)) return std::nullopt;
        std::uint64_t tag = num(buf, 2), type = num(&buf[2], 2);
        if (tag != 256 && tag != 257 && tag != 322 && tag != 323) continue;
        std::optional<std::uint64_t>& field = tag == 256   ? width
                                              : tag == 257 ? height
                                              : tag == 322 ? tile_width
                                                           : tile_height;
        if (field) return std::nullopt;  // repeated
        if (num(&buf[4], big ? 8 : 4) != 1) return std::nullopt;
        // the byte count of the type, and whether it is signed
        int n;
        bool is_signed = false;
        switch (type) {
        case 1: n = 1; break;                       // BYTE
        case 6: n = 1; is_signed = true; break;     // SBYTE
        case 3: n = 2; break;                       // SHORT
        case 8: n = 2; is_signed = true; break;     // SSHORT
        case 4: n = 4; break;                       // LONG
        case 9: n = 4; is_signed = true; break;     // SLONG
        case 16: n = 8; break;                      // LONG8
        case 17: n = 8; is_signed = true; break;    // SLONG8
        default: return std::nullopt;
        }
        if (n > (big ? 8 : 4)) return std::nullopt;  // not held in the entry
        std::uint64_t value = num(&buf[value_at], n);
        if (is_signed && (value >> (8 * n - 1)) != 0) return std::nullopt;  // negative
        field = value;
    }
    if (!width || !height) return std::nullopt;
    if (!tile_width && !tile_height) return sized(*width, *height);
    // Tiled: the decoders fill a whole tile, in a buffer of its own, before
    // they copy the image's part of it, so a tile larger than the image
    // counts: each side is the larger of the image's and the tile's, which
    // holds the image or the tile (the two together take at most twice as
    // much).  A tile side of 0 is read as the image's; one side without the
    // other is no image here.
    if (!tile_width || !tile_height) return std::nullopt;
    return sized(std::max(*width, *tile_width), std::max(*height, *tile_height));
}

}  // namespace velto::core::image_reader
