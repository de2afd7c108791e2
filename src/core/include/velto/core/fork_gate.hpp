// A fork primitive (fork_gate.cpp), registered with the core's fork hooks
// as a module's hooks are (the rules for fork: lifecycle.cpp).
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velto::core {

// Keeps fork() out of calls that hold a lock of the C library which a forked
// child would need, and would find taken for good (only the forking thread
// goes on in the child).  libzip, for one, converts every member's DOS time
// with mktime, which holds the C library's time-zone lock: a child forked
// then blocks in its first time call (localtime, mktime, strftime ...).
//
// A job passes the gate around such calls (many at once); a fork closes it
// in its prepare hook (inside fork()): it waits until no job is inside, and
// jobs that come meanwhile wait until the fork is done, so a stream of jobs
// cannot hold a fork off.  Inside the gate a job must not wait for the GIL
// or for anything a forking thread may hold (a lock a fork hook takes), nor
// fork, nor pass the gate again; nor may it come to the gate holding such a
// lock.  A forked child finds the gate open and empty.
//
//   ForkGate* gate = new ForkGate;                 // at module import, GIL held
//   zip_t* z = gate->pass([&] { return zip_open(path, ZIP_RDONLY, &code); });
class ForkGate {
public:
    // Registers the gate's fork hooks (at_fork): GIL held.  The gate must
    // live as long as the process.
    ForkGate();
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;

    // Runs `fn` inside the gate and returns what it returns.  Any thread;
    // it may wait for a fork to be done.
    template <class Fn>
    decltype(auto) pass(Fn&& fn) {
        enter();
        struct Leave {
            ForkGate* gate;
            ~Leave() { gate->leave(); }
        } leave{this};
        return std::forward<Fn>(fn)();
    }

private:
    void enter();
    void leave();
    void close_for_fork();  // prepare: returns with mu_ held, no job inside
    void open_after_fork();  // parent
    void reset_in_child();   // child

    std::mutex mu_;
    std::condition_variable opened_;  // jobs waiting for forks to be done
    std::condition_variable emptied_;  // forks waiting for the jobs inside
    int inside_ = 0;
    int forks_ = 0;  // forks waiting or under way
};

}  // namespace velto::core
