#include "velto/core/waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "velto/core/lifecycle.hpp"
#include "velto/core/pool.hpp"

namespace velto::core {

// ------------------------------------------------------- loops' wakers --

void forget_loop(PyObject* key) {
    auto& wakers = loop_wakers();
    auto it = wakers.find(key);
    if (it == wakers.end()) return;
    LoopWaker e = it->second;
    wakers.erase(it);
    // A loop that is still open stops watching the descriptor first.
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

void forget_every_loop() {
    auto& wakers = loop_wakers();
    while (!wakers.empty()) forget_loop(wakers.begin()->first);
}

// Wakers of the parent's loops: the child's copies of their descriptors
// are closed, nothing is unregistered from the loops (their epoll
// instances are shared with the parent).  The weak references to the
// loops stay (leaked): a loop collected later finds no waker to forget.
void forget_loops_after_fork() {
    auto& wakers = loop_wakers();
    auto* parent_wakers = new std::vector<std::shared_ptr<Waker>>;  // never freed
    for (auto& [key, e] : wakers) {
        e.waker->forget_after_fork();
        parent_wakers->push_back(e.waker);
    }
    wakers.clear();
}

// ------------------------------------------------------------------ Waker --

Waker::Waker(int fd) : fd_(fd) { live_add(Live::wakers, 1); }

std::shared_ptr<Waker> Waker::current() { return for_loop(running_loop()); }

std::shared_ptr<Waker> Waker::for_loop(py::handle loop) {
    auto& wakers = loop_wakers();
    auto it = wakers.find(loop.ptr());
    if (it != wakers.end() && !it->second.waker->closed()) return it->second.waker;
    if (it != wakers.end()) forget_loop(loop.ptr());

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
    wakers[key] = LoopWaker{waker, ref.release().ptr()};
    return waker;
}

void Waker::post(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) {
        lock.unlock();
        bury(std::move(fn));
        return;
    }
    bool was_empty = queue_.empty();
    queue_.push_back(std::move(fn));
    if (was_empty) {
        // Under the lock: the descriptor cannot be closed meanwhile (it is
        // closed only once nobody can post any more).
        uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(fd_, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
}

namespace {

void report_unraisable(const char* what) {
    PyErr_SetString(PyExc_RuntimeError, what);
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace

void Waker::drain() {
    if (closed()) return;
    uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(queue_);
    }
    // Every closure runs, whatever the ones before it did.
    for (auto& fn : batch) {
        try {
            fn();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("velto waker callback");
        } catch (std::exception& e) {
            report_unraisable(e.what());
        } catch (...) {
            report_unraisable("unknown C++ error in a velto waker callback");
        }
    }
    batch.clear();  // the closures die here, on the loop thread with the GIL held
    clear_graveyard();
}

void Waker::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.exchange(true)) return;
        dropped.swap(queue_);
    }
    dropped.clear();
    clear_graveyard();
}

void Waker::forget_after_fork() {
    closed_.store(true);
    // The lock may have been held by a thread that does not exist here.
    new (&mu_) std::mutex;
    new (&queue_) std::deque<std::function<void()>>;  // the old queue is leaked
    ::close(fd_);  // the child's copy; the parent keeps its own
    fd_ = -1;
}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
    live_add(Live::wakers, -1);
}

// ------------------------------------------------------------ LoopFuture --

namespace {

// The Python error of the exception being handled.
py::object current_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (JobError& e) {
        return py::handle(e.type)(e.message);
    } catch (std::bad_alloc&) {
        return py::handle(PyExc_MemoryError)();
    } catch (...) {
        // pybind11's translators (and those that modules registered).
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
        py::error_already_set e;
        return e.value();
    }
}

}  // namespace

void fail_future(py::handle fut) {
    // Called inside a catch block; the future takes the error as its exception.
    py::object err = current_error();
    try {
        if (!fut.attr("done")().cast<bool>()) fut.attr("set_exception")(err);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("velto completion");
    }
}

Completion::Completion(std::shared_ptr<Waker> waker, PyObject* future)
    : waker_(std::move(waker)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    future_ = PyWeakref_NewRef(future, nullptr);
    if (future_ == nullptr) throw py::error_already_set();
}

Completion::~Completion() { release_later(future_); }

void Completion::post(std::function<void(py::handle)> fn) {
    waker_->post([self = shared_from_this(), fn = std::move(fn)] {
        // Nobody holds the future any more: nobody waits for it.
        py::object fut = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(self->future_));
        if (fut.is_none() || fut.attr("done")().cast<bool>()) return;
        try {
            fn(fut);
        } catch (...) {
            // A failed completion (a conversion that raised, a MemoryError)
            // fails the future instead of leaving it pending.
            fail_future(fut);
        }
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

}  // namespace velto::core
