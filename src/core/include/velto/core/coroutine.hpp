// C++20 coroutines that Python sees as real coroutine objects.
//
//   velto::core::Coro fetch(py::object url) {          // parameters by value
//       py::object r = co_await some_python_awaitable; // any awaitable
//       co_return r;                                   // any castable value
//   }
//   velto::core::def_coroutine(m, "fetch", [](py::object u) { return fetch(u); },
//                              py::arg("url"));
//
// Nothing runs until the coroutine is first awaited or sent.  A Python
// exception thrown in (task.cancel(), wait_for's time-out, close()) surfaces
// at the suspension point as py::error_already_set; when it is not handled it
// leaves the coroutine as the very same Python exception object.
//
// C++20 does not allow co_await inside a catch block: remember the exception
// there, leave the block, await the clean-up, then rethrow.
//
// What g++ 12 gets wrong in coroutines, and the rules every coroutine of the
// project keeps for it (not repeated where they apply).  Both concern the
// full expression of a co_await (`co_await f(...);`, `x = co_await f(...);`)
// and nothing else in a coroutine:
//   - A temporary there that is initialised member by member (the closure
//     of a lambda with captures by copy or init-captures, an aggregate built
//     with braces or parentheses) has each member with a non-trivial
//     destructor (py::object, std::string, std::vector, std::shared_ptr...)
//     destroyed twice.  Such a lambda or aggregate is a named local, passed
//     in: `auto job = [argv](const core::CancelToken& c) {...};
//     co_await core::run_blocking<R>(std::move(job), convert);`.  The other
//     temporaries there are handled right and are awaited as they are: what
//     a call returns (a py::object, a core::Coro), objects built by a
//     constructor, arguments of nested calls, and lambdas capturing nothing,
//     only by reference or only trivially destructible values.
//   - A braced list there that becomes a std::initializer_list does not
//     compile ("array used as initializer"): build it in a statement of its
//     own, or pass the items variadically.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace velto::core {

namespace py = pybind11;

class Coro;

namespace detail {

struct Promise;

// What a suspended coroutine hands to the driver.  All fields are touched
// with the GIL held, on the thread that drives the coroutine.
struct Promise {
    PyObject* awaiting = nullptr;      // iterator being driven (owned)
    PyObject* resume_value = nullptr;  // value for the pending co_await (owned)
    bool resume_error = false;         // pending co_await raises `error`
    std::exception_ptr error;          // error for co_await, or the body's own
    PyObject* result = nullptr;        // co_return value (owned)
    const char* qualname = nullptr;
    // The coroutine's Python parameters (its frame's copies), so that the
    // cycle collector sees what the frame holds through them: all of them,
    // in the promise itself for the usual few, in a list of their own for a
    // coroutine that takes more.
    static constexpr int kInlineParams = 6;
    const py::handle* inline_params[kInlineParams] = {};
    std::unique_ptr<const py::handle*[]> more_params;
    const py::handle** params = inline_params;
    int n_params = 0;

    Promise() = default;
    template <class... Args>
    explicit Promise(Args&... args) {
        constexpr int python_params = (0 + ... + int(std::is_base_of_v<py::handle, Args>));
        if constexpr (python_params > kInlineParams) {
            more_params = std::make_unique<const py::handle*[]>(python_params);
            params = more_params.get();
        }
        (note_param(args), ...);
    }
    template <class T>
    void note_param(T& arg) {
        if constexpr (std::is_base_of_v<py::handle, T>) params[n_params++] = &arg;
    }

    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    template <class T>
    void return_value(T&& value) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
            result = py::handle(value).inc_ref().ptr();
        } else {
            result = py::cast(std::forward<T>(value)).release().ptr();
        }
    }

    struct Awaiter {
        Promise* promise;
        py::object awaitable;
        bool await_ready();
        void await_suspend(std::coroutine_handle<>) noexcept {}
        py::object await_resume();
    };

    Awaiter await_transform(py::object awaitable) { return Awaiter{this, std::move(awaitable)}; }
    Awaiter await_transform(Coro&& coro);

    // Frames come from a small free list: creating a coroutine per call is
    // the common case.
    static void* operator new(std::size_t size);
    static void operator delete(void* ptr, std::size_t size) noexcept;

    ~Promise();
};

}  // namespace detail

