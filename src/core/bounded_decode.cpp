// The client side of the bounded decode (bounded_decode.hpp): the pool of
// helper processes of this process, and one decode's round trip, which
// trusts nothing the helper does: the helper decodes hostile bytes.
//
// The settings' defaults (bounded_decode.hpp):
// - the deadline: 3 s and 2.5 s a million pixels of the bound.  The slowest
//   honest decode measured is a lossless AVIF of noise through the session
//   image's OpenCV: 0.81 s a million pixels at 3000 x 3000 (12-bit AVIF
//   0.62, 16-bit JPEG 2000 0.36, 16-bit TIFF with LZW 0.10, anything else
//   below); 2.5 leaves three times that for a loaded machine, and the 3 s
//   cover a helper's start (0.2 s when idle).  At a bound of 1,000,000
//   pixels a decode may take 5.5 s, at the default bound (1 << 27) 338 s.
// - idle helpers end after 60 s: a steady stream of images never waits for
//   a helper to start (0.2 s for the session image's interpreter), and a
//   process that stopped decoding gives the helpers' memory back within a
//   minute.
//
// How many decode at once: three (kDecodesAtOnce), the threads of the
// decodes' lane (pool.hpp).  A decode waits for a thread of the lane rather
// than starting one more helper, so a burst starts at most three helpers of
// a kind, keeps them, and never starts and kills more; a decode waiting
// there holds no thread of the shared pool.  Three give two and a half
// times the decodes of one (1080p JPEG from 16 threads on 8 cores: 49 a
// second with one at once, 79 with two, 118 to 123 with three, 124 to 147
// with four, 197 with eight), and keep an honest image behind eight
// decodes that pass their deadline within two deadlines, as four do (the
// ninth starts in the third round either way: 10.7 s at a bound of
// 1,000,000 pixels; two take four rounds, 21.5 s).  One decode at the bound
// may take the helper's own memory (an idle helper holds about 45 MB, 25 MB
// of it its own) plus decode_allowance(bound) of address space (64 MB and
// 48 bytes a pixel: 112 MB at 1,000,000 pixels, 6.5 GB at the default
// bound) and the pixels' bytes in shared memory: a 9 Mpx WebP took about
// 120 MB more for each decode at once.  In a memory cgroup of 600 MB, where
// four threads decoding a 9 Mpx WebP in process all succeed, they all do
// with three at once too (40 of 40 in 5 runs, at most 569 MB); with four,
// 36 to 39 of 40 (the kernel ended a helper).  Under a memory limit that the
// decodes at once pass, the kernel ends a helper first
// (first_for_the_oom_killer), never its caller.
#include "velto/core/bounded_decode.hpp"
#include "bounded_decode_wire.hpp"
#include "decode_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "velto/core/lifecycle.hpp"
#include "velto/core/pool.hpp"
#include "velto/core/process.hpp"
#include "velto/core/waker.hpp"

namespace velto::core {

// One helper: the process, the client's end of its socket pair, its kind,
// the folder of its decoders' temporary files (wire::kTempFolder), and,
// while idle, until when it may stay.
struct HelperProcess {
    ChildProcess child;
    int sock = -1;
    std::string kind;
    std::string temp;
    DecodePool::Clock::time_point idle_until{};

