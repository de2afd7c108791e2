// The fork gate (fork_gate.hpp).  Its hooks are registered with at_fork, as
// a module's are: they run before the core's own locks are taken and after
// they are let go (the rules for fork: lifecycle.cpp).
#include "velto/core/fork_gate.hpp"

#include <new>

#include "velto/core/waker.hpp"

namespace velto::core {

ForkGate::ForkGate() {
    at_fork([this] { close_for_fork(); }, [this] { open_after_fork(); }, [this] { reset_in_child(); });
}

void ForkGate::enter() {
    std::unique_lock<std::mutex> lock(mu_);
    opened_.wait(lock, [this] { return forks_ == 0; });
    ++inside_;
}

void ForkGate::leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--inside_ == 0 && forks_ > 0) emptied_.notify_all();
}

// The lock stays held across fork(): no job gets in until the parent hook.
void ForkGate::close_for_fork() {
    std::unique_lock<std::mutex> lock(mu_);
    ++forks_;
    emptied_.wait(lock, [this] { return inside_ == 0; });
    lock.release();
}

void ForkGate::open_after_fork() {
    bool open = --forks_ == 0;
    mu_.unlock();
    if (open) opened_.notify_all();
}

// The parent's waiting threads do not exist here, yet the lock and the
// condition variables still count them: all three are made anew (the old
// ones are left as they are, never destroyed).
void ForkGate::reset_in_child() {
    new (&mu_) std::mutex;
    new (&opened_) std::condition_variable;
    new (&emptied_) std::condition_variable;
    inside_ = 0;
    forks_ = 0;
}

}  // namespace velto::core
