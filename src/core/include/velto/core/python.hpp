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
// registers the shared types) so that all modules agree on them.
void init_module();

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

// bool(value), letting an error of its __bool__ reach the caller.
bool truthy(py::handle value);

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

using gil_release = py::gil_scoped_release;
using gil_acquire = py::gil_scoped_acquire;

// True once the interpreter is shutting down (atexit has run our hook or
// finalisation started): workers must stop and must not touch Python.
bool shutting_down();

// Sleeps `seconds` with the GIL released, waking every 50 ms to let signal
// handlers run: Ctrl-C raises KeyboardInterrupt out of the pause.
void interruptible_sleep(double seconds);

// ------------------------------------------------------------- asyncio --

py::handle cancelled_error();  // asyncio.CancelledError
bool is_cancelled(const py::error_already_set& e);
// Any error a Part calls "any error": Exception, never BaseException-only
// ones such as CancelledError, KeyboardInterrupt or SystemExit.
bool is_exception(const py::error_already_set& e);
py::object running_loop();  // asyncio.get_running_loop()
py::object sleep(double seconds);  // asyncio.sleep(seconds), an awaitable

// ------------------------------------------------------------ references --

// A strong reference that may be dropped on any thread: it takes the GIL to
// release the object, or leaks it once the interpreter is finalising.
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
