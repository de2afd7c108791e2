#include "velto/core/coroutine.hpp"


#include <array>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "velto/core/python.hpp"
#include "velto/core/waker.hpp"

namespace velto::core {

namespace {

PyTypeObject* g_coroutine_type = nullptr;

enum class State : unsigned char { created, suspended, running, done };

struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;
    State state;
    const char* qualname;
};

// ---------------------------------------------------------------- frames --

// Size classes of 64 bytes up to 2 KiB.  Frames are made and freed only
// with the GIL held, so one process-wide list needs no lock (and, unlike a
// thread-local one, no TLS look-up per frame in a shared object).
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kKeep = 64;

struct FreeLists {
    std::array<std::vector<void*>, kClasses> lists;
    ~FreeLists() {
        for (auto& l : lists)
            for (void* p : l) ::operator delete(p);
    }
};
FreeLists g_free;

// --------------------------------------------------------------- helpers --

// 1: found, 0: no such attribute, -1: error set.
int PyObject_GetOptionalAttr_compat(PyObject* obj, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(obj, name);
    if (*out != nullptr) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* awaitable_iterator(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == g_coroutine_type || PyCoro_CheckExact(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    if (t->tp_as_async == nullptr || t->tp_as_async->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* it = t->tp_as_async->am_await(obj);
    if (it == nullptr) return nullptr;
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Sets StopIteration carrying `value` (which may itself be a tuple).
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// After a failed send/throw into a sub-iterator: a StopIteration is its
// return value, anything else an error for the co_await.
PySendResult take_error_or_return(PyObject** result) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* value = PyObject_GetAttrString(v, "value");
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        if (value == nullptr) return PYGEN_ERROR;
        *result = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** result) {
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttr_compat(it, "throw", &meth) < 0) return PYGEN_ERROR;
    if (meth == nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r != nullptr) {
        *result = r;
        return PYGEN_NEXT;
    }
    return take_error_or_return(result);
}

// Hands the outcome of the current sub-iterator step to the pending co_await.
void deliver(detail::Promise& p, PySendResult r, PyObject* value) {
    Py_CLEAR(p.awaiting);
    if (r == PYGEN_RETURN) {
        p.resume_value = value;
        p.resume_error = false;
    } else {
        p.error = std::make_exception_ptr(py::error_already_set());
        p.resume_error = true;
    }
}

// Converts the exception that left the coroutine body into the Python error.
void restore_body_error(std::exception_ptr err) {
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

void destroy_frame(CoroObject* self) {
    if (self->h) {
        Coro::handle_type h = std::exchange(self->h, {});
        self->state = State::done;
        h.destroy();  // may drop references: the frame's own objects go here
    }
}

// Sends `value` into the awaited iterator (or throws `exc` into it), as a
// nested call that counts against the interpreter's recursion limit: a
// chain of awaits deeper than the limit raises RecursionError at the await
// instead of overflowing the C stack.
PySendResult drive(PyObject* it, PyObject* value, PyObject* exc, PyObject** out) {
    if (Py_EnterRecursiveCall(" while awaiting in a C++ coroutine")) return PYGEN_ERROR;
    PySendResult r = exc != nullptr ? throw_into(it, exc, out) : PyIter_Send(it, value, out);
    Py_LeaveRecursiveCall();
    return r;
}

// Runs the C++ body from its current point, then drives whatever it awaits
// until something is yielded upward or the body is finished.  The
// coroutine counts as running all along, so an await that reaches back into
// it (a coroutine awaiting itself) fails as in Python.
PySendResult run(CoroObject* self, PyObject** result) {
    detail::Promise& p = self->h.promise();
    self->state = State::running;
    for (;;) {
        self->h.resume();
        if (self->h.done()) {
            self->state = State::done;
            std::exception_ptr err = std::exchange(p.error, nullptr);
            PyObject* value = std::exchange(p.result, nullptr);
            self->h.destroy();
            self->h = {};
            if (err) {
                Py_XDECREF(value);
                restore_body_error(err);
                return PYGEN_ERROR;
            }
            *result = value != nullptr ? value : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        if (p.awaiting == nullptr) continue;  // the await was already settled
        PyObject* value = nullptr;
        PySendResult r = drive(p.awaiting, Py_None, nullptr, &value);
        if (r == PYGEN_NEXT) {
            self->state = State::suspended;
            *result = value;
            return PYGEN_NEXT;
        }
        deliver(p, r, value);
    }
}

// One step: `exc` (an exception instance) is thrown in when given, else
// `value` is sent.
PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** result) {
    *result = nullptr;
    switch (self->state) {
    case State::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::done:
        if (exc != nullptr) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    case State::created:
        if (exc != nullptr) {
            // Thrown in before it ever ran: it never runs, the error leaves.
            destroy_frame(self);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run(self, result);
    case State::suspended:
        break;
    }
    detail::Promise& p = self->h.promise();
    PyObject* out = nullptr;
    self->state = State::running;
    PySendResult r = drive(p.awaiting, value, exc, &out);
    if (r == PYGEN_NEXT) {
        self->state = State::suspended;
        *result = out;
        return PYGEN_NEXT;
    }
    deliver(p, r, out);
    return run(self, result);
}

// ------------------------------------------------------------ type slots --

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return step(reinterpret_cast<CoroObject*>(self), arg, nullptr, result);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &result);
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject* finish_method(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* result = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), arg, nullptr, &result);
    return finish_method(r, result);
}

// throw(value) or the older throw(type[, value[, traceback]]).
PyObject* make_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Py_NewRef(val);
        } else if (val == nullptr || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (exc == nullptr) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != nullptr && tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (exc == nullptr) return nullptr;
    PyObject* result = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), nullptr, exc, &result);
    Py_DECREF(exc);
    return finish_method(r, result);
}