    ~HelperProcess() {
        if (sock >= 0) ::close(sock);
        // Killed and reaped (unless it ended, or belongs to the parent of a
        // forked process, which forgot it): whatever it was doing, its
        // folder holds nothing it still needs.
        child.kill();
        if (!temp.empty()) wire::remove_temp_folder(temp.c_str());
    }
};

namespace {

using Clock = DecodePool::Clock;

// Idle helpers kept of each kind: as many as may decode at once.
constexpr std::size_t kIdlePerKind = kDecodesAtOnce;
// The memfds that pixels come back in.  A decode takes one (a free one, or
// a new one), the helper writes the pixels there, and the caller's image is
// a private (copy-on-write) mapping of it, made for that image; once the
// image goes, the memfd is free again, its pages still in place, so that
// the next decode of a like image neither copies its pixels once more nor
// faults in fresh pages (the helpers keep their mappings of each memfd).
// The free ones are kept up to the wire's bounds (kFreeBuffers of at most
// kKeptBytes each), while a helper lives; a larger one goes with its image.
// The last bytes of a helper's standard error kept for a failed decode's
// message.
constexpr std::size_t kErrTail = 2048;
// How often a decode looks whether its helper is stopped.
constexpr auto kStopLook = std::chrono::milliseconds(250);

Clock::duration seconds_of(double seconds) {
    constexpr double kLongest = 1e9;  // about 30 years: no end in practice
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongest)));
}

// ----------------------------------------------------------------- memfds --

// A free memfd for pixels, or a new one; -1 on failure.
int take_buffer(std::uint64_t& generation) {
    DecodePool& p = decode_pool();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        generation = p.generation;
        if (!p.free.empty()) {
            int fd = p.free.back();
            p.free.pop_back();
            return fd;
        }
    }
    int fd = ::memfd_create("velto-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // A helper may grow it, never shrink it: no page of an image's mapping
    // can go from under the caller (SIGBUS).
    if (fd >= 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Gives a memfd back: kept when it is small enough, few are free and a
// helper lives, else closed (its pages go once no helper maps it any more).
void give_buffer(int fd, std::uint64_t generation) {
    DecodePool& p = decode_pool();
    struct stat st;
    bool keep = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= wire::kKeptBytes;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (keep && p.generation == generation && p.free.size() < wire::kFreeBuffers && !p.live.empty()) {
            p.free.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

// ---------------------------------------------------------------- helpers --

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

// The temporary folder of `env`: TMPDIR, else /tmp.
std::string temp_base(const std::vector<std::string>& env) {
    std::string base = "/tmp";
    for (const std::string& e : env)
        if (e.compare(0, 7, "TMPDIR=") == 0 && e.size() > 8 && e[7] == '/') base = e.substr(7);
    return base;
}

// Removes the helpers' folders of temporary files in `base` that no helper
// holds: those of helpers that the kernel killed with their client in the
// middle of a decode (a client killed outright), which nothing else
// removes.  Only this user's private folders, and each one only while its
// lock is held here and it is still the one of its name.
void sweep_left_folders(const std::string& base) {
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
        ::close(dir);
        return;
    }
    const std::size_t prefix = std::strlen(wire::kTempPrefix);
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, wire::kTempPrefix, prefix) != 0) continue;
        int fd = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        std::string path = base + "/" + e->d_name;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && wire::still_at(fd, path.c_str()))
            wire::remove_temp_folder(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

// A name for a helper's folder of temporary files in the folder `base`, no
// one else's to guess: the helper makes it, private, when it decodes.
std::string temp_folder_name(const std::string& base) {
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    std::string name = base + "/" + wire::kTempPrefix;
    for (unsigned char byte : random) {
        name.push_back("0123456789abcdef"[byte >> 4]);
        name.push_back("0123456789abcdef"[byte & 15]);
    }
    return name;
}

std::string kind_of(const DecodeHelper& h) {
    if (!h.kind.empty()) return h.kind;
    std::string kind;
    for (const auto& a : h.argv) {
        kind += a;
        kind.push_back('\0');
    }
    return kind;
}

// Kills and reaps a helper and forgets it; the free memfds go with the
// last one.  No lock held.
void discard(HelperProcess* h) {
    DecodePool& p = decode_pool();
    std::vector<int> buffers;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.live.erase(h);
        if (p.live.empty()) buffers.swap(p.free);
    }
    delete h;
    for (int fd : buffers) ::close(fd);
}

// The kernel's out-of-memory killer (of the machine, or of a memory cgroup)
// takes a helper before any other process: a decode it ends fails, and may
// be tried again, where the end of the caller would end all its work.
void first_for_the_oom_killer(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/oom_score_adj";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::write(fd, "1000", 4);
    (void)n;
    ::close(fd);
}

// Once the exit has ended the helpers (their last sweep, process.cpp) and
// joined the decodes' lane, the folders of those it ended mid-decode, or
// less than a folder's idle time after one, go.  Registered once for the
// process, with its first helper.
void remove_folders_at_exit() {
    std::atexit([] {
        DecodePool& p = decode_pool();
        if (!p.mu.try_lock()) return;  // a thread stopped holding it: its helpers' folders stay
        for (HelperProcess* h : p.live)
            if (!h->temp.empty()) wire::remove_temp_folder(h->temp.c_str());
        p.mu.unlock();
    });
}

// Starts a helper; null (with `error`) when none can be started.
HelperProcess* start_helper(const DecodeHelper& helper, const std::string& kind, std::string& error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    auto* h = new HelperProcess;
    h->sock = sv[0];
    h->kind = kind;
    ProcessOptions opts;
    opts.in = Stream::discard;
    opts.out = Stream::discard;
    opts.err = Stream::capture;
    opts.err_tail = kErrTail;
    std::vector<std::string> env = helper.env ? *helper.env : environment();
    std::string base = temp_base(env);
    sweep_left_folders(base);
    h->temp = temp_folder_name(base);
    opts.env = helper_environment(std::move(env), h->temp);
    opts.pass_fd = sv[1];
    opts.alone = true;
    bool started = h->child.start(helper.argv, opts);
    ::close(sv[1]);
    if (!started) {
        error = "the decode helper " + (helper.argv.empty() ? std::string() : helper.argv[0]) +
                " could not be started: " + std::strerror(h->child.start_error());
        delete h;
        return nullptr;
    }
    first_for_the_oom_killer(h->child.pid());
    DecodePool& p = decode_pool();
    bool hook = false;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.live.insert(h);
        hook = !std::exchange(p.exit_hooked, true);
    }
    if (hook) remove_folders_at_exit();
    return h;
}

