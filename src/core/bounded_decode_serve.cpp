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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

// The helper's buffers, kept from one request to the next so that a decode
// of an image like the last one finds its memory in place (no fresh pages
// to fault in, as an in-process decode reuses its heap): the bytes of the
// image, read into memory of its own, and its mappings of the client's
// memfds that pixels go back in (the client hands out a few in turn).
struct Buffers {
    // Mappings kept: the client keeps as many memfds free; one over
    // `kKeptBytes` (which the client does not keep) is let go at once.
    static constexpr std::size_t kMappings = 4;
    static constexpr std::size_t kKeptBytes = 32u << 20;

    struct Mapping {
        dev_t dev;
        ino_t ino;
        unsigned char* addr;
        std::size_t size;
    };

    std::unique_ptr<unsigned char[]> input;
    std::size_t input_capacity = 0;
    std::vector<Mapping> mappings;  // the last used last
    int out_fd = -1;                // this request's memfd
    struct stat out_stat {};

    ~Buffers() {
        for (auto& m : mappings) ::munmap(m.addr, m.size);
        if (out_fd >= 0) ::close(out_fd);
    }

    // The image's `size` bytes from `fd`; null when they cannot be read.
    const unsigned char* read(int fd, std::size_t size) {
        if (size > input_capacity) {
            input.reset();
            input_capacity = 0;
            input.reset(new (std::nothrow) unsigned char[size]);
            if (!input) return nullptr;
            input_capacity = size;
        }
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, input.get() + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            done += static_cast<std::size_t>(n);
        }
        return input.get();
    }

    // The memfd of this request's pixels.
    bool take_output(int fd) {
        if (out_fd >= 0) ::close(out_fd);
        out_fd = fd;
        return ::fstat(fd, &out_stat) == 0;
    }

    // At least `bytes` of this request's memfd, mapped; null when it cannot
    // be had.
    unsigned char* reserve(std::size_t bytes) {
        if (out_fd < 0 || bytes == 0) return nullptr;
        if (static_cast<std::size_t>(out_stat.st_size) < bytes) {
            if (::ftruncate(out_fd, static_cast<off_t>(bytes)) != 0) return nullptr;
            out_stat.st_size = static_cast<off_t>(bytes);
        }
        auto it = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return m.dev == out_stat.st_dev && m.ino == out_stat.st_ino;
        });
        if (it != mappings.end() && it->size >= bytes) {
            Mapping m = *it;
            mappings.erase(it);
            mappings.push_back(m);
            return m.addr;
        }
        if (it != mappings.end()) {
            ::munmap(it->addr, it->size);
            mappings.erase(it);
        }
        if (mappings.size() >= kMappings) {
            ::munmap(mappings.front().addr, mappings.front().size);
            mappings.erase(mappings.begin());
        }
        void* addr = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0);
        if (addr == MAP_FAILED) return nullptr;
        mappings.push_back({out_stat.st_dev, out_stat.st_ino, static_cast<unsigned char*>(addr), bytes});
        return static_cast<unsigned char*>(addr);
    }

    // Once the request is answered: this memfd is let go, and its mapping
    // too when it is larger than what the client keeps.
    void done() {
        if (out_fd < 0) return;
        ::close(out_fd);
        out_fd = -1;
        auto it = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return m.dev == out_stat.st_dev && m.ino == out_stat.st_ino;
        });
        if (it != mappings.end() && it->size > kKeptBytes) {
            ::munmap(it->addr, it->size);
            mappings.erase(it);
        }
    }
};

