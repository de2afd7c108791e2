// C++20 coroutines that Python sees as real coroutine objects.
//
//   velto::core::Coro fetch(py::object url) {          // parameters by value
//       py::object r = co_await some_python_awaitable; // any awaitable
//       co_return r;                                   // any castable value
//   }
//   m.def("fetch", [](py::object u) { return fetch(u).named("fetch"); });
//
// Nothing runs until the coroutine is first awaited or sent.  A Python
// exception thrown in (task.cancel(), wait_for's time-out, close()) surfaces
// at the suspension point as py::error_already_set; when it is not handled it
// leaves the coroutine as the very same Python exception object.
//
// C++20 does not allow co_await inside a catch block: remember the exception
// there, leave the block, await the clean-up, then rethrow.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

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
    // cycle collector sees what the frame holds through them.
    static constexpr int kMaxParams = 6;
    const py::handle* params[kMaxParams] = {};
    int n_params = 0;

    Promise() = default;
    template <class... Args>
    explicit Promise(Args&... args) {
        (note_param(args), ...);
    }
    template <class T>
    void note_param(T& arg) {
        if constexpr (std::is_base_of_v<py::handle, T>) {
            if (n_params < kMaxParams) params[n_params++] = &arg;
        }
    }

    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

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