PyObject* close_impl(CoroObject* self) {
    if (self->state == State::created) {
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != State::suspended) Py_RETURN_NONE;
    detail::Promise& p = self->h.promise();
    // The awaited iterator is closed first, then GeneratorExit arrives at the
    // suspension point.
    self->state = State::running;
    PyObject* close_meth = nullptr;
    if (PyObject_GetOptionalAttr_compat(p.awaiting, "close", &close_meth) < 0) {
        deliver(p, PYGEN_ERROR, nullptr);
    } else {
        bool failed = false;
        if (close_meth != nullptr) {
            PyObject* r = PyObject_CallNoArgs(close_meth);
            Py_DECREF(close_meth);
            if (r == nullptr) failed = true;
            Py_XDECREF(r);
        }
        if (!failed) PyErr_SetNone(PyExc_GeneratorExit);
        deliver(p, PYGEN_ERROR, nullptr);
    }
    PyObject* result = nullptr;
    PySendResult r = run(self, &result);
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_impl(reinterpret_cast<CoroObject*>(self)); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_iter(PyObject* self) { return Py_NewRef(self); }

// Like a native coroutine's finaliser: one never started warns, one
// suspended is closed so that its clean-up runs.
void coro_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->h || (self->state != State::created && self->state != State::suspended)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (self->state == State::created) {
        const char* name = self->qualname != nullptr ? self->qualname : "coroutine";
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", name) < 0)
            PyErr_WriteUnraisable(obj);
    } else {
        PyObject* r = close_impl(self);
        if (r == nullptr) PyErr_WriteUnraisable(obj);
        Py_XDECREF(r);
    }
    PyErr_Restore(t, v, tb);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    if (self->h && self->state != State::running) {
        detail::Promise& p = self->h.promise();
        Py_VISIT(p.awaiting);
        Py_VISIT(p.resume_value);
        Py_VISIT(p.result);
        for (int i = 0; i < p.n_params; ++i) Py_VISIT(p.params[i]->ptr());
    }
    return 0;
}

int coro_clear(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state != State::running) destroy_frame(self);
    return 0;
}

