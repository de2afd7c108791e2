// Child processes: argv without a shell, blocking, never holding the GIL.
//
// From a coroutine, through the pool (killed and reaped on cancellation):
//
//   core::ProcessOptions opts;
//   opts.out = opts.err = core::Stream::capture;
//   opts.env = core::environment();                       // GIL held
//   std::vector<std::string> argv = core::arguments(args); // ValueError on NUL
//   auto job = [argv, opts](const core::CancelToken& c) { return core::run_process(argv, opts, &c); };
//   py::object r = co_await core::run_blocking<core::ProcessResult, core::Cancel::Joined>(
//       std::move(job), [](core::ProcessResult& r) { return py::make_tuple(py::bytes(r.out), py::bytes(r.err)); });
//
// (The job is a named local: see the top of coroutine.hpp.)
//
// From a plain blocking function (GIL held): run_process_interruptible.
//
// At interpreter exit every child still running, wherever it was started,
// is killed with the processes below it and reaped (lifecycle.cpp, "Exit").
//
// The child gets standard input, output and error only (every other
// descriptor is closed in it), the default disposition of SIGPIPE and
// SIGXFSZ, and no blocked signals.  argv[0] is searched on PATH (the PATH of
// `env` when one is given) unless it holds a '/'.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "velto/core/pool.hpp"

namespace velto::core {

namespace py = pybind11;

enum class Stream {
    inherit,  // the parent's own stream
    capture,  // read into ProcessResult (standard input: treated as discard)
    discard,  // /dev/null
};

struct ProcessOptions {
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
    // The child's environment ("NAME=value" entries); none: the process's
    // own, read when the child starts.  Off the loop, pass a snapshot taken
    // with the GIL (environment()): Python may change the environment
    // meanwhile.
    std::optional<std::vector<std::string>> env;
    // How much of a captured stream is kept: its last bytes, up to this
    // many (0: read and dropped).  The rest is read and dropped as it comes.
    std::size_t out_tail = static_cast<std::size_t>(-1);
    std::size_t err_tail = static_cast<std::size_t>(-1);
    // A descriptor of this process that the child gets as its descriptor 3
    // (a socket to talk to it through); -1: none.
    int pass_fd = -1;
    // The child starts no process of its own (a helper that serves
    // requests): the exit kills it outright, where it stops any other child
    // first to find the processes below it (a stop that a caller killed at
    // that moment would leave for good).
    bool alone = false;
};

struct ProcessResult {
    int start_error = 0;     // errno of a failed start (ENOENT: not found), else 0
    int exit_status = -1;    // exit code, or -signal when a signal ended it
    std::string out;         // standard output, when captured (its tail: out_tail)
    std::string err;         // standard error, when captured (its tail: err_tail)
    bool cancelled = false;  // the token turned: the child was killed (SIGKILL) and reaped
};

// Runs argv to its end and returns how it went.  Any thread; takes no GIL
// and touches no Python object.  When `cancel` turns cancelled the child is
// killed and reaped before the call returns (checked every 50 ms).  An
// argument holding a NUL byte starts nothing (start_error EINVAL): check the
// arguments at the Python boundary with arguments()/check_arguments().
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {},
                          const CancelToken* cancel = nullptr);

// GIL held: the same, with the GIL released while the child runs.  Signal
// handlers get a chance every 50 ms; an exception they raise (Ctrl-C's
// KeyboardInterrupt) kills and reaps the child and propagates.  Raises
// ValueError for an argument holding a NUL byte, before anything starts.
ProcessResult run_process_interruptible(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child that runs beside its owner rather than to its end (a helper
// process that serves requests over a descriptor it was given): started
// and listed like run_process's children (the exit ends it with the others;
// a forked child's list does not hold it), killed and reaped when its
// owner lets it go.  Standard output is not captured here (capture is
// treated as discard); standard error may be: its last `err_tail` bytes are
// kept, read as they come whenever the owner looks (ended, read_err) and
// once more when the child is killed.  Any thread; no GIL, no Python.  A
// forked child must neither use nor end its parent's: it lets its copy go
// with forget().
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();  // kill() unless it ended
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when nothing started (start_error() tells why).
    bool start(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
    int start_error() const;
    pid_t pid() const;
    // A process descriptor of the child (readable once it ended), -1 when
    // the kernel gives none.
    int pidfd() const;
    // True once the child ended and was reaped here (not waiting).
    bool ended();
    // True while the child is stopped (SIGSTOP, job control, a debugger).
    bool stopped() const;
    // Kills the child (SIGKILL) and reaps it, unless that was done.
    void kill();
    // Its exit code, or -signal; -1 while it runs.
    int exit_status() const;
    // A captured standard error: its reading end, to wait on (-1 once it
    // was read to its end, or when not captured); what is there now is read
    // (read_err, without waiting); the tail read so far is handed over and
    // forgotten (take_err).
    int err_fd() const;
    void read_err();
    std::string take_err();
    // In a forked child, for a child of its parent: closes this process's
    // copies of its descriptors, leaving the child alone.
    void forget();

private:
    struct Impl;
    Impl* impl_;
};

// GIL held: ValueError("embedded null byte") when an argument holds a NUL.
void check_arguments(const std::vector<std::string>& argv);

// GIL held: each value as one argument, os.fsencode(value) (str, bytes or a
// path-like object); ValueError for a NUL byte.
std::vector<std::string> arguments(py::handle values);

// GIL held: the process environment as "NAME=value" entries.
std::vector<std::string> environment();

// The executable file (not a folder) that a program name names: the name
// itself when it holds a '/', else the first match in the folders of
// `search_path` (PATH; the host's default search path when it is null).  An
// empty search path finds nothing.  Any thread.
std::optional<std::string> find_program(const std::string& name, const char* search_path);
// The same with the process's PATH.
std::optional<std::string> find_program(const std::string& name);

// ----------------------------------------- the core's side: the children --

// The child processes this process started and has not reaped yet: listed
// as they start, unlisted by the one that reaps them.  The lock is held
// only for a start, a look, a non-blocking wait: never across a wait for
// the GIL.  The list lives once per process, in the core's shared state
// (child_registry: lifecycle.cpp), whose fork hooks take its lock and
// start a forked child's list empty.
struct ChildRegistry {
    std::mutex mu;
    std::vector<pid_t> pids;
    std::vector<pid_t> alone;  // those of `pids` that start no process (ProcessOptions)
    bool closed = false;  // the last sweep is done: no child starts any more
};
ChildRegistry& child_registry();
// Ends every listed child with the processes below it and reaps it: at
// exit, first in the atexit hook, before any thread of the interpreter can
// be parked, and last once the interpreter has finalized (`last`: for
// children that a daemon thread started meanwhile; a start that comes after
// it fails with ECANCELED).  Any thread; no GIL, no Python.
void end_children(bool last = false);

}  // namespace velto::core
