// Bounded decode: an image decoded in a helper process whose memory the
// kernel limits, so that no file, however its header lies to the size
// reader, makes a decoder take more memory than an image of the pixel
// bound needs; the pixels come back through shared memory.
//
// The client side (bounded_decode.cpp, any thread, no GIL):
//
//   core::DecodeHelper helper{{"/path/to/helper"}, core::environment()};   // GIL held
//   core::DecodeRequest request{max_pixels, cv::IMREAD_COLOR, width, height};
//   int fd = core::bytes_to_memfd(bytes, size);
//   core::DecodedImage image = core::bounded_decode_fd(helper, fd, size, request, &cancel);
//   ::close(fd);
//   if (image.status == core::DecodeStatus::ok) use(image.pixels, image.rows, image.cols, ...);
//
// Each process keeps a few helpers of each command, started on first use
// and kept between decodes; one decode uses one helper at a time.  The
// pixels come back in one of a few memfds of this process, handed out in
// turn and kept mapped by the helpers; the image is a private mapping of it
// until it goes.  A helper
// that crashed, hit its limit or was cancelled is killed, reaped and
// replaced.  The helpers are the core's children (process.hpp): the exit
// ends them; a forked child starts helpers of its own and never talks to its
// parent's.
//
// The helpers' side is bounded_decode_serve.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/core/bounded_decode_serve.hpp"

namespace velto::core {

class CancelToken;

// OpenCV's depth codes (CV_8U = 0 ... CV_64F = 6), used on the wire.
struct DecodedImage {
    DecodeStatus status = DecodeStatus::failed;
    std::string message;  // failed: what went wrong
    int rows = 0, cols = 0, channels = 0, depth = 0;
    int dims = 0;  // 2: rows x cols (one channel), 3: rows x cols x channels
    // ok: the pixels, row after row without padding, in a private (copy on
    // write) mapping of the memfd the helper wrote them in, which `owner`
    // unmaps (and gives the memfd back for another decode) when the last
    // share of it goes.
    unsigned char* pixels = nullptr;
    std::size_t bytes = 0;
    std::shared_ptr<void> owner;
};

// How to start a helper: its argv (the pool keeps the helpers of each argv
// apart) and its environment (none: this process's, read at the start; the
// helper gets MALLOC_ARENA_MAX=1, one thread for OpenMP and BLAS, and a
// folder of its own for its decoders' temporary files on top).
struct DecodeHelper {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
};

// What a decode asks for: the pixel bound, the decoder's read flags
// (OpenCV's), and the size the image's header announces when it was
// measured (0 x 0: not known), which lets a decoder write its pixels
// straight into the memory they are handed back in.
struct DecodeRequest {
    std::uint64_t max_pixels = 0;
    int flags = 0;
    std::uint64_t width = 0, height = 0;
};

// Decodes the first `size` bytes of the memfd (or any file) `fd` in a
// helper of `helper`'s kind: OK with the pixels when the decoder read an
// image of at most `max_pixels` pixels within the memory allowed.  Any
// thread, no GIL; blocks until the helper answers, or until `cancel` turns
// (checked every 50 ms), when the helper is killed.
DecodedImage bounded_decode_fd(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request,
                               const CancelToken* cancel = nullptr);

// A memfd (close-on-exec) holding `size` bytes copied from `data`; -1 and
// errno on failure.
int bytes_to_memfd(const void* data, std::size_t size);

// The bytes that a file holding an image of `max_pixels` pixels may take
// (a download, a worker's input file): 32 bytes a pixel, the widest pixel
// that the decoders take stored as it is (four samples of 64 bits, in a
// TIFF; a float RGBA TIFF or OpenEXR takes 16, a PFM 12, a 16-bit RGBA PAM
// 8, a 32-bit BMP 4; a text PNM with three samples of up to five digits
// about 18; a compressed pixel takes less, or at worst half as much again
// as stored, with LZW), and 16 MB for what the file carries besides its
// pixels (colour profiles, EXIF with its thumbnail, XMP, comments).  At the
// default bound of 1 << 27 pixels, 4 GB and 16 MB.
constexpr std::uint64_t download_bound(std::uint64_t max_pixels) {
    constexpr std::uint64_t per_pixel = 32, metadata = 16u << 20;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(max_pixels, per_pixel, &bytes) || __builtin_add_overflow(bytes, metadata, &bytes))
        return ~std::uint64_t{0};
    return bytes;
}

// The helpers of this process now (their pids), for tests.
std::vector<int> decode_helper_pids();

// Must be called once with the GIL held (module import) in every module
// that decodes: it registers the pool's fork hooks.
void init_bounded_decode();

}  // namespace velto::core
