#include "velto/core/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "velto/core/python.hpp"

extern char** environ;

namespace velto::core {

namespace {

bool executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
    size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string path(n, '\0');
    confstr(_CS_PATH, path.data(), n);
    path.resize(n - 1);
    return path;
}

const char* path_of(const std::vector<std::string>& env, std::string& storage) {
    for (const auto& entry : env) {
        if (entry.compare(0, 5, "PATH=") == 0) {
            storage = entry.substr(5);
            return storage.c_str();
        }
    }
    return nullptr;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// EINVAL for an empty argv or one with an argument holding a NUL (it would
// be cut short at it); else 0.
int invalid_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) return EINVAL;
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return EINVAL;
    return 0;
}

// The file to execute for argv[0] `name`: `name` itself when it holds a '/'
// (exec reports what is wrong with it), else its first match on the search
// path (the PATH of `opts.env` when one is given); 0 or ENOENT.
int locate_program(const std::string& name, const ProcessOptions& opts, std::string& program) {
    if (name.find('/') != std::string::npos) {
        program = name;
        return 0;
    }
    std::string path_storage;
    const char* search = opts.env ? path_of(*opts.env, path_storage) : std::getenv("PATH");
    std::optional<std::string> found = find_program(name, search);
    if (!found) return ENOENT;
    program = std::move(*found);
    return 0;
}

// The pipes of the captured streams, each with [0] the parent's reading end
// and [1] the child's writing end (-1: none); what is still open when it
// goes is closed.
struct CapturePipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    ~CapturePipes() {
        for (int* p : {out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }

    // The pipes `opts` asks for; 0 or the errno of the one that failed.
    int open(const ProcessOptions& opts) {
        if (opts.out == Stream::capture && pipe2(out, O_CLOEXEC) != 0) return errno;
        if (opts.err == Stream::capture && pipe2(err, O_CLOEXEC) != 0) return errno;
        return 0;
    }

    // Once the child was started with them (or could not be).
    void close_child_ends() {
        close_fd(out[1]);
        close_fd(err[1]);
    }
};

// What the child starts with besides its program and arguments: its
// standard streams, no other descriptor, the default signal state.  Each
// set-up call is checked: a child started without the stream or the signal
// state asked for would be a child nobody asked for.
class SpawnSetup {
public:
    ~SpawnSetup() {
        if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
        if (attr_made_) posix_spawnattr_destroy(&attr_);
    }

