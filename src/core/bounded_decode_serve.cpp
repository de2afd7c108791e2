// The helper's side of the bounded decode (bounded_decode_serve.hpp): a
// loop that takes one request at a time from its socket, decodes under an
// address space limit and hands the pixels back in a memfd.  No Python and
// no OpenCV here: the decoder is given by the helper's own main (the
// worker's C++ helper, or the private core module's serve function in the
// interpreter).
#include "velto/core/bounded_decode_serve.hpp"
#include "bounded_decode_wire.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace velto::core {

namespace {

// The bytes of address space the process holds now (read with plain
// calls: it is asked before each decode).
std::uint64_t address_space() {
    char text[128];
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long pages = std::strtoull(text, nullptr, 10);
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

// The helper's buffers: its mappings of the client's memfds that pixels go
// back in (the client hands out a few in turn), kept from one request to
// the next so that a decode of an image like the last one finds its memory
// in place (no fresh pages to fault in, as an in-process decode reuses its
// heap), and the image's bytes, mapped read-only for the time of one
// decode.
struct Buffers {
    // Mappings kept: as many as the client keeps memfds free; one over
    // what the client keeps is let go at once.
    struct Mapping {
        dev_t dev;
        ino_t ino;
        unsigned char* addr;
        std::size_t size;
    };

    std::vector<Mapping> mappings;  // the last used last
    int out_fd = -1;                // this request's memfd
    struct stat out_stat {};
    void* input = MAP_FAILED;       // this request's bytes
    std::size_t input_size = 0;

    ~Buffers() {
        for (auto& m : mappings) ::munmap(m.addr, m.size);
        if (out_fd >= 0) ::close(out_fd);
        unmap_input();
    }

    // The image's `size` bytes from the start of `fd`, mapped read-only
    // (nothing is copied, and the helper keeps nothing of them once the
    // decode is done), or read into memory of their own where the file
    // cannot be mapped; null when the file holds fewer.
    const unsigned char* map_input(int fd, std::size_t size) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size) return nullptr;
        input_size = size;
        input = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (input != MAP_FAILED) return static_cast<const unsigned char*>(input);
        input = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (input == MAP_FAILED) return nullptr;
        auto* bytes = static_cast<unsigned char*>(input);
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;  // unmapped with the request
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    void unmap_input() {
        if (input != MAP_FAILED) ::munmap(input, input_size);
        input = MAP_FAILED;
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
        if (mappings.size() >= wire::kFreeBuffers) {
            ::munmap(mappings.front().addr, mappings.front().size);
            mappings.erase(mappings.begin());
        }
        void* addr = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0);
        if (addr == MAP_FAILED) return nullptr;
        mappings.push_back({out_stat.st_dev, out_stat.st_ino, static_cast<unsigned char*>(addr), bytes});
        return static_cast<unsigned char*>(addr);
    }

    // Once the request is answered: the image's bytes and this memfd are
    // let go, and its mapping too when it is larger than what the client
    // keeps.
    void done() {
        unmap_input();
        if (out_fd < 0) return;
        ::close(out_fd);
        out_fd = -1;
        auto it = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return m.dev == out_stat.st_dev && m.ino == out_stat.st_ino;
        });
        if (it != mappings.end() && it->size > wire::kKeptBytes) {
            ::munmap(it->addr, it->size);
            mappings.erase(it);
        }
    }
};

// The folder that the client named for the decoders' temporary files
// (wire::kTempFolder; none named: nothing is made): made, private, for the
// first decode, emptied of what each decode left there (a refused or
// failed decode leaves OpenCV's copy of the bytes), and removed once the
// helper has been idle for a while (wire::kTempIdleMs), or when it ends.
// (Made and removed for each decode, it cost a small decode 0.2 ms.)  It is
// locked while it exists: the kernel kills a helper with its client
// (end_with_client), which then leaves it, for a client's sweep.
class TempFolder {
public:
    TempFolder() {
        const char* path = std::getenv(wire::kTempFolder);
        if (path != nullptr && path[0] == '/') path_ = path;
    }
    ~TempFolder() { remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Makes the folder and holds its lock, which tells a client's sweep of
    // left folders (bounded_decode.cpp) that it is in use.  False when the
    // name is taken by what is not this helper's own (a folder of another
    // owner, open to others, or a link): the decoders' files would go where
    // others read them.
    bool made() const { return fd_ >= 0; }
    bool make() {
        for (int attempt = 0; attempt < 3 && !path_.empty() && fd_ < 0; ++attempt) {
            if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) return true;  // those that need one fail
            int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // swept meanwhile
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
                if (fd >= 0) ::close(fd);
                return false;
            }
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            if (wire::still_at(fd, path_.c_str())) fd_ = fd;
            else ::close(fd);  // swept while it waited for the lock
        }
        return true;
    }
    void empty() {
        if (fd_ >= 0) wire::empty_temp_folder(fd_);
    }
    void remove() {
        if (fd_ < 0) return;
        wire::remove_temp_folder(path_.c_str());
        ::close(std::exchange(fd_, -1));
    }

private:
    std::string path_;
    int fd_ = -1;  // the folder, locked
};