// An idle helper of the kind, else a new one; null (with `error`) when none
// can be started.
HelperProcess* acquire(const DecodeHelper& helper, const std::string& kind, bool& reused, std::string& error) {
    DecodePool& p = decode_pool();
    for (;;) {
        HelperProcess* h = nullptr;
        {
            std::lock_guard<std::mutex> lock(p.mu);
            auto it = p.idle.find(kind);
            if (it != p.idle.end() && !it->second.empty()) {
                h = it->second.back();
                it->second.pop_back();
            }
        }
        if (h == nullptr) break;
        if (!h->child.ended() && !h->child.stopped()) {
            reused = true;
            return h;
        }
        discard(h);  // it died, or was stopped, while idle
    }
    reused = false;
    return start_helper(helper, kind, error);
}

void keep_helpers(DecodePool* p);

// Starts the keeper (the pool's lock not held), and has the exit stop it.
void start_keeper(DecodePool& p, bool hook) {
    if (hook) {
        on_shutdown([] {
            DecodePool& pool = decode_pool();
            std::thread keeper;
            {
                std::lock_guard<std::mutex> lock(pool.mu);
                pool.stopping = true;
                pool.wake.notify_all();
                keeper = std::move(pool.keeper_thread);
            }
            if (keeper.joinable()) keeper.join();
        });
    }
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        try {
            ended = std::exchange(p.keeper_thread, start_signal_free_thread([pp = &p] { keep_helpers(pp); }));
        } catch (const std::system_error&) {
            p.keeper = false;  // no thread to be had: the next release tries again
        }
    }
    // The one before, which found nothing idle and returns.
    if (ended.joinable()) ended.join();
}

