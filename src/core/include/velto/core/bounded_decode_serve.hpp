// Bounded decode, the helpers' side (bounded_decode_serve.cpp, the library
// velto_decode_serve: no Python, no OpenCV): the helper's main loop, given
// the decoder of its path (the worker's C++ helper: the system OpenCV; the
// session image's: the Python cv2, through the private core module).  For
// each request it limits its own address space (RLIMIT_AS) to what it holds
// plus decode_allowance(max_pixels), decodes, checks the result against the
// bound, lifts the limit and puts the pixels in the memfd that the client
// gave it (one of a few the client hands out in turn, which the helper keeps
// mapped); the caller's image is a private mapping of it.
//
// The client's side is bounded_decode.hpp (the library velto_core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velto::core {

enum class DecodeStatus : std::int32_t {
    ok = 0,
    not_an_image = 1,  // the decoder refused it, or crashed on it
    too_large = 2,     // past the pixel bound, or past the memory a decode at the bound may take
    failed = 3,        // no helper could be started or used (message tells why)
    cancelled = 4,     // the token turned: the helper was killed
    timed_out = 5,     // the decode passed its deadline: the helper was killed (message)
};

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
    const unsigned char* data;  // the image's bytes, mapped read-only for the time of the decode
    std::size_t size;
    int flags;
    std::uint64_t width, height;  // the header's size, 0 x 0 when not known
    // The memory the pixels go back in, at least `bytes` of it (rows
    // without padding); null when it cannot be had.  A decoder may decode
    // straight into it: pixels found there at `data` are not copied.  What
    // it holds before the decoder writes there is another image's.
    std::function<unsigned char*(std::size_t bytes)> reserve;
};

// Decodes a request for the serve loop.  It runs under the memory limit:
// an allocation failure it meets is to be answered `too_large`, a refusal
// `not_an_image`; `ok` only with pixels that it made from these bytes.
using Decoder = std::function<DecodeOutcome(const DecodeInput& input)>;

// Thrown by a decoder when the helper is asked to exit (the interpreter's
// SystemExit): the serve loop ends there, unanswered, and lets it through
// to the helper's main.
struct ServeExit {};

// Whether an error that OpenCV raised (its code and message) tells that
// memory ran out, or that its own pixel guard (OPENCV_IO_MAX_IMAGE_PIXELS)
// refused the size: a decode that is too large rather than no image.
bool opencv_says_too_large(int code, const char* message);

// The helper's main loop on the socket `sock` (its descriptor 3): serves
// requests until the client closes it; returns the process's exit code.
int serve_decodes(int sock, const Decoder& decode);

// OpenCV's OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it: a count,
// optionally followed by KB or MB (1024, 1024 * 1024); none when `text` is
// none of these or past what the count holds.
std::optional<std::uint64_t> parse_pixel_setting(const char* text);

// The bound on an image's pixels when nothing sets one.
constexpr std::uint64_t kDefaultPixelBound = std::uint64_t{1} << 27;

// The bound that the setting `text` (OPENCV_IO_MAX_IMAGE_PIXELS's value,
// null when unset) gives: its count, else the default.
std::uint64_t pixel_bound(const char* text);

}  // namespace velto::core