void coro_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->h && (self->state == State::created || self->state == State::suspended)) {
        if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(obj);
    // A long chain of coroutines, each holding the next, is let go without
    // a C call per link.
    Py_TRASHCAN_BEGIN(obj, coro_dealloc)
    destroy_frame(self);
    PyTypeObject* tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

PyObject* coro_get_name(PyObject* self, void* qualified) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    const char* name = c->qualname != nullptr ? c->qualname : "coroutine";
    if (qualified == nullptr) {
        const char* dot = std::strrchr(name, '.');
        if (dot != nullptr) name = dot + 1;
    }
    return PyUnicode_FromString(name);
}

PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::running);
}

PyObject* coro_get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->h && c->h.promise().awaiting != nullptr) return Py_NewRef(c->h.promise().awaiting);
    Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_name, nullptr, nullptr, reinterpret_cast<void*>(1)},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// ---------------------------------------------------------------- promise --

void* detail::Promise::operator new(std::size_t size) {
    live_add(Live::frames, 1);
    std::size_t cls = (size + kGrain - 1) / kGrain;
    if (cls < kClasses) {
        auto& list = g_free.lists[cls];
        if (!list.empty()) {
            void* p = list.back();
            list.pop_back();
            return p;
        }
        return ::operator new(cls * kGrain);
    }
    return ::operator new(size);
}

void detail::Promise::operator delete(void* ptr, std::size_t size) noexcept {
    live_add(Live::frames, -1);
    std::size_t cls = (size + kGrain - 1) / kGrain;
    if (cls < kClasses) {
        auto& list = g_free.lists[cls];
        if (list.size() < kKeep) {
            list.push_back(ptr);
            return;
        }
    }
    ::operator delete(ptr);
}

// The body's error, kept for the driver.  (A thread that the interpreter's
// exit ends never gets here: it is parked at the body's frame, exit.cpp.)
void detail::Promise::unhandled_exception() noexcept { error = std::current_exception(); }

detail::Promise::~Promise() {
    Py_XDECREF(awaiting);
    Py_XDECREF(resume_value);
    Py_XDECREF(result);
}

bool detail::Promise::Awaiter::await_ready() {
    PyObject* it = awaitable_iterator(awaitable.ptr());
    // Only the iterator is kept (where the collector can see it): the
    // awaiter lives in the frame, out of its sight.
    awaitable = py::object();
    if (it == nullptr) {
        promise->error = std::make_exception_ptr(py::error_already_set());
        promise->resume_error = true;
        return true;
    }
    // The driver sends the first None once the frame is suspended.
    promise->awaiting = it;
    return false;
}

py::object detail::Promise::Awaiter::await_resume() {
    if (promise->resume_error) {
        promise->resume_error = false;
        std::rethrow_exception(std::exchange(promise->error, nullptr));
    }
    return py::reinterpret_steal<py::object>(std::exchange(promise->resume_value, nullptr));
}

detail::Promise::Awaiter detail::Promise::await_transform(Coro&& coro) {
    return Awaiter{this, std::move(coro).to_python()};
}

// ------------------------------------------------------------------- Coro --

Coro::~Coro() {
    if (h_) h_.destroy();
}