// The return type of a C++ coroutine.  It owns the frame until it is turned
// into its Python object (returning it from a bound function does that).
class Coro {
public:
    using promise_type = detail::Promise;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Coro(handle_type h) noexcept : h_(h) {}
    Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro& operator=(Coro&&) = delete;
    ~Coro();

    // Name shown as __name__/__qualname__ (and in a Task's repr).  The string
    // must outlive the coroutine: pass a literal.
    Coro&& named(const char* qualname) && {
        if (h_) h_.promise().qualname = qualname;
        return std::move(*this);
    }

    // The Python coroutine object; the frame moves into it.
    py::object to_python() &&;

private:
    handle_type h_;
};

inline Coro detail::Promise::get_return_object() noexcept {
    return Coro(std::coroutine_handle<Promise>::from_promise(*this));
}

// The Python type of every C++ coroutine (registered by the private core
// module, looked up by every other module at import).
PyTypeObject* coroutine_type();

// Creates the coroutine type; called once by the private core module.
void register_coroutine_type(py::module_& m);

}  // namespace velto::core

namespace pybind11::detail {

template <>
struct type_caster<velto::core::Coro> {
    // Only the C++ -> Python direction is supported.
    PYBIND11_TYPE_CASTER(velto::core::Coro, const_name("Coroutine"));
    type_caster() : value(velto::core::Coro::handle_type{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(velto::core::Coro&& src, return_value_policy, handle) {
        return std::move(src).to_python().release();
    }
};

}  // namespace pybind11::detail

namespace velto::core {

// ------------------------------------------------------------ bindings --
//
// Coroutine functions and methods are bound as plain C functions with the
// fast calling convention (positional objects plus keyword names) instead of
// going through pybind11's generic dispatcher: creating a coroutine is the
// hot path of every await of a bound coroutine.
//
//   core::def_coroutine(m, "load", [](py::object path, py::object retry) { return load(path, retry); },
//                       py::arg("path"), py::arg("retry") = false);
//   core::def_coroutine_method(cls, "_Client__send", [](py::object self, py::object data) {
//       return send(self, data);
//   }, py::arg("data"));
//
// The parameters are declared as for pybind11 (py::arg, py::arg_v through
// `= default`, py::kw_only()); a method's `self` is not declared and is
// positional only; with no declarations at all every parameter is positional
// only.  The callable must be a lambda without captures returning a Coro;
// its parameters are converted with pybind11's casters.  The coroutine is
// named after the function: "name", or "Class.name" for a method (a private
// method bound under its mangled name "_Class__name" shows "Class.__name",
// as in Python).

namespace detail {

// What a bound coroutine function accepts; built once at binding time.
struct CoroSignature {
    std::string name;      // __name__ (a private method's unmangled name)
    std::string qualname;  // __qualname__, also given to each coroutine
    int n_params = 0;      // C++ parameters, `self` included
    int n_positional = 0;  // how many may be given by position
    std::vector<PyObject*> names;     // interned; nullptr: positional only
    std::vector<PyObject*> defaults;  // owned; nullptr: required
};

struct SignatureBuilder {
    CoroSignature* sig = nullptr;
    int kw_only_at = -1;
    std::vector<const char*> arg_names;
    std::vector<py::object> arg_defaults;
};
void add_extra(SignatureBuilder& b, const py::arg& a);
void add_extra(SignatureBuilder& b, const py::arg_v& a);
void add_extra(SignatureBuilder& b, const py::kw_only&);
// Completes the signature once every declaration is added; `self` counts as
// an undeclared leading parameter of a method.
void finish_signature(SignatureBuilder& b, int n_params, bool method);

// Fills `slots` (borrowed, one per parameter) from a fast call; false with
// a TypeError set when the arguments don't fit the signature.
bool bind_arguments(const CoroSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// Sets the TypeError for an argument of the wrong type.
void argument_type_error(const CoroSignature& sig, int index, PyObject* value);
// Sets the Python error for the C++ exception being handled.
void set_current_error() noexcept;

// The Python function object (a builtin function whose __self__ is the
// module or class, so that __qualname__ reads as in Python).
py::object coroutine_function(PyMethodDef* def, py::handle self, py::handle module_name);
std::string method_name(py::handle cls, const char* bound_name);

template <class T>
struct call_traits : call_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct call_traits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
    static constexpr int arity = sizeof...(A);
};

// One instance per bound lambda type: the C function and its signature.
template <class F>
struct CoroBinding {
    static_assert(std::is_empty_v<F> && std::is_default_constructible_v<F>,
                  "a bound coroutine must be a lambda without captures");
    static constexpr int N = call_traits<F>::arity;
    static inline CoroSignature sig;
    static inline PyMethodDef def{};
    static inline bool bound = false;

