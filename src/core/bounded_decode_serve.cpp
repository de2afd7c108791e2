// The helper's side of the bounded decode (bounded_decode.hpp): a loop that
// takes one request at a time from its socket, decodes under an address
// space limit and hands the pixels back in a memfd.  No Python and no OpenCV
// here: the decoder is given by the helper's own main (the worker's C++
// helper, or the private core module's serve function in the interpreter).
#include "velto/core/bounded_decode.hpp"
#include "bounded_decode_wire.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace velto::core {

namespace {

// The bytes of address space the process holds now.
std::uint64_t address_space() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The soft address-space limit for the time of one decode: what the helper
// holds, plus what the decode may add; the limit it had is put back when the
// decode is done, whatever the decoder did.
class MemoryLimit {
public:
    explicit MemoryLimit(std::uint64_t allowance) {
        if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
        std::uint64_t limit;
        if (__builtin_add_overflow(address_space(), allowance, &limit)) return;
        if (saved_.rlim_cur != RLIM_INFINITY && limit >= saved_.rlim_cur) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        set_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~MemoryLimit() {
        if (set_) ::setrlimit(RLIMIT_AS, &saved_);
    }
    MemoryLimit(const MemoryLimit&) = delete;
    MemoryLimit& operator=(const MemoryLimit&) = delete;

private:
    rlimit saved_{};
    bool set_ = false;
};

std::size_t depth_size(int depth) {
    switch (depth) {
        case 0: case 1: return 1;  // 8U, 8S
        case 2: case 3: return 2;  // 16U, 16S
        case 4: case 5: return 4;  // 32S, 32F
        case 6: return 8;          // 64F
        default: return 0;
    }
}

// A request's bytes, mapped read-only for the time of the decode.
struct InputMap {
    void* addr = MAP_FAILED;
    std::size_t size = 0;
    ~InputMap() {
        if (addr != MAP_FAILED) ::munmap(addr, size);
    }
};

// The pixels of `o` copied row by row into a new memfd; -1 on failure.
int pixels_to_memfd(const DecodeOutcome& o, std::size_t row_bytes, std::size_t bytes) {
    int fd = ::memfd_create("velto-pixels", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        return -1;
    }
    void* out = ::mmap(nullptr, bytes, PROT_WRITE, MAP_SHARED, fd, 0);
    if (out == MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    auto* dst = static_cast<unsigned char*>(out);
    if (o.step == row_bytes) {
        std::memcpy(dst, o.data, bytes);
    } else {
        for (int r = 0; r < o.rows; ++r)
            std::memcpy(dst + static_cast<std::size_t>(r) * row_bytes, o.data + static_cast<std::size_t>(r) * o.step,
                        row_bytes);
    }
    ::munmap(out, bytes);
    return fd;
}

// Decodes one request under the limit; the outcome's pixels checked.
DecodeOutcome decode_one(const Decoder& decode, const wire::Request& req, int fd) {
    DecodeOutcome o;
    if (req.size == 0) return o;  // not an image
    InputMap in;
    in.size = static_cast<std::size_t>(req.size);
    in.addr = ::mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (in.addr == MAP_FAILED) {
        o.status = errno == ENOMEM ? DecodeStatus::too_large : DecodeStatus::not_an_image;
        return o;
    }
    {
        MemoryLimit limit(decode_allowance(req.max_pixels));
        try {
            o = decode(static_cast<const unsigned char*>(in.addr), in.size, req.flags);
        } catch (const std::bad_alloc&) {
            o = DecodeOutcome{};
            o.status = DecodeStatus::too_large;
        } catch (...) {
            o = DecodeOutcome{};
        }
    }
    if (o.status != DecodeStatus::ok) return o;
    std::uint64_t pixels = static_cast<std::uint64_t>(o.rows) * static_cast<std::uint64_t>(o.cols);
    // No image past the bound leaves the helper, whatever its header said.
    if (o.rows < 0 || o.cols < 0 || pixels > req.max_pixels) {
        DecodeOutcome refused;
        refused.status = DecodeStatus::too_large;
        refused.rows = o.rows;  // told to the client
        refused.cols = o.cols;
        return refused;
    }
    if (depth_size(o.depth) == 0 || o.channels < 1 || o.channels > 4 || o.data == nullptr || pixels == 0) {
        o = DecodeOutcome{};
        return o;
    }
    return o;
}

bool send_reply(int sock, const wire::Reply& reply, int fd) {
    iovec iov{const_cast<wire::Reply*>(&reply), sizeof reply};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof reply);
}

}  // namespace

// The allowance: 64 MB for what a decoder holds besides the image (its
// tables, a row or a tile of work space, a colour profile) and 40 bytes a
// pixel of the bound.  The widest need measured among the formats of both
// decoders, at an image of the bound, is about 24 bytes a pixel (a Radiance
// HDR or float TIFF read as colour: the float image, 12 or 16 bytes a pixel,
// then its 8-bit conversion; AVIF: the frame planes, an RGBA conversion and
// the result); 40 leaves room for the decoders' own copies.  With the
// default bound (1 << 27 pixels) that is about 5.4 GB of address space.
std::uint64_t decode_allowance(std::uint64_t max_pixels) {
    constexpr std::uint64_t fixed = 64ull << 20, per_pixel = 40;
    std::uint64_t a;
    if (__builtin_mul_overflow(max_pixels, per_pixel, &a) || __builtin_add_overflow(a, fixed, &a))
        return ~std::uint64_t{0};
    return a;
}

int serve_decodes(int sock, const Decoder& decode) {
    // A Ctrl-C at the terminal goes to the whole process group: it is the
    // client's to answer, not its helper's.
    ::signal(SIGINT, SIG_IGN);
    for (;;) {
        wire::Request req{};
        iovec iov{&req, sizeof req};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do {
            n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return 0;  // the client is gone
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        if (n != static_cast<ssize_t>(sizeof req) || req.magic != wire::kMagic || fd < 0) {
            if (fd >= 0) ::close(fd);
            return 2;
        }
        DecodeOutcome o = decode_one(decode, req, fd);
        ::close(fd);
        wire::Reply reply{};
        reply.magic = wire::kMagic;
        int out = -1;
        if (o.status == DecodeStatus::ok) {
            std::size_t row_bytes = static_cast<std::size_t>(o.cols) * static_cast<std::size_t>(o.channels) *
                                    depth_size(o.depth);
            std::size_t bytes = row_bytes * static_cast<std::size_t>(o.rows);
            out = pixels_to_memfd(o, row_bytes, bytes);
            if (out < 0) {
                o.status = DecodeStatus::too_large;  // no memory for the copy
            } else {
                reply.rows = o.rows;
                reply.cols = o.cols;
                reply.channels = o.channels;
                reply.depth = o.depth;
                reply.dims = o.dims;
                reply.bytes = bytes;
            }
        }
        if (o.status == DecodeStatus::too_large) {
            reply.rows = o.rows;
            reply.cols = o.cols;
        }
        o.hold.reset();
        reply.status = static_cast<std::int32_t>(o.status);
        bool sent = send_reply(sock, reply, out);
        if (out >= 0) ::close(out);
        if (!sent) return 0;
    }
}

std::optional<std::uint64_t> parse_pixel_setting(const char* text) {
    std::string s(text);
    std::size_t digits = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    if (digits == 0 || digits > 18) return std::nullopt;
    std::uint64_t value = std::stoull(s.substr(0, digits));
    std::string suffix = s.substr(digits);
    std::uint64_t unit;
    if (suffix.empty()) unit = 1;
    else if (suffix == "KB" || suffix == "Kb" || suffix == "kb") unit = 1024;
    else if (suffix == "MB" || suffix == "Mb" || suffix == "mb") unit = 1024 * 1024;
    else return std::nullopt;
    // A setting past what the count can hold is no setting: the default stays.
    if (__builtin_mul_overflow(value, unit, &value)) return std::nullopt;
    return value;
}

}  // namespace velto::core
