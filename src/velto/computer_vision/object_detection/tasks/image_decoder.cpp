// The decode helper of the worker tasks' `detect`: serves the core's
// bounded decode (velto/core/bounded_decode_serve.hpp) on its descriptor 3
// with the system OpenCV's imdecode, single-threaded, so that the
// address-space limit the serve loop sets measures the decode alone.
#include <climits>
#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "velto/core/bounded_decode_serve.hpp"

namespace {

namespace core = velto::core;

// OpenCV's ways of saying that memory ran out, or that its own pixel guard
// (OPENCV_IO_MAX_IMAGE_PIXELS) refused the size.
bool too_large(const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) return true;
    for (const char* sign : {"Insufficient memory", "Failed to allocate", "CV_IO_MAX_IMAGE_PIXELS"})
        if (std::strstr(e.what(), sign) != nullptr) return true;
    return false;
}

// The pixels of a colour or grey read of an image of the header's size go
// straight into the memory they are handed back in (imdecode keeps a
// destination of the right size and type); another size or type is
// allocated by OpenCV as usual, and copied there by the serve loop.
cv::Mat destination(const core::DecodeInput& in) {
    int type = in.flags == cv::IMREAD_COLOR ? CV_8UC3 : in.flags == cv::IMREAD_GRAYSCALE ? CV_8UC1 : -1;
    if (type < 0 || in.width == 0 || in.height == 0 || in.width > INT_MAX || in.height > INT_MAX) return {};
    std::size_t bytes = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height) *
                        static_cast<std::size_t>(CV_ELEM_SIZE(type));
    unsigned char* place = in.reserve(bytes);
    if (place == nullptr) return {};
    return cv::Mat(static_cast<int>(in.height), static_cast<int>(in.width), type, place);
}

core::DecodeOutcome decode(const core::DecodeInput& in) {
    core::DecodeOutcome o;
    if (in.size > static_cast<std::size_t>(INT_MAX)) {
        o.status = core::DecodeStatus::too_large;
        return o;
    }
    cv::Mat image;
    try {
        image = destination(in);
        cv::Mat encoded(1, static_cast<int>(in.size), CV_8U, const_cast<unsigned char*>(in.data));
        cv::imdecode(encoded, in.flags, &image);
    } catch (const cv::Exception& e) {
        if (too_large(e)) o.status = core::DecodeStatus::too_large;
        return o;
    }
    if (image.empty() || image.dims != 2) return o;
    auto held = std::make_shared<cv::Mat>(image);
    o.status = core::DecodeStatus::ok;
    o.rows = image.rows;
    o.cols = image.cols;
    o.channels = image.channels();
    o.depth = image.depth();
    o.dims = image.channels() > 1 ? 3 : 2;
    o.data = image.data;
    o.step = image.step[0];
    o.hold = held;
    return o;
}

}  // namespace

int main() {
    cv::setNumThreads(0);
    return core::serve_decodes(3, decode);
}
