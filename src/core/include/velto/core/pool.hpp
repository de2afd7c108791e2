// Blocking C++ work off the event loop: one bounded pool of threads that
// never hold the GIL, with results delivered on the loop.
//
//   core::Coro extract(py::object archive) {
//       std::string path = core::str(archive);                  // GIL held
//       auto job = [path](const core::CancelToken& cancel) {    // pool, no GIL
//           return unpack(path, cancel);                         // may throw
//       };
//       py::object n = co_await core::run_blocking<long>(
//           std::move(job), [](long& count) { return py::int_(count); });  // loop, GIL
//       co_return n;
//   }
//
// (The job is a named local: see the top of coroutine.hpp.)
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
//
// Work that waits long on another process and comes in bursts has a lane of
// its own, a pool of a few threads beside the shared one: the bounded
// decodes (bounded_decode.hpp), whose lane holds as many threads as decodes
// may run at once.  A decode that waits its turn holds no thread, and
// decodes waiting on their helpers never keep the shared pool's jobs
// waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

// The pools of blocking work: the shared one, and the bounded decodes' lane.
enum class Lane { shared, decodes };

// Runs `job` on the pool.  Any thread, no GIL needed.  What the job
// captured is destroyed on the pool thread: it must hold no Python object
// (a PyRef is fine).
void submit(std::function<void()> job);
// The same, for a job that watches `cancel`: the pool turns it when the
// interpreter exits while the job runs (or is about to run).  A job that
// is dropped instead (queued at the exit) is destroyed without running.
void submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> cancel, Lane lane = Lane::shared);

// When a cancellation of the awaiting task reaches it: at once, or only
// once the job has returned, so that the caller knows the work has stopped
// (a killed child is reaped) before the CancelledError goes on.
enum class Cancel { AtOnce, Joined };

// The awaitable of a pool job; see the top of this file.  GIL held, inside a
// running loop.  `convert` runs on the loop thread with the GIL held.
py::object run_blocking_erased(std::function<void(const CancelToken&)> job, std::function<py::object()> convert,
                               Cancel when, Lane lane = Lane::shared);

template <class T, Cancel When = Cancel::AtOnce, Lane On = Lane::shared, class Job, class Convert>
py::object run_blocking(Job job, Convert convert) {
    auto result = std::make_shared<std::optional<T>>();
    return run_blocking_erased(
        [result, job = std::move(job)](const CancelToken& cancel) { result->emplace(job(cancel)); },
        [result, convert = std::move(convert)]() -> py::object { return convert(**result); }, When, On);
}

// A job without a result: the future's result is None.
template <Cancel When = Cancel::AtOnce, class Job>
py::object run_blocking(Job job) {
    return run_blocking_erased(std::function<void(const CancelToken&)>(std::move(job)),
                               [] { return py::object(py::none()); }, When);
}

}  // namespace velto::core
