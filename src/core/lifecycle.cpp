// The core's lifecycle: its process-wide state, the worker threads and the
// pool it starts, references let go without the GIL, and what happens to
// all of them at fork() and at interpreter exit.
//
// ------------------------------------------------------------------ Fork --
//
// What a forked child inherits (a task queue's prefork worker, a data
// loader's worker, multiprocessing with fork: no exec follows):
// - a copy of the whole memory, every object and every mutex in the state
//   it had: a mutex that another thread held stays held for good;
// - one thread, the one that called fork().  The parent's other threads
//   (workers, pool threads, I/O threads) do not exist here: their handles
//   can be neither joined (that waits forever) nor destroyed (that aborts);
// - every descriptor, close-on-exec ones too.  A copy shares the open file
//   description with the parent: the file offset, an flock() lock, an
//   eventfd's count, a socket's connection, an epoll instance and the
//   registrations of the loops watching it are one object for both.  What
//   the child does to it (read, shut down, unregister, unlock) the parent
//   sees; only close() of the child's copy stays the child's own.
//
// The core's hooks run inside fork() itself (pthread_atfork, see
// before_fork), in the forking thread, which holds the GIL when the fork
// comes from Python:
// - prepare: the modules' prepare hooks, last registered first, then the
//   core's own locks (the pools' making, the pools, the workers, the
//   graveyard, the file locks' registry, the children's list, the decode
//   helpers' pool), so that no other thread is half way through what they
//   guard when the memory is copied;
// - parent: the core's locks let go, then the modules' parent hooks;
// - child: the core made fresh before any module's child hook runs.  The
//   parent's workers and pool threads are forgotten (their handles leaked),
//   with the pools and their queued jobs (new ones are made on first use);
//   closures and releases queued for the parent's loops stay unrun; the
//   wakers of the parent's loops are closed by closing the child's copies
//   of their descriptors, nothing is removed from the loops (their epoll
//   instances are the parent's too); the child's copies of the file locks'
//   descriptors are closed, without unlocking (see file_lock.hpp), so the
//   child holds none of the parent's locks and the parent's release lets
//   its lock go at once.  The list of child processes starts empty: the
//   parent's children are not the child's to wait for, and its exit ends
//   only those it started itself; so does the decode helpers' pool (the
//   child's copies of the parent's helpers' descriptors closed, and of the
//   memfds the pixels come back in).  Then the modules' child hooks, first
//   registered first.
//
// What a module must do:
// - register its hooks with at_fork, at import (GIL held);
// - take in `prepare`, in a fixed order, every lock its own threads take,
//   let them go in `parent`, and make them fresh in `child` (unlock, or
//   construct anew when another thread may have held it);
// - hold no lock across a wait for the GIL, nor while it calls Python: the
//   forking thread holds the GIL while `prepare` waits for the locks, so
//   such a holder would wait for the forking thread and it for the holder;
// - call no Python in a hook (the interpreter is between its own fork
//   steps);
// - in `child`, leave what the parent's threads owned to the parent: an
//   object tied to a thread, a loop or a descriptor of the parent (an I/O
//   context, a link, a capture) is made inert and leaked, never destroyed,
//   joined, unregistered or shut down; a generation count tells the
//   child's later calls that such objects are the parent's;
// - start its threads afresh in the child when it needs them (the core's
//   workers and pool do);
// - take a lock on a file through core::FileLock, never with flock() on a
//   descriptor of its own: the child would keep such a lock for its whole
//   life, and the parent's close() would not let it go.
// - pass a core::ForkGate (fork_gate.hpp) around a library call made off the
//   interpreter's thread that holds a C library lock a child would need
//   (libzip's time conversions hold the time zone's): the fork then waits
//   until no such call is under way, instead of leaving the lock held in
//   the child for good.
//
// ------------------------------------------------------------------ Exit --
//
// The order at exit: the interpreter waits for its non-daemon threads, then
// runs the atexit hooks, ours among them (shutdown_core: the child
// processes still running ended, the modules' shutdown hooks, the pools'
// queued jobs dropped and their running ones cancelled, the worker threads
// joined, every loop's waker closed); only then does finalization begin,
// and with it the end of the daemon threads below.  After the atexit hooks
// no thread of ours runs, and Python is not to be touched from C++ threads
// (shutting_down()).  Last, once the interpreter is finalized, the child
// processes are ended once more (a Py_AtExit hook): those that a daemon
// thread started after the atexit hooks had run; no child starts after
// that (a daemon thread that let the GIL go before it started one).
//
// Every child process that the core starts (core::run_process and its
// forms, on the pool or on a caller's thread) is listed from its start until
// it is reaped; ending them kills each with the processes below it (a
// shell's own children) and reaps it, wherever its owner is.  A child that
// its owner kills once the exit has begun (a pool job that stop_pool
// cancels, started after the first sweep) goes with what runs below it too.
//
// Once the interpreter's finalization has begun, CPython ends any other
// thread that asks for the GIL (PyEval_RestoreThread, PyGILState_Ensure, the
// eval loop's switch between threads, every Py_END_ALLOW_THREADS) by
// pthread_exit().  glibc's pthread_exit unwinds the thread's stack with a
// forced unwind: each frame's cleanups run, up to the thread's start.  For a
// daemon thread inside one of our calls that runs Python beneath it (a
// caller's callback, the event loop that `listen` runs, a NumPy copy, the io
// module, a progress bar, a logger, a console write) or that let the GIL go,
// that would run the cleanups of our C++ frames without the GIL while the
// exiting thread tears the interpreter down: objects dropped there are freed
// under its feet (a crash), a non-throwing destructor on the way ends the
// process (std::terminate), and a catch-all that swallows the unwind aborts
// ("exception not rethrown").
//
// The rule, kept here once for the whole package: no C++ frame of ours is
// ever unwound by that thread exit.  Every module is linked with
// --wrap=__gxx_personality_v0 and --wrap=__gcc_personality_v0
// (src/core/CMakeLists.txt), so the frames compiled into our modules (the
// core, the modules' own code and the pybind11 code instantiated in them)
// unwind through the core's own personality routines (exit.cpp) instead of
// the runtime's.  Both are needed: the modules are built with link-time
// optimization, whose optimizer chooses a frame's routine when it emits the
// code and gives a frame with cleanups but no handler (a destructor to run,
// nothing to catch) the C runtime's routine, __gcc_personality_v0, where the
// compiler alone gives the C++ one.  Which frames those are changes with
// every inlining decision; tests/test_exit.py reads every personality slot
// of the built modules and fails on one that holds a runtime's routine.
// The unwinder asks a frame's routine before it runs any cleanup or handler
// of that frame; asked to unwind by force while the interpreter or the core
// is shutting down (shutting_down()), ours parks the thread for good
// (park_for_good: every signal blocked, asleep until the process ends, named
// "parked at exit").  The thread therefore stops at the first frame of ours
// on its way out, wherever the interpreter ended it, before anything of ours
// runs:
// - no call into Python needs a guard of its own, coroutine bodies
//   included, and no list of such calls has to be kept up to date;
// - it holds inside an active C++ handler as well (a catch that parks would
//   call std::terminate there: the C++ runtime refuses to catch a forced
//   unwind while it handles another exception), because no handler is
//   entered;
// - no catch-all of ours ever sees the unwind, so none has to rethrow it.
// Every other exception reaches the runtime's routine unchanged, and so does
// a forced unwind before the exit: a host that cancels a thread, or a
// callback that calls pthread_exit, ends the thread as in any program, our
// frames' cleanups run on the way (the host then answers for the GIL that
// such cleanups need when they let Python objects go).
//
// What a parked thread still holds, until the process ends: everything its
// frames own, as it was when the unwind reached them.  The C++ locks taken
// there stay taken (an OCR engine's lock, a module's own mutex), the Python
// references stay counted (never released, so never freed under the
// finalizing interpreter), its thread state stays with it (the interpreter
// takes it for a thread that let the GIL go), its memory and the descriptors
// its frames opened stay allocated and open.  What must not outlive the
// process is therefore never left to a frame's clean-up alone: a child
// process is in the core's list, which the exit ends, and a temporary file
// or folder is listed where an atexit hook removes what is left of it (the
// images' folders, url_image.py).  Nothing that runs after the atexit
// hooks (finalization, the modules' static destructors) may wait for such a
// lock or join such a thread, and a shutdown hook that waits for a call
// under way (the OCR reads) must keep a call that starts after it from
// running: that call would hold the exit for as long as it runs.
//
// What remains outside the rule: the frames of other libraries' C++ code
// that Python runs beneath our frames (a torch or OpenCV binding called by a
// caller's callback) are unwound with their own routine before the unwind
// reaches ours, as they would be in any program.
#include "velto/core/lifecycle.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "velto/core/pool.hpp"
#include "velto/core/process.hpp"
#include "velto/core/python.hpp"
#include "velto/core/waker.hpp"
#include "decode_pool.hpp"

