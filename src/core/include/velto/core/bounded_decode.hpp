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
// most four decode at once: decodes run on the decodes' lane of the pool
// (pool.hpp), and one that comes when four run waits its turn there,
// holding no thread.  Every decode has a deadline, its helper's start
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
// The server side (bounded_decode_serve.cpp, no Python, no OpenCV): the
// helper's main loop, given the decoder of its path (the worker's C++
// helper: the system OpenCV; the session image's: the Python cv2, through
// the private core module).  For each request it limits its own address
// space (RLIMIT_AS) to what it holds plus decode_allowance(max_pixels),
// decodes, checks the result against the bound, lifts the limit and puts
// the pixels in the memfd that the client gave it (one of a few the client
// hands out in turn, which the helper keeps mapped); the caller's image is a
// private mapping of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::core {

class CancelToken;

enum class DecodeStatus : std::int32_t {
    ok = 0,
    not_an_image = 1,  // the decoder refused it, or crashed on it
    too_large = 2,     // past the pixel bound, or past the memory a decode at the bound may take
    failed = 3,        // no helper could be started or used (message tells why)
    cancelled = 4,     // the token turned: the helper was killed
    timed_out = 5,     // the decode passed its deadline: the helper was killed (message)
};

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

// The seconds a decode under a bound of `max_pixels` may take: infinity
// when `seconds_per_megapixel` is; a negative or NaN one counts as 0.
double decode_seconds(std::uint64_t max_pixels, double seconds_per_megapixel);

// How to start a helper: its argv and its environment (none: this
// process's, read at the start; the helper gets MALLOC_ARENA_MAX=1 and one
// thread for OpenMP and BLAS on top); its kind, which helpers may serve
// each other's decodes (empty: those of the same argv); and how long it
// stays once idle before it ends (0 or less: it ends at once).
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

// A memfd (close-on-exec) holding `size` bytes copied from `data`; -1 and
// errno on failure.
int bytes_to_memfd(const void* data, std::size_t size);

// The helpers of this process now (their pids), for tests.
std::vector<int> decode_helper_pids();

// ------------------------------------------------------------ server --

// The address space a decode of an image of `max_pixels` pixels may add to
// the helper's own: a fixed allowance for the decoders' tables and buffers
// plus a number of bytes a pixel (see bounded_decode_serve.cpp).
std::uint64_t decode_allowance(std::uint64_t max_pixels);

// What a decoder hands back to the serve loop.
struct DecodeOutcome {
    DecodeStatus status = DecodeStatus::not_an_image;
    int rows = 0, cols = 0, channels = 0, depth = 0, dims = 0;
    const unsigned char* data = nullptr;  // ok: the first row
    std::size_t step = 0;                 // bytes from a row to the next
    std::shared_ptr<void> hold;           // keeps `data` alive until it is sent
};

// One request, as the serve loop hands it to the decoder.
struct DecodeInput {
    const unsigned char* data;
    std::size_t size;
    int flags;
    std::uint64_t width, height;  // the header's size, 0 x 0 when not known
    // The memory the pixels go back in, at least `bytes` of it (rows
    // without padding); null when it cannot be had.  A decoder that knows
    // its image's size may decode straight into it: pixels found there at
    // `data` are not copied.
    std::function<unsigned char*(std::size_t bytes)> reserve;
};

// Decodes a request for the serve loop.  It runs under the memory limit:
// an allocation failure it meets is to be answered `too_large`, a refusal
// `not_an_image`.
using Decoder = std::function<DecodeOutcome(const DecodeInput& input)>;

// The helper's main loop on the socket `sock` (its descriptor 3): serves
// requests until the client closes it; returns the process's exit code.
int serve_decodes(int sock, const Decoder& decode);

// OpenCV's OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it: a count,
// optionally followed by KB or MB (1024, 1024 * 1024); none when `text` is
// none of these or past what the count holds.
std::optional<std::uint64_t> parse_pixel_setting(const char* text);

}  // namespace velto::core