    // 0, or the error of the first call that failed.
    int prepare(const ProcessOptions& opts, const CapturePipes& pipes) {
        int rc = set_streams(opts, pipes);
        if (rc == 0) rc = set_signals();
        return rc;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attr_; }

private:
    int set_streams(const ProcessOptions& opts, const CapturePipes& pipes) {
        int rc = posix_spawn_file_actions_init(&actions_);
        if (rc != 0) return rc;
        actions_made_ = true;
        auto step = [&rc](int r) {
            if (rc == 0) rc = r;
        };
        if (opts.in != Stream::inherit)
            step(posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        if (opts.out == Stream::capture) step(posix_spawn_file_actions_adddup2(&actions_, pipes.out[1], STDOUT_FILENO));
        if (opts.out == Stream::discard)
            step(posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        if (opts.err == Stream::capture) step(posix_spawn_file_actions_adddup2(&actions_, pipes.err[1], STDERR_FILENO));
        if (opts.err == Stream::discard)
            step(posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        // The descriptor the child is given (it may not be 0 to 2): dup2
        // makes the copy inheritable.
        if (opts.pass_fd > STDERR_FILENO) step(posix_spawn_file_actions_adddup2(&actions_, opts.pass_fd, 3));
        // Descriptors that other parts of the process left inheritable
        // (sockets, pipes, another child's pipes) would otherwise stay open
        // for as long as the child lives.
        step(posix_spawn_file_actions_addclosefrom_np(&actions_, opts.pass_fd > STDERR_FILENO ? 4 : 3));
        return rc;
    }

    // The interpreter ignores SIGPIPE, and threads of the pool block every
    // signal: the child starts with the defaults.
    int set_signals() {
        int rc = posix_spawnattr_init(&attr_);
        if (rc != 0) return rc;
        attr_made_ = true;
        auto step = [&rc](int r) {
            if (rc == 0) rc = r;
        };
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        sigemptyset(&empty);
        step(posix_spawnattr_setsigdefault(&attr_, &defaults));
        step(posix_spawnattr_setsigmask(&attr_, &empty));
        step(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
        return rc;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_made_ = false;
    bool attr_made_ = false;
};

// The null-terminated array of C strings that exec takes; the strings stay
// owned by `items`.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts `program` with `argv`, the environment of `opts` (else this
// process's) and the set-up it asks for; 0 (and `pid`) or the error.
// Everything the child is given is made here, in the parent: the child runs
// nothing but posix_spawn's own code up to the exec.
int spawn(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& opts,
          const CapturePipes& pipes, pid_t& pid) {
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = opts.env ? c_strings(*opts.env) : std::vector<char*>();
    SpawnSetup setup;
    int rc = setup.prepare(opts, pipes);
    if (rc != 0) return rc;
    return posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), args.data(),
                       opts.env ? envp.data() : environ);
}

// The children's list (process.hpp).  A child is listed from its start
// until its owner reaps it; the exit's sweep takes the children it finds
// there off the list and reaps them itself, so the owner must ask the list
// before each wait for its child and each signal to it: a pid that is no
// longer listed may belong to another process by then.
bool unlist(ChildRegistry& r, pid_t pid) {
    auto it = std::find(r.pids.begin(), r.pids.end(), pid);
    if (it == r.pids.end()) return false;
    r.pids.erase(it);
    r.alone.erase(std::remove(r.alone.begin(), r.alone.end(), pid), r.alone.end());
    return true;
}

bool listed(const ChildRegistry& r, pid_t pid) { return std::find(r.pids.begin(), r.pids.end(), pid) != r.pids.end(); }

// The children of `pid`, as /proc lists them by its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream list(tasks + "/" + e->d_name + "/children");
        for (pid_t child; list >> child;) out.push_back(child);
    }
    ::closedir(dir);
    return out;
}

// The state letter of `pid` (R, S, D, T, t, Z...), '\0' when it is gone.
// Read with plain calls: it is asked before each decode of a kept helper.
char process_state(pid_t pid) {
    char path[40], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '\0';
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // The name in parentheses (15 bytes at most) may hold a ')' too: the
    // last one ends it.
    const char* end = n > 0 ? static_cast<const char*>(::memrchr(text, ')', static_cast<std::size_t>(n))) : nullptr;
    if (end == nullptr || end + 2 >= text + n) return '\0';
    return end[2];
}

// True once `pid` is stopped, a zombie or gone.
bool halted(pid_t pid) {
    char state = process_state(pid);
    return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == '\0';
}

// Kills `root` and every process below it (a shell's own children).  Each
// is stopped before its children are read, so none of them starts another
// behind the sweep's back; then all are killed, the lowest first, so that
// every one is still held by its stopped parent (its pid its own) when it is
// signalled.  `root` is a child of ours, not yet reaped.
void kill_tree(pid_t root) {
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        ::kill(found[i], SIGSTOP);
        // A process stops once it runs again; one asleep in the kernel
        // (uninterruptible) may take long: it is not waited for past 100 ms.
        for (int tries = 0; tries < 100 && !halted(found[i]); ++tries) ::usleep(1000);
        for (pid_t child : children_of(found[i])) found.push_back(child);
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) ::kill(*it, SIGKILL);
}

// One child between its start and its reaping.
class Child {
public:
    ~Child() {
        close_fd(out_);
        close_fd(err_);
        close_fd(pidfd_);
        if (pid_ > 0 && !reaped_) kill_and_reap();
    }

    // False (with result.start_error set) when nothing started.
    bool start(const std::vector<std::string>& argv, const ProcessOptions& opts, ProcessResult& result) {
        result_ = &result;
        std::string program;
        CapturePipes pipes;
        pid_t pid = -1;
        int rc = invalid_argv(argv);
        if (rc == 0) rc = locate_program(argv[0], opts, program);
        if (rc == 0) rc = pipes.open(opts);
        if (rc == 0) {
            // Started and listed in one step: the exit's sweep never misses it.
            ChildRegistry& r = child_registry();
            std::lock_guard<std::mutex> lock(r.mu);
            rc = r.closed ? ECANCELED : spawn(program, argv, opts, pipes, pid);
            if (rc == 0) r.pids.push_back(pid);
            if (rc == 0 && opts.alone) r.alone.push_back(pid);
        }
        pipes.close_child_ends();
        if (rc != 0) {
            result.start_error = rc;
            return false;
        }
        adopt(pid, opts, pipes);
        return true;
    }

