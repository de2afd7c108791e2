// An advisory lock (flock) on a file, seen by other processes too: one
// holder at a time, the others wait on their loop and try again.
//
//   auto lock = std::make_shared<core::FileLock>(path);  // nothing opened yet
//   core::Coro taking = core::take_lock(lock, name);    // waits on the loop
//   co_await std::move(taking);
//   ...                                                 // held
//   lock->release(core::FileLock::Remove::always);      // or when destroyed
//
// The lock belongs to the open file description, which a forked child
// shares with its parent.  So a child holds none of its parent's locks:
// the core's fork hook closes the child's copies of the descriptors of
// every FileLock (never unlocking them, which would let the parent's lock
// go too), and a FileLock that the child inherited is inert there: it
// neither uses, unlocks, closes nor removes anything of the parent's; a
// later take in the child opens the file anew.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "velto/core/coroutine.hpp"

namespace velto::core {

namespace py = pybind11;

class FileLock {
public:
    // `path` (bytes, as the file system takes it) is made when it does not
    // exist.  `open_flags` are added to the opening's (O_NOFOLLOW: a
    // symbolic link there is an error).
    explicit FileLock(std::string path, int open_flags = 0);
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One try, GIL held or not: 1 held, 0 held by someone else (try again),
    // -1 an error (errno set).  Held means held on the file that is at the
    // path now: a holder that removed the file as it let go leaves the
    // waiters' descriptors on a lost file, and they open the path anew.
    int try_take();
    bool held() const { return held_ && ours(); }
    // This lock made the file it holds (there was none at the path).
    bool created() const { return created_; }

    enum class Remove {
        never,
        always,    // the holder removes the file as it lets go
        if_empty,  // ... when it holds nothing
    };
    // Lets the lock go: removes the file first as asked (only when held),
    // then unlocks and closes.  In a forked child, for a lock the parent
    // opened: nothing.
    void release(Remove remove = Remove::never);

private:
    // The descriptor was opened in this process (no fork since).
    bool ours() const;
    void close_descriptor();

    std::string path_;
    int open_flags_;
    int fd_ = -1;
    std::uint64_t generation_ = 0;
    bool held_ = false;
    bool created_ = false;
};

// Waits on the running loop until `lock` is held, trying again every 50
// ms (a cancellation of the awaiting task lands meanwhile).  An error
// raises OSError(errno, name).  GIL held, inside a running loop.
Coro take_lock(std::shared_ptr<FileLock> lock, py::object name);

}  // namespace velto::core
