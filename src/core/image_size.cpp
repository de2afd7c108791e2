// The image-header reader (image_size.hpp): the format is told by the
// file's first bytes, and read by the reader of its family
// (image_size/reader.hpp).
#include "velto/core/image_size.hpp"

#include "image_size/reader.hpp"

namespace velto::core {

namespace {

using namespace image_reader;

// The formats whose size may lie after any number of bytes of pixel data:
// TIFF (a directory anywhere), JPEG 2000 and AVIF (boxes in any order).
bool pixels_before_size(const Head& h) {
    return starts(h, "II", 2) || starts(h, "MM", 2) || starts(h, "\0\0\0\x0CjP", 6) || starts(h, "ftyp", 4, 4);
}

// Whether a file sized by `measure` may hold several frames (see
// ImageHeader::several_frames).  A PNG's chunks are walked up to its image
// data: one that has not come yet is wanted.
bool several_frames(const File& f, const Head& h) {
    if (starts(h, "II", 2) || starts(h, "MM", 2) || starts(h, "GIF8", 4)) return true;
    if (starts(h, "RIFF", 4)) return starts(h, "VP8X", 4, 12) && h.has(21) && (h[20] & 0x02) != 0;
    return starts(h, "\x89PNG", 4) && png_animated(f);
}

Size measure(const File& f, const Head& h) {
    if (starts(h, "\x89PNG\r\n\x1a\n", 8)) return png(h);
    if (starts(h, "\xFF\xD8", 2)) return jpeg(f);
    if (starts(h, "BM", 2)) return bmp(h);
    if (starts(h, "RIFF", 4)) return webp(h);
    if ((starts(h, "GIF87a", 6) || starts(h, "GIF89a", 6)) && h.has(10))  // the logical screen
        return sized(le(&h[6], 2), le(&h[8], 2));
    if (starts(h, "II*\0", 4) || starts(h, "MM\0*", 4) || starts(h, "II+\0", 4) || starts(h, "MM\0+", 4))
        return tiff(f, h);
    if (starts(h, "P", 1) && h.has(2) && ((h[1] >= '1' && h[1] <= '7') || h[1] == 'F' || h[1] == 'f')) return pnm(h);
    if (starts(h, "\x59\xA6\x6A\x95", 4) && h.has(12)) return sized(be(&h[4], 4), be(&h[8], 4));
    if (starts(h, "#?RGBE", 6) || starts(h, "#?RADIANCE", 10)) return radiance(h);
    if (starts(h, "\xFF\x4F\xFF\x51", 4)) return j2k(h);
    if (starts(h, "\0\0\0\x0CjP  \r\n\x87\n", 12)) return jp2(f);
    if (starts(h, "\x76\x2F\x31\x01", 4)) return exr(f);
    if (starts(h, "ftyp", 4, 4)) return avif(f, h);
    return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(int fd) {
    File f(fd);
    return measure(f, Head{f.head(), f});
}

ImageHeader image_header(int fd) {
    File f(fd);
    // The first bytes are read once: every look at them sees the same bytes
    // of a file that may still be growing.
    Head head{f.head(), f};
    ImageHeader header;
    Size size = measure(f, head);
    if (size && f.wanted() == 0) header.several_frames = several_frames(f, head);
    if (f.wanted() > 0) {
        header.state = ImageHeader::incomplete;
        header.needed = f.wanted();
        header.pixels_before_size = pixels_before_size(head);
    } else if (size) {
        header.state = ImageHeader::sized;
        header.size = *size;
    }
    return header;
}

}  // namespace velto::core
