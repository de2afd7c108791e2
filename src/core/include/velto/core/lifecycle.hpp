// The core's own side of its lifecycle (lifecycle.cpp): the process-wide
// state every module's copy of the core attaches to, the exit and fork
// hooks the private core module installs, and what the core's files share
// of it.  Modules use the public side, declared with what it serves
// (spawn_worker, on_shutdown, at_fork and the live counts in waker.hpp,
// release_later and PyRef in python.hpp).  What the lifecycle uses of a
// part that is written in that part's own file is declared in its header:
// the children's list and their end at exit (process.hpp), the fork gate
// (fork_gate.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

namespace velto::core {

class Waker;

// ------------------------------------------------- the private core module --

// Process-wide state of the core, made once by the private core module and
// handed to the others through a capsule (see init_module).
struct SharedState;
SharedState* create_shared_state();
void attach_shared_state(SharedState* state);

// The private core module's atexit hook, GIL held.
void shutdown_core();
// Its pthread_atfork hooks.  Pure C++: no Python.
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// ------------------------------------------------------ the core's files --

// A thread with every signal blocked (signals belong to the interpreter's
// main thread).
std::thread start_signal_free_thread(std::function<void()> fn);

// The process's pools (pool.cpp), one a lane, each made on first use.
struct Pool;
enum class Lane;
Pool& shared_pool(Lane lane);
Pool* new_pool(Lane lane);
void stop_pool(Pool& p);
void lock_pool(Pool& p);
void unlock_pool(Pool& p);

// The wakers of the loops (waker.cpp), by loop.  GIL held.  The weak
// reference to the loop forgets its waker when the loop is collected.
struct LoopWaker {
    std::shared_ptr<Waker> waker;
    PyObject* weakref;  // strong ref to the weakref object
};
std::map<PyObject*, LoopWaker>& loop_wakers();
// Forgets the waker of one loop (the loop stops watching it and it closes),
// or of every loop.  GIL held.
void forget_loop(PyObject* key);
void forget_every_loop();
// In a forked child: the parent's wakers are closed without touching their
// loops (see Waker::forget_after_fork) and forgotten.
void forget_loops_after_fork();

// The descriptors of the file locks of this process (file_lock.cpp).  A
// forked child closes its copies of them, without unlocking: the lock
// belongs to the open file description, which the parent shares.  A
// descriptor is opened and registered, and unregistered and closed, under
// `mu`, which the prepare hook takes: a child never finds one open but not
// listed, or listed but closed (and its number maybe reused).
struct LockRegistry {
    std::mutex mu;
    std::set<int> fds;
    // Turned in every forked child: a lock opened under an earlier
    // generation is the parent's, and its number is no longer its own.
    std::atomic<std::uint64_t> generation{0};
};
LockRegistry& lock_registry();

// A closure that can no longer run (its waker is closed): destroyed later
// with the GIL held, or leaked once the interpreter is finalising.  Any
// thread.
void bury(std::function<void()> fn);
// Lets what was buried or released without the GIL go.  GIL held.
void clear_graveyard();

}  // namespace velto::core
