#include "velto/core/waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::core {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// Loop -> waker, touched only with the GIL held.  The weakref to the loop
// closes the waker when the loop is collected.
struct Entry {
    std::shared_ptr<Waker> waker;
    PyObject* weakref;  // strong ref to the weakref object
};

}  // namespace

struct Pool;
void stop_pool(Pool& p);

// Process-wide state of the core.  Every module links its own copy of the
// core library, so this lives once, in the private core module, and the
// other modules reach it through a capsule (see init_module).
struct SharedState {
    std::atomic<bool> shutting_down{false};
    // Closures posted to a waker that was already closed.  They may own
    // references, so they are dropped later with the GIL held (or leaked
    // when the interpreter is finalising).
    std::mutex graveyard_mu;
    std::vector<std::function<void()>> graveyard;
    std::map<PyObject*, Entry> wakers;
    std::mutex workers_mu;
    std::vector<Worker> workers;
    std::vector<std::function<void()>> shutdown_hooks;
    std::once_flag pool_once;
    Pool* pool = nullptr;
};

namespace {

SharedState* g = nullptr;

void clear_graveyard() {
    std::vector<std::function<void()>> dead;
    {
        std::lock_guard<std::mutex> lock(g->graveyard_mu);
        dead.swap(g->graveyard);
    }
    // Destroyed here, with the GIL held.
}

void forget_loop(PyObject* key) {
    auto it = g->wakers.find(key);
    if (it == g->wakers.end()) return;
    Entry e = it->second;
    g->wakers.erase(it);
    // A loop that is still open stops watching the descriptor before it is
    // closed (and its number possibly reused).
    PyObject* loop = e.weakref != nullptr ? PyWeakref_GetObject(e.weakref) : Py_None;  // borrowed
    if (loop != nullptr && loop != Py_None) {
        try {
            py::handle l(loop);
            if (!l.attr("is_closed")().cast<bool>()) l.attr("remove_reader")(e.waker->fd());
        } catch (py::error_already_set& err) {
            err.discard_as_unraisable("velto waker clean-up");
        }
    }
    PyErr_Clear();
    e.waker->close();
    Py_XDECREF(e.weakref);
}

}  // namespace

// The pool (pool.cpp), made once per process on first use.
Pool& shared_pool(Pool* (*make)()) {
    std::call_once(g->pool_once, [make] {
        g->pool = make();  // lives for the process
        on_shutdown([p = g->pool] { stop_pool(*p); });
    });
    return *g->pool;
}

SharedState* create_shared_state() { return g = new SharedState; }
void attach_shared_state(SharedState* state) { g = state; }

bool shutting_down() {
#if PY_VERSION_HEX >= 0x030D0000
    return g->shutting_down.load(std::memory_order_acquire) || Py_IsFinalizing();
#else
    return g->shutting_down.load(std::memory_order_acquire) || _Py_IsFinalizing();
#endif
}

std::shared_ptr<Waker> Waker::current() { return for_loop(running_loop()); }

std::shared_ptr<Waker> Waker::for_loop(py::handle loop) {
    auto it = g->wakers.find(loop.ptr());
    if (it != g->wakers.end() && !it->second.waker->closed()) return it->second.waker;
    if (it != g->wakers.end()) forget_loop(loop.ptr());

    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    auto waker = std::make_shared<Waker>(fd);
    std::weak_ptr<Waker> weak = waker;
    py::cpp_function on_ready([weak] {
        if (auto w = weak.lock()) w->drain();
    });
    PyObject* key = loop.ptr();
    py::cpp_function on_collected([key](py::handle) { forget_loop(key); });
    py::object ref = py::module_::import("weakref").attr("ref")(loop, on_collected);
    try {
        loop.attr("add_reader")(fd, on_ready);
    } catch (...) {
        waker->close();
        throw;
    }
    g->wakers[key] = Entry{waker, ref.release().ptr()};
    return waker;
}

