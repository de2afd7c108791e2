// Bounded decode: an image decoded in a helper process whose memory the
// kernel limits, so that no file, however its header lies to the size
// reader, makes a decoder take more memory than an image of the pixel
// bound needs; the pixels come back through shared memory.
//
// The client side (bounded_decode.cpp, any thread, no GIL):
//
//   core::DecodeHelper helper{{"/path/to/helper"}, core::environment()};   // GIL held
//   core::DecodeRequest request{max_pixels, cv::IMREAD_COLOR, width, height,
//                               core::decode_seconds(max_pixels, core::kDecodeSecondsPerMegapixel)};
//   int fd = core::bytes_to_memfd(bytes, size);
//   core::DecodedImage image = core::bounded_decode_fd(helper, fd, size, request);
//   ::close(fd);
//   if (image.status == core::DecodeStatus::ok) use(image.pixels, image.rows, image.cols, ...);
//
// The helpers are one pool for the whole process, whichever module decodes:
// idle ones are kept by kind (a few of each), started on first use, and end
// once idle for their idle time; one decode uses one helper at a time.  At
// most kDecodesAtOnce decode at once: decodes run on the decodes' lane of
// the pool (pool.hpp), and one that comes when that many run waits its turn
// there, holding no thread.  Every decode has a deadline, its helper's start
// included.  A helper that crashed, hit its limit, passed the deadline, was
// stopped, answered what cannot be, or was cancelled is killed, reaped and
// replaced; what it wrote to its standard error goes into the message of a
// failed decode.  The pixels come back in one of a few memfds of this
// process, handed out in turn and kept mapped by the helpers (the helper may
// grow one, never shrink it); the image is a private mapping of it until it
// goes.  The helpers are the core's children (process.hpp), which start no
// process of their own: the exit kills them outright, and each one ends
// with this process however it ends (the kernel kills a helper whose parent
// died); a forked child starts helpers of its own and never talks to its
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
    std::string message;  // failed, timed out: what went wrong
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

// The defaults of the settings that the modules that decode keep: a
// decode's deadline is kDecodeStartSeconds and kDecodeSecondsPerMegapixel a
// million pixels of its bound (decode_seconds); a helper ends once idle for
// kHelperIdleSeconds.  See bounded_decode.cpp for how they were chosen.
inline constexpr double kDecodeStartSeconds = 3;
inline constexpr double kDecodeSecondsPerMegapixel = 2.5;
inline constexpr double kHelperIdleSeconds = 60;

// How many decodes run at once in a process: the threads of the decodes'
// lane.  See bounded_decode.cpp for how it was chosen.
inline constexpr std::size_t kDecodesAtOnce = 3;

// The seconds a decode under a bound of `max_pixels` may take: infinity
// when `seconds_per_megapixel` is; a negative or NaN one counts as 0.
double decode_seconds(std::uint64_t max_pixels, double seconds_per_megapixel);

// How to start a helper: its argv and its environment (none: this
// process's, read at the start; the helper gets MALLOC_ARENA_MAX=1, one
// thread for OpenMP and BLAS, and a folder of its own for its decoders'
// temporary files on top); its kind, which helpers may serve each other's
// decodes (empty: those of the same argv); and how long it stays once idle
// before it ends (0 or less: it ends at once).
struct DecodeHelper {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
    std::string kind;
    double idle_seconds = kHelperIdleSeconds;
};

// What a decode asks for: the pixel bound, the decoder's read flags
// (OpenCV's), the size the image's header announces when it was measured
// (0 x 0: not known), which lets a decoder write its pixels straight into
// the memory they are handed back in, and the seconds the decode may take
// from its start on the lane, a helper's start included (decode_seconds; 0
// or less, or infinity: no deadline).
struct DecodeRequest {
    std::uint64_t max_pixels = 0;
    int flags = 0;
    std::uint64_t width = 0, height = 0;
    double seconds = 0;
};

// Decodes the first `size` bytes of the memfd (or any file) `fd` in a
// helper of `helper`'s kind: OK with the pixels when the decoder read an
// image of at most `max_pixels` pixels within the memory and the time
// allowed.  Any thread, no GIL: the decode waits its turn on the decodes'
// lane, runs there, and the caller waits for it (the interpreter's exit
// cancels it).  `fd` must stay open until it returns.
DecodedImage bounded_decode_fd(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request);

// The same, run by a job of the decodes' lane (run_blocking<...,
// Lane::decodes>), whose token kills the helper when it turns (checked every
// 50 ms).  Only there: a helper's start belongs to a thread that lives as
// long as the process (the kernel ends a helper when the thread that
// started it ends).
DecodedImage decode_on_lane(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request,
                            const CancelToken& cancel);

// Starts a helper of `helper`'s kind ahead of the decodes, to wait idle for
// the first (a cold helper's start takes that decode 0.1 to 0.2 s more),
// unless one of its kind is idle or being started so already.  On the
// decodes' lane, as a decode; any thread, no GIL: it returns at once.
void start_decode_helper(const DecodeHelper& helper);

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

}  // namespace velto::core
