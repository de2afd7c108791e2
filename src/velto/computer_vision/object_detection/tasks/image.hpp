// Reading the image files of `detect` (image.cpp): the file's bytes read
// once, measured from their header, and decoded within the bound by the
// core's bounded decode, in the tasks' own decode helper (image_decoder.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velto/core/bounded_decode.hpp"
#include "velto/core/image_size.hpp"

namespace velto::tasks {

// The size that an image file's header announces.
using core::ImageSize;

// The bound on an image's pixels when the module sets none: OpenCV's own
// OPENCV_IO_MAX_IMAGE_PIXELS when the environment sets it (read once, at the
// first use), else the core's default.
std::uint64_t default_max_image_pixels();

// How `detect` starts its decode helper: the executable installed next to
// the tasks module, with the environment given (GIL held to take it).
core::DecodeHelper detect_helper(std::vector<std::string> env);

struct ImageRead {
    // ok: the image as OpenCV's colour read gives it.  not_an_image: the
    // file is no regular file (it is opened without blocking), its format
    // is not known here or the decoder cannot decode it.  too_large: see
    // `refused`.  failed, timed out: the helper could not be used, or the
    // decode took too long (`image.message`).
    core::DecodedImage image;
    // too_large: the size of the image past the bound (as its header
    // announces it, or as it decoded); none when the file is longer than an
    // image of its size may be, or the decode took more memory than an
    // image of the bound may.
    std::optional<ImageSize> refused;
};

// The image in the regular file at `path`, within `max_pixels` pixels,
// decoded by a helper of `helper` within `seconds`.  Its header is read
// from the file first; a file longer than an image of that size may take
// is too large; then the helper maps its bytes read-only and decodes them,
// so a file cut or rewritten meanwhile can end that helper but neither the
// worker nor the bound.  Called without the GIL.
ImageRead read_image(const std::string& path, std::uint64_t max_pixels, const core::DecodeHelper& helper,
                     double seconds);

}  // namespace velto::tasks