// Puts a helper that answered cleanly among the idle ones for its idle
// time (or ends it when enough are idle).
void release(HelperProcess* h, double idle_seconds) {
    DecodePool& p = decode_pool();
    bool kept = false, keeper = false, hook = false;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        // A helper taken before a fork is the parent's: the child's pool
        // does not know it.
        auto& list = p.idle[h->kind];
        kept = p.live.count(h) != 0 && !p.stopping && idle_seconds > 0 && list.size() < kIdlePerKind;
        if (kept) {
            h->idle_until = Clock::now() + seconds_of(idle_seconds);
            list.push_back(h);
            if (h->idle_until < p.keeper_until) p.wake.notify_all();
            keeper = !std::exchange(p.keeper, true);
            hook = keeper && !std::exchange(p.stop_hooked, true);
        }
    }
    if (!kept) discard(h);
    else if (keeper) start_keeper(p, hook);
}

// The keeper's thread: ends the helpers idle past their time (and the free
// memfds with the last helper), until none is idle or the exit stops it.
void keep_helpers(DecodePool* p) {
    std::unique_lock<std::mutex> lock(p->mu);
    while (!p->stopping) {
        Clock::time_point now = Clock::now(), next = Clock::time_point::max();
        std::vector<HelperProcess*> ended;
        for (auto& [kind, list] : p->idle) {
            for (auto it = list.begin(); it != list.end();) {
                if ((*it)->idle_until <= now) {
                    ended.push_back(*it);
                    it = list.erase(it);
                } else {
                    next = std::min(next, (*it)->idle_until);
                    ++it;
                }
            }
        }
        if (!ended.empty()) {
            lock.unlock();
            for (HelperProcess* h : ended) discard(h);
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max()) break;
        p->keeper_until = next;
        p->wake.wait_until(lock, next);
        p->keeper_until = Clock::time_point::min();
    }
    p->keeper = false;
}

// ------------------------------------------------------------- one decode --

std::string helper_name(HelperProcess* h) { return "the decode helper " + std::to_string(h->child.pid()); }

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// `text` as valid UTF-8: a byte that starts no valid sequence becomes '?'.
std::string valid_utf8(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool ok = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
        if (ok && n > 1) {
            std::uint32_t cp = c & (0x7f >> n);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
            static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[n] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        }
        if (!ok) n = 1;
        out.append(ok ? text.substr(i, n) : std::string("?"));
        i += n;
    }
    return out;
}

// A failed decode that says `message`, then what the helper wrote to its
// standard error meanwhile, if anything.
DecodedImage failure(std::string message, HelperProcess* h = nullptr, DecodeStatus status = DecodeStatus::failed) {
    DecodedImage out;
    out.status = status;
    out.message = std::move(message);
    if (h != nullptr) {
        h->child.read_err();
        std::string said = h->child.take_err();
        std::size_t first = said.find_first_not_of(" \t\r\n"), last = said.find_last_not_of(" \t\r\n");
        if (first != std::string::npos)
            out.message += "; it wrote: " + valid_utf8(said.substr(first, last - first + 1));
    }
    return out;
}