namespace velto::core {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct ForkHooks {
    std::function<void()> prepare, parent, child;
};

}  // namespace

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
    std::map<PyObject*, LoopWaker> wakers;  // GIL
    std::mutex workers_mu;
    std::vector<Worker> workers;
    std::vector<std::function<void()>> shutdown_hooks;
    std::mutex pool_mu;  // guards a pool being made
    std::atomic<Pool*> pools[2] = {};  // by Lane
    std::vector<ForkHooks> fork_hooks;  // GIL
    LockRegistry locks;
    ChildRegistry children;
    DecodePool decodes;
    std::atomic<long> live[static_cast<int>(Live::count_)] = {};
};

namespace {

// This module's pointer to the one shared state: made here in the private
// core module, attached at import in every other.
SharedState* core_state = nullptr;

int run_releases(void*) {
    clear_graveyard();
    return 0;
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

// ---------------------------------------------------------- shared state --

SharedState* create_shared_state() { return core_state = new SharedState; }
void attach_shared_state(SharedState* state) { core_state = state; }

std::map<PyObject*, LoopWaker>& loop_wakers() { return core_state->wakers; }
LockRegistry& lock_registry() { return core_state->locks; }
ChildRegistry& child_registry() { return core_state->children; }
DecodePool& decode_pool() { return core_state->decodes; }

// Also asked by the personality routines (exit.cpp), on any thread and in a
// module whose core may not be attached yet.
bool shutting_down() {
    const bool ours = core_state != nullptr && core_state->shutting_down.load(std::memory_order_acquire);
#if PY_VERSION_HEX >= 0x030D0000
    return ours || Py_IsFinalizing();
#else
    return ours || _Py_IsFinalizing();
#endif
}

void live_add(Live kind, long delta) { core_state->live[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed); }
long live_count(Live kind) { return core_state->live[static_cast<int>(kind)].load(std::memory_order_relaxed); }

// The pools (pool.cpp), each made once per process (and afresh in a forked
// child).
Pool& shared_pool(Lane lane) {
    std::atomic<Pool*>& slot = core_state->pools[static_cast<int>(lane)];
    Pool* p = slot.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(core_state->pool_mu);
    p = slot.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new_pool(lane);  // lives for the process
        slot.store(p, std::memory_order_release);
    }
    return *p;
}

// ------------------------------------------------------------- graveyard --

void clear_graveyard() {
    std::vector<std::function<void()>> dead;
    std::vector<PyObject*> releases;
    {
        std::lock_guard<std::mutex> lock(core_state->graveyard_mu);
        dead.swap(core_state->graveyard);
        releases.swap(core_state->releases);
        core_state->release_scheduled = false;
    }
    for (PyObject* o : releases) Py_DECREF(o);
    // The closures are destroyed here, with the GIL held.
}

namespace {

// With graveyard_mu held: whether the caller must ask for a clean-up.
bool need_cleanup() {
    bool schedule = !core_state->release_scheduled;
    core_state->release_scheduled = true;
    return schedule;
}

// Lets the graveyard go on the main thread at its next check (the next loop
// that wakes lets it go too).  A full queue of pending calls leaves it for
// those later occasions.
void schedule_cleanup() {
    if (Py_AddPendingCall(run_releases, nullptr) != 0) {
        std::lock_guard<std::mutex> lock(core_state->graveyard_mu);
        core_state->release_scheduled = false;
    }
}

}  // namespace

void bury(std::function<void()> fn) {
    bool schedule;
    {
        std::lock_guard<std::mutex> lock(core_state->graveyard_mu);
        core_state->graveyard.push_back(std::move(fn));
        schedule = need_cleanup();
    }
    if (schedule && !shutting_down()) schedule_cleanup();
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
        std::lock_guard<std::mutex> lock(core_state->graveyard_mu);
        core_state->releases.push_back(obj);
        schedule = need_cleanup();
    }
    if (schedule) schedule_cleanup();
}

