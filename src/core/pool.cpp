#include "velto/core/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velto::core {

// The process-wide pool lives in the core's shared state (see waker.cpp).
struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
    std::size_t limit = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
};

Pool& shared_pool(Pool* (*make)());

namespace {

void pool_thread(Pool* p) {
    // Signals belong to the interpreter's main thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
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

void submit(std::function<void()> job) {
    Pool& p = shared_pool([] { return new Pool; });
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.stopping) return;
        p.jobs.push_back(std::move(job));
        if (p.idle < p.jobs.size() && p.threads.size() < p.limit) p.threads.emplace_back(pool_thread, &p);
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
}

namespace {

void set_job_exception(py::handle fut, std::exception_ptr err) {
    try {
        std::rethrow_exception(err);
    } catch (JobError& e) {
        fut.attr("set_exception")(py::handle(e.type)(e.message));
    } catch (std::bad_alloc&) {
        fut.attr("set_exception")(py::handle(PyExc_MemoryError)());
    } catch (std::exception& e) {
        fut.attr("set_exception")(py::handle(PyExc_RuntimeError)(e.what()));
    } catch (...) {
        fut.attr("set_exception")(py::handle(PyExc_RuntimeError)("unknown C++ error"));
    }
}

}  // namespace

py::object run_blocking_erased(std::function<void(const CancelToken&)> job, std::function<py::object()> convert) {
    LoopFuture lf = LoopFuture::create();
    submit([c = lf.completion(), job = std::move(job), convert = std::move(convert)]() mutable {
        CancelToken token(c->cancel_flag());
        std::exception_ptr err;
        if (!token.cancelled()) {
            try {
                job(token);
            } catch (...) {
                err = std::current_exception();
            }
        }
        // The converter goes to the loop whatever happens: it is run, or
        // dropped there, with the GIL held.
        c->post([err, convert = std::move(convert)](py::handle fut) {
            if (err) return set_job_exception(fut, err);
            py::object value;
            try {
                value = convert();
            } catch (py::error_already_set& e) {
                fut.attr("set_exception")(e.value());
                return;
            }
            fut.attr("set_result")(value);
        });
    });
    return lf.future();
}

}  // namespace velto::core