// Whether the socket has something to read within `ms` milliseconds (an
// interrupted wait counts as yes: the read that follows waits on).
bool readable_within(int sock, int ms) {
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, ms) != 0;
}

// The decoder's run under the limit.  An exit request goes through.
DecodeOutcome run_decoder(const Decoder& decode, const DecodeInput& input, std::uint64_t max_pixels) {
    MemoryLimit limit(decode_allowance(max_pixels));
    try {
        return decode(input);
    } catch (const ServeExit&) {
        throw;
    } catch (const std::bad_alloc&) {
        DecodeOutcome o;
        o.status = DecodeStatus::too_large;
        return o;
    } catch (...) {
        return DecodeOutcome{};
    }
}

// Decodes one request under the limit; the outcome's pixels checked.
DecodeOutcome decode_one(const Decoder& decode, const wire::Request& req, int fd, Buffers& buffers) {
    DecodeOutcome o;
    if (req.size == 0) return o;  // not an image
    const unsigned char* data = buffers.map_input(fd, static_cast<std::size_t>(req.size));
    if (data == nullptr) return o;
    DecodeInput input{data, static_cast<std::size_t>(req.size), req.flags, req.width, req.height,
                      [&buffers](std::size_t bytes) { return buffers.reserve(bytes); }};
    o = run_decoder(decode, input, req.max_pixels);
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
    if (wire::depth_bytes(o.depth) == 0 || o.channels < 1 || o.channels > 4 || o.data == nullptr || pixels == 0)
        return DecodeOutcome{};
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

// The heap that a decode grew, given back once it is done when more than
// what the pixels' memfds keep lies free in it: an idle helper holds no
// large buffer.  A decode of a like image after a small one finds its
// memory in place still.
void give_memory_back() {
    if (::mallinfo2().fordblks > wire::kKeptBytes) ::malloc_trim(0);
}

// The next request and its two descriptors (the image's bytes, the pixels'
// memfd):
// -1 when one came, else the helper's exit code (0: the client is gone, 2:
// what came is no request).
int receive_request(int sock, wire::Request& req, int fds[2]) {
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
    if (n <= 0) return 0;
    int count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(fds, CMSG_DATA(c), static_cast<std::size_t>(std::min(count, 2)) * sizeof(int));
    }
    bool whole = n == static_cast<ssize_t>(sizeof req) && req.magic == wire::kMagic && count == 2 &&
                 (msg.msg_flags & MSG_CTRUNC) == 0;
    return whole ? -1 : 2;
}

// The reply to a decode's outcome, its pixels put in the pixels' memfd.
wire::Reply answer(DecodeOutcome& o, Buffers& buffers) {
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
    reply.status = static_cast<std::int32_t>(o.status);
    o.hold.reset();
    return reply;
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
    TempFolder temp;
    for (;;) {
        if (temp.made() && !readable_within(sock, wire::kTempIdleMs)) temp.remove();
        wire::Request req{};
        int fds[2] = {-1, -1};
        int code = receive_request(sock, req, fds);
        if (code >= 0 || !buffers.take_output(fds[1])) {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
            return code >= 0 ? code : 2;
        }
        if (!temp.make()) return 3;
        DecodeOutcome o = decode_one(decode, req, fds[0], buffers);
        ::close(fds[0]);
        // Answered first: what is left to clean up here (the decoders'
        // temporary files, the mapping of the bytes, the heap) is no longer
        // the client's to wait for, and is done before the next request is
        // read.
        bool sent = send_reply(sock, answer(o, buffers));
        temp.empty();
        buffers.done();
        give_memory_back();
        if (!sent) return 0;
    }
}

namespace wire {

bool still_at(int fd, const char* path) {
    struct stat open_one, named;
    return ::fstat(fd, &open_one) == 0 && ::lstat(path, &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

void empty_temp_folder(int dir) {
    // Read through the descriptor itself (two calls when it holds nothing,
    // as after most decodes); the decoders write files there, no folders.
    alignas(8) char buffer[4096];
    if (::lseek(dir, 0, SEEK_SET) != 0) return;
    for (;;) {
        ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<dirent64*>(buffer + at);
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(dir, e->d_name, 0);
            at += e->d_reclen;
        }
    }
}

void remove_temp_folder(const char* path) {
    if (::rmdir(path) == 0 || errno != ENOTEMPTY) return;
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    empty_temp_folder(dir);
    ::close(dir);
    ::rmdir(path);
}

}  // namespace wire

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

std::uint64_t pixel_bound(const char* text) {
    std::optional<std::uint64_t> value = text != nullptr ? parse_pixel_setting(text) : std::nullopt;
    return value.value_or(kDefaultPixelBound);
}

bool opencv_says_too_large(int code, const char* message) {
    constexpr int no_memory = -4;  // cv::Error::StsNoMem
    if (code == no_memory) return true;
    for (const char* sign : {"Insufficient memory", "Failed to allocate", "CV_IO_MAX_IMAGE_PIXELS"})
        if (std::strstr(message, sign) != nullptr) return true;
    return false;
}

}  // namespace velto::core