void PyRef::reset() {
    PyObject* p = p_;
    p_ = nullptr;
    release_later(p);
}

// --------------------------------------------------------------- workers --

std::thread start_signal_free_thread(std::function<void()> fn) { return start_thread(std::move(fn)); }

void spawn_worker(std::function<void()> fn) {
    std::vector<Worker> done;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(core_state->workers_mu);
        // Reap the threads that have ended since the last spawn.
        for (auto it = core_state->workers.begin(); it != core_state->workers.end();) {
            if (it->finished->load(std::memory_order_acquire)) {
                done.push_back(std::move(*it));
                it = core_state->workers.erase(it);
            } else {
                ++it;
            }
        }
        live_add(Live::workers, 1);
        core_state->workers.push_back(Worker{start_thread([fn = std::move(fn), finished]() mutable {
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

// -------------------------------------------------------------- shutdown --

void on_shutdown(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(core_state->workers_mu);
    core_state->shutdown_hooks.push_back(std::move(fn));
}

// Called once from the private core module's atexit hook, GIL held.
void shutdown_core() {
    core_state->shutting_down.store(true, std::memory_order_release);
    std::vector<Worker> workers;
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(core_state->workers_mu);
        workers.swap(core_state->workers);
        hooks.swap(core_state->shutdown_hooks);
    }
    {
        gil_release nogil;
        end_children();
        for (auto& fn : hooks) {
            try {
                fn();
            } catch (...) {
            }
        }
        for (auto& slot : core_state->pools)
            if (Pool* p = slot.load(std::memory_order_acquire)) stop_pool(*p);
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
    }
    forget_every_loop();
    clear_graveyard();
}

// ------------------------------------------------------------------ fork --

void at_fork(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child) {
    core_state->fork_hooks.push_back(ForkHooks{std::move(prepare), std::move(parent), std::move(child)});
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
    for (auto it = core_state->fork_hooks.rbegin(); it != core_state->fork_hooks.rend(); ++it) run_hook(it->prepare);
    // Their holders never wait for the GIL while they hold them.
    core_state->pool_mu.lock();
    for (auto& slot : core_state->pools)
        if (Pool* p = slot.load(std::memory_order_acquire)) lock_pool(*p);
    core_state->workers_mu.lock();
    core_state->graveyard_mu.lock();
    core_state->locks.mu.lock();
    core_state->children.mu.lock();
    core_state->decodes.mu.lock();
}

void after_fork_in_parent() {
    // The images made before the fork are the child's too (their private
    // mappings show the memfds' pages until written): their memfds are
    // never written again, here or there.
    ++core_state->decodes.generation;
    core_state->decodes.mu.unlock();
    core_state->children.mu.unlock();
    core_state->locks.mu.unlock();
    core_state->graveyard_mu.unlock();
    core_state->workers_mu.unlock();
    for (auto& slot : core_state->pools)
        if (Pool* p = slot.load(std::memory_order_acquire)) unlock_pool(*p);
    core_state->pool_mu.unlock();
    for (auto& h : core_state->fork_hooks) run_hook(h.parent);
}

void after_fork_in_child() {
    // Threads of the parent do not exist here: their handles are leaked,
    // never joined (joining would wait forever, destroying would abort).
    auto* left = new std::vector<Worker>(std::move(core_state->workers));  // never freed
    (void)left;
    core_state->workers.clear();
    core_state->live[static_cast<int>(Live::workers)].store(0);
    // The pools: their threads are gone and their queued jobs belong to the
    // parent's loops.  The child makes new ones when it needs them.
    for (auto& slot : core_state->pools) slot.store(nullptr);
    core_state->live[static_cast<int>(Live::jobs)].store(0);
    // Closures and releases queued for the parent's loops stay unrun.
    new (&core_state->graveyard) std::vector<std::function<void()>>;
    core_state->release_scheduled = false;
    core_state->graveyard_mu.unlock();
    core_state->workers_mu.unlock();
    core_state->pool_mu.unlock();
    forget_loops_after_fork();
    // The parent's file locks: the child's copies of their descriptors are
    // closed, never unlocked (that would let the parent's lock go too).
    for (int fd : core_state->locks.fds) ::close(fd);
    core_state->locks.fds.clear();
    core_state->locks.generation.fetch_add(1, std::memory_order_relaxed);
    core_state->locks.mu.unlock();
    // The parent's children are not the child's to wait for, nor to end.
    core_state->children.pids.clear();
    core_state->children.alone.clear();
    core_state->children.closed = false;
    core_state->children.mu.unlock();
    forget_parents_decode_helpers(core_state->decodes);  // unlocks it
    for (auto& h : core_state->fork_hooks) run_hook(h.child);
}

}  // namespace velto::core
