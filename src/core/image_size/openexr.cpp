// OpenEXR: the data window among the header's attributes (reader.hpp).
#include <string>

#include "reader.hpp"

namespace velto::core::image_reader {

// The header attribute "dataWindow" (box2i: xMin, yMin, xMax, yMax), among
// the attributes (name and type, each null-terminated, a 32-bit size, the
// value) up to an empty name; the values of the others are skipped, however
// large (a preview image).  A header that ends inside an attribute (a file
// cut short) is no image, and so is one that gives dataWindow twice: the
// library keeps the last, a reader that stopped at the first would miss a
// larger one.
Size exr(const File& f) {
    std::uint64_t i = 8;
    std::uint8_t block[256];
    // A null-terminated text of at most 255 characters at `at`, `at` moved
    // past its null; none when the file ends first.
    auto text = [&f, &block](std::uint64_t& at) -> std::optional<std::string> {
        std::string s;
        for (std::uint8_t c; s.size() < sizeof block; s.push_back(static_cast<char>(c)), ++at) {
            if (!f.at(at, 1, &c)) return std::nullopt;
            if (c == 0) {
                ++at;
                return s;
            }
        }
        return std::nullopt;
    };
    Size window;
    bool seen = false;
    for (int attributes = 0; attributes < 10000; ++attributes) {
        std::optional<std::string> name = text(i);
        if (!name) return std::nullopt;
        if (name->empty()) return window;  // the end of the header
        std::optional<std::string> type = text(i);
        if (!type || !f.at(i, 4, block)) return std::nullopt;
        std::uint64_t size = le(block, 4);
        i += 4;
        if (*name == "dataWindow") {
            if (seen || *type != "box2i" || size != 16 || !f.at(i, 16, block)) return std::nullopt;
            seen = true;
            auto v = [&block](int k) { return static_cast<std::int64_t>(static_cast<std::int32_t>(le(&block[4 * k], 4))); };
            if (v(2) < v(0) || v(3) < v(1)) return std::nullopt;
            window = sized(static_cast<std::uint64_t>(v(2) - v(0) + 1), static_cast<std::uint64_t>(v(3) - v(1) + 1));
        }
        i += size;
    }
    return std::nullopt;
}

}  // namespace velto::core::image_reader
