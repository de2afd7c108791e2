/*
 * Starts a child process, collects what it writes and reports its end, with a failed start
 * returned as an error number in the result. A run has three stages: the spawn with redirected
 * streams, a poll loop that lasts until both pipes are closed, and a wait loop that reaps the
 * child. Both loops look at the cancel token on every turn; a cancelled run kills the child and
 * returns the output gathered so far.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace velto::image {

namespace {

// A descriptor of -1 means closed or never opened, so the destructor closes just what is left on
// whichever return path is taken.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// Exit code 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two apart.
int wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts,
                          const core::CancelToken* cancel) {
    ProcessResult r;
    if (argv.empty()) {
        r.start_error = EINVAL;
        return r;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe out, err;
    // Close-on-exec keeps children started by other threads from inheriting the write ends, which
    // would hold back end of file here.
    if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
        r.start_error = errno;
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    // Actions run in the order added: this must follow the two dup2 steps, or the pipe ends would
    // be gone before they are copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask pass through exec, and Python ignores these two, so the
    // child gets the defaults back.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The error number is the return value here, not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent holds a write end, reading never reaches end of file and the loop below
    // would not finish.
    out.close_end(1);
    err.close_end(1);
    if (rc != 0) {
        r.start_error = rc;
        return r;
    }

    auto cancelled = [&] { return cancel != nullptr && cancel->cancelled(); };
    auto kill_and_reap = [&] {
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.cancelled = true;
    };

    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        if (cancelled()) {
            kill_and_reap();
            return r;
        }
        pollfd fds[2];
        int n = 0;
        for (Pipe* p : {&out, &err})
            if (p->fd[0] >= 0) fds[n++] = pollfd{p->fd[0], POLLIN, 0};
        // The 100 ms limit lets the token be seen even when the child prints nothing.
        int ready = poll(fds, n, 100);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n && ready > 0; ++i) {
            // A hang-up without data also needs the read: it returns 0, which closes the end and
            // drops it from the next poll.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Pipe& p = fds[i].fd == out.fd[0] ? out : err;
            bool keep = &p == &out ? opts.capture_out : opts.capture_err;
            // Output that is not kept is still read, since a full pipe would block the child.
            ssize_t got = read(p.fd[0], buf, sizeof buf);
            if (got > 0) {
                if (keep) (&p == &out ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                p.close_end(0);
            }
        }
    }
    // Both pipes closed: the child is ending (or closed them and goes on).
    for (;;) {
        int status = 0;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            r.exit_status = wait_status(status);
            return r;
        }
        if (w < 0 && errno != EINTR) return r;
        if (cancelled()) {
            kill_and_reap();
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velto::image
