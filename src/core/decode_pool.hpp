// The bounded decode's state of the process (bounded_decode.cpp): its
// helpers and the memfds that pixels come back in.  It lives once per
// process, in the core's shared state (lifecycle.cpp), as the children's
// list does: every module's copy of the core reaches the same helpers.  Its
// lock is taken only to look at or change the lists, never across a wait, a
// start or a kill of a helper; the core's fork hooks take it with the
// core's other locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velto::core {

struct HelperProcess;  // one helper (bounded_decode.cpp)

struct DecodePool {
    using Clock = std::chrono::steady_clock;

    std::mutex mu;
    // The idle helpers of each kind, the last released last, and every
    // helper of the process, idle or decoding.
    std::map<std::string, std::vector<HelperProcess*>> idle;
    std::set<HelperProcess*> live;
    // The kinds of which a helper is being started ahead of the decodes
    // (start_decode_helper): one at a time.
    std::set<std::string> starting_ahead;
    // Memfds that pixels came back in, free for the next decode (kept while
    // a helper lives), and the fork generation: an image made before a fork
    // gives its memfd back to nobody, since the pages a process has not
    // written in its private mapping are the memfd's own, in both processes.
    std::vector<int> free;
    std::uint64_t generation = 0;
    // The keeper: a thread that ends the helpers idle past their time, and
    // lets the free memfds go with the last helper.  It runs while a helper
    // is idle; `stopping` ends it at the exit, whose hook joins it.  It is
    // none of the core's workers, whose count the tests of other parts hold
    // steady.
    std::condition_variable wake;
    std::thread keeper_thread;
    // Until when the keeper waits (none earlier: it is not waiting, and
    // looks at the idle helpers before it waits again): a helper released
    // to stay idle past that wakes nobody.
    Clock::time_point keeper_until = Clock::time_point::min();
    bool keeper = false;  // it runs, or is about to
    bool stopping = false;
    bool stop_hooked = false;  // the exit's hook that stops it is registered
    // The exit's removal of the helpers' folders of temporary files is
    // registered (bounded_decode.cpp).
    bool exit_hooked = false;
};

DecodePool& decode_pool();  // lifecycle.cpp

// Inside fork(), in the child, the lock held since the prepare hook: the
// parent's helpers stay the parent's (the child closes its copies of their
// descriptors and forgets them, without ending them), so do the free
// memfds, and the generation turns.  Unlocks it.
void forget_parents_decode_helpers(DecodePool& pool);

}  // namespace velto::core
