// The decode helper of the worker tasks' `detect`: serves the core's bounded
// decode (velto/core/bounded_decode.hpp) on its descriptor 3 with the system
// OpenCV's imdecode, single-threaded, so that the address-space limit the
// serve loop sets measures the decode alone.
#include <climits>
#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "velto/core/bounded_decode.hpp"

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

core::DecodeOutcome decode(const unsigned char* data, std::size_t size, int flags) {
    core::DecodeOutcome o;
    if (size > static_cast<std::size_t>(INT_MAX)) {
        o.status = core::DecodeStatus::too_large;
        return o;
    }
    cv::Mat image;
    try {
        cv::Mat encoded(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
        image = cv::imdecode(encoded, flags);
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
