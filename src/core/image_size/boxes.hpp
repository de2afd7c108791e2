// The boxes of the ISO base media file format (AVIF) and of JP2, which
// shares their layout, walked by the image-header reader.
#pragma once

#include "reader.hpp"

namespace velto::core::image_reader {

// A box of the ISO base media file format, whose layout JP2 shares: a
// 32-bit length (1: a 64-bit one follows the type; 0: up to the end of
// what holds it) and a four-letter type, then the body.
struct Box {
    char type[4];
    std::uint64_t body;  // offset of the body
    std::uint64_t end;   // offset past the box

    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The boxes that lie from `from` to `end`, in order, handed to `visit`
// until it returns true; the walk stops at the file's end and at a box that
// does not fit.
template <class Visit>
void each_box(const File& f, std::uint64_t from, std::uint64_t end, Visit visit) {
    std::uint64_t pos = from;
    for (int boxes = 0; boxes < 10000 && pos < end && end - pos >= 8; ++boxes) {
        std::uint8_t b[16];
        if (!f.at(pos, 8, b)) return;
        std::uint64_t length = be(b, 4), header = 8;
        if (length == 1) {
            if (end - pos < 16 || !f.at(pos + 8, 8, b + 8)) return;
            length = be(b + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = end - pos;
        }
        if (length < header || length > end - pos) return;
        Box box{{}, pos + header, pos + length};
        std::memcpy(box.type, b + 4, 4);
        if (visit(box)) return;
        pos += length;
    }
}

// The first box of type `type` from `from` to `end`.
inline std::optional<Box> find_box(const File& f, std::uint64_t from, std::uint64_t end, const char* type) {
    std::optional<Box> found;
    each_box(f, from, end, [&](const Box& box) {
        if (box.is(type)) found = box;
        return found.has_value();
    });
    return found;
}

// The whole file, for the boxes at its top.
constexpr std::uint64_t kWholeFile = ~std::uint64_t{0} >> 1;

}  // namespace velto::core::image_reader