    // Waits up to `timeout_ms` (-1: no bound) for output or the child's end.
    // True once the child is reaped and its captured streams are read to
    // their ends; false on time-out or a signal.
    bool wait_some(int timeout_ms) {
        if (finished()) return true;
        pollfd fds[3];
        int n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        bool watch_exit = !reaped_ && pidfd_ >= 0;
        if (watch_exit) fds[n++] = {pidfd_, POLLIN, 0};
        int wait = timeout_ms;
        if (!reaped_ && pidfd_ < 0) {
            // No process descriptor (an old kernel): look at the child now
            // and then, more rarely as it keeps running.
            wait = timeout_ms < 0 ? backoff_ms_ : std::min(timeout_ms, backoff_ms_);
            backoff_ms_ = std::min(backoff_ms_ * 2, 50);
        }
        int r = n > 0 ? ::poll(fds, static_cast<nfds_t>(n), wait) : ::poll(nullptr, 0, wait);
        if (r < 0 && errno != EINTR) r = 0;
        if (r < 0) return false;  // a signal: let the caller look at it
        for (int i = 0; i < n && r > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_) drain(out_, result_->out, out_tail_);
            else if (fds[i].fd == err_) drain(err_, result_->err, err_tail_);
        }
        if (!reaped_) try_reap();
        return finished();
    }

    // Kills and reaps the child; what it wrote to a captured stream before
    // it ended is read (as far as it comes without waiting) before the
    // pipes close.
    void kill_and_reap() {
        if (pid_ > 0 && !reaped_) end_and_reap();
        read_left();
        close_fd(out_);
        close_fd(err_);
    }

    // Closes this process's copies of the child's descriptors, nothing
    // more: in a forked process, for a child of the parent.
    void forget() {
        close_fd(out_);
        close_fd(err_);
        close_fd(pidfd_);
        reaped_ = true;
    }

private:
    // The started child and the reading ends of its pipes, kept until it is
    // reaped.
    void adopt(pid_t pid, const ProcessOptions& opts, CapturePipes& pipes) {
        pid_ = pid;
        alone_ = opts.alone;
        out_tail_ = opts.out_tail;
        err_tail_ = opts.err_tail;
        out_ = std::exchange(pipes.out[0], -1);
        err_ = std::exchange(pipes.err[0], -1);
        pidfd_ = open_pidfd(pid);
    }

    void end_and_reap() {
        {
            ChildRegistry& r = child_registry();
            std::lock_guard<std::mutex> lock(r.mu);
            if (!unlist(r, pid_)) {
                ended_at_exit();
                return;
            }
        }
        // Once the exit has begun, with what runs below it: the exit's
        // sweep is done by then and would not see it.
        if (shutting_down() && !alone_) kill_tree(pid_);
        else ::kill(pid_, SIGKILL);
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid_, &status, 0);
        } while (w < 0 && errno == EINTR);
        reaped_ = true;
        if (w == pid_) record(status);
        close_fd(pidfd_);
    }

public:
    bool finished() const { return reaped_ && out_ < 0 && err_ < 0; }
    bool reaped() const { return reaped_; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    int err_fd() const { return err_; }

    // Reads what the captured streams hold now, without waiting: a few
    // reads at most (a process below the child may still be writing).
    void read_left() {
        for (int round = 0; round < 16 && (out_ >= 0 || err_ >= 0); ++round) {
            pollfd fds[2];
            int n = 0;
            if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
            if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
            if (::poll(fds, static_cast<nfds_t>(n), 0) <= 0) return;
            for (int i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == out_) drain(out_, result_->out, out_tail_);
                else drain(err_, result_->err, err_tail_);
            }
        }
    }

private:

    void drain(int& fd, std::string& into, std::size_t tail) {
        char buf[65536];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            std::size_t n = static_cast<std::size_t>(got);
            if (tail == 0) return;
            if (n >= tail) {
                into.assign(buf + (n - tail), tail);
                return;
            }
            into.append(buf, n);
            // Trimmed once it holds twice the tail, so each byte moves at
            // most once or twice.
            if (into.size() > 2 * tail) into.erase(0, into.size() - tail);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            if (into.size() > tail) into.erase(0, into.size() - tail);
            close_fd(fd);
        }
    }

    void try_reap() {
        int status = 0;
        pid_t w;
        {
            ChildRegistry& r = child_registry();
            std::lock_guard<std::mutex> lock(r.mu);
            if (!listed(r, pid_)) {
                ended_at_exit();
                return;
            }
            w = ::waitpid(pid_, &status, WNOHANG);
            if (w == 0) return;
            if (w < 0 && errno == EINTR) return;
            unlist(r, pid_);
        }
        reaped_ = true;  // or reaped elsewhere (ECHILD): the status is unknown
        close_fd(pidfd_);
        if (w == pid_) record(status);
    }

    // The exit's sweep took the child: it kills and reaps it.
    void ended_at_exit() {
        reaped_ = true;
        result_->exit_status = -SIGKILL;
        close_fd(pidfd_);
    }

    void record(int status) {
        if (WIFEXITED(status)) result_->exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result_->exit_status = -WTERMSIG(status);
    }

    ProcessResult* result_ = nullptr;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, pidfd_ = -1;
    bool reaped_ = false;
    bool alone_ = false;  // starts no process: ended outright
    int backoff_ms_ = 1;
    std::size_t out_tail_ = static_cast<std::size_t>(-1), err_tail_ = static_cast<std::size_t>(-1);
};

}  // namespace

