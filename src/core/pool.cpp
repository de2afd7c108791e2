#include "velto/core/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "velto/core/bounded_decode.hpp"
#include "velto/core/coroutine.hpp"
#include "velto/core/lifecycle.hpp"

namespace velto::core {

// The process-wide pool lives in the core's shared state (see lifecycle.cpp).
struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    struct Queued {
        std::function<void()> run;
        std::shared_ptr<std::atomic<bool>> cancel;  // turned at exit while it runs
    };
    std::deque<Queued> jobs;
    // The tokens of the jobs running now, one entry per running job.
    std::vector<std::shared_ptr<std::atomic<bool>>> running;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
    std::size_t limit;  // threads at most

    explicit Pool(std::size_t threads) : limit(threads) {}
};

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
        Pool::Queued job = std::move(p->jobs.front());
        p->jobs.pop_front();
        if (job.cancel) {
            if (p->stopping) job.cancel->store(true, std::memory_order_release);
            p->running.push_back(job.cancel);
        }
        lock.unlock();
        try {
            job.run();
        } catch (...) {
            // A job reports through its future; nothing may escape.
        }
        job.run = nullptr;  // what it captured dies before the thread waits again
        lock.lock();
        if (job.cancel) p->running.erase(std::find(p->running.begin(), p->running.end(), job.cancel));
    }
}

}  // namespace

Pool* new_pool(Lane lane) {
    // The shared pool's jobs block (child processes, archives) as often as
    // they compute (OCR), so a small machine still gets a few threads.  The
    // decodes' lane has a thread for each decode that may run at once
    // (bounded_decode.hpp).
    if (lane == Lane::decodes) return new Pool(kDecodesAtOnce);
    return new Pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16));
}
void lock_pool(Pool& p) { p.mu.lock(); }
void unlock_pool(Pool& p) { p.mu.unlock(); }

void submit(std::function<void()> job) { submit(std::move(job), nullptr); }

void submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> cancel, Lane lane) {
    Pool& p = shared_pool(lane);
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.stopping) return;  // at exit: dropped
        p.jobs.push_back(Pool::Queued{std::move(job), std::move(cancel)});
        if (p.idle < p.jobs.size() && p.threads.size() < p.limit)
            p.threads.push_back(start_signal_free_thread([pp = &p] { pool_thread(pp); }));
    }
    p.cv.notify_one();
}

// Stops the pool at interpreter exit (no GIL): queued jobs are dropped,
// running ones are cancelled (their tokens turn: a child process is killed
// and reaped, an extraction stops at its next chunk) and waited for.
void stop_pool(Pool& p) {
    std::vector<std::thread> threads;
    std::deque<Pool::Queued> dropped;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.stopping = true;
        for (auto& flag : p.running) flag->store(true, std::memory_order_release);
        threads.swap(p.threads);
        dropped.swap(p.jobs);
    }
    p.cv.notify_all();
    for (auto& t : threads) t.join();
    // Dropped jobs may hold references: they go through release_later.
}

namespace {

py::object start_job(std::function<void(const CancelToken&)> job, std::function<py::object()> convert,
                     std::shared_ptr<Completion>* ended, Lane lane) {
    LoopFuture lf = LoopFuture::create();
    std::shared_ptr<Completion> ended_c = ended != nullptr ? *ended : nullptr;
    live_add(Live::jobs, 1);
    std::shared_ptr<std::atomic<bool>> flag = lf.completion()->cancel_flag();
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
    }, std::move(flag), lane);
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

py::object run_blocking_erased(std::function<void(const CancelToken&)> job, std::function<py::object()> convert,
                               Cancel when, Lane lane) {
    if (when == Cancel::AtOnce) return start_job(std::move(job), std::move(convert), nullptr, lane);
    LoopFuture ended = LoopFuture::create();
    std::shared_ptr<Completion> ended_c = ended.completion();
    py::object fut = start_job(std::move(job), std::move(convert), &ended_c, lane);
    return await_joined(fut, ended.future()).named("run_blocking").to_python();
}

}  // namespace velto::core
