// Small helpers shared by every module: module start-up, module state,
// exact formats through the interpreter's own functions, console output,
// the assertion check and GIL handling.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace velto::core {

namespace py = pybind11;

// First call of every module's init: imports the private core module (which
// registers the shared types) so that all modules agree on them.  Given the
// module, it also becomes the module whose dict bound() reads.
void init_module();
void init_module(py::module_& m);

// ------------------------------------------------------------ module state --

// A module's own __dict__: callers may read, assign or delete the values at
// any time, so every use reads them afresh.
class ModuleState {
public:
    ModuleState() = default;
    explicit ModuleState(py::module_& m) : dict_(m.attr("__dict__").ptr()) { Py_INCREF(dict_); }

    // The value, or throws NameError like a Python global lookup would.
    py::object get(const char* name) const;
    // The value, or `fallback` when it is missing.
    py::object get(const char* name, py::handle fallback) const;
    void set(const char* name, py::handle value) const;
    bool truthy(const char* name) const;

private:
    PyObject* dict_ = nullptr;  // kept for the life of the process
};

// Every extension module links its own copy of the core (its symbols stay
// hidden), so this is the dict of the module being built, the one given to
// init_module.
ModuleState& module_state();

// A role binding or setting of this module, read now: how every source
// reaches an outside service, so that callers may rebind it.
py::object bound(const char* name);
// The same, or `fallback` when the module has no such value.
py::object bound(const char* name, py::handle fallback);

// A protocol word: `name` of the words module bound as `role`, read now.
py::object word(const char* name, const char* role = "constants");

// Lines of the module bound as "log" (its quiet and remote modes apply).
void info(py::handle text);
void success(py::handle text);
void dated(py::handle text);
void dated_error(py::handle text);
void log_error(py::handle text);

// bool(value), letting an error of its __bool__ reach the caller.
bool truthy(py::handle value);

// ------------------------------------------------------------------ errors --

// Raises type(message) as a Python error.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);
// Raises the error object `exc` itself (type, arguments and attributes kept).
[[noreturn]] void raise_object(py::handle exc);
// Raises type_name(message), where type_name is an error class bound in
// this module (read now).
[[noreturn]] void raise_bound(const char* type_name, py::handle message);
// Raises type(message) for an error class read from a binding (say
// bound("exceptions").attr("X")).
[[noreturn]] void raise_bound(py::handle type, py::handle message);
// Raises the OSError for errno `err`, with the file name(s) when given.
[[noreturn]] void raise_os_error(int err);
[[noreturn]] void raise_os_error(int err, py::handle filename);
[[noreturn]] void raise_os_error(int err, py::handle filename, py::handle filename2);

// ------------------------------------------------------------------- paths --

// os.fsencode(value) for str, bytes and path-like objects; ValueError for a
// NUL byte (a path or argument cut short at it would name something else).
std::string fs_bytes(py::handle value);
// os.fsdecode(path): the text form of a path made in C++ (the inverse of
// fs_bytes for text).
py::object fs_text(std::string_view path);

// ----------------------------------------------------------- plain classes --

// Adds a C++ method to a plain Python class (one made with type(), without a
// pybind11 base).  pybind11 treats a function named "__init__" as the
// constructor of one of its own classes, so the initialiser's record carries
// another name.
template <class F, class... Extra>
void add_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    const char* record_name = std::string_view(name) == "__init__" ? "initialize" : name;
    py::cpp_function fn(std::forward<F>(f), py::name(record_name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// A new plain Python class `name` of module `module` (no base, own __dict__).
py::object plain_class(const char* name, py::handle module);

// ----------------------------------------------------------- exact formats --

std::string json_dumps(py::handle obj);           // json.dumps(obj), defaults
py::object json_loads(std::string_view text);     // json.loads(text)
std::string str(py::handle obj);                  // str(obj)
py::object round(py::handle number, int ndigits); // round(number, ndigits)
py::object os_path(const char* function, py::args args);  // os.path.<function>(*args)

// ---------------------------------------------------------------- console --

// print(text): through sys.stdout as it is at the call.
void print(std::string_view text);
void print(py::handle obj);
// sys.stdout.write(text) followed by sys.stdout.flush().
void write_stdout(std::string_view text, bool flush = true);

// ------------------------------------------------------- assertion check --

// True when the interpreter runs with -O: assertion checks are skipped.
bool optimized();
[[noreturn]] void raise_assertion(const std::string& message);

}  // namespace velto::core

// An assertion check that honours `python -O`: when optimised, neither the
// condition nor the message is evaluated.
#define VELTO_ASSERT(cond, message)                                           \
    do {                                                                      \
        if (!::velto::core::optimized() && !(cond))                           \
            ::velto::core::raise_assertion(message);                          \
    } while (0)

namespace velto::core {

// ------------------------------------------------------------------- GIL --

// Parks the calling thread for good: every signal blocked, asleep until the
// process ends.  For a daemon thread that the interpreter's exit ends: see
// exit.cpp, which does it for every frame of ours.
[[noreturn]] void park_for_good() noexcept;

// Takes the GIL back for `state` (PyEval_RestoreThread).  A daemon thread
// that comes back once the interpreter's finalization has begun is parked
// there (exit.cpp).
void take_gil_back(PyThreadState* state) noexcept;

// Lets the GIL go for the life of the object and takes it back with
// take_gil_back: every C++ frame of ours that lets the GIL go does it so.
class gil_release {
public:
    gil_release() : state_(PyEval_SaveThread()) {}
    ~gil_release() { take_gil_back(state_); }
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;

private:
    PyThreadState* state_;
};

// Locks `mu` (any lockable).  When another thread holds it, waits with the
// GIL released, so that the holder, which may need the GIL to get on, can
// let it go.  GIL held.
template <class Mutex>
void lock_releasing_gil(Mutex& mu) {
    if (mu.try_lock()) return;
    gil_release nogil;
    mu.lock();
}

// True once the interpreter is shutting down (atexit has run our hook or
// finalisation started): workers must stop and must not touch Python.
bool shutting_down();

// Sleeps `seconds` with the GIL released, waking every 50 ms to let signal
// handlers run: Ctrl-C raises KeyboardInterrupt out of the pause.
void interruptible_sleep(double seconds);

// ------------------------------------------------------------- asyncio --

py::handle cancelled_error();  // asyncio.CancelledError
bool is_cancelled(const py::error_already_set& e);
// An ordinary error, the kind "except Exception" catches: never the
// BaseException-only ones such as CancelledError, KeyboardInterrupt or
// SystemExit.
bool is_exception(const py::error_already_set& e);
py::object running_loop();  // asyncio.get_running_loop()
py::object sleep(double seconds);  // asyncio.sleep(seconds), an awaitable

// ------------------------------------------------------------ references --

// Drops one reference to `obj` from any thread.  With the GIL held it is
// dropped at once; otherwise it is handed to the interpreter's main thread
// (and to the next loop that wakes), so that no thread of ours ever waits
// for the GIL just to let an object go.  Leaked once the interpreter is
// finalising.
void release_later(PyObject* obj);

// A strong reference that may be dropped on any thread (see release_later).
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(py::handle h) : p_(h.inc_ref().ptr()) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept;
    ~PyRef() { reset(); }
    void reset();
    py::handle get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace velto::core
