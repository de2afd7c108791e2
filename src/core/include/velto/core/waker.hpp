// Handing results from C++ threads to an asyncio event loop without the GIL.
//
// One Waker per event loop: an eventfd watched with loop.add_reader and a
// queue of C++ closures.  A worker thread posts a closure (no GIL needed);
// the loop thread runs it with the GIL held, where it may complete futures.
//
//   auto done = core::LoopFuture::create();          // loop thread, GIL held
//   core::spawn_worker([c = done.completion()] {     // worker thread, no GIL
//       std::string body = slow_io(c->cancel_flag());
//       c->post([body = std::move(body)](py::handle fut) {
//           fut.attr("set_result")(py::bytes(body));  // loop thread, GIL
//       });
//   });
//   py::object r = co_await done.future();
//
// Closures posted from workers must not own Python objects (capture plain
// C++ data, or a PyRef): a closure may be dropped unrun when its loop closes.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <string>

#include <pybind11/pybind11.h>

#include "velto/core/python.hpp"

namespace velto::core {

namespace py = pybind11;

class Waker : public std::enable_shared_from_this<Waker> {
public:
    // The waker of the running loop (created on first use).  GIL held.
    static std::shared_ptr<Waker> current();
    static std::shared_ptr<Waker> for_loop(py::handle loop);

    // Any thread, no GIL.  `fn` runs later on the loop thread with the GIL.
    void post(std::function<void()> fn);
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Internal: used by the registry.
    explicit Waker(int fd);
    void drain();
    // Stops taking closures (later ones are dropped with the GIL held) and
    // drops the queued ones; the descriptor stays open until the last
    // poster has let the waker go.  GIL held.
    void close();
    // In a forked child: the waker belongs to the parent's loop.  Marks it
    // closed without taking its lock and leaks what it queued.
    void forget_after_fork();

private:
    int fd_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    std::atomic<bool> closed_{false};
};

// Worker-side handle of a LoopFuture.  The future must be held by whoever
// awaits it: the completion only refers to it weakly (and never drops a
// reference without the GIL).
class Completion : public std::enable_shared_from_this<Completion> {
public:
    Completion(std::shared_ptr<Waker> waker, PyObject* future);
    ~Completion();

    // Set when the future was cancelled (task.cancel, wait_for time-out).
    bool cancelled() const { return cancelled_->load(std::memory_order_acquire); }
    const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancelled_; }

    // Runs `fn(future)` on the loop thread with the GIL, unless the future is
    // already done by then.
    void post(std::function<void(py::handle future)> fn);
    // Convenience forms of post.
    void set_result(std::function<py::object()> make);
    void set_exception(py::handle exc_type, std::string message);

private:
    std::shared_ptr<Waker> waker_;
    // A weak reference: a completion that is still queued keeps neither the
    // future nor its loop alive.
    PyObject* future_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// An asyncio future on the running loop that a C++ thread completes.
class LoopFuture {
public:
    static LoopFuture create();  // GIL held, inside a running loop
    py::object future() const { return future_; }
    std::shared_ptr<Completion> completion() const { return completion_; }

private:
    py::object future_;
    std::shared_ptr<Completion> completion_;
};

// A stream of C++ values from one or more threads to a coroutine on the loop:
//   worker:  box->push(value)  /  box->close()
//   loop:    while (!(v = box->try_pop())) co_await box->wait();
template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
public:
    explicit Mailbox(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

    // Any thread.
    void push(T value) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            items_.push_back(std::move(value));
        }
        notify();
    }

    // Loop thread: the next value, if any.
    std::optional<T> try_pop() {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size();
    }

    // Loop thread, GIL held: a future that completes once a value is waiting
    // (at once when one already is).  Cancelling it is harmless.
    py::object wait() {
        py::object fut = running_loop().attr("create_future")();
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!items_.empty()) {
                fut.attr("set_result")(py::none());
                return fut;
            }
            waiter_ = PyRef(fut);
        }
        return fut;
    }

private:
    void notify() {
        waker_->post([weak = this->weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            PyRef w;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                if (self->items_.empty() || !self->waiter_) return;
                w = std::move(self->waiter_);
            }
            if (!w.get().attr("done")().cast<bool>()) w.get().attr("set_result")(py::none());
        });
    }

    std::shared_ptr<Waker> waker_;
    std::mutex mu_;
    std::deque<T> items_;
    PyRef waiter_;  // set and taken on the loop thread
};

// Starts a worker thread that the process joins at exit.  The function must
// return soon after shutting_down() becomes true.
void spawn_worker(std::function<void()> fn);

// Registers `fn` to run at interpreter exit, after shutting_down() turned
// true and before the workers are joined (for example to stop an I/O
// context that a worker is blocked in).  Runs without the GIL.
void on_shutdown(std::function<void()> fn);

// Hooks run inside fork() (pthread_atfork): `prepare` in the parent just
// before, `parent` in the parent just after, `child` in the child, after
// the core's own state was made fresh there.  Any hook may be empty.
// Registered with the GIL held (module import).  What a child inherits and
// what the hooks must and must not do: see the top of lifecycle.cpp.
void at_fork(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child);

// Running counts of the core's live objects, for tests and leak checks.
enum class Live : int { frames, wakers, workers, jobs, links, count_ };
void live_add(Live kind, long delta);
long live_count(Live kind);

}  // namespace velto::core
