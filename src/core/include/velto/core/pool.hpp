// Blocking C++ work off the event loop: one bounded pool of threads that
// never hold the GIL, with results delivered on the loop.
//
//   core::Coro extract(py::object archive) {
//       std::string path = core::str(archive);                  // GIL held
//       py::object n = co_await core::run_blocking<long>(
//           [path](const core::CancelToken& cancel) {            // pool, no GIL
//               return unpack(path, cancel);                      // may throw
//           },
//           [](long& count) { return py::int_(count); });         // loop, GIL
//       co_return n;
//   }
//
// Cancelling the awaiting task cancels the future at once and sets the
// token: the job should poll it and return soon (its result is dropped).
// With Cancel::Joined (run_blocking<T, Cancel::Joined>, or
// run_blocking<Cancel::Joined> for a job without a result) the cancellation
// is delivered only once the job has returned (a child process it ran is
// killed and reaped by then).
// A job reports a Python error by throwing core::JobError (or any
// std::exception, which becomes RuntimeError; std::bad_alloc MemoryError).
// An error that `convert` raises becomes the awaiting task's error too.
// Jobs must not touch Python objects: capture plain C++ data.
//
// The pool's threads never take the GIL, block every signal, and are
// joined at interpreter exit without the GIL: queued jobs are dropped then,
// and the tokens of running jobs turn first, so a job that polls its token
// (a child process, an extraction) ends soon rather than running on.
// A forked child starts with no pool threads and no queued jobs; it makes
// its own threads when it submits work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "velto/core/waker.hpp"

namespace velto::core {

namespace py = pybind11;

// Seen by a running job: set once its awaiting future was cancelled.
class CancelToken {
public:
    explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    bool cancelled() const { return flag_->load(std::memory_order_acquire); }
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A Python error made in a job: `type` is a Python exception type that
// outlives the job (a builtin such as PyExc_OSError, or one held by a
// module).  It is raised as type(message) on the loop thread.
struct JobError : std::exception {
    JobError(PyObject* type, std::string message) : type(type), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    PyObject* type;
    std::string message;
};

// Runs `job` on the pool.  Any thread, no GIL needed.  What the job
// captured is destroyed on the pool thread: it must hold no Python object
// (a PyRef is fine).
void submit(std::function<void()> job);
// The same, for a job that watches `cancel`: the pool turns it when the
// interpreter exits while the job runs (or is about to run).
void submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> cancel);

// When a cancellation of the awaiting task reaches it: at once, or only
// once the job has returned, so that the caller knows the work has stopped
// (a killed child is reaped) before the CancelledError goes on.
enum class Cancel { AtOnce, Joined };

// The awaitable of a pool job; see the top of this file.  GIL held, inside a
// running loop.  `convert` runs on the loop thread with the GIL held.
py::object run_blocking_erased(std::function<void(const CancelToken&)> job, std::function<py::object()> convert,
                               Cancel when);

template <class T, Cancel When = Cancel::AtOnce, class Job, class Convert>
py::object run_blocking(Job job, Convert convert) {
    auto result = std::make_shared<std::optional<T>>();
    return run_blocking_erased(
        [result, job = std::move(job)](const CancelToken& cancel) { result->emplace(job(cancel)); },
        [result, convert = std::move(convert)]() -> py::object { return convert(**result); }, When);
}

// A job without a result: the future's result is None.
template <Cancel When = Cancel::AtOnce, class Job>
py::object run_blocking(Job job) {
    return run_blocking_erased(std::function<void(const CancelToken&)>(std::move(job)),
                               [] { return py::object(py::none()); }, When);
}

// Keeps fork() out of calls that hold a lock of the C library which a forked
// child would need, and would find taken for good (only the forking thread
// goes on in the child).  libzip, for one, converts every member's DOS time
// with mktime, which holds the C library's time-zone lock: a child forked
// then blocks in its first time call (localtime, mktime, strftime ...).
//
// A job passes the gate around such calls (many at once); a fork closes it
// in its prepare hook (inside fork()): it waits until no job is inside, and
// jobs that come meanwhile wait until the fork is done, so a stream of jobs
// cannot hold a fork off.  Inside the gate a job must not wait for the GIL
// or for anything a forking thread may hold (a lock a fork hook takes), nor
// fork, nor pass the gate again; nor may it come to the gate holding such a
// lock.  A forked child finds the gate open and empty.
//
//   ForkGate* gate = new ForkGate;                 // at module import, GIL held
//   zip_t* z = gate->pass([&] { return zip_open(path, ZIP_RDONLY, &code); });
class ForkGate {
public:
    // Registers the gate's fork hooks (at_fork): GIL held.  The gate must
    // live as long as the process.
    ForkGate();
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;

    // Runs `fn` inside the gate and returns what it returns.  Any thread;
    // it may wait for a fork to be done.
    template <class Fn>
    decltype(auto) pass(Fn&& fn) {
        enter();
        struct Leave {
            ForkGate* gate;
            ~Leave() { gate->leave(); }
        } leave{this};
        return std::forward<Fn>(fn)();
    }

private:
    void enter();
    void leave();
    void close_for_fork();  // prepare: returns with mu_ held, no job inside
    void open_after_fork();  // parent
    void reset_in_child();   // child

    std::mutex mu_;
    std::condition_variable opened_;  // jobs waiting for forks to be done
    std::condition_variable emptied_;  // forks waiting for the jobs inside
    int inside_ = 0;
    int forks_ = 0;  // forks waiting or under way
};

}  // namespace velto::core