    template <std::size_t... I>
    static PyObject* invoke(PyObject** slots, std::index_sequence<I...>) {
        using Args = typename call_traits<F>::args;
        std::tuple<py::detail::make_caster<std::tuple_element_t<I, Args>>...> casters;
        int failed = -1;
        ((failed < 0 && !std::get<I>(casters).load(slots[I], true) ? (failed = static_cast<int>(I)) : 0), ...);
        if (failed >= 0) {
            argument_type_error(sig, failed, slots[failed]);
            return nullptr;
        }
        Coro coro = F{}(py::detail::cast_op<std::tuple_element_t<I, Args>>(std::move(std::get<I>(casters)))...);
        return std::move(coro).named(sig.qualname.c_str()).to_python().release().ptr();
    }

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* slots[N > 0 ? N : 1];
        if (!bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, slots)) return nullptr;
        try {
            return invoke(slots, std::make_index_sequence<N>{});
        } catch (...) {
            set_current_error();
            return nullptr;
        }
    }

    template <class... Extra>
    static PyMethodDef* prepare(std::string name, std::string qualname, bool method, const Extra&... extra) {
        if (bound) throw std::logic_error("a coroutine lambda is bound only once: " + qualname);
        bound = true;
        sig.name = std::move(name);
        sig.qualname = std::move(qualname);
        SignatureBuilder b;
        b.sig = &sig;
        (add_extra(b, extra), ...);
        finish_signature(b, N, method);
        def.ml_name = sig.name.c_str();
        def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call));
        def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        def.ml_doc = nullptr;
        return &def;
    }
};

}  // namespace detail

// Binds the coroutine function `name` in module `m`.
template <class F, class... Extra>
void def_coroutine(py::module_& m, const char* name, F&&, const Extra&... extra) {
    using B = detail::CoroBinding<std::decay_t<F>>;
    PyMethodDef* def = B::prepare(name, name, false, extra...);
    py::setattr(m, name, detail::coroutine_function(def, m, m.attr("__name__")));
}

// Binds the coroutine method `name` (the attribute name, mangled for a
// private method) of class `cls`, a pybind11 class or a plain one.
template <class F, class... Extra>
void def_coroutine_method(py::handle cls, const char* name, F&&, const Extra&... extra) {
    using B = detail::CoroBinding<std::decay_t<F>>;
    std::string shown = detail::method_name(cls, name);
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + shown;
    PyMethodDef* def = B::prepare(shown, qualname, true, extra...);
    py::object fn = detail::coroutine_function(def, cls, cls.attr("__module__"));
    PyObject* method = PyInstanceMethod_New(fn.ptr());
    if (method == nullptr) throw py::error_already_set();
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

}  // namespace velto::core