void Waker::post(std::function<void()> fn) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock2(g->graveyard_mu);
            g->graveyard.push_back(std::move(fn));
            return;
        }
        was_empty = queue_.empty();
        queue_.push_back(std::move(fn));
    }
    if (was_empty) {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(fd_, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
}

void Waker::drain() {
    uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(queue_);
    }
    for (auto& fn : batch) {
        try {
            fn();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("velto waker callback");
        } catch (std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        }
    }
    // The closures die here, on the loop thread with the GIL held.
}

void Waker::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.exchange(true)) return;
        dropped.swap(queue_);
    }
    ::close(fd_);
    fd_ = -1;
    dropped.clear();
    clear_graveyard();
}

Waker::~Waker() {
    if (!closed_.load()) {
        closed_ = true;
        ::close(fd_);
    }
}

// ------------------------------------------------------------ LoopFuture --

Completion::Completion(std::shared_ptr<Waker> waker, PyObject* future)
    : waker_(std::move(waker)), future_(future), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    Py_INCREF(future_);
}

Completion::~Completion() {
    PyObject* f = future_;
    if (PyGILState_Check()) {
        Py_DECREF(f);
        return;
    }
    // Released on the loop; dropped unrun (a leak) if the loop is gone.
    waker_->post([f] { Py_DECREF(f); });
}

void Completion::post(std::function<void(py::handle)> fn) {
    waker_->post([self = shared_from_this(), fn = std::move(fn)] {
        py::handle fut(self->future_);
        if (fut.attr("done")().cast<bool>()) return;
        fn(fut);
    });
}

void Completion::set_result(std::function<py::object()> make) {
    post([make = std::move(make)](py::handle fut) { fut.attr("set_result")(make()); });
}

void Completion::set_exception(py::handle exc_type, std::string message) {
    PyObject* t = exc_type.ptr();  // types are immortal enough: held by their module
    post([t, message = std::move(message)](py::handle fut) {
        fut.attr("set_exception")(py::handle(t)(message));
    });
}

LoopFuture LoopFuture::create() {
    py::object loop = running_loop();
    LoopFuture lf;
    lf.future_ = loop.attr("create_future")();
    lf.completion_ = std::make_shared<Completion>(Waker::for_loop(loop), lf.future_.ptr());
    std::weak_ptr<std::atomic<bool>> flag = lf.completion_->cancel_flag();
    lf.future_.attr("add_done_callback")(py::cpp_function([flag](py::handle fut) {
        if (fut.attr("cancelled")().cast<bool>())
            if (auto f = flag.lock()) f->store(true, std::memory_order_release);
    }));
    return lf;
}

// --------------------------------------------------------------- workers --

void spawn_worker(std::function<void()> fn) {
    std::vector<Worker> done;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(g->workers_mu);
        // Reap the threads that have ended since the last spawn.
        for (auto it = g->workers.begin(); it != g->workers.end();) {
            if (it->finished->load(std::memory_order_acquire)) {
                done.push_back(std::move(*it));
                it = g->workers.erase(it);
            } else {
                ++it;
            }
        }
        g->workers.push_back(Worker{std::thread([fn = std::move(fn), finished] {
                                        try {
                                            fn();
                                        } catch (...) {
                                            // A worker reports through its completion; nothing may escape.
                                        }
                                        finished->store(true, std::memory_order_release);
                                    }),
                                    finished});
    }
    for (auto& w : done) w.thread.join();
}

void on_shutdown(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(g->workers_mu);
    g->shutdown_hooks.push_back(std::move(fn));
}

// Called once from the private core module's atexit hook, GIL held.
void shutdown_core() {
    g->shutting_down.store(true, std::memory_order_release);
    std::vector<Worker> workers;
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(g->workers_mu);
        workers.swap(g->workers);
        hooks.swap(g->shutdown_hooks);
    }
    {
        gil_release nogil;
        for (auto& fn : hooks) {
            try {
                fn();
            } catch (...) {
            }
        }
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
    }
    while (!g->wakers.empty()) forget_loop(g->wakers.begin()->first);
    clear_graveyard();
}

}  // namespace velto::core