py::object Coro::to_python() && {
    if (g_coroutine_type == nullptr) throw std::runtime_error("velto core module is not initialised");
    auto* obj = PyObject_GC_New(CoroObject, g_coroutine_type);
    if (obj == nullptr) throw py::error_already_set();
    obj->qualname = h_.promise().qualname;
    new (&obj->h) handle_type(std::exchange(h_, {}));
    obj->state = State::created;
    PyObject_GC_Track(obj);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

// ------------------------------------------------------------- bindings --

namespace detail {

void add_extra(SignatureBuilder& b, const py::arg& a) {
    b.arg_names.push_back(a.name);
    b.arg_defaults.emplace_back();
}

void add_extra(SignatureBuilder& b, const py::arg_v& a) {
    b.arg_names.push_back(a.name);
    b.arg_defaults.push_back(a.value);
}

void add_extra(SignatureBuilder& b, const py::kw_only&) { b.kw_only_at = static_cast<int>(b.arg_names.size()); }

void finish_signature(SignatureBuilder& b, int n_params, bool method) {
    CoroSignature& sig = *b.sig;
    const int first = method ? 1 : 0;
    const int declared = static_cast<int>(b.arg_names.size());
    if (declared != 0 && declared != n_params - first)
        throw std::logic_error(sig.qualname + ": " + std::to_string(declared) + " arguments declared for " +
                               std::to_string(n_params - first) + " parameters");
    sig.n_params = n_params;
    sig.n_positional = b.kw_only_at >= 0 && declared != 0 ? first + b.kw_only_at : n_params;
    sig.names.assign(n_params, nullptr);
    sig.defaults.assign(n_params, nullptr);
    bool seen_default = false;
    for (int i = 0; i < declared; ++i) {
        const int at = first + i;
        if (b.arg_names[i] != nullptr) {
            PyObject* name = PyUnicode_InternFromString(b.arg_names[i]);
            if (name == nullptr) throw py::error_already_set();
            sig.names[at] = name;  // kept for the life of the process
        }
        if (b.arg_defaults[i]) {
            sig.defaults[at] = b.arg_defaults[i].inc_ref().ptr();
            seen_default = true;
        } else if (seen_default && at < sig.n_positional) {
            throw std::logic_error(sig.qualname + ": a parameter without a default follows one with a default");
        }
    }
}

namespace {

int find_keyword(const CoroSignature& sig, PyObject* key) {
    for (int i = 0; i < sig.n_params; ++i)
        if (sig.names[i] == key) return i;  // interned names: the usual case
    for (int i = 0; i < sig.n_params; ++i) {
        if (sig.names[i] == nullptr) continue;
        int eq = PyUnicode_Compare(sig.names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

}  // namespace

bool bind_arguments(const CoroSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    const char* qualname = sig.qualname.c_str();
    if (nargs > sig.n_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", qualname,
                     sig.n_positional, sig.n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (Py_ssize_t i = nargs; i < sig.n_params; ++i) slots[i] = nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int at = find_keyword(sig, key);
            if (at < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
                return false;
            }
            if (slots[at] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname, key);
                return false;
            }
            slots[at] = args[nargs + k];
        }
    }
    for (int i = static_cast<int>(nargs); i < sig.n_params; ++i) {
        if (slots[i] != nullptr) continue;
        if (sig.defaults[i] != nullptr) {
            slots[i] = sig.defaults[i];
            continue;
        }
        if (sig.names[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%U'", qualname, sig.names[i]);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", qualname,
                         sig.n_positional, sig.n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    return true;
}

void argument_type_error(const CoroSignature& sig, int index, PyObject* value) {
    if (PyErr_Occurred()) PyErr_Clear();  // a caster's own failure says less
    if (sig.names[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%U' has incompatible type '%.200s'", sig.qualname.c_str(),
                     sig.names[index], Py_TYPE(value)->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() argument %d has incompatible type '%.200s'", sig.qualname.c_str(),
                     index + 1, Py_TYPE(value)->tp_name);
    }
}

void set_current_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown error while creating a coroutine");
        }
    }
}

py::object coroutine_function(PyMethodDef* def, py::handle self, py::handle module_name) {
    PyObject* fn = PyCFunction_NewEx(def, self.ptr(), module_name.ptr());
    if (fn == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

std::string method_name(py::handle cls, const char* bound_name) {
    // "_Class__name" is how Python stores a private method "__name" of
    // "Class" (the class name without its leading underscores).
    std::string name = bound_name;
    std::string owner = py::str(cls.attr("__name__")).cast<std::string>();
    owner.erase(0, owner.find_first_not_of('_'));
    std::string prefix = "_" + owner + "__";
    if (!owner.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        return name.substr(prefix.size() - 2);
    return name;
}

}  // namespace detail

PyTypeObject* coroutine_type() { return g_coroutine_type; }

void register_coroutine_type(py::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    std::string qualified = std::string(PyModule_GetName(m.ptr())) + ".Coroutine";
    static std::string name_storage = qualified;
    static PyType_Spec spec = {
        name_storage.c_str(),
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    m.add_object("Coroutine", type);
    g_coroutine_type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // kept for the life of the process
}

void set_coroutine_type(PyTypeObject* type) { g_coroutine_type = type; }

}  // namespace velto::core