// Decodes one request under the limit; the outcome's pixels checked.
DecodeOutcome decode_one(const Decoder& decode, const wire::Request& req, int fd, Buffers& buffers) {
    DecodeOutcome o;
    if (req.size == 0) return o;  // not an image
    const unsigned char* data = buffers.read(fd, static_cast<std::size_t>(req.size));
    if (data == nullptr) {
        o.status = errno == ENOMEM ? DecodeStatus::too_large : DecodeStatus::not_an_image;
        return o;
    }
    DecodeInput input{data, static_cast<std::size_t>(req.size), req.flags, req.width, req.height,
                      [&buffers](std::size_t bytes) { return buffers.reserve(bytes); }};
    {
        MemoryLimit limit(decode_allowance(req.max_pixels));
        try {
            o = decode(input);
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
    if (wire::depth_bytes(o.depth) == 0 || o.channels < 1 || o.channels > 4 || o.data == nullptr || pixels == 0) {
        o = DecodeOutcome{};
        return o;
    }
    return o;
}

// The pixels of `o` in the pixels' memfd, row after row without padding
// (already there when the decoder decoded in place).
bool put_pixels(const DecodeOutcome& o, std::size_t row_bytes, std::size_t bytes, Buffers& buffers) {
    unsigned char* dst = buffers.reserve(bytes);
    if (dst == nullptr) return false;
    if (o.data == dst && o.step == row_bytes) return true;
    if (o.step == row_bytes) {
        std::memcpy(dst, o.data, bytes);
    } else {
        for (int r = 0; r < o.rows; ++r)
            std::memcpy(dst + static_cast<std::size_t>(r) * row_bytes, o.data + static_cast<std::size_t>(r) * o.step,
                        row_bytes);
    }
    return true;
}

// Ends this helper with its client however the client ends, even in the
// middle of a decode: the kernel kills the helper when the thread that
// started it ends (the client starts its helpers from threads that last as
// long as the client).  A client gone before the request for that was made
// (this process's parent is another by then) ends the helper now.  The
// client is the peer of `sock`: the process that made the socket pair.  A
// helper that the command it was started with ran as a child of its own (an
// interpreter's wrapper that forks) ends with that command instead.
void end_with_client(int sock) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) return;
    if (::getppid() != peer.pid && ::kill(peer.pid, 0) != 0 && errno == ESRCH) ::_exit(0);
}

bool send_reply(int sock, const wire::Reply& reply) {
    ssize_t n;
    do {
        n = ::send(sock, &reply, sizeof reply, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof reply);
}

}  // namespace

// The allowance: 64 MB for what a decoder holds besides the image (its
// tables, a row or a tile of work space, a colour profile, the library's
// own start-up allocations) and 48 bytes a pixel of the bound.  The widest
// need measured (the growth of the peak address space of a colour read of
// a 3000 x 3000 image, in the widest pixel each format takes) is 39 bytes a
// pixel: a float PFM through the Python OpenCV (the float image, its 8-bit
// conversion, the decoder's copies); then WebP 31, AVIF 20, Radiance HDR
// 18, JPEG 2000 16, 16-bit RGBA PNG and TIFF 9, JPEG 3 to 6.  48 leaves a
// fifth over the widest.  With the default bound (1 << 27 pixels) that is
// about 6.5 GB of address space; with 1,000,000 pixels, 112 MB.
std::uint64_t decode_allowance(std::uint64_t max_pixels) {
    constexpr std::uint64_t fixed = 64ull << 20, per_pixel = 48;
    std::uint64_t a;
    if (__builtin_mul_overflow(max_pixels, per_pixel, &a) || __builtin_add_overflow(a, fixed, &a))
        return ~std::uint64_t{0};
    return a;
}

int serve_decodes(int sock, const Decoder& decode) {
    // A Ctrl-C at the terminal goes to the whole process group: it is the
    // client's to answer, not its helper's.
    ::signal(SIGINT, SIG_IGN);
    end_with_client(sock);
    Buffers buffers;
    for (;;) {
        wire::Request req{};
        iovec iov{&req, sizeof req};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do {
            n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return 0;  // the client is gone
        int fds[2] = {-1, -1};
        int count = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            std::memcpy(fds, CMSG_DATA(c), static_cast<std::size_t>(std::min(count, 2)) * sizeof(int));
        }
        if (n != static_cast<ssize_t>(sizeof req) || req.magic != wire::kMagic || count != 2 ||
            (msg.msg_flags & MSG_CTRUNC) != 0 || !buffers.take_output(fds[1])) {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
            return 2;
        }
        DecodeOutcome o = decode_one(decode, req, fds[0], buffers);
        ::close(fds[0]);
        wire::Reply reply{};
        reply.magic = wire::kMagic;
        if (o.status == DecodeStatus::ok) {
            std::size_t row_bytes = static_cast<std::size_t>(o.cols) * static_cast<std::size_t>(o.channels) *
                                    wire::depth_bytes(o.depth);
            std::size_t bytes = row_bytes * static_cast<std::size_t>(o.rows);
            if (!put_pixels(o, row_bytes, bytes, buffers)) {
                o.status = DecodeStatus::too_large;  // no memory for them
                o.rows = o.cols = 0;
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
        buffers.done();
        reply.status = static_cast<std::int32_t>(o.status);
        if (!send_reply(sock, reply)) return 0;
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
