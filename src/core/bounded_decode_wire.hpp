// The messages between the bounded decode's client and its helpers
// (bounded_decode.cpp, bounded_decode_serve.cpp): one datagram each way on
// a SOCK_SEQPACKET socket pair, the file of the request's bytes and the
// memfd of the reply's pixels passed with SCM_RIGHTS.  Both ends are built from the
// same sources: the layout is the compiler's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::core::wire {

constexpr std::uint32_t kMagic = 0x56444543;  // "VDEC"

// The memfds that pixels come back in: the client keeps up to kFreeBuffers
// of them free, each of at most kKeptBytes (a larger one goes with its
// image), and the helper keeps its mappings of as many, unmapping at once
// one larger than that.
constexpr std::size_t kFreeBuffers = 4;
constexpr std::size_t kKeptBytes = 32u << 20;

// Passed with it: the file of the image's bytes (a memfd, or the image's own
// file), then the memfd the pixels
// go back in (one of the client's few, which the helper keeps mapped).
// The environment variable that names a helper's folder for its decoders'
// temporary files (its TMPDIR and OPENCV_TEMP_PATH too): chosen by the
// client for each helper it starts, kTempPrefix and random letters in the
// temporary folder; made by the helper when it decodes and locked (flock)
// while it exists, emptied after each decode and removed once the helper
// has been idle for kTempIdleMs (bounded_decode_serve.cpp); removed by the
// client too once it has reaped a helper, which may have ended mid-decode,
// and, when no helper holds its lock, by a client that starts a helper
// there (the kernel killed its helper with its client).
constexpr const char* kTempFolder = "VELTO_DECODE_TEMP";
constexpr const char* kTempPrefix = "velto-decode-";
constexpr int kTempIdleMs = 1000;

// Removes the files in the folder open as `dir` (the decoders make no
// folders there), or the folder `path` with them; any thread, no lock.
void empty_temp_folder(int dir);
void remove_temp_folder(const char* path);

// Whether the folder open as `fd` is still the one at `path`.
bool still_at(int fd, const char* path);

struct Request {
    std::uint32_t magic;
    std::int32_t flags;       // the decoder's read flags
    std::uint64_t max_pixels;
    std::uint64_t size;       // bytes of the image, from the start of its file
    std::uint64_t width, height;  // the header's size, 0 x 0 when not known
    std::uint32_t output;     // 1 (the pixels' memfd comes along)
    std::uint32_t reserved;
};

// The bytes of one sample of OpenCV's depth `depth` (CV_8U = 0 ... CV_64F =
// 6); 0 for any other.
inline std::size_t depth_bytes(int depth) {
    switch (depth) {
        case 0: case 1: return 1;  // 8U, 8S
        case 2: case 3: return 2;  // 16U, 16S
        case 4: case 5: return 4;  // 32S, 32F
        case 6: return 8;          // 64F
        default: return 0;
    }
}

struct Reply {
    std::uint32_t magic;
    std::int32_t status;  // DecodeStatus
    std::int32_t rows, cols, channels, depth, dims, reserved;
    std::uint64_t bytes;  // ok: the pixels, from the start of the pixels' memfd
};

}  // namespace velto::core::wire
