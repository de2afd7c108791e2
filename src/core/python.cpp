#include "velto/core/python.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "velto/core/coroutine.hpp"
#include "velto/core/json.hpp"
#include "velto/core/lifecycle.hpp"

namespace velto::core {

void set_coroutine_type(PyTypeObject* type);

namespace {

struct Cache {
    PyObject* json_dumps = nullptr;
    PyObject* json_loads = nullptr;
    PyObject* round = nullptr;
    PyObject* print = nullptr;
    PyObject* os_path = nullptr;
    PyObject* sys = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* sleep = nullptr;
};

// Filled once with the GIL held, while the module is imported: the import
// lock keeps os.fork() out meanwhile, so no child can find this half made
// (as it could a function-local static whose initialiser runs Python code,
// which may let another thread run and fork).  Never released.
Cache* g_cache = nullptr;
int g_optimize = -1;

void fill_cache() {
    if (g_cache != nullptr) return;
    auto* c = new Cache;
    py::module_ json = py::module_::import("json");
    c->json_dumps = py::object(json.attr("dumps")).release().ptr();
    c->json_loads = py::object(json.attr("loads")).release().ptr();
    py::module_ builtins = py::module_::import("builtins");
    c->round = py::object(builtins.attr("round")).release().ptr();
    c->print = py::object(builtins.attr("print")).release().ptr();
    c->os_path = py::module_::import("os.path").release().ptr();
    c->sys = py::module_::import("sys").release().ptr();
    py::module_ asyncio = py::module_::import("asyncio");
    c->cancelled = py::object(asyncio.attr("CancelledError")).release().ptr();
    c->get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
    c->sleep = py::object(asyncio.attr("sleep")).release().ptr();
    g_optimize = py::module_::import("sys").attr("flags").attr("optimize").cast<int>();
    g_cache = c;
}

Cache& cache() { return *g_cache; }

int optimize_flag() { return g_optimize; }

}  // namespace

void init_module() {
    fill_cache();
    py::module_ core = py::module_::import("velto.__internal._core");
    set_coroutine_type(reinterpret_cast<PyTypeObject*>(core.attr("Coroutine").ptr()));
    auto* state = static_cast<SharedState*>(PyCapsule_Import("velto.__internal._core._state", 0));
    if (state == nullptr) throw py::error_already_set();
    attach_shared_state(state);
}

void init_module(py::module_& m) {
    init_module();
    module_state() = ModuleState(m);
}

ModuleState& module_state() {
    static ModuleState* state = new ModuleState;  // never destroyed: read until exit
    return *state;
}

py::object bound(const char* name) { return module_state().get(name); }
py::object bound(const char* name, py::handle fallback) { return module_state().get(name, fallback); }

py::object word(const char* name, const char* role) { return bound(role).attr(name); }

void info(py::handle text) { bound("log").attr("info")(text); }
void success(py::handle text) { bound("log").attr("success")(text); }
void dated(py::handle text) { bound("log").attr("dated")(text); }
void dated_error(py::handle text) { bound("log").attr("dated_error")(text); }
void log_error(py::handle text) { bound("log").attr("error")(text); }

void raise_bound(const char* type_name, py::handle message) { raise_bound(bound(type_name), message); }
void raise_bound(py::handle type, py::handle message) { raise_object(type(message)); }

py::object ModuleState::get(const char* name) const {
    PyObject* v = PyDict_GetItemString(dict_, name);  // borrowed
    if (v == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object ModuleState::get(const char* name, py::handle fallback) const {
    PyObject* v = PyDict_GetItemString(dict_, name);
    return py::reinterpret_borrow<py::object>(v != nullptr ? v : fallback.ptr());
}

bool ModuleState::truthy(const char* name) const { return core::truthy(get(name)); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void ModuleState::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
}

// Plain values are written in C++ (json.cpp); anything else goes, whole, to
// json.dumps, which then also raises its own errors.
std::string json_dumps(py::handle obj) {
    std::string text;
    if (json_write_plain(obj, text)) return text;
    return py::reinterpret_borrow<py::object>(cache().json_dumps)(obj).cast<std::string>();
}

py::object json_loads(std::string_view text) {
    return py::reinterpret_borrow<py::object>(cache().json_loads)(py::str(text.data(), text.size()));
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object round(py::handle number, int ndigits) {
    return py::reinterpret_borrow<py::object>(cache().round)(number, ndigits);
}

py::object os_path(const char* function, py::args args) {
    return py::reinterpret_borrow<py::object>(cache().os_path).attr(function)(*args);
}

void print(std::string_view text) { print(py::str(text.data(), text.size())); }

void print(py::handle obj) { py::reinterpret_borrow<py::object>(cache().print)(obj); }

void write_stdout(std::string_view text, bool flush) {
    py::object out = py::reinterpret_borrow<py::object>(cache().sys).attr("stdout");
    out.attr("write")(py::str(text.data(), text.size()));
    if (flush) out.attr("flush")();
}

bool optimized() { return optimize_flag() > 0; }

void raise_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void raise_os_error(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err, py::handle filename, py::handle filename2) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(), filename2.ptr());
    throw py::error_already_set();
}

std::string fs_bytes(py::handle value) {
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(value.ptr(), &out)) throw py::error_already_set();
    py::bytes b = py::reinterpret_steal<py::bytes>(out);
    return std::string(b);
}

py::object fs_text(std::string_view path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object plain_class(const char* name, py::handle module) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(), py::dict(py::arg("__module__") = module.attr("__name__")));
}

void raise_assertion(const std::string& message) {
    PyErr_SetString(PyExc_AssertionError, message.c_str());
    throw py::error_already_set();
}

void interruptible_sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        auto left = end - clock::now();
        if (left <= clock::duration::zero()) return;
        {
            gil_release nogil;
            std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(50)));
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

void park_for_good() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    prctl(PR_SET_NAME, "parked at exit");  // what ps and /proc show of it
    for (;;) pause();
}

void take_gil_back(PyThreadState* state) noexcept { PyEval_RestoreThread(state); }

py::handle cancelled_error() { return cache().cancelled; }

bool is_cancelled(const py::error_already_set& e) { return e.matches(cache().cancelled); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object running_loop() { return py::reinterpret_borrow<py::object>(cache().get_running_loop)(); }

py::object sleep(double seconds) { return py::reinterpret_borrow<py::object>(cache().sleep)(seconds); }

PyRef& PyRef::operator=(PyRef&& o) noexcept {
    if (this != &o) {
        reset();
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

}  // namespace velto::core
