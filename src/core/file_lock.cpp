#include "velto/core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "velto/core/lifecycle.hpp"
#include "velto/core/python.hpp"

namespace velto::core {

FileLock::FileLock(std::string path, int open_flags) : path_(std::move(path)), open_flags_(open_flags) {}

bool FileLock::ours() const {
    return generation_ == lock_registry().generation.load(std::memory_order_relaxed);
}

int FileLock::try_take() {
    if (fd_ >= 0 && !ours()) {
        // Opened by the parent of this forked child: the fork hook closed
        // the child's copy, and the number may name another file by now.
        fd_ = -1;
        held_ = false;
        created_ = false;
    }
    if (fd_ < 0) {
        // Opened and listed at once, for the fork hook (see LockRegistry).
        LockRegistry& registry = lock_registry();
        std::lock_guard<std::mutex> guard(registry.mu);
        int flags = O_RDWR | O_CLOEXEC | open_flags_;
        int fd = ::open(path_.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0666);
            if (fd < 0 && errno == EEXIST) return 0;  // made meanwhile: look again
            created_ = fd >= 0;
        }
        if (fd < 0) return -1;
        try {
            registry.fds.insert(fd);
        } catch (...) {
            ::close(fd);
            created_ = false;
            throw;
        }
        fd_ = fd;
        generation_ = registry.generation.load(std::memory_order_relaxed);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
    }
    // The file we locked must still be the one at the path (a holder that
    // removed it as it let go leaves our lock on a lost file).
    struct stat mine, there;
    if (::fstat(fd_, &mine) != 0 || ::stat(path_.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
        mine.st_dev != there.st_dev) {
        close_descriptor();
        created_ = false;
        return 0;
    }
    held_ = true;
    return 1;
}

void FileLock::release(Remove remove) {
    if (fd_ < 0) return;
    if (!ours()) {
        // The parent's lock, in a forked child: its descriptor is closed
        // already, and the file is the parent's to remove.
        fd_ = -1;
        held_ = false;
        return;
    }
    if (held_ && remove != Remove::never) {
        struct stat st;
        if (remove == Remove::always || (::fstat(fd_, &st) == 0 && st.st_size == 0)) ::unlink(path_.c_str());
    }
    close_descriptor();
}

// Unlocked, then closed: the lock goes even while a copy of the descriptor
// lives on elsewhere (a child process being started with vfork or
// posix_spawn, which run no fork hooks, holds one until its exec).
void FileLock::close_descriptor() {
    LockRegistry& registry = lock_registry();
    {
        std::lock_guard<std::mutex> guard(registry.mu);
        registry.fds.erase(fd_);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    fd_ = -1;
    held_ = false;
}

Coro take_lock(std::shared_ptr<FileLock> lock, py::object name) {
    for (;;) {
        int taken = lock->try_take();
        if (taken > 0) break;
        if (taken < 0) raise_os_error(errno, name);
        py::object pause = sleep(0.05);
        co_await pause;
    }
    co_return py::none();
}

}  // namespace velto::core
