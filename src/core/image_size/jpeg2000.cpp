// JPEG 2000: a codestream's size segment, and JP2's header box
// (reader.hpp).
#include "boxes.hpp"

namespace velto::core::image_reader {

Size j2k(const Head& h) {
    if (!h.has(24)) return std::nullopt;
    std::uint64_t x = be(&h[8], 4), y = be(&h[12], 4), x0 = be(&h[16], 4), y0 = be(&h[20], 4);
    if (x0 > x || y0 > y) return std::nullopt;
    return sized(x - x0, y - y0);
}

// The 'ihdr' box inside the 'jp2h' box.
Size jp2(const File& f) {
    auto header = find_box(f, 0, kWholeFile, "jp2h");
    if (!header) return std::nullopt;
    auto ihdr = find_box(f, header->body, header->end, "ihdr");
    std::uint8_t b[8];
    if (!ihdr || !f.at(ihdr->body, 8, b)) return std::nullopt;
    return sized(be(&b[4], 4), be(b, 4));
}

}  // namespace velto::core::image_reader