bool send_request(HelperProcess* h, wire::Request req, int fd, int out_fd) {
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

enum class Wait { answered, gone, cancelled, late, stopped };

// Waits for the helper's answer (or its end) up to the deadline, watching
// the token, reading what it writes to its standard error, and looking
// whether it is stopped (seen so twice in a row: a stop of the whole
// process group, as at a terminal, stops this thread too before that).
Wait wait_answer(HelperProcess* h, const CancelToken& cancel, Clock::time_point deadline) {
    int stopped_looks = 0;
    Clock::time_point look = Clock::now() + kStopLook;
    for (;;) {
        if (cancel.cancelled()) return Wait::cancelled;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return Wait::late;
        if (now >= look) {
            stopped_looks = h->child.stopped() ? stopped_looks + 1 : 0;
            if (stopped_looks == 2) return Wait::stopped;
            look = now + kStopLook;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, look) - now).count();
        pollfd fds[3] = {{h->sock, POLLIN, 0}, {h->child.pidfd(), POLLIN, 0}, {h->child.err_fd(), POLLIN, 0}};
        int r = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait, 50)));
        if (r < 0 && errno != EINTR) return Wait::gone;
        if (r <= 0) continue;
        if (fds[2].revents != 0) h->child.read_err();
        // An answer is read before the end: a helper that answered and then
        // died still answered.
        if (fds[0].revents & POLLIN) return Wait::answered;
        if (fds[0].revents & (POLLHUP | POLLERR)) return Wait::gone;
        if (fds[1].revents != 0) {
            pollfd again{h->sock, POLLIN, 0};
            return ::poll(&again, 1, 0) == 1 && (again.revents & POLLIN) ? Wait::answered : Wait::gone;
        }
    }
}

// A signal that a decoder's crash on the bytes raises; any other ended the
// helper from outside (an operator, the kernel's out-of-memory killer, a
// supervisor's kill of the process group).
bool crash_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGFPE || sig == SIGILL || sig == SIGSYS ||
           sig == SIGTRAP;
}

// The outcome of a helper that ended without answering.  It is reaped here.
DecodedImage ended_without_answer(HelperProcess* h) {
    h->child.kill();
    int status = h->child.exit_status();
    if (status < 0 && crash_signal(-status)) {
        // A decoder crashed on the bytes: they are no image this decoder reads.
        DecodedImage out;
        out.status = DecodeStatus::not_an_image;
        return out;
    }
    if (status < 0)
        return failure(helper_name(h) + " was killed by signal " + std::to_string(-status) + " (" +
                           strsignal(-status) + ") before it answered",
                       h);
    return failure(helper_name(h) + " exited with status " + std::to_string(status), h);
}

// The outcome of a helper past the deadline, which is killed: a helper that
// never took the request gave no answer; one that did took longer than the
// decode may.
DecodedImage past_deadline(HelperProcess* h, const DecodeRequest& request) {
    int unread = 0;
    bool taken = ::ioctl(h->sock, SIOCOUTQ, &unread) == 0 && unread == 0;
    h->child.kill();
    std::string seconds = seconds_text(request.seconds);
    if (!taken)
        return failure(helper_name(h) + " gave no answer: it had not taken the request after " + seconds + " s", h);
    return failure("the decode took longer than the " + seconds + " s allowed for an image of at most " +
                       std::to_string(request.max_pixels) + " pixels",
                   h, DecodeStatus::timed_out);
}

// Why the answer `r` to `req`, with its pixels in a memfd of `memory` bytes,
// cannot be taken; empty when it holds together.
std::string answer_fault(const wire::Reply& r, const wire::Request& req, std::uint64_t memory) {
    auto status = static_cast<DecodeStatus>(r.status);
    if (status == DecodeStatus::not_an_image) return "";
    if (status == DecodeStatus::too_large) return r.rows < 0 || r.cols < 0 ? "a negative size" : "";
    if (status != DecodeStatus::ok) return "a status of no decode";
    if (r.rows <= 0 || r.cols <= 0) return "a size of no image";
    std::uint64_t area = static_cast<std::uint64_t>(r.rows) * static_cast<std::uint64_t>(r.cols), bytes;
    if (area > req.max_pixels) return "more pixels than the bound";
    if (r.channels < 1 || r.channels > 4) return "channels out of range";
    std::size_t item = wire::depth_bytes(r.depth);
    if (item == 0) return "a depth of no pixel type";
    if (r.dims != 3 && !(r.dims == 2 && r.channels == 1)) return "dims that do not match the channels";
    if (__builtin_mul_overflow(area, static_cast<std::uint64_t>(r.channels) * item, &bytes) || r.bytes != bytes)
        return "bytes that are not rows x cols x channels x item size";
    if (bytes > memory) return "more bytes than its memory holds";
    return "";
}

