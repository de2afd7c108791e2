// The client side of the bounded decode (bounded_decode.hpp): the pool of
// helper processes of this process, and one decode's round trip.
#include "velto/core/bounded_decode.hpp"
#include "bounded_decode_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "velto/core/pool.hpp"
#include "velto/core/process.hpp"
#include "velto/core/waker.hpp"

namespace velto::core {

namespace {

// Idle helpers kept for each command; a burst of decodes at once starts
// more, which go once they are done.
constexpr std::size_t kIdlePerCommand = 4;

struct Helper {
    ChildProcess child;
    int sock = -1;  // the client's end of the socket pair
    std::string key;
    std::string temp;  // the folder of its decoders' temporary files (wire::kTempFolder)

    ~Helper() {
        if (sock >= 0) ::close(sock);
        // Killed and reaped (unless it ended): whatever it was doing, its
        // folder holds nothing it still needs.
        child.kill();
        wire::remove_temp_folder(temp.c_str());
    }
};

// The memfds that pixels come back in.  A decode takes one (a free one, or
// a new one), the helper writes the pixels there, and the caller's image is
// a private (copy-on-write) mapping of it, made for that image; once the
// image goes, the memfd is free again, its pages still in place, so that
// the next decode of a like image neither copies its pixels once more nor
// faults in fresh pages (the helpers keep their mappings of each memfd).
// The free ones are kept up to the wire's bounds (kFreeBuffers of at most
// kKeptBytes each); a larger one goes with its image.

struct PixelBuffers {
    std::mutex mu;
    std::vector<int> free;  // memfds
    // Turned at every fork, in the parent and the child: an image made
    // before it gives its memfd back to nobody (it is closed), since the
    // pages a process has not written in its private mapping are the
    // memfd's own.
    std::uint64_t generation = 0;
};

PixelBuffers* buffers_state = new PixelBuffers;

// A free memfd for pixels, or a new one; -1 on failure.
int take_buffer(std::uint64_t& generation) {
    PixelBuffers* b = buffers_state;
    {
        std::lock_guard<std::mutex> lock(b->mu);
        generation = b->generation;
        if (!b->free.empty()) {
            int fd = b->free.back();
            b->free.pop_back();
            return fd;
        }
    }
    return ::memfd_create("velto-pixels", MFD_CLOEXEC);
}

// Gives a memfd back: kept when it is small enough and few are free, else
// closed (its pages go once no helper maps it any more).
void give_buffer(int fd, std::uint64_t generation) {
    PixelBuffers* b = buffers_state;
    struct stat st;
    bool keep = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= wire::kKeptBytes;
    {
        std::lock_guard<std::mutex> lock(b->mu);
        if (keep && b->generation == generation && b->free.size() < wire::kFreeBuffers) {
            b->free.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

// The helpers of this process.  Replaced in a forked child (see the fork
// hooks below): the parent's helpers are the parent's.
struct HelperPool {
    std::mutex mu;
    std::map<std::string, std::vector<Helper*>> idle;
    std::set<Helper*> live;  // idle or in use
};

HelperPool* pool_state = new HelperPool;

// The environment of a helper: `base` with single-threaded decoders and one
// malloc arena, so that the address-space limit measures the decode rather
// than per-thread arenas and thread stacks, and with the folder `temp` for
// its decoders' temporary files (OpenCV's too).
std::vector<std::string> helper_environment(std::vector<std::string> env, const std::string& temp) {
    std::vector<std::string> own = {"MALLOC_ARENA_MAX=1", "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"};
    if (!temp.empty())
        for (const char* name : {wire::kTempFolder, "TMPDIR", "OPENCV_TEMP_PATH"})
            own.push_back(std::string(name) + "=" + temp);
    for (const std::string& setting : own) {
        std::string name = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

// A name for a helper's folder of temporary files, in the temporary folder
// of `env` (TMPDIR, else /tmp) and no one else's to guess: the helper makes
// it, private, when it decodes.
std::string temp_folder_name(const std::vector<std::string>& env) {
    std::string base = "/tmp";
    for (const std::string& e : env)
        if (e.compare(0, 7, "TMPDIR=") == 0 && e.size() > 8 && e[7] == '/') base = e.substr(7);
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    std::string name = base + "/velto-decode-";
    for (unsigned char byte : random) {
        name.push_back("0123456789abcdef"[byte >> 4]);
        name.push_back("0123456789abcdef"[byte & 15]);
    }
    return name;
}

std::string key_of(const DecodeHelper& h) {
    std::string key;
    for (const auto& a : h.argv) {
        key += a;
        key.push_back('\0');
    }
    return key;
}

// Kills and reaps a helper and forgets it.  No lock held.
void discard(Helper* h) {
    HelperPool* p = pool_state;
    {
        std::lock_guard<std::mutex> lock(p->mu);
        p->live.erase(h);
    }
    delete h;
}

// An idle helper of the command, else a new one; null (with `error`) when
// none can be started.
Helper* acquire(const DecodeHelper& helper, const std::string& key, bool& reused, std::string& error) {
    HelperPool* p = pool_state;
    for (;;) {
        Helper* h = nullptr;
        {
            std::lock_guard<std::mutex> lock(p->mu);
            auto it = p->idle.find(key);
            if (it != p->idle.end() && !it->second.empty()) {
                h = it->second.back();
                it->second.pop_back();
            }
        }
        if (h == nullptr) break;
        if (!h->child.ended()) {
            reused = true;
            return h;
        }
        discard(h);  // it died while idle
    }
    reused = false;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    auto* h = new Helper;
    h->sock = sv[0];
    h->key = key;

    ProcessOptions opts;
    opts.in = Stream::discard;
    opts.out = Stream::discard;
    std::vector<std::string> env = helper.env ? *helper.env : environment();
    h->temp = temp_folder_name(env);
    opts.env = helper_environment(std::move(env), h->temp);
    opts.pass_fd = sv[1];
    bool started = h->child.start(helper.argv, opts);
    ::close(sv[1]);
    if (!started) {
        error = "the decode helper " + (helper.argv.empty() ? std::string() : helper.argv[0]) +
                " could not be started: " + std::strerror(h->child.start_error());
        delete h;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(p->mu);
        p->live.insert(h);
    }
    return h;
}

// Puts a helper that answered cleanly back among the idle ones (or ends it
// when enough are idle).
void release(Helper* h) {
    HelperPool* p = pool_state;
    {
        std::lock_guard<std::mutex> lock(p->mu);
        // A helper taken before a fork is the parent's: the child's pool
        // does not know it (and it is never released there: only the
        // forking thread goes on in the child).
        if (p->live.count(h) != 0) {
            auto& list = p->idle[h->key];
            if (list.size() < kIdlePerCommand) {
                list.push_back(h);
                return;
            }
        }
    }
    discard(h);
}

bool send_request(Helper* h, wire::Request req, int fd, int out_fd) {
    req.output = 1;
    int fds[2] = {fd, out_fd};
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t n;
    do {
        n = ::sendmsg(h->sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof req);
}

enum class Wait { answered, gone, cancelled };

// Waits for the helper's answer (or its end), watching the token.
Wait wait_answer(Helper* h, const CancelToken* cancel) {
    pollfd fds[2] = {{h->sock, POLLIN, 0}, {h->child.pidfd(), POLLIN, 0}};
    nfds_t n = h->child.pidfd() >= 0 ? 2 : 1;
    for (;;) {
        if (cancel != nullptr && cancel->cancelled()) return Wait::cancelled;
        int r = ::poll(fds, n, cancel != nullptr ? 50 : -1);
        if (r < 0 && errno != EINTR) return Wait::gone;
        if (r <= 0) continue;
        // An answer is read before the end: a helper that answered and then
        // died still answered.
        if (fds[0].revents & POLLIN) return Wait::answered;
        if (fds[0].revents & (POLLHUP | POLLERR)) return Wait::gone;
        if (n == 2 && fds[1].revents != 0) {
            // Ended: an answer it sent before is read first.
            pollfd again{h->sock, POLLIN, 0};
            return ::poll(&again, 1, 0) == 1 && (again.revents & POLLIN) ? Wait::answered : Wait::gone;
        }
    }
}

// The outcome of a helper that ended without answering.  It is reaped here.
DecodedImage ended_without_answer(Helper* h) {
    h->child.kill();
    int status = h->child.exit_status();
    DecodedImage out;
    if (status == -SIGKILL) {
        // The kernel's out-of-memory killer (or the exit's sweep, when the
        // interpreter is going anyway): memory is the likely cause.
        out.status = DecodeStatus::too_large;
    } else if (status < 0) {
        // A decoder crashed on the bytes: they are no image this decoder reads.
        out.status = DecodeStatus::not_an_image;
    } else {
        out.status = DecodeStatus::failed;
        out.message = "the decode helper " + (h->child.pid() > 0 ? std::to_string(h->child.pid()) : std::string()) +
                      " exited with status " + std::to_string(status);
    }
    return out;
}

// The answer to a request whose pixels go to the memfd `out` (taken under
// `generation`), which the image keeps when there is one, else given back.
DecodedImage receive(Helper* h, int out, std::uint64_t generation, bool& clean) {
    clean = false;
    wire::Reply reply{};
    ssize_t n;
    do {
        n = ::recv(h->sock, &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        give_buffer(out, generation);
        return ended_without_answer(h);
    }
    DecodedImage result;
    if (n != static_cast<ssize_t>(sizeof reply) || reply.magic != wire::kMagic) {
        give_buffer(out, generation);
        result.message = "the decode helper answered out of turn";
        return result;  // failed; the helper goes
    }
    result.status = static_cast<DecodeStatus>(reply.status);
    if (result.status != DecodeStatus::ok) {
        give_buffer(out, generation);
        if (result.status != DecodeStatus::not_an_image && result.status != DecodeStatus::too_large) {
            result.status = DecodeStatus::failed;
            result.message = "the decode helper answered out of turn";
            return result;
        }
        result.rows = reply.rows;  // too large: the size it decoded to, when one was read
        result.cols = reply.cols;
        clean = true;
        return result;
    }
    std::size_t bytes = reply.bytes;
    // The image's own view of the pixels: private, so that what the caller
    // writes stays the caller's (and a forked child's copy the child's).
    void* map = bytes > 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, out, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        give_buffer(out, generation);
        result.status = DecodeStatus::failed;
        result.message = std::string("the decode helper's pixels cannot be mapped: ") + std::strerror(errno);
        clean = true;
        return result;
    }
    result.owner = std::shared_ptr<void>(map, [bytes, out, generation](void* m) {
        ::munmap(m, bytes);
        give_buffer(out, generation);
    });
    result.pixels = static_cast<unsigned char*>(map);
    result.bytes = bytes;
    result.rows = reply.rows;
    result.cols = reply.cols;
    result.channels = reply.channels;
    result.depth = reply.depth;
    result.dims = reply.dims;
    clean = true;
    return result;
}

}  // namespace

int bytes_to_memfd(const void* data, std::size_t size) {
    int fd = ::memfd_create("velto-image", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            errno = e;
            return -1;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return fd;
}

DecodedImage bounded_decode_fd(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request,
                               const CancelToken* cancel) {
    std::string key = key_of(helper);
    wire::Request req{wire::kMagic, request.flags, request.max_pixels, size, request.width, request.height, 0, 0};
    // A helper kept idle may have gone meanwhile: a request it cannot take
    // goes to a new one, once.
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        DecodedImage out;
        Helper* h = acquire(helper, key, reused, out.message);
        if (h == nullptr) return out;
        std::uint64_t generation = 0;
        int pixels = take_buffer(generation);
        if (pixels < 0) {
            release(h);
            out.message = std::string("memfd: ") + std::strerror(errno);
            return out;
        }
        if (!send_request(h, req, fd, pixels)) {
            give_buffer(pixels, generation);
            bool retry = reused && attempt == 0;
            if (!retry) out = ended_without_answer(h);
            discard(h);
            if (retry) continue;
            return out;
        }
        Wait w = wait_answer(h, cancel);
        if (w != Wait::answered) {
            // The helper may be writing there still: the memfd goes with
            // it (this copy is closed).
            ::close(pixels);
            if (w == Wait::cancelled) {
                discard(h);  // killed and reaped
                out.status = DecodeStatus::cancelled;
                return out;
            }
            out = ended_without_answer(h);
            discard(h);
            return out;
        }
        bool clean = false;
        out = receive(h, pixels, generation, clean);
        if (clean) release(h);
        else discard(h);
        return out;
    }
}

std::vector<int> decode_helper_pids() {
    HelperPool* p = pool_state;
    std::lock_guard<std::mutex> lock(p->mu);
    std::vector<int> pids;
    for (Helper* h : p->live) pids.push_back(h->child.pid());
    return pids;
}

void init_bounded_decode() {
    static bool done = false;
    if (done) return;
    done = true;
    // Once the exit has ended the helpers (lifecycle.cpp), the folders of
    // those it ended mid-decode go.
    std::atexit([] {
        HelperPool* p = pool_state;
        if (!p->mu.try_lock()) return;
        for (Helper* h : p->live) wire::remove_temp_folder(h->temp.c_str());
        p->mu.unlock();
    });
    at_fork(
        [] {
            pool_state->mu.lock();
            buffers_state->mu.lock();
        },
        [] {
            // The images made before the fork are the child's too (their
            // private mappings show the memfd's pages until written): their
            // memfds are never written again, here or there.
            ++buffers_state->generation;
            buffers_state->mu.unlock();
            pool_state->mu.unlock();
        },
            [] {
                // The parent's helpers stay the parent's: the child closes its
                // copies of their sockets (so that a helper still sees its
                // client go when the parent goes), forgets them without
                // ending them, and starts its own on first use.
                HelperPool* parent = pool_state;
                for (Helper* h : parent->live) ::close(std::exchange(h->sock, -1));
                pool_state = new HelperPool;  // the parent's is leaked, its lock held
                // The free memfds are the parent's helpers' too: the child
                // closes its copies, and images made before the fork give
                // theirs back to nobody.
                PixelBuffers* buffers = buffers_state;
                for (int fd : buffers->free) ::close(fd);
                std::uint64_t generation = buffers->generation + 1;
                buffers_state = new PixelBuffers;
                buffers_state->generation = generation;
            });
}

}  // namespace velto::core
