// The size that an image file's header announces, read before anything is
// decoded, so that a small file announcing a huge image can be refused
// before a decoder allocates it.  Pure C++ over the file's bytes: the worker
// tasks' `detect` and the downloaded image of the inference session
// (through the private core module) measure with it.
//
// The header is read for the formats that OpenCV's image codecs decode:
// PNG, JPEG, BMP, WebP, GIF, TIFF (also BigTIFF), the PNM family with PAM
// and PFM, Sun raster, Radiance HDR, JPEG 2000 (codestream and JP2), OpenEXR
// and AVIF; read as those decoders read it, and where they allocate more
// than the image (a TIFF tile larger than the image, the frames that an AVIF's
// AV1 sequence header allows) the size covers that.
#pragma once

#include <cstdint>
#include <optional>

namespace velto::core {

struct ImageSize {
    std::uint64_t width;
    std::uint64_t height;
};

// The size announced by the header of the image in the open file `fd`, read
// with pread (the file's offset stays where it is).  None when the header is
// none of the formats above, or is cut short or malformed.  Reads the first
// 64 KB, and the JPEG segments, TIFF directories and ISO boxes where they
// lie; touches no Python object, so it runs without the GIL.
std::optional<ImageSize> image_size(int fd);

// What the bytes written so far of a file still being written (a download)
// tell of its image: its size, that they are the start of a header that
// needs more bytes, or that they can be no image (none of the formats
// above, or malformed).  A size is only given once no later byte can change
// it; until then the header is incomplete (an AVIF stays so up to its end:
// a later box may announce a larger image).
struct ImageHeader {
    enum State { sized, incomplete, no_image } state = no_image;
    ImageSize size{0, 0};  // sized
    // incomplete: the bytes the file must hold before the reading can go on
    std::uint64_t needed = 0;
    // incomplete: in this format pixel data may come before the size (TIFF,
    // JPEG 2000, AVIF); in the others only the header and metadata can
    bool pixels_before_size = false;
    // sized: the file may hold several frames of that size, each taking its
    // bytes, though only the first is decoded: a TIFF (pages) or a GIF (any),
    // a WebP whose header flags an animation, a PNG with an animation
    // control chunk before its image data (a PNG is sized only once the
    // chunks up to its image data, or that one, have come)
    bool several_frames = false;
};
ImageHeader image_header(int fd);

}  // namespace velto::core