// The answer to a request whose pixels go to the memfd `out` (taken under
// `generation`), which the image keeps when there is one, else given back.
// `clean`: the helper may serve again.
DecodedImage receive(HelperProcess* h, const wire::Request& req, int out, std::uint64_t generation, bool& clean) {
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
    struct stat st;
    std::string fault = n != static_cast<ssize_t>(sizeof reply) || reply.magic != wire::kMagic ? "no answer of the wire"
                        : ::fstat(out, &st) != 0 ? std::string("an fstat failure: ") + std::strerror(errno)
                                                 : answer_fault(reply, req, static_cast<std::uint64_t>(st.st_size));
    if (!fault.empty()) {
        ::close(out);  // it may write there still: the memfd goes with it
        h->child.kill();
        return failure(helper_name(h) + " answered with " + fault + ": it was ended", h);
    }
    DecodedImage result;
    result.status = static_cast<DecodeStatus>(reply.status);
    clean = true;
    if (result.status != DecodeStatus::ok) {
        give_buffer(out, generation);
        result.rows = reply.rows;  // too large: the size it decoded to, when one was read
        result.cols = reply.cols;
        return result;
    }
    std::size_t bytes = reply.bytes;
    // The image's own view of the pixels: private, so that what the caller
    // writes stays the caller's (and a forked child's copy the child's).
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, out, 0);
    if (map == MAP_FAILED) {
        give_buffer(out, generation);
        return failure(std::string("the decode helper's pixels cannot be mapped: ") + std::strerror(errno));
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
    return result;
}

// The helper's answer to the request it was sent, its pixels in `out`; the
// helper goes back to the pool or is ended.
DecodedImage answer_of(HelperProcess* h, const DecodeHelper& helper, const DecodeRequest& request,
                       const wire::Request& req, int out, std::uint64_t generation, const CancelToken& cancel,
                       Clock::time_point deadline) {
    Wait w = wait_answer(h, cancel, deadline);
    if (w != Wait::answered) {
        // The helper may be writing there still: the memfd goes with it
        // (this copy is closed).
        ::close(out);
        DecodedImage result;
        if (w == Wait::cancelled) result.status = DecodeStatus::cancelled;
        else if (w == Wait::late) result = past_deadline(h, request);
        else if (w == Wait::gone) result = ended_without_answer(h);
        else {
            h->child.kill();
            result = failure(helper_name(h) + " was stopped (a signal, job control or a debugger) in the middle of "
                                              "the decode: it was ended",
                             h);
        }
        discard(h);  // killed (when not yet) and reaped
        return result;
    }
    bool clean = false;
    DecodedImage result = receive(h, req, out, generation, clean);
    if (clean) release(h, helper.idle_seconds);
    else discard(h);
    return result;
}

}  // namespace

double decode_seconds(std::uint64_t max_pixels, double seconds_per_megapixel) {
    if (std::isnan(seconds_per_megapixel) || seconds_per_megapixel < 0) seconds_per_megapixel = 0;
    return kDecodeStartSeconds + seconds_per_megapixel * (static_cast<double>(max_pixels) / 1e6);
}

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

DecodedImage decode_on_lane(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request,
                            const CancelToken& cancel) {
    const std::string kind = kind_of(helper);
    const Clock::time_point deadline =
        request.seconds > 0 ? Clock::now() + seconds_of(request.seconds) : Clock::time_point::max();
    wire::Request req{wire::kMagic, request.flags, request.max_pixels, size, request.width, request.height, 0, 0};
    // A helper kept idle may have gone meanwhile: a request it cannot take
    // goes to a new one, once.
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        std::string error;
        HelperProcess* h = acquire(helper, kind, reused, error);
        if (h == nullptr) return failure(std::move(error));
        std::uint64_t generation = 0;
        int out = take_buffer(generation);
        if (out < 0) {
            std::string why = std::strerror(errno);
            release(h, helper.idle_seconds);
            return failure("memfd: " + why);
        }
        h->child.take_err();  // what it wrote before is not this decode's
        if (send_request(h, req, fd, out))
            return answer_of(h, helper, request, req, out, generation, cancel, deadline);
        give_buffer(out, generation);
        bool retry = reused && attempt == 0;
        DecodedImage result = retry ? DecodedImage{} : ended_without_answer(h);
        discard(h);
        if (!retry) return result;
    }
}

