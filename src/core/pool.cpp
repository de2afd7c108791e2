#include "velto/core/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "velto/core/coroutine.hpp"

namespace velto::core {

// The process-wide pool lives in the core's shared state (see waker.cpp).
struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
    // Jobs block (child processes, archives) as often as they compute (OCR),
    // so a small machine still gets a few threads.
    std::size_t limit = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
};

Pool& shared_pool();
std::thread start_signal_free_thread(std::function<void()> fn);
void fail_future(py::handle fut);

namespace {

// Pool threads never take the GIL and block every signal (they are started
// with all signals blocked).
void pool_thread(Pool* p) {
    std::unique_lock<std::mutex> lock(p->mu);
    for (;;) {
        ++p->idle;
        p->cv.wait(lock, [p] { return p->stopping || !p->jobs.empty(); });
        --p->idle;
        if (p->jobs.empty()) return;  // stopping
        std::function<void()> job = std::move(p->jobs.front());
        p->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports through its future; nothing may escape.
        }
        job = nullptr;  // what it captured dies before the thread waits again
        lock.lock();
    }
}

}  // namespace

Pool* new_pool() { return new Pool; }
void lock_pool(Pool& p) { p.mu.lock(); }
void unlock_pool(Pool& p) { p.mu.unlock(); }

void submit(std::function<void()> job) {
    Pool& p = shared_pool();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.stopping) return;  // at exit: dropped
        p.jobs.push_back(std::move(job));
        if (p.idle < p.jobs.size() && p.threads.size() < p.limit)
            p.threads.push_back(start_signal_free_thread([pp = &p] { pool_thread(pp); }));
    }
    p.cv.notify_one();
}

// Stops the pool at interpreter exit (no GIL): queued jobs are dropped,
// running ones are waited for.
void stop_pool(Pool& p) {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.stopping = true;
        threads.swap(p.threads);
        dropped.swap(p.jobs);
    }
    p.cv.notify_all();
    for (auto& t : threads) t.join();
    // Dropped jobs may hold references: they go through release_later.
}

namespace {

py::object start_job(std::function<void(const CancelToken&)> job, std::function<py::object()> convert,
                     std::shared_ptr<Completion>* ended) {
    LoopFuture lf = LoopFuture::create();
    std::shared_ptr<Completion> ended_c = ended != nullptr ? *ended : nullptr;
    live_add(Live::jobs, 1);
    submit([c = lf.completion(), ended_c, job = std::move(job), convert = std::move(convert)]() mutable {
        CancelToken token(c->cancel_flag());
        std::exception_ptr err;
        if (!token.cancelled()) {
            try {
                job(token);
            } catch (...) {
                err = std::current_exception();
            }
        }
        job = nullptr;  // the job's own state is gone before anyone hears of its end
        // The converter goes to the loop whatever happens: it is run, or
        // dropped there, with the GIL held.  An error it raises (a failed
        // cast, a MemoryError) becomes the future's exception.
        // `err` moves along: the exception object is let go on the loop
        // thread only.
        c->post([err = std::move(err), convert = std::move(convert)](py::handle fut) {
            if (err) std::rethrow_exception(err);
            fut.attr("set_result")(convert());
        });
        if (ended_c) ended_c->post([](py::handle fut) { fut.attr("set_result")(py::none()); });
        live_add(Live::jobs, -1);
    });
    return lf.future();
}

// Awaits the job's future; when it is cancelled, waits (shielded, through
// further cancellations) until the job has returned, then lets the
// cancellation go on.
Coro await_joined(py::object fut, py::object ended) {
    std::exception_ptr pending;
    try {
        py::object r = co_await fut;
        co_return r;
    } catch (py::error_already_set& e) {
        if (!is_cancelled(e)) throw;
        pending = std::current_exception();
    }
    py::object shield = py::module_::import("asyncio").attr("shield");
    while (!ended.attr("done")().cast<bool>()) {
        try {
            co_await shield(ended);
        } catch (py::error_already_set& e) {
            if (!is_cancelled(e)) throw;
        }
    }
    std::rethrow_exception(pending);
}

}  // namespace

py::object run_blocking_erased(std::function<void(const CancelToken&)> job, std::function<py::object()> convert) {
    return start_job(std::move(job), std::move(convert), nullptr);
}

py::object run_blocking_joined_erased(std::function<void(const CancelToken&)> job,
                                      std::function<py::object()> convert) {
    LoopFuture ended = LoopFuture::create();
    std::shared_ptr<Completion> ended_c = ended.completion();
    py::object fut = start_job(std::move(job), std::move(convert), &ended_c);
    return await_joined(fut, ended.future()).named("run_blocking").to_python();
}

}  // namespace velto::core