void end_children(bool last) {
    std::vector<pid_t> pids, alone;
    {
        ChildRegistry& r = child_registry();
        std::lock_guard<std::mutex> lock(r.mu);
        pids.swap(r.pids);
        alone.swap(r.alone);
        r.closed = r.closed || last;
    }
    // A child that starts no process is killed outright: were this process
    // killed between a stop and the kill, the child would stay stopped.
    for (pid_t pid : pids) {
        if (std::find(alone.begin(), alone.end(), pid) != alone.end()) ::kill(pid, SIGKILL);
        else kill_tree(pid);
    }
    for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::string> find_program(const std::string& name, const char* search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (executable_file(name)) return name;
        return std::nullopt;
    }
    std::string path = search_path != nullptr ? std::string(search_path) : default_search_path();
    if (path.empty()) return std::nullopt;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

std::optional<std::string> find_program(const std::string& name) { return find_program(name, std::getenv("PATH")); }

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts, const CancelToken* cancel) {
    ProcessResult result;
    if (cancel != nullptr && cancel->cancelled()) {
        result.cancelled = true;
        return result;
    }
    Child child;
    if (!child.start(argv, opts, result)) return result;
    while (!child.wait_some(cancel != nullptr ? 50 : -1)) {
        if (cancel != nullptr && cancel->cancelled()) {
            child.kill_and_reap();
            result.cancelled = true;
            break;
        }
    }
    return result;
}

struct ChildProcess::Impl {
    Child child;
    ProcessResult result;
    bool started = false;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() { delete impl_; }  // Child's destructor kills and reaps

bool ChildProcess::start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ProcessOptions own = opts;
    // Nobody reads the standard output of a child that runs beside its owner.
    if (own.out == Stream::capture) own.out = Stream::discard;
    // Descriptor 3 of the child is made from it: one that is 3 already would
    // keep its close-on-exec flag through dup2, so a copy is passed.
    int copy = -1;
    if (own.pass_fd == 3) {
        copy = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
        if (copy < 0) {
            impl_->result.start_error = errno;
            return false;
        }
        own.pass_fd = copy;
    }
    impl_->started = impl_->child.start(argv, own, impl_->result);
    if (copy >= 0) ::close(copy);
    return impl_->started;
}

int ChildProcess::start_error() const { return impl_->result.start_error; }
pid_t ChildProcess::pid() const { return impl_->child.pid(); }
int ChildProcess::pidfd() const { return impl_->child.pidfd(); }

bool ChildProcess::ended() {
    if (!impl_->started) return true;
    impl_->child.wait_some(0);
    return impl_->child.reaped();
}

bool ChildProcess::stopped() const {
    if (!impl_->started || impl_->child.reaped()) return false;
    char state = process_state(impl_->child.pid());
    return state == 'T' || state == 't';
}

void ChildProcess::kill() {
    if (impl_->started) impl_->child.kill_and_reap();
}

int ChildProcess::exit_status() const { return impl_->result.exit_status; }

int ChildProcess::err_fd() const { return impl_->started ? impl_->child.err_fd() : -1; }

void ChildProcess::read_err() {
    if (impl_->started) impl_->child.read_left();
}

std::string ChildProcess::take_err() { return std::exchange(impl_->result.err, std::string()); }

void ChildProcess::forget() {
    if (impl_->started) impl_->child.forget();
}

void check_arguments(const std::vector<std::string>& argv) {
    // An argument holding a NUL would be cut short at it, and the child would
    // run something other than what it was given.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

ProcessResult run_process_interruptible(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    check_arguments(argv);
    ProcessResult result;
    Child child;
    bool started;
    {
        gil_release nogil;
        started = child.start(argv, opts, result);
    }
    if (!started) return result;
    for (;;) {
        bool done;
        {
            gil_release nogil;
            done = child.wait_some(50);
        }
        if (done) break;
        if (PyErr_CheckSignals() < 0) {
            {
                gil_release nogil;
                child.kill_and_reap();
            }
            throw py::error_already_set();
        }
    }
    return result;
}

std::vector<std::string> arguments(py::handle values) {
    std::vector<std::string> out;
    for (py::handle v : values) out.push_back(fs_bytes(v));
    return out;
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace velto::core
