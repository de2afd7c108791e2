// Reading the image files of `detect` (image.cpp): measured from their header
// before anything is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "velto/core/image_size.hpp"

namespace velto::tasks {

// The size that an image file's header announces.
using core::ImageSize;

// The bound on an image's pixels when the module sets none: OpenCV's own
// OPENCV_IO_MAX_IMAGE_PIXELS when the environment sets it (read once, at the
// first use), else 1 << 27.
std::uint64_t default_max_image_pixels();

// The image in the regular file at `path`, read with OpenCV's colour read;
// empty when the file is no regular file (it is opened without blocking),
// its format is not known here or OpenCV cannot decode it.  An image whose
// header announces more than `max_pixels` pixels is not decoded: it is
// empty and its size is put in `refused`.  Called without the GIL.
cv::Mat read_image(const std::string& path, std::uint64_t max_pixels, std::optional<ImageSize>& refused);

}  // namespace velto::tasks
