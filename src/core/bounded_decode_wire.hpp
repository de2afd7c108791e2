// The messages between the bounded decode's client and its helpers
// (bounded_decode.cpp, bounded_decode_serve.cpp): one datagram each way on
// a SOCK_SEQPACKET socket pair, the bytes of the request and the pixels of
// the reply in memfds passed with SCM_RIGHTS.  Both ends are built from the
// same sources: the layout is the compiler's.
#pragma once

#include <cstdint>

namespace velto::core::wire {

constexpr std::uint32_t kMagic = 0x56444543;  // "VDEC"

struct Request {
    std::uint32_t magic;
    std::int32_t flags;       // the decoder's read flags
    std::uint64_t max_pixels;
    std::uint64_t size;       // bytes of the image, from the start of the memfd passed
};

struct Reply {
    std::uint32_t magic;
    std::int32_t status;  // DecodeStatus
    std::int32_t rows, cols, channels, depth, dims, reserved;
    std::uint64_t bytes;  // ok: the pixels in the memfd passed
};

}  // namespace velto::core::wire