DecodedImage bounded_decode_fd(const DecodeHelper& helper, int fd, std::size_t size, const DecodeRequest& request) {
    struct Waiting {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<DecodedImage> image;
        bool over = false;
    };
    auto waiting = std::make_shared<Waiting>();
    // Goes with the job, whether it ran or was dropped unrun (queued at the
    // interpreter's exit): the caller stops waiting then.
    std::shared_ptr<void> over(nullptr, [waiting](void*) {
        std::lock_guard<std::mutex> lock(waiting->mu);
        waiting->over = true;
        waiting->cv.notify_all();
    });
    auto flag = std::make_shared<std::atomic<bool>>(false);
    submit(
        [waiting, over, flag, helper, fd, size, request] {
            DecodedImage image = decode_on_lane(helper, fd, size, request, CancelToken(flag));
            std::lock_guard<std::mutex> lock(waiting->mu);
            waiting->image = std::move(image);
        },
        flag, Lane::decodes);
    over.reset();
    std::unique_lock<std::mutex> lock(waiting->mu);
    waiting->cv.wait(lock, [&] { return waiting->over; });
    if (waiting->image) return std::move(*waiting->image);
    return failure("the decode did not run: the interpreter is exiting");
}

void start_decode_helper(const DecodeHelper& helper) {
    submit(
        [helper] {
            const std::string kind = kind_of(helper);
            DecodePool& p = decode_pool();
            {
                std::lock_guard<std::mutex> lock(p.mu);
                auto it = p.idle.find(kind);
                if ((it != p.idle.end() && !it->second.empty()) || !p.starting_ahead.insert(kind).second) return;
            }
            std::string error;
            if (HelperProcess* h = start_helper(helper, kind, error)) release(h, helper.idle_seconds);
            std::lock_guard<std::mutex> lock(p.mu);  // idle by now: a later call sees it
            p.starting_ahead.erase(kind);
        },
        std::make_shared<std::atomic<bool>>(false), Lane::decodes);
}

std::vector<int> decode_helper_pids() {
    DecodePool& p = decode_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    std::vector<int> pids;
    for (HelperProcess* h : p.live) pids.push_back(h->child.pid());
    return pids;
}

void forget_parents_decode_helpers(DecodePool& p) {
    // The child closes its copies of the parent's helpers' sockets (so that
    // a helper still sees its client go when the parent goes) and of their
    // pipes, and forgets them without ending them (leaked: the parent's).
    auto* parents = new std::vector<HelperProcess*>(p.live.begin(), p.live.end());
    for (HelperProcess* h : *parents) {
        ::close(std::exchange(h->sock, -1));
        h->child.forget();
    }
    // The free memfds are the parent's helpers' too: the child closes its
    // copies, and images made before the fork give theirs back to nobody.
    for (int fd : p.free) ::close(fd);
    p.free.clear();
    p.idle.clear();
    p.live.clear();
    p.starting_ahead.clear();
    ++p.generation;
    // The parent's keeper does not run here (nor waits on the condition):
    // its handle is left as it is.
    new (&p.wake) std::condition_variable;
    new (&p.keeper_thread) std::thread;
    p.keeper_until = DecodePool::Clock::time_point::min();
    p.keeper = false;
    p.mu.unlock();
}

}  // namespace velto::core
