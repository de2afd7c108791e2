#include "velto/core/waker.hpp"

#include "velto/core/pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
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

struct ForkHooks {
    std::function<void()> prepare, parent, child;
};

}  // namespace

struct Pool;
Pool* new_pool();
void stop_pool(Pool& p);
void lock_pool(Pool& p);
void unlock_pool(Pool& p);

// Process-wide state of the core.  Every module links its own copy of the
// core library, so this lives once, in the private core module, and the
// other modules reach it through a capsule (see init_module).
struct SharedState {
    std::atomic<bool> shutting_down{false};
    // Closures posted to a waker that was already closed, and references
    // dropped without the GIL.  Both are let go later with the GIL held (or
    // leaked when the interpreter is finalising).
    std::mutex graveyard_mu;
    std::vector<std::function<void()>> graveyard;
    std::vector<PyObject*> releases;
    bool release_scheduled = false;
    std::map<PyObject*, Entry> wakers;  // GIL
    std::mutex workers_mu;
    std::vector<Worker> workers;
    std::vector<std::function<void()>> shutdown_hooks;
    std::mutex pool_mu;  // guards `pool` being made
    std::atomic<Pool*> pool{nullptr};
    std::vector<ForkHooks> fork_hooks;  // GIL
    std::atomic<long> live[static_cast<int>(Live::count_)] = {};
};

namespace {

SharedState* g = nullptr;

void clear_graveyard() {
    std::vector<std::function<void()>> dead;
    std::vector<PyObject*> releases;
    {
        std::lock_guard<std::mutex> lock(g->graveyard_mu);
        dead.swap(g->graveyard);
        releases.swap(g->releases);
        g->release_scheduled = false;
    }
    for (PyObject* o : releases) Py_DECREF(o);
    // The closures are destroyed here, with the GIL held.
}

int run_releases(void*) {
    clear_graveyard();
    return 0;
}

void forget_loop(PyObject* key) {
    auto it = g->wakers.find(key);
    if (it == g->wakers.end()) return;
    Entry e = it->second;
    g->wakers.erase(it);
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

// Starts a thread with every signal blocked: signals belong to the
// interpreter's main thread (a signal taken by one of our threads would not
// interrupt the main thread's blocking call).
template <class F>
std::thread start_thread(F&& f) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t;
    try {
        t = std::thread(std::forward<F>(f));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

}  // namespace

std::thread start_signal_free_thread(std::function<void()> fn) { return start_thread(std::move(fn)); }

// The pool (pool.cpp), made once per process (and afresh in a forked child).
Pool& shared_pool() {
    Pool* p = g->pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(g->pool_mu);
    p = g->pool.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new_pool();  // lives for the process
        g->pool.store(p, std::memory_order_release);
    }
    return *p;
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

void live_add(Live kind, long delta) { g->live[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed); }
long live_count(Live kind) { return g->live[static_cast<int>(kind)].load(std::memory_order_relaxed); }

// With graveyard_mu held: whether the caller must ask for a clean-up.
bool need_cleanup() {
    bool schedule = !g->release_scheduled;
    g->release_scheduled = true;
    return schedule;
}

// Lets the graveyard go on the main thread at its next check (the next loop
// that wakes lets it go too).  A full queue of pending calls leaves it for
// those later occasions.
void schedule_cleanup() {
    if (Py_AddPendingCall(run_releases, nullptr) != 0) {
        std::lock_guard<std::mutex> lock(g->graveyard_mu);
        g->release_scheduled = false;
    }
}

void release_later(PyObject* obj) {
    if (obj == nullptr) return;
    if (PyGILState_Check()) {
        Py_DECREF(obj);
        return;
    }
    if (!Py_IsInitialized() || shutting_down()) return;  // leaked on purpose
    bool schedule;
    {
        std::lock_guard<std::mutex> lock(g->graveyard_mu);
        g->releases.push_back(obj);
        schedule = need_cleanup();
    }
    if (schedule) schedule_cleanup();
}

void PyRef::reset() {
    PyObject* p = p_;
    p_ = nullptr;
    release_later(p);
}

// ------------------------------------------------------------------ Waker --

Waker::Waker(int fd) : fd_(fd) { live_add(Live::wakers, 1); }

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
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) {
        bool schedule;
        {
            std::lock_guard<std::mutex> lock2(g->graveyard_mu);
            g->graveyard.push_back(std::move(fn));
            schedule = need_cleanup();
        }
        lock.unlock();
        if (schedule && !shutting_down()) schedule_cleanup();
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
        live_add(Live::workers, 1);
        g->workers.push_back(Worker{start_thread([fn = std::move(fn), finished]() mutable {
                                        {
                                            std::function<void()> body = std::move(fn);
                                            try {
                                                body();
                                            } catch (...) {
                                                // A worker reports through its completion; nothing may escape.
                                            }
                                            // What it captured dies before the thread counts as finished.
                                        }
                                        live_add(Live::workers, -1);
                                        finished->store(true, std::memory_order_release);
                                    }),
                                    finished});
    }
    // The reaped threads have returned; joining them still waits without the GIL.
    if (!done.empty()) {
        if (PyGILState_Check()) {
            gil_release nogil;
            for (auto& w : done) w.thread.join();
        } else {
            for (auto& w : done) w.thread.join();
        }
    }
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
        if (Pool* p = g->pool.load(std::memory_order_acquire)) stop_pool(*p);
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
    }
    while (!g->wakers.empty()) forget_loop(g->wakers.begin()->first);
    clear_graveyard();
}

