// The decode helper of the worker tasks' `detect`: serves the core's
// bounded decode (velto/core/bounded_decode_serve.hpp) on its descriptor 3
// with the system OpenCV's imdecode, single-threaded, so that the
// address-space limit the serve loop sets measures the decode alone.
#include <climits>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "velto/core/bounded_decode_serve.hpp"

namespace {

namespace core = velto::core;

// The memory the pixels go back in, lent to OpenCV for the first image a
// decode allocates (the image it makes of the bytes), which is then written
// there in place; any later allocation (a turn by the EXIF orientation) is
// OpenCV's own, and copied there by the serve loop.  The image holds the
// lent memory only once the decoder allocated it: a decoder that refuses
// the bytes leaves the image empty, whatever that memory held before.  The
// helper decodes on one thread, one request at a time.
class LentAllocator : public cv::MatAllocator {
public:
    void lend(const core::DecodeInput& input) {
        input_ = &input;
        lent_ = false;
    }
    void take_back() { input_ = nullptr; }

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        const cv::MatAllocator* own = cv::Mat::getStdAllocator();
        if (data != nullptr || lent_ || input_ == nullptr) return own->allocate(dims, sizes, type, data, step, flags, usage);
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) step[i] = total;
            total *= static_cast<std::size_t>(sizes[i]);
        }
        unsigned char* place = input_->reserve(total);
        if (place == nullptr) return own->allocate(dims, sizes, type, data, step, flags, usage);
        lent_ = true;
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = place;
        u->size = total;
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
    void deallocate(cv::UMatData* u) const override { delete u; }  // the memory is the serve loop's

private:
    const core::DecodeInput* input_ = nullptr;
    mutable bool lent_ = false;
};

LentAllocator lent;

core::DecodeOutcome decode(const core::DecodeInput& in) {
    core::DecodeOutcome o;
    if (in.size > static_cast<std::size_t>(INT_MAX)) {
        o.status = core::DecodeStatus::too_large;
        return o;
    }
    cv::Mat image;
    image.allocator = &lent;
    lent.lend(in);
    struct TakeBack {
        ~TakeBack() { lent.take_back(); }
    } take_back;
    try {
        cv::Mat encoded(1, static_cast<int>(in.size), CV_8U, const_cast<unsigned char*>(in.data));
        cv::imdecode(encoded, in.flags, &image);
    } catch (const cv::Exception& e) {
        if (core::opencv_says_too_large(e.code, e.what())) o.status = core::DecodeStatus::too_large;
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