// ------------------------------------------------------------------ fork --

void at_fork(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child) {
    g->fork_hooks.push_back(ForkHooks{std::move(prepare), std::move(parent), std::move(child)});
}

namespace {

void run_hook(const std::function<void()>& fn) {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        // Nobody could be told here: the hooks raise nothing.
    }
}

}  // namespace

// Inside fork() itself (pthread_atfork), so that nothing runs between
// taking these locks and the fork: os.fork() runs its own Python-level
// hooks and then may let the GIL go (waiting for the import lock) before it
// forks, and a thread that took the GIL then would wait for a lock held
// here while the forking thread waits for the GIL.  Pure C++: no Python.
//
// The modules' hooks (last registered first), then the core's locks, so the
// child finds them in a known state.
void before_fork() {
    for (auto it = g->fork_hooks.rbegin(); it != g->fork_hooks.rend(); ++it) run_hook(it->prepare);
    Pool* p = g->pool.load(std::memory_order_acquire);
    // Their holders never wait for the GIL while they hold them.
    g->pool_mu.lock();
    if (p != nullptr) lock_pool(*p);
    g->workers_mu.lock();
    g->graveyard_mu.lock();
}

void after_fork_in_parent() {
    g->graveyard_mu.unlock();
    g->workers_mu.unlock();
    if (Pool* p = g->pool.load(std::memory_order_acquire)) unlock_pool(*p);
    g->pool_mu.unlock();
    for (auto& h : g->fork_hooks) run_hook(h.parent);
}

void after_fork_in_child() {
    // Threads of the parent do not exist here: their handles are leaked,
    // never joined (joining would wait forever, destroying would abort).
    auto* left = new std::vector<Worker>(std::move(g->workers));  // never freed
    (void)left;
    g->workers.clear();
    g->live[static_cast<int>(Live::workers)].store(0);
    // The pool: its threads are gone and its queued jobs belong to the
    // parent's loops.  The child makes a new one when it needs one.
    g->pool.store(nullptr);
    g->live[static_cast<int>(Live::jobs)].store(0);
    // Closures and releases queued for the parent's loops stay unrun.
    new (&g->graveyard) std::vector<std::function<void()>>;
    g->release_scheduled = false;
    g->graveyard_mu.unlock();
    g->workers_mu.unlock();
    g->pool_mu.unlock();
    // Wakers of the parent's loops: the child's copies of their descriptors
    // are closed, nothing is unregistered from the loops (their epoll
    // instances are shared with the parent).  The weak references to the
    // loops stay (leaked): a loop collected later finds no waker to forget.
    auto* parent_wakers = new std::vector<std::shared_ptr<Waker>>;  // never freed
    for (auto& [key, e] : g->wakers) {
        e.waker->forget_after_fork();
        parent_wakers->push_back(e.waker);
    }
    g->wakers.clear();
    for (auto& h : g->fork_hooks) run_hook(h.child);
}

}  // namespace velto::core
